#include "outbound/flavour.h"

#include <cstring>
#include <utility>

#include "common/durable_move.h"
#include "common/run_settings.h"
#include "common/shared_open.h"
#include "log/log.h"
#include "platform/durability.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/names.h"

namespace tranship {

namespace {
constexpr std::size_t flavour_position = 9;  // first letter of the extension of an 8.3 name

bool has_flavour(const std::string& name) {
    return name.size() > flavour_position && name[8] == '.';
}

// A lookup that failed says nothing of the node's files: the destination is
// not opened then, since a file wrongly taken for new is deleted after a
// failed move, and one of another flavour missed would be doubled.
DestinationFile refuse(DestinationFile& dest, const platform::DosError& error, const std::string& path) {
    log_reason(error, path);
    return std::move(dest);
}
}  // namespace

int flavour_priority(char letter) {
    // Immediate ranks above crash, as the mailers of today send it: mail
    // marked to go at once must never wait as held mail.
    const char* order = "HOFDCI";
    const char* found = letter != '\0' ? std::strchr(order, letter) : nullptr;
    return found ? static_cast<int>(found - order) : 0;
}

namespace {

// The flavour of highest priority among the files in dest_dir that pattern
// matches: its priority (-1 for none) and letter. False when a search or a
// lookup failed, with the reason and the path it failed on.
bool best_flavour(const std::string& dest_dir, const std::string& pattern, int* best_priority,
                  char* best_letter, platform::DosError* error, std::string* failed_path) {
    platform::DirectorySearch search;
    std::string name;
    const platform::Lookup searched = platform::dos_find_first(dest_dir + pattern, &search, &name, error);
    if (searched == platform::Lookup::error) {
        *failed_path = dest_dir + pattern;
        return false;
    }
    for (bool found = searched == platform::Lookup::found; found;
         found = platform::dos_find_next(&search, &name)) {
        platform::FileStatus status;
        // A file that vanished since the search takes no part in the choice.
        const platform::Lookup lookup = platform::dos_lookup(dest_dir + name, &status, error);
        if (lookup == platform::Lookup::error) {
            *failed_path = dest_dir + name;
            return false;
        }
        if (lookup == platform::Lookup::missing) continue;
        if (name.size() <= flavour_position) continue;
        const int priority = flavour_priority(name[flavour_position]);
        if (priority > *best_priority) {
            *best_priority = priority;
            *best_letter = name[flavour_position];
        }
    }
    return true;
}

// The rename that gives the node's file the source's higher flavour is a
// change of the move: journaled (durably, also within a batch, whose records
// wait for one flush otherwise) before it happens, and undone with the move,
// so that a move that fails leaves the node's flavour as it was. A rename
// that fails fails the move: a second file of the node beside the first
// would have both sent. False (logged) when the move cannot go on; the
// change, once noted, is the caller's to undo.
bool rename_flavour(const std::string& existing, const std::string& renamed, DestinationFile* dest) {
    platform::DosError error;
    // Noted through the file itself, so that the journal knows which file
    // the rename is to give back its name.
    platform::FileHandle file(
        platform::dos_open(existing, platform::OpenMode::read_only, platform::ShareMode::compatibility, &error));
    const int64_t length = file.is_open() ? platform::dos_file_length(file.get(), &error) : -1;
    if (length < 0) {
        log_reason(error, existing);
        return false;
    }
    const bool noted = note_changed_file(file.get(), renamed, length, {}, existing, &dest->change);
    file.reset();
    // The node's busy flag lies in the same directory: its entry is made
    // durable first, so that after a power cut the mailer finds the flag
    // while the renamed file waits for recovery (a batch flushes the flags'
    // directories only when it writes, after this).
    if (!noted || !journal_flush() || !platform::dos_flush_directory_of(renamed, &error)) {
        log_message(0, "Unable to write %s", platform::shown_path(renamed).c_str());
        return false;
    }
    if (!platform::dos_rename(existing, renamed, &error)) {
        log_reason(error, existing);
        return false;
    }
    dest->renamed_from = existing;
    return true;
}

}  // namespace

DestinationFile open_destination(const std::string& dest_dir, const std::string& found_name,
                                 bool create_now) {
    const RunSettings& run = settings();
    const WorkingValues& work = working();
    DestinationFile dest;
    std::string chosen = found_name;
    bool renamed = false;
    dest.path = dest_dir + found_name;

    // Names shorter than eight characters before the dot carry no flavour
    // letter where the rules look for it: they go to the file of the same name.
    if (has_flavour(found_name)) {
        const char source_letter = found_name[flavour_position];
        const int source_priority = flavour_priority(source_letter);
        std::string pattern = found_name;
        if (run.rename_flavours) pattern[flavour_position] = '?';

        int best_priority = -1;
        char best_letter = 0;
        platform::DosError search_error;
        std::string failed_path;
        if (!best_flavour(dest_dir, pattern, &best_priority, &best_letter, &search_error, &failed_path))
            return refuse(dest, search_error, failed_path);

        if (best_priority >= 0 && best_priority < source_priority) {
            std::string existing = found_name;
            existing[flavour_position] = best_letter;
            if (!rename_flavour(dest_dir + existing, dest.path, &dest)) return dest;
            log_message(2, "Ren  %-12s as %-12s     %s", existing.c_str(), found_name.c_str(),
                        work.current_node.node_address_text.c_str());
            renamed = true;
        } else if (best_priority >= 0) {
            chosen[flavour_position] = best_letter;
        }
    }

    dest.path = dest_dir + chosen;
    platform::FileStatus status;
    platform::DosError error;
    const platform::Lookup lookup = platform::dos_lookup(dest.path, &status, &error);
    if (lookup == platform::Lookup::error) return refuse(dest, error, dest.path);
    const bool existed = lookup == platform::Lookup::found;
    // A file that the move creates is journaled before it exists, so that
    // the next run can take it away again if this one dies.
    if (!existed && !note_new_file(dest.path, &dest.change, create_now)) return dest;
    dest.name_new = renamed || !existed;
    if (!existed && !create_now) {
        dest.create = true;
        return dest;
    }
    dest.handle.reset(shared_open(dest.path, OpenMode::read_write_create, run.share_mode));
    return dest;
}

}  // namespace tranship
