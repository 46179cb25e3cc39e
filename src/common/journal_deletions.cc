// The directories in which the run deleted names (sources, flags, created
// files undone): flushed before a journal that covers the deletions goes.
#include <string>
#include <vector>

#include "common/dos_names.h"
#include "common/journal_internal.h"
#include "common/move_journal.h"
#include "common/path_names.h"
#include "common/shared_open.h"
#include "log/log.h"
#include "platform/durability.h"
#include "platform/errors.h"
#include "platform/names.h"

namespace tranship {

namespace {

using platform::DosError;

std::vector<std::string> deletion_dirs;

}  // namespace

namespace journal {

void note_deletion_dir(const std::string& path) {
    const std::string directory = split_path(path).directory;
    const std::string key = upper_case(directory);
    for (const std::string& known : deletion_dirs) {
        if (upper_case(known) == key) return;
    }
    deletion_dirs.push_back(directory);
}

// Flushes the directories in which names were deleted; false when one
// could not be, and the journal that covers the deletions must stay.
bool flush_deletion_dirs() {
    bool flushed = true;
    for (const std::string& directory : deletion_dirs) {
        DosError error;
        // The directory of a name in it: the name itself need not exist.
        if (!platform::dos_flush_directory_of(directory + "X", &error) &&
            error.code != platform::DosErrorCode::path_not_found) {
            log_reason(error, directory);
            log_message(0, "Unable to flush %s", platform::shown_path(directory).c_str());
            flushed = false;
        }
    }
    deletion_dirs.clear();
    return flushed;
}

void forget_deletion_dirs() { deletion_dirs.clear(); }

}  // namespace journal

void journal_deleted_in(const std::string& path) { journal::note_deletion_dir(path); }

}  // namespace tranship
