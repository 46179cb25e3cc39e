#include "common/recovery_files.h"

#include <algorithm>
#include <string>
#include <vector>

#include "common/file_io.h"
#include "common/flag_names.h"
#include "common/journal_internal.h"
#include "common/move_journal.h"
#include "common/point_dirs.h"
#include "log/log.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/names.h"

namespace tranship::recovery {

using platform::DosError;
using platform::FileIdentity;
using journal::note_deletion_dir;
using journal::ParsedJournal;

bool exists(const std::string& path) {
    platform::FileStatus status;
    DosError error;
    return platform::dos_stat(path, &status, &error);
}

// A version 1 journal names files by device, inode and birth time.
bool identity_matches(const std::string& path, const FileIdentity& identity) {
    if (identity == FileIdentity{}) return false;
    FileIdentity now;
    DosError error;
    return platform::dos_path_identity(path, &now, &error) && now == identity;
}

// Our own flags, temporary flag files and anchors hold the run's token
// after their first bytes (the task flag after its Start line).
bool holds_token(const std::string& path, const std::string& token) {
    constexpr std::size_t largest_flag = 4096;
    if (token.empty()) return false;
    DosError error;
    platform::FileHandle file(
        platform::dos_open(path, platform::OpenMode::read_only, platform::ShareMode::compatibility, &error));
    if (!file.is_open()) return false;
    std::string text;
    if (!read_whole_file(file.get(), &text, &error, largest_flag + 1) || text.size() > largest_flag) return false;
    return text.find("tranship-run " + token + "\n") != std::string::npos;
}

// Whether the file at path is one that the dead run made itself.
bool made_by(const ParsedJournal& parsed, const std::string& path, const FileIdentity& identity) {
    return parsed.version == 1 ? identity_matches(path, identity) : holds_token(path, parsed.owner.token);
}

int64_t length_of(const std::string& path) {
    platform::FileStatus status;
    DosError error;
    return platform::dos_lookup(path, &status, &error) == platform::Lookup::found ? status.length : -1;
}

uint64_t inode_at(const std::string& path) {
    FileIdentity identity;
    DosError error;
    return platform::dos_path_identity(path, &identity, &error) ? identity.inode : 0;
}

bool delete_path(const std::string& path) {
    DosError error;
    if (!platform::dos_delete(path, &error)) return false;
    note_deletion_dir(path);
    return true;
}

// A file that another program has deleted, cut or replaced since the crash
// is theirs now: nothing is written into it, and the log says so.
void left_alone(const std::string& path, const char* what) {
    log_message(1, "Left %s as it stands: %s since the crash", platform::shown_path(path).c_str(), what);
}

namespace {

bool is_anchor_link(const std::string& path, const ParsedJournal& parsed) {
    // Ours are as long as the task's bytes and the token line: the flags of
    // other programs are passed over by their length, unread.
    if (parsed.version >= 2) {
        const int64_t ours = (parsed.task != 0 ? 4 : 0) + static_cast<int64_t>(run_token_line().size());
        return length_of(path) == ours && holds_token(path, parsed.owner.token);
    }
    return std::any_of(parsed.anchors.begin(), parsed.anchors.end(), [&path](const journal::AnchorRecord& anchor) {
        return identity_matches(path, anchor.identity);
    });
}

std::vector<std::string> names_in(const std::string& pattern) {
    platform::DirectorySearch search;
    std::string name;
    std::vector<std::string> names;
    DosError error;
    for (bool found = platform::dos_find_first(pattern, &search, &name, &error) == platform::Lookup::found; found;
         found = platform::dos_find_next(&search, &name))
        names.push_back(name);
    return names;
}

}  // namespace

// What the dead run left in each directory where it claimed flags: a
// temporary flag file of its task, whose creation reached the disk before
// the journal's record of it and would keep every later claim there
// failing; and every busy flag that is a link of one of its anchors (the
// run claimed without a record per flag), known by the run's token (by the
// anchor's identity in a journal of version 1), so that a flag another
// program made since stays. Then the anchors.
void sweep_run_files(const std::vector<std::string>& dirs, const ParsedJournal& parsed,
                     const std::string& anchor_name, RecoveryCounts* counts) {
    const std::string extension = task_extension(parsed.task);
    const bool tokens = parsed.version >= 2;
    for (const std::string& dir : dirs) {
        std::vector<std::string> all{dir};
        for (const std::string& point : point_directories(dir)) all.push_back(dir + point + "\\");
        for (const std::string& directory : all) {
            const std::string temp = temporary_flag_path(directory, extension);
            if (exists(temp) && (!tokens || length_of(temp) == 0 || holds_token(temp, parsed.owner.token)))
                (void)delete_path(temp);
            if (parsed.anchors.empty() && !tokens) continue;
            for (const std::string& name : names_in(busy_flag_pattern(directory))) {
                const std::string flag = directory + name;
                if (!is_anchor_link(flag, parsed)) continue;
                if (delete_path(flag)) ++counts->flags;
                else counts->failed = true;
            }
            // An anchor made just before the run died, before its record,
            // has the token too (version 1: the dead run's own name).
            if (!tokens) continue;
            for (const std::string& name : names_in(directory + "TS??????" + anchor_extension)) {
                const std::string anchor = directory + name;
                if (holds_token(anchor, parsed.owner.token) && !delete_path(anchor)) counts->failed = true;
            }
        }
    }
    for (const journal::AnchorRecord& anchor : parsed.anchors) {
        if (!tokens && identity_matches(anchor.path, anchor.identity) && !delete_path(anchor.path))
            counts->failed = true;
    }
    // One made just before the run died, before its token was written: the
    // name is the dead run's own, as its journal's is.
    for (const std::string& dir : dirs) {
        const std::string anchor = dir + anchor_name;
        if (exists(anchor) && (!tokens || length_of(anchor) == 0)) (void)delete_path(anchor);
    }
}

}  // namespace tranship::recovery
