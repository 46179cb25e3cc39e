#include "common/durable_move.h"

#include <algorithm>

#include "common/crc32.h"
#include "common/dos_names.h"
#include "common/move_support.h"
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

struct Change {
    std::string path;
    std::string renamed_from;  // the name before the move's flavour rename
    bool created = false;
    bool made = true;  // a created file: it exists (its creation may wait)
    int64_t old_length = 0;
    std::vector<SavedBytes> saved;
    std::string stored_in;  // the journal that holds the stored ones
    bool undone = false;
    bool identified = false;  // a created file: its inode is journaled
};

struct MoveState {
    uint64_t id = 0;
    std::vector<Change> changes;
    std::vector<std::string> sources;
    bool unresolved = false;
    bool batched = false;  // its records wait for the batch's one flush
};

// The moves of the open batch, or the one move outside batches;
// `current_move_index` is the one that the calls below work on.
std::vector<MoveState> moves(1);
std::size_t current_move_index = 0;
MoveState& current_move() { return moves[current_move_index]; }
uint64_t last_move_id = 0;
// Files whose undo failed: no later move of this run may build on them.
std::vector<std::string> damaged_paths;

bool is_damaged(const std::string& path) {
    return std::find(damaged_paths.begin(), damaged_paths.end(), upper_case(path)) !=
           damaged_paths.end();
}

bool write_saved(int16_t handle, const Change& change) {
    return write_saved_bytes(handle, change.saved, change.stored_in);
}

// Old bytes up to this much per range are held in memory (and journaled in
// hexadecimal); more, such as the long tail that a merge replaces, go raw
// into the journal and are read back from there to undo.
constexpr int64_t held_bytes_limit = 64 * 1024;

// Puts a file back to its old length and bytes through handle. A complete
// change gets its old bytes first: when they cannot be written, the file is
// better left whole as the move made it than cut into a torn one. Otherwise
// the length goes first, since it needs no write.
bool restore(int16_t handle, const Change& change, Overwrite overwrite) {
    DosError error;
    if (overwrite == Overwrite::complete) {
        if (!write_saved(handle, change)) return false;
        return platform::dos_set_length(handle, change.old_length, &error) &&
               platform::dos_flush(handle, &error);
    }
    bool restored = platform::dos_set_length(handle, change.old_length, &error);
    if (overwrite == Overwrite::started) restored = write_saved(handle, change) && restored;
    return platform::dos_flush(handle, &error) && restored;
}

bool remove_created(const Change& change, int16_t handle) {
    DosError error;
    if (handle >= 0) (void)platform::dos_set_length(handle, 0, &error);
    if (platform::dos_delete(change.path, &error)) {
        journal_deleted_in(change.path);
        return true;
    }
    return platform::is_missing(error);
}

bool exists(const std::string& path) {
    platform::FileStatus status;
    DosError error;
    return platform::dos_lookup(path, &status, &error) == platform::Lookup::found;
}

// The name that holds a renamed file now: the new one, or the old one when
// the rename did not happen or was put back already.
std::string current_name(const Change& change) {
    if (change.renamed_from.empty() || exists(change.path) || !exists(change.renamed_from))
        return change.path;
    return change.renamed_from;
}

// Gives a renamed file its old name (and so the node its old flavour) back.
bool put_name_back(const Change& change) {
    if (change.renamed_from.empty()) return true;
    DosError error;
    if (platform::dos_rename(change.path, change.renamed_from, &error)) return true;
    return !exists(change.path) && exists(change.renamed_from);
}

// The inode of the file open in handle; 0 when it cannot be asked.
uint64_t inode_of(int16_t handle) {
    platform::FileIdentity identity;
    DosError error;
    return handle >= 0 && platform::dos_file_identity(handle, &identity, &error) ? identity.inode : 0;
}

// A created file's inode goes into the journal before its first byte: the
// next run removes that file, never another that took its name since.
bool identify_created(Change& change, int16_t handle) {
    if (change.identified || !journal_selected()) return true;
    const uint64_t inode = inode_of(handle);
    if (inode == 0) return true;
    if (!journal_created_as(current_move().id, change.path, inode, !current_move().batched)) return false;
    change.identified = true;
    return true;
}

}  // namespace

void begin_move() {
    moves.assign(1, MoveState{});
    current_move_index = 0;
    moves[0].id = ++last_move_id;
}

void begin_batched_move() {
    if (moves.size() == 1 && !moves[0].batched) moves.clear();
    moves.emplace_back();
    current_move_index = moves.size() - 1;
    moves.back().id = ++last_move_id;
    moves.back().batched = true;
}

void select_move(uint64_t id) {
    for (std::size_t i = 0; i < moves.size(); ++i) {
        if (moves[i].id == id) current_move_index = i;
    }
}

void end_batch(const std::vector<uint64_t>& ids) {
    moves.erase(std::remove_if(moves.begin(), moves.end(),
                               [&ids](const MoveState& move) {
                                   return std::find(ids.begin(), ids.end(), move.id) != ids.end();
                               }),
                moves.end());
    if (moves.empty()) moves.emplace_back();
    current_move_index = 0;
}

uint64_t current_move_id() { return current_move().id; }

bool note_new_file(const std::string& path, int* change, bool made_now) {
    if (is_damaged(path)) return false;
    if (journal_selected() && !journal_new_file(current_move().id, path, !current_move().batched)) return false;
    Change created;
    created.path = path;
    created.created = true;
    created.made = made_now;
    current_move().changes.push_back(std::move(created));
    *change = static_cast<int>(current_move().changes.size()) - 1;
    return true;
}

bool note_changed_file(int16_t handle, const std::string& path, int64_t old_length,
                       const std::vector<ByteRange>& overwritten, const std::string& renamed_from,
                       int* change) {
    if (is_damaged(path) || (!renamed_from.empty() && is_damaged(renamed_from))) return false;
    if (!current_move().changes.empty()) {
        Change& last = current_move().changes.back();
        if (last.created && !last.undone && last.path == path && old_length == 0) {
            if (handle >= 0 && !identify_created(last, handle)) return false;
            *change = static_cast<int>(current_move().changes.size()) - 1;
            return true;
        }
    }
    Change changed;
    changed.path = path;
    changed.renamed_from = renamed_from;
    changed.old_length = old_length;
    for (const ByteRange& range : overwritten) {
        const int64_t begin = std::clamp<int64_t>(range.offset, 0, old_length);
        const int64_t end = std::clamp<int64_t>(range.offset + range.length, begin, old_length);
        if (begin == end) continue;
        SavedBytes saved;
        saved.offset = begin;
        if (journal_selected() && end - begin > held_bytes_limit) {
            saved.stored_length = end - begin;
            changed.saved.push_back(std::move(saved));
            continue;
        }
        saved.bytes.resize(static_cast<std::size_t>(end - begin));
        platform::DosError error;
        if (platform::dos_read_at(handle, begin, saved.bytes.data(), saved.bytes.size(), &error) !=
            static_cast<int64_t>(saved.bytes.size()))
            return false;
        changed.saved.push_back(std::move(saved));
    }
    if (journal_selected() &&
        !journal_changed_file(current_move().id, path, renamed_from, old_length, &changed.saved, handle,
                              inode_of(handle), !current_move().batched))
        return false;
    changed.stored_in = journal_path();
    current_move().changes.push_back(std::move(changed));
    *change = static_cast<int>(current_move().changes.size()) - 1;
    return true;
}

bool file_created(int index, int16_t handle) {
    if (index < 0 || static_cast<std::size_t>(index) >= current_move().changes.size()) return true;
    Change& change = current_move().changes[static_cast<std::size_t>(index)];
    change.made = true;
    return identify_created(change, handle);
}

bool write_saved_bytes(int16_t handle, const std::vector<SavedBytes>& saved, const std::string& stored_in) {
    for (const SavedBytes& bytes : saved) {
        platform::DosError error;
        if (bytes.stored_length > 0 ? !write_stored_bytes(handle, bytes, stored_in)
                                    : !platform::dos_write_at(handle, bytes.offset, bytes.bytes.data(),
                                                              bytes.bytes.size(), &error))
            return false;
    }
    return true;
}

bool undo_change(int index, int16_t handle, Overwrite overwrite) {
    if (index < 0 || static_cast<std::size_t>(index) >= current_move().changes.size()) return true;
    Change& change = current_move().changes[static_cast<std::size_t>(index)];
    if (change.undone) return true;
    bool restored;
    if (change.created) {
        restored = !change.made || remove_created(change, handle);
    } else if (handle >= 0) {
        restored = restore(handle, change, overwrite);
    } else {
        DosError error;
        platform::FileHandle file(
            platform::dos_open(current_name(change), platform::OpenMode::read_write,
                               platform::ShareMode::compatibility, &error));
        // Whatever this run knew of the writes is gone with their handle:
        // the old bytes go back as well.
        restored = file.is_open() && restore(file.get(), change, Overwrite::complete);
    }
    if (restored && !change.created) restored = put_name_back(change);
    if (restored) {
        change.undone = true;
        return true;
    }
    // The journal still holds the old bytes: the next run puts them back,
    // and until then the node stays locked so that nobody sends the file.
    log_message(0, "Unable to undo the change of %s; the next run will", platform::shown_path(change.path).c_str());
    current_move().unresolved = true;
    damaged_paths.push_back(upper_case(change.path));
    journal_keep();
    return false;
}

void note_moved_file(const std::string& path) {
    if (journal_selected()) journal_moves_file(current_move().id, path);
}

void add_move_source(const std::string& path) { current_move().sources.push_back(path); }

// The length and the CRC of the first and last 64 KB: a file that another
// program writes under a moved one's name differs in them, and the sample
// costs the same for a packet and a bundle of 50 MB.
SourceFingerprint fingerprint_of(const std::string& path) {
    constexpr int64_t sample = 64 * 1024;
    SourceFingerprint fingerprint;
    DosError error;
    platform::FileHandle file(
        platform::dos_open(path, platform::OpenMode::read_only, platform::ShareMode::compatibility, &error));
    if (!file.is_open()) return fingerprint;
    const int64_t length = platform::dos_file_length(file.get(), &error);
    if (length < 0) return fingerprint;
    std::vector<unsigned char> bytes(static_cast<std::size_t>(std::min(length, 2 * sample)));
    const int64_t head = std::min(length, sample);
    const int64_t tail = std::min(length - head, sample);
    if (platform::dos_read_at(file.get(), 0, bytes.data(), static_cast<std::size_t>(head), &error) != head ||
        (tail > 0 && platform::dos_read_at(file.get(), length - tail, bytes.data() + head,
                                           static_cast<std::size_t>(tail), &error) != tail))
        return fingerprint;
    fingerprint.length = length;
    fingerprint.crc = crc32(bytes.data(), bytes.size());
    return fingerprint;
}

bool commit_move() {
    // A change that could not be undone is the next run's to put back: the
    // move stays in doubt, its sources and flags with it.
    if (current_move().unresolved) return false;
    if (!journal_selected()) return true;
    std::vector<SourceFingerprint> fingerprints;
    // A source that cannot be read now is not deleted by a recovery.
    for (const std::string& source : current_move().sources) fingerprints.push_back(fingerprint_of(source));
    return journal_commit(current_move().id, current_move().sources, fingerprints, !current_move().batched);
}

bool delete_move_sources() {
    bool all_gone = true;
    for (const std::string& source : current_move().sources) {
        DosError error;
        if (platform::dos_delete(source, &error)) {
            journal_deleted_in(source);
        } else if (!platform::is_missing(error)) {
            // Its contents are in the destination already; a later run would
            // move them again, so say so.
            log_reason(error, source);
            log_message(0, "Unable to delete %s", platform::shown_path(source).c_str());
            all_gone = false;
        }
    }
    // A source that stays is the journal's to finish: the move is committed.
    if (!all_gone) journal_keep();
    if (journal_selected() && all_gone) journal_move_done(current_move().id);
    current_move().sources.clear();
    return all_gone;
}

void abandon_move() {
    MoveState& move = current_move();
    bool all_undone = true;
    for (std::size_t i = move.changes.size(); i-- > 0;) {
        if (!undo_change(static_cast<int>(i), -1, Overwrite::complete)) all_undone = false;
    }
    move.sources.clear();
    if (!all_undone) return;  // what is left is the journal's, and stays known here
    if (journal_selected() && !move.changes.empty()) {
        // "Undone" is the next run's word to leave the files alone (another
        // program may have sent or changed them by then), so it is said
        // only once the undo is durable, and before the flags go; until it
        // is said, the flags stay.
        bool durable = true;
        for (const Change& change : move.changes) {
            DosError error;
            if (change.created && change.made &&
                !platform::dos_flush_directory_of(change.path, &error) &&
                error.code != platform::DosErrorCode::path_not_found)
                durable = false;
        }
        if (!durable || !journal_move_undone(move.id)) {
            log_message(0, "Move into %s left for the next run to undo",
                        platform::shown_path(move.changes.back().path).c_str());
            move.unresolved = true;
            journal_keep();
            return;
        }
    }
    move.changes.clear();
}

void leave_move_in_doubt() {
    // The commit record may or may not be on disk: undoing the move now
    // could meet a commit that a power cut keeps, and the sources would go
    // with the destination undone. The next run reads which it is.
    log_message(0, "Move into %s left for the next run to finish or undo",
                current_move().changes.empty() ? "the destination"
                                               : platform::shown_path(current_move().changes.back().path).c_str());
    current_move().unresolved = true;
    journal_keep();
}

bool move_left_unresolved() { return current_move().unresolved; }

void forget_moves() {
    moves.assign(1, MoveState{});
    current_move_index = 0;
    damaged_paths.clear();
}

}  // namespace tranship
