// Recovery of the journals that earlier runs left behind: what a run that
// is gone left half done is undone or completed.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "common/dos_names.h"
#include "common/durable_move.h"
#include "common/file_io.h"
#include "common/flag_names.h"
#include "common/journal_format.h"
#include "common/journal_internal.h"
#include "common/move_journal.h"
#include "common/move_support.h"
#include "common/path_names.h"
#include "common/point_dirs.h"
#include "common/recovery_files.h"
#include "common/shared_open.h"
#include "log/log.h"
#include "platform/durability.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/names.h"
#include "platform/run_identity.h"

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
using journal::is_own_journal;
using journal::note_deletion_dir;
using journal::parse_journal;
using journal::run_fields;
using recovery::RecoveryCounts;
using recovery::delete_path;
using recovery::exists;
using recovery::holds_token;
using recovery::identity_matches;
using recovery::inode_at;
using recovery::left_alone;
using recovery::length_of;
using recovery::made_by;
using recovery::sweep_run_files;

// Removes a file that an uncommitted move created, while it is the very
// file the move made (by the inode journaled before its first byte). One
// without that record never got a byte of the move: an empty one stays, as
// the name may be another program's by now (a mailer's poll).
bool remove_created(const FileChangeRecord& change, int version) {
    const int64_t length = length_of(change.path);
    if (length < 0) return true;
    if (version >= 2) {
        if (change.inode == 0) {
            if (length > 0) left_alone(change.path, "written by another program");
            return true;
        }
        if (inode_at(change.path) != change.inode) {
            left_alone(change.path, "replaced");
            return true;
        }
    }
    DosError error;
    if (platform::dos_delete(change.path, &error)) {
        note_deletion_dir(change.path);
        return true;
    }
    return platform::is_missing(error);
}

// Puts one file back as it was before an uncommitted change: its old bytes
// and its old length. Never a file that is gone (it is not made again),
// nor one shorter than before the move, nor another file under its name.
bool roll_back(const FileChangeRecord& change, int version) {
    if (change.created) return remove_created(change, version);
    std::string path = change.path;
    if (!exists(path) && !change.renamed_from.empty() && exists(change.renamed_from))
        path = change.renamed_from;
    DosError error;
    platform::FileHandle file(platform::dos_open(path, platform::OpenMode::read_write,
                                                 platform::ShareMode::compatibility, &error));
    if (!file.is_open()) {
        if (!platform::is_missing(error)) return false;
        left_alone(change.path, "deleted");
        return true;
    }
    if (change.inode != 0) {
        FileIdentity identity;
        if (!platform::dos_file_identity(file.get(), &identity, &error)) return false;
        if (identity.inode != change.inode) {
            left_alone(path, "replaced");
            return true;
        }
    }
    const int64_t length = platform::dos_file_length(file.get(), &error);
    if (length < 0) return false;
    if (length < change.old_length) {
        left_alone(path, "cut shorter");
        return true;
    }
    if (!write_saved_bytes(file.get(), change.saved)) return false;
    if (length > change.old_length && !platform::dos_set_length(file.get(), change.old_length, &error))
        return false;
    if (!platform::dos_flush(file.get(), &error) || !file.close(&error)) return false;
    // A flavour rename of the move goes back with it.
    if (path == change.path && !change.renamed_from.empty() && !exists(change.renamed_from))
        return platform::dos_rename(path, change.renamed_from, &error);
    return true;
}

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
        // Said only once the undo was durable: the files may be the
        // mailer's again by now.
        if (move.undone && parsed.version >= 2) continue;
        // Its files gone, its mail is in the destination alone: a commit
        // that was lost (the journal cut short) is completed, not undone.
        if (!move.moving.empty() && std::none_of(move.moving.begin(), move.moving.end(), exists)) {
            ++counts->completed;
            continue;
        }
        bool rolled = false;
        for (auto change = move.changes.rbegin(); change != move.changes.rend(); ++change) {
            if (last_move_of[upper_case(change->path)] != i) continue;
            rolled = true;
            if (!roll_back(*change, parsed.version)) {
                log_message(0, "Unable to undo the change of %s", platform::shown_path(change->path).c_str());
                counts->failed = true;
            }
        }
        if (rolled && !move.undone) ++counts->undone;
    }
    for (const MoveRecord& move : parsed.moves) {
        if (!move.committed) continue;
        for (const journal::SourceRecord& source : move.sources) {
            // Only the file that was moved: a new one of the same name is
            // new mail.
            bool moved;
            if (parsed.version == 1) {
                moved = identity_matches(source.path, source.identity);
            } else {
                const SourceFingerprint now = fingerprint_of(source.path);
                moved = source.length >= 0 && now.length == source.length && now.crc == source.crc;
                if (!moved && now.length >= 0) left_alone(source.path, "written again");
            }
            if (moved && !delete_path(source.path)) counts->failed = true;
        }
        if (!move.done) ++counts->completed;
    }
    for (const FlagRecord& flag : parsed.flags) {
        if (flag.claimed && made_by(parsed, flag.flag, flag.identity)) {
            if (delete_path(flag.flag)) ++counts->flags;
            else counts->failed = true;
        }
        // A temporary file is only ever ours; one left between its creation
        // and its rename goes too.
        if (flag.temp.empty() || !exists(flag.temp)) continue;
        if (parsed.version == 1 ? !flag.claimed || identity_matches(flag.temp, flag.identity)
                                : length_of(flag.temp) == 0 || holds_token(flag.temp, parsed.owner.token))
            (void)delete_path(flag.temp);
    }
}

int64_t pid_of_name(const std::string& name) {
    if (name.size() < 8) return -1;
    int64_t pid = 0;
    for (std::size_t i = 2; i < 8; ++i) {
        const int digit = hex_digit(name[i]);
        if (digit < 0) return -1;
        pid = pid * 16 + digit;
    }
    return pid;
}

// Takes a dead run's journal over: renamed to ".jrc" (of two runs that
// start at once, only one rename succeeds; the name keeps the one the
// anchors share), held by the lock that this run took on it, and saying
// so in it. False when it is not ours to recover.
bool take_over(const std::string& path, int16_t handle, const std::string& text, const ParsedJournal& parsed,
               std::string* taken) {
    DosError error;
    *taken = with_extension(path, ".JRC");
    if (*taken != path && !platform::dos_rename(path, *taken, &error)) return false;
    // A record cut short at the end would swallow the new owner's line: it
    // goes over it, and zeros over what is left of it. The length stays, as
    // a journal shorter than its writer made it has been cut.
    std::string owner = framed(journal::opening(journal::record_type::taken_over) + " " +
                               run_fields(platform::this_run()) + " " + platform::this_run().token);
    const std::size_t torn_end = std::min(text.find('\0', parsed.valid_length), text.size());
    if (torn_end > parsed.valid_length + owner.size())
        owner.append(torn_end - parsed.valid_length - owner.size(), '\0');
    const int64_t valid = static_cast<int64_t>(parsed.valid_length);
    if (!platform::dos_write_at(handle, valid, owner.data(), owner.size(), &error) ||
        !platform::dos_flush(handle, &error)) {
        log_reason(error, *taken);
        log_message(0, "Unable to write journal %s", platform::shown_path(*taken).c_str());
        return false;
    }
    return true;
}

// Whether the run that wrote a journal of version 1 (an older program,
// which took no lock) is gone, by its process number and host.
bool old_run_gone(const std::string& path, const ParsedJournal& parsed) {
    // A journal handed over to a recovering run that has not yet said who
    // it is belongs to a run that is just starting its recovery.
    if (!parsed.owner_known) return false;
    switch (platform::run_state(parsed.owner)) {
        case platform::RunState::gone:
            return true;
        case platform::RunState::unknown:
            log_message(0, "Journal %s of run %lld on %s left in place: that host must recover it",
                        platform::shown_path(path).c_str(),
                        static_cast<long long>(parsed.owner.pid), parsed.owner.host.c_str());
            return false;
        case platform::RunState::alive:
            return false;
    }
    return false;
}

// Recovers one journal found in dest_dir, once its lock shows that its run
// (or the run that took it over) is gone: the kernel dropped the lock when
// that process ended, whatever its number or host.
void recover_one(const std::string& dest_dir, const std::vector<std::string>& flag_dirs,
                 const std::string& name) {
    const std::string path = dest_dir + name;
    if (is_own_journal(path)) return;
    DosError error;
    platform::FileHandle file(
        platform::dos_open(path, platform::OpenMode::read_write, platform::ShareMode::compatibility, &error));
    if (!file.is_open()) {
        // Gone since the search: recovered by another run.
        if (!platform::is_missing(error)) {
            log_reason(error, path);
            log_message(0, "Unable to read journal %s", platform::shown_path(path).c_str());
        }
        return;
    }
    switch (platform::dos_try_lock(file.get(), &error)) {
        case platform::LockResult::locked:
            break;
        case platform::LockResult::held:
            return;  // its run lives, or another run is recovering it
        case platform::LockResult::unsupported:
            log_reason(error, path);
            log_message(0, "Journal %s left in place: no lock can tell whether its run lives",
                        platform::shown_path(path).c_str());
            return;
    }
    // The lock must be that of the file the name still gives: another run
    // may have recovered and removed it between our open and our lock.
    FileIdentity opened;
    FileIdentity named;
    if (!platform::dos_file_identity(file.get(), &opened, &error) ||
        !platform::dos_path_identity(path, &named, &error) || opened.device != named.device ||
        opened.inode != named.inode)
        return;
    std::string text;
    if (!read_whole_file(file.get(), &text, &error)) {
        log_reason(error, path);
        log_message(0, "Unable to read journal %s", platform::shown_path(path).c_str());
        return;
    }
    ParsedJournal parsed = parse_journal(text, pid_of_name(name));
    if (parsed.empty) {
        // Not one whole record: its run had not yet claimed or changed
        // anything. (One that is creating it now holds its lock.)
        if (!platform::dos_delete(path, &error)) {
            log_reason(error, path);
            log_message(0, "Unable to delete %s", platform::shown_path(path).c_str());
        }
        return;
    }
    // Our journals are written ahead a megabyte at a time: one shorter than
    // that has been cut by another program, and what it said of the moves
    // and flags after the cut is lost. Its flags stay, so that nobody sends
    // what it may have left half done.
    if (parsed.damage.empty() && parsed.records > 1 && static_cast<int64_t>(text.size()) < journal::reserve_step)
        parsed.damage = "cut short";
    if (!parsed.damage.empty()) {
        log_message(0, "Damaged journal %s (%s) left in place",
                    platform::shown_path(path).c_str(), parsed.damage.c_str());
        return;
    }
    if (!parsed.lock_kept && !old_run_gone(path, parsed)) return;
    std::string taken;
    if (!take_over(path, file.get(), text, parsed, &taken)) return;

    RecoveryCounts counts;
    recover_parsed(parsed, &counts);
    // The dead run's anchor has its journal's name with another extension.
    sweep_run_files(flag_dirs, parsed, anchor_name(name), &counts);
    if (!flush_deletion_dirs()) counts.failed = true;
    log_message(1, "Recovered %s of run %lld: %d undone, %d completed, %d flags removed",
                name.c_str(), static_cast<long long>(parsed.owner.pid), counts.undone,
                counts.completed, counts.flags);
    if (counts.failed) {
        log_message(0, "Journal %s kept: not everything could be put right", platform::shown_path(taken).c_str());
        return;
    }
    if (!platform::dos_delete(taken, &error)) {
        log_reason(error, taken);
        log_message(0, "Unable to delete %s", platform::shown_path(taken).c_str());
    }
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
        if (first == platform::Lookup::error) {
            log_reason(error, dest_dir + pattern);
            log_message(0, "Unable to search %s", platform::shown_path(dest_dir + pattern).c_str());
        }
        for (bool found = first == platform::Lookup::found; found;
             found = platform::dos_find_next(&search, &name))
            names.push_back(name);
        for (const std::string& found : names) recover_one(dest_dir, flag_dirs, found);
    }
}

}  // namespace tranship
