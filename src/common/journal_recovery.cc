// Recovery of the journals that earlier runs left behind: what a run that
// is gone left half done is undone or completed.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "common/dos_names.h"
#include "common/durable_move.h"
#include "common/journal_format.h"
#include "common/journal_internal.h"
#include "common/move_journal.h"
#include "common/move_support.h"
#include "common/path_names.h"
#include "common/point_dirs.h"
#include "log/log.h"
#include "platform/platform.h"

namespace tranship {

namespace {

using platform::DosError;
using platform::FileIdentity;
using journal::FileChangeRecord;
using journal::FlagRecord;
using journal::MoveRecord;
using journal::ParsedJournal;
using journal::flush_deletion_dirs;
using journal::framed;
using journal::hex_value;
using journal::is_own_journal;
using journal::note_deletion_dir;
using journal::own_name;
using journal::parse_journal;
using journal::run_fields;

bool exists(const std::string& path) {
    platform::FileStatus status;
    DosError error;
    return platform::dos_stat(path, &status, &error);
}

bool identity_matches(const std::string& path, const FileIdentity& identity) {
    if (identity == FileIdentity{}) return false;
    FileIdentity now;
    DosError error;
    return platform::dos_path_identity(path, &now, &error) && now == identity;
}

bool delete_path(const std::string& path) {
    DosError error;
    if (!platform::dos_delete(path, &error)) return false;
    note_deletion_dir(path);
    return true;
}

// Puts one file back as it was before an uncommitted change.
bool roll_back(const FileChangeRecord& change) {
    if (change.created) {
        // Gone already is put back; a name that cannot be looked up is not.
        DosError error;
        if (platform::dos_delete(change.path, &error)) {
            note_deletion_dir(change.path);
            return true;
        }
        return platform::is_missing(error);
    }
    std::string path = change.path;
    if (!exists(path) && !change.renamed_from.empty() && exists(change.renamed_from))
        path = change.renamed_from;
    DosError error;
    platform::FileHandle file(platform::dos_open(path, platform::OpenMode::read_write_create,
                                                 platform::ShareMode::compatibility, &error));
    if (!file.is_open() || !write_saved_bytes(file.get(), change.saved)) return false;
    const int64_t length = platform::dos_file_length(file.get(), &error);
    if (length < 0) return false;
    // Never lengthen: a file shorter than before the move lost nothing of ours.
    if (length > change.old_length && !platform::dos_set_length(file.get(), change.old_length, &error))
        return false;
    if (!platform::dos_flush(file.get(), &error) || !file.close(&error)) return false;
    // A flavour rename of the move goes back with it.
    if (path == change.path && !change.renamed_from.empty() && !exists(change.renamed_from))
        return platform::dos_rename(path, change.renamed_from, &error);
    return true;
}

struct RecoveryCounts {
    int undone = 0;
    int completed = 0;
    int flags = 0;
    bool failed = false;
};

// What a journal's records say is done (a move undone, its sources gone, a
// flag released) may have reached the disk before the changes it speaks of,
// which a power cut can still take back. So those records are hints: every
// step is taken again, each safe to repeat, and each deletion only of the
// very file the journal names by its identity.
void recover_parsed(const ParsedJournal& parsed, RecoveryCounts* counts) {
    // A file is put back to its state before the last move that changed it,
    // when that move did not commit; the moves before it are settled.
    std::map<std::string, std::size_t> last_move_of;
    for (std::size_t i = 0; i < parsed.moves.size(); ++i) {
        for (const FileChangeRecord& change : parsed.moves[i].changes)
            last_move_of[upper_case(change.path)] = i;
    }
    for (std::size_t i = parsed.moves.size(); i-- > 0;) {
        const MoveRecord& move = parsed.moves[i];
        if (move.committed) continue;
        bool rolled = false;
        for (auto change = move.changes.rbegin(); change != move.changes.rend(); ++change) {
            if (last_move_of[upper_case(change->path)] != i) continue;
            rolled = true;
            if (!roll_back(*change)) {
                log_message(0, "Unable to undo the change of %s", change->path.c_str());
                counts->failed = true;
            }
        }
        if (rolled && !move.undone) ++counts->undone;
    }
    for (const MoveRecord& move : parsed.moves) {
        if (!move.committed) continue;
        for (const auto& [path, identity] : move.sources) {
            // Only the file that was moved: a new one of the same name is
            // new mail.
            if (identity_matches(path, identity) && !delete_path(path)) counts->failed = true;
        }
        if (!move.done) ++counts->completed;
    }
    for (const FlagRecord& flag : parsed.flags) {
        if (flag.claimed && identity_matches(flag.flag, flag.identity)) {
            if (delete_path(flag.flag)) ++counts->flags;
            else counts->failed = true;
        }
        // A temporary file is only ever ours; one left between its creation
        // and its rename goes too.
        if (!flag.temp.empty() && exists(flag.temp) &&
            (!flag.claimed || identity_matches(flag.temp, flag.identity)))
            (void)delete_path(flag.temp);
    }
}

bool read_whole(const std::string& path, std::string* text) {
    DosError error;
    platform::FileHandle file(platform::dos_open(path, platform::OpenMode::read_only,
                                                 platform::ShareMode::compatibility, &error));
    return file.is_open() && read_to_end(file.get(), text);
}

int64_t pid_of_name(const std::string& name) {
    if (name.size() < 8) return -1;
    int64_t pid = 0;
    for (std::size_t i = 2; i < 8; ++i) {
        const int digit = hex_value(name[i]);
        if (digit < 0) return -1;
        pid = pid * 16 + digit;
    }
    return pid;
}

bool is_anchor_link(const std::string& path, const std::vector<journal::AnchorRecord>& anchors) {
    return std::any_of(anchors.begin(), anchors.end(), [&path](const journal::AnchorRecord& anchor) {
        return identity_matches(path, anchor.identity);
    });
}

// What the dead run left in each directory where it claimed flags: a
// temporary flag file of its task, whose creation reached the disk before
// the journal's record of it and would keep every later claim there
// failing; and every busy flag that is a link of one of its anchors (the
// run claimed without a record per flag), known by the anchor's identity,
// so that a flag another program made since stays. Then the anchors.
void sweep_run_files(const std::vector<std::string>& dirs, const ParsedJournal& parsed,
                     const std::string& anchor_name, RecoveryCounts* counts) {
    char extension[8];
    std::snprintf(extension, sizeof extension, ".%02x", static_cast<unsigned>(parsed.task & 0xff));
    for (const std::string& dir : dirs) {
        std::vector<std::string> all{dir};
        for (const std::string& point : point_directories(dir)) all.push_back(dir + point + "\\");
        for (const std::string& directory : all) {
            const std::string temp = join_path(directory, "TRANSHIP", extension);
            if (exists(temp)) (void)delete_path(temp);
            if (parsed.anchors.empty()) continue;
            platform::DirectorySearch search;
            std::string name;
            std::vector<std::string> flags;
            DosError error;
            for (bool found = platform::dos_find_first(directory + "*.BSY", &search, &name, &error) ==
                              platform::Lookup::found;
                 found; found = platform::dos_find_next(&search, &name))
                flags.push_back(directory + name);
            for (const std::string& flag : flags) {
                if (!is_anchor_link(flag, parsed.anchors)) continue;
                if (delete_path(flag)) ++counts->flags;
                else counts->failed = true;
            }
        }
    }
    for (const journal::AnchorRecord& anchor : parsed.anchors) {
        if (identity_matches(anchor.path, anchor.identity) && !delete_path(anchor.path)) counts->failed = true;
    }
    // An anchor made just before the run died, before its record: the name
    // is the dead run's own, as its journal's is.
    for (const std::string& dir : dirs) {
        const std::string anchor = dir + anchor_name;
        if (exists(anchor)) (void)delete_path(anchor);
    }
}

// A journal without one whole record: its run had not yet claimed or
// changed anything, and the journal goes once that run is gone.
void remove_empty_journal(const std::string& path, int64_t owner_pid) {
    platform::RunIdentity writer;
    writer.pid = owner_pid;
    writer.host = platform::this_run().host;
    DosError error;
    if (platform::run_state(writer) == platform::RunState::gone &&
        !platform::dos_delete(path, &error))
        log_message(0, "Unable to delete %s: %s", path.c_str(),
                    platform::dos_error_text(error).c_str());
}

// Takes a dead run's journal over by renaming it to our own name (of two
// runs that start at once, only one rename succeeds) and saying so in it.
// False when it is not ours to recover.
bool take_over(const std::string& path, const std::string& taken, const ParsedJournal& parsed) {
    DosError error;
    if (!platform::dos_rename(path, taken, &error)) return false;
    platform::FileHandle file(platform::dos_open(taken, platform::OpenMode::read_write_create,
                                                 platform::ShareMode::compatibility, &error));
    // A record cut short at the end would swallow the new owner's line.
    const std::string owner = framed("O " + run_fields(platform::this_run()));
    const int64_t valid = static_cast<int64_t>(parsed.valid_length);
    if (!file.is_open() || !platform::dos_set_length(file.get(), valid, &error) ||
        platform::dos_seek(file.get(), valid, platform::SeekOrigin::start, &error) != valid ||
        platform::dos_write(file.get(), owner.data(), owner.size(), &error) !=
            static_cast<int64_t>(owner.size()) ||
        !platform::dos_flush(file.get(), &error)) {
        log_message(0, "Unable to write journal %s: %s", taken.c_str(),
                    platform::dos_error_text(error).c_str());
        return false;
    }
    return true;
}

// Recovers one journal found in dest_dir.
void recover_one(const std::string& dest_dir, const std::vector<std::string>& flag_dirs,
                 const std::string& name) {
    const std::string path = dest_dir + name;
    if (is_own_journal(path)) return;
    const int64_t owner_pid = pid_of_name(name);
    std::string text;
    if (!read_whole(path, &text)) {
        log_message(0, "Unable to read journal %s: %s", path.c_str(),
                    platform::dos_error_text(platform::last_error()).c_str());
        return;
    }
    ParsedJournal parsed = parse_journal(text, owner_pid);
    if (parsed.empty) {
        remove_empty_journal(path, owner_pid);
        return;
    }
    if (!parsed.damage.empty()) {
        log_message(0, "Damaged journal %s (%s) left in place", path.c_str(), parsed.damage.c_str());
        return;
    }
    // A journal handed over to a recovering run that has not yet said who
    // it is belongs to a run that is just starting its recovery.
    if (!parsed.owner_known) return;
    if (platform::run_state(parsed.owner) != platform::RunState::gone) return;
    const std::string taken = dest_dir + own_name(".JRC");
    if (!take_over(path, taken, parsed)) return;

    RecoveryCounts counts;
    recover_parsed(parsed, &counts);
    // The dead run's anchor has its journal's name with another extension.
    sweep_run_files(flag_dirs, parsed, name.substr(0, name.size() - 3) + "FLG", &counts);
    if (!flush_deletion_dirs()) counts.failed = true;
    log_message(1, "Recovered %s of run %lld: %d undone, %d completed, %d flags removed",
                name.c_str(), static_cast<long long>(parsed.owner.pid), counts.undone,
                counts.completed, counts.flags);
    if (counts.failed) {
        log_message(0, "Journal %s kept: not everything could be put right", taken.c_str());
        return;
    }
    DosError error;
    if (!platform::dos_delete(taken, &error))
        log_message(0, "Unable to delete %s: %s", taken.c_str(),
                    platform::dos_error_text(error).c_str());
}

}  // namespace

void recover_journals(const std::string& dest_dir, const std::vector<std::string>& source_dirs) {
    std::vector<std::string> flag_dirs{dest_dir};
    flag_dirs.insert(flag_dirs.end(), source_dirs.begin(), source_dirs.end());
    for (const char* pattern : {"TS??????.JNL", "TS??????.JRC"}) {
        platform::DirectorySearch search;
        std::string name;
        std::vector<std::string> names;
        DosError error;
        const platform::Lookup first = platform::dos_find_first(dest_dir + pattern, &search, &name, &error);
        if (first == platform::Lookup::error)
            log_message(0, "Unable to search %s: %s", (dest_dir + pattern).c_str(),
                        platform::dos_error_text(error).c_str());
        for (bool found = first == platform::Lookup::found; found;
             found = platform::dos_find_next(&search, &name))
            names.push_back(name);
        for (const std::string& found : names) recover_one(dest_dir, flag_dirs, found);
    }
}

}  // namespace tranship
