// The one way a move changes destination files: every change is announced
// (and journaled) before its first byte is written, undone the same way
// whether this run fails or the next one finds it half done, and committed
// only when every file it changed is flushed; only then do the sources go.
//
// A move is one outbound file with what it brings along: a flow file's move
// includes the bundles that it lists, so a failed flow file also takes back
// the entries already merged into the destination bundles.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/move_journal.h"

namespace tranship {

/// A stretch of a destination file that a change overwrites.
struct ByteRange {
    int64_t offset = 0;
    int64_t length = 0;
};

/// Starts a move (the scan, for each file it moves). Any batch is over.
void begin_move();

/// Starts a move of a batch: the moves of a batch write nothing until the
/// records of all of them are durable (journal_flush), are made durable by
/// one barrier, and commit together; their records are not flushed one by
/// one. The earlier moves of the batch stay known until end_batch(), and a
/// second batch can be planned while the first waits for its barrier.
void begin_batched_move();

/// Makes a move of the batch the one that the calls below work on.
void select_move(uint64_t id);

/// Forgets these moves of a batch, once each is committed or undone; the
/// moves of a later batch stay.
void end_batch(const std::vector<uint64_t>& ids);

/// Before path is created by the move. False when it cannot be recorded:
/// the file must not be created. Returns the change's number in *change.
/// Without made_now the creation waits (for its batch's records to be
/// durable) until file_created(): until then, undoing the change removes
/// nothing, since the name is nobody's or another program's.
[[nodiscard]] bool note_new_file(const std::string& path, int* change, bool made_now = true);

/// The file of a change noted with made_now false has been created and is
/// open in handle: its inode is journaled (made durable by the batch's
/// journal_flush() before its first byte). False when it cannot be.
[[nodiscard]] bool file_created(int change, int16_t handle);

/// Before the first byte of an existing file changes: its old length, and
/// the ranges below that length that the change will overwrite, read here
/// through handle. renamed_from names the file's name before a flavour
/// rename of this move. A file noted as new just before is the same change.
[[nodiscard]] bool note_changed_file(int16_t handle, const std::string& path, int64_t old_length,
                                     const std::vector<ByteRange>& overwritten,
                                     const std::string& renamed_from, int* change);

/// How far a change got with the bytes that it overwrites.
enum class Overwrite {
    untouched,  // not one write into the old bytes: the old length alone undoes it
    started,    // a write into them began and may have put part of its bytes
    complete,   // every byte of the change is in place (the flush failed)
};

/// Puts one change back: the old length and the old bytes, then a flush; a
/// created file is removed. True when the file is as it was. A complete
/// change whose old bytes cannot be written back is left whole rather than
/// cut into a torn file. When a file cannot be put back, the journal keeps
/// the change for the next run, and the node's flags stay until then.
[[nodiscard]] bool undo_change(int change, int16_t handle, Overwrite overwrite);

/// Writes old bytes back where they stood: this run's undo and the next
/// run's recovery put a file back the same way. Those stored in a journal
/// are read back from stored_in.
[[nodiscard]] bool write_saved_bytes(int16_t handle, const std::vector<SavedBytes>& saved,
                                     const std::string& stored_in = {});

/// The file that the move moves (the found source), before its first
/// change: should the move's commit be lost, the next run completes a move
/// whose files are gone rather than undo it.
void note_moved_file(const std::string& path);

/// What the journal's commit says of a source at path: its length and the
/// CRC of its first and last 64 KB (length -1 when it cannot be read).
SourceFingerprint fingerprint_of(const std::string& path);

/// A source file that the move deletes once it commits.
void add_move_source(const std::string& path);

/// Records the commit after every changed file was flushed by its writer.
/// False when the commit could not be made durable, or a change of the move
/// could not be undone: the move is then left in doubt.
[[nodiscard]] bool commit_move();

/// A commit that failed: whether its record reached the disk is unknown, so
/// the move is neither undone nor completed here; its flags and the journal
/// stay, and the next run's recovery finishes it one way or the other.
void leave_move_in_doubt();

/// Deletes the committed move's sources, in the order they were added;
/// false when one could not be deleted (logged; the journal is kept, so the
/// next run deletes it rather than move its mail twice).
[[nodiscard]] bool delete_move_sources();

/// Undoes every change of a move that will not commit, newest first.
void abandon_move();

/// Whether a change of this run could not be undone: its node's flags stay
/// and the journal is kept, so that the next run puts it right.
bool move_left_unresolved();

/// Forgets the run's moves (the start of a run, and every test).
void forget_moves();

/// The number the journal knows the current move by.
uint64_t current_move_id();

}  // namespace tranship
