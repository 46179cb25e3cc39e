// The crash journal: what a run is about to do in a destination outbound,
// written down before it does it, so that the next run can finish or undo
// whatever a killed run (SIGKILL, a power cut) left half done.
//
// One journal per run and destination outbound, "tsXXXXXX.jnl" (six
// hexadecimal digits drawn at random), locked for the run's life, records
// appended one line each with a CRC-32, flushed where the order matters
// (doc/crash-contract.md):
// - before a busy flag is renamed into place: which flag; the file that
//   becomes it holds the run's token, which the header names, so that only
//   our own flag is ever removed;
// - before a destination file is created or its first byte changes: the
//   file, its old length and the old bytes the move overwrites; once a new
//   file exists and before its first byte, the inode it got;
// - when every changed file is flushed: the commit, with the sources to
//   delete (their lengths and the CRC of their sampled bytes);
// - before a move's flags go after it was undone: that it was.
// Records that need no flush (a flag released, a move done) only spare the
// next run some work. The journal is removed at the end of the run once
// the deletions it covers are flushed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/run_identity.h"

namespace tranship {

/// Bytes of a destination file that a change overwrites, kept to put back:
/// in memory, or, when there are too many to hold (a long tail that a merge
/// replaces), stored raw in the run's journal: stored_length bytes at
/// stored_at there (-1 until they are stored).
struct SavedBytes {
    int64_t offset = 0;
    std::vector<unsigned char> bytes;
    int64_t stored_length = 0;
    int64_t stored_at = -1;
};

/// Which destination outbound's journal the records of the coming claims
/// and moves go to (the destination directory of the COPY being handled).
void use_journal(const std::string& dest_dir);

/// Whether the run has a journal selected; without one (a test that drives
/// a merger alone) nothing is recorded and moves are undone in-process only.
bool journal_selected();

/// The line that our own flags and temporary flag files hold after their
/// first bytes: the run's token, by which the next run knows them.
std::string run_token_line();

/// Before a claim creates its temporary file. False when the journal
/// cannot be written: the claim must not go on.
[[nodiscard]] bool journal_flag_intent(const std::string& flag_path, const std::string& temp_path);
/// The temporary file exists and is about to become the flag; made durable
/// by journal_flush() before the rename.
[[nodiscard]] bool journal_flag_claimed(const std::string& flag_path, const std::string& temp_path,
                                        const platform::FileIdentity& identity);
/// The file that this run's busy flags in directory are made of, where the
/// file system allows: a claim links it under the temporary name and renames
/// that to the flag, so that all the run's flags are one file, whose
/// identity the journal made durable once, and a claim needs no flush of its
/// own: the next run knows every flag of this one by that identity. Empty
/// when there is none to use there (no journal; links refused there): the
/// claim then makes a temporary file of its own and journals it.
std::string journal_flag_anchor(const std::string& directory);
/// A claim whose temporary file is a link of the anchor: recorded, not
/// flushed, so that the next run finds the flag by its record before it
/// looks for the anchor's links.
void journal_anchored_claim(const std::string& flag_path, const std::string& temp_path);
/// A link of the anchor into directory was refused: on another file system
/// the directory gets an anchor of its own, otherwise claims there make
/// their own temporary files.
void journal_anchor_refused(const std::string& directory, bool another_file_system);

/// Makes every record so far durable.
[[nodiscard]] bool journal_flush();
/// The flag was deleted (or never came into place).
void journal_flag_released(const std::string& flag_path);

/// The file that move `move` moves, before its first change: a move whose
/// files are gone is the next run's to complete, never to undo.
void journal_moves_file(uint64_t move, const std::string& path);
/// Records that path is about to be created by move `move`; durably unless
/// the record waits for the batch's journal_flush().
[[nodiscard]] bool journal_new_file(uint64_t move, const std::string& path, bool durable = true);
/// The file that move `move` created at path has this inode; durable before
/// its first byte, so that the next run removes that file and no other.
[[nodiscard]] bool journal_created_as(uint64_t move, const std::string& path, uint64_t inode,
                                      bool durable = true);
/// Records the old state of a file (with its inode) that move `move`
/// changes, durably unless the record waits for the batch's journal_flush().
/// The ranges of *saved with a stored_length are copied from handle into
/// the journal, a block at a time, behind the record; their stored_at
/// says where.
[[nodiscard]] bool journal_changed_file(uint64_t move, const std::string& path,
                                        const std::string& renamed_from, int64_t old_length,
                                        std::vector<SavedBytes>* saved, int16_t handle, uint64_t inode,
                                        bool durable = true);
/// The selected journal's path once it exists (empty before): where the
/// stored old bytes of its changes are read back from.
std::string journal_path();
/// Writes old bytes stored in the journal at stored_in back where they
/// stood in the file open in handle, a block at a time.
[[nodiscard]] bool write_stored_bytes(int16_t handle, const SavedBytes& saved, const std::string& stored_in);

/// What the next run checks before it deletes a committed move's source:
/// the file's length and the CRC-32 of its first and last bytes (up to 64 KB
/// each). length -1: not known, and the next run leaves the file.
struct SourceFingerprint {
    int64_t length = -1;
    uint32_t crc = 0;
};
/// The move's commit: its sources go next. Durable, unless a batch's
/// journal_flush() makes the commits of all its moves durable at once.
[[nodiscard]] bool journal_commit(uint64_t move, const std::vector<std::string>& sources,
                                  const std::vector<SourceFingerprint>& fingerprints,
                                  bool durable = true);
/// The move's sources are gone.
void journal_move_done(uint64_t move);
/// The move was undone whole, and what it undid is durable: the next run
/// leaves its files as they are. Durable before the move's flags go.
[[nodiscard]] bool journal_move_undone(uint64_t move);

/// Notes a directory in which the run deleted names; it is flushed before
/// the journal goes, so that no deleted source or flag comes back after a
/// power cut that the journal no longer covers.
void journal_deleted_in(const std::string& path);

/// Keeps the journal of the current outbound at the end of the run: a
/// change it records could not be undone, and the next run must.
void journal_keep();

/// Flushes the directories of the run's deletions and removes the run's
/// journals; a kept journal stays. Called once at the end of the run; false
/// when a journal had to be kept (the reason is logged).
bool close_journals();

/// Finishes what earlier runs that are gone left in the journals of
/// dest_dir: uncommitted moves undone, committed ones completed, their
/// flags and temporary files removed (also in source_dirs, the outbounds
/// whose mail goes to dest_dir). Journals of live runs are left alone; a
/// damaged one is reported and left in place.
void recover_journals(const std::string& dest_dir, const std::vector<std::string>& source_dirs = {});

/// Forgets every journal of this run without touching the disk (tests).
void forget_journals();

}  // namespace tranship
