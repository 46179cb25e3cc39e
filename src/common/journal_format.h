// The crash journal's records on disk: one line each, blank-separated
// fields (texts escaped, bytes in hexadecimal), a CRC-32 of the fields and a
// line end; and reading a journal back into what it says of each move and
// flag.
//
// Records (doc/crash-contract.md has the table): H (header: version, the
// run, its task, its token), O (a recovering run took the journal over), T
// and F (a flag's claim begun, its temporary file made), R (a flag
// released), L (the file that the run's flags are links of), M (the file a
// move moves), N and C (a move creates or changes a file), I (the file it
// created, as made), K (the move's commit with its sources), X and A (the
// move done, or undone).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/move_journal.h"
#include "platform/run_identity.h"

namespace tranship::journal {

/// Version 2 knows runs by a lock and a token; version 1 (by process
/// number and host) is still read, from a run of an older program.
inline constexpr const char* journal_version = "2";

/// A journal is written ahead in zeros, a megabyte at a time, so that a
/// record lands in blocks that are already the file's: its flush then
/// writes the block alone, with no change of the file's length for the file
/// system to commit first, which costs several times as much. A reader stops
/// at the first byte that is no record; a journal shorter than this has been
/// cut by another program.
inline constexpr int64_t reserve_step = int64_t{1} << 20;

/// A journal name of this run with this extension: "TS" and six
/// hexadecimal digits drawn at random, so that no two runs (two of pid 1 in
/// containers, one before a reboot and one after) share one.
std::string fresh_name(const char* extension);

/// A record type, as the journal spells it.
namespace record_type {
inline constexpr char header = 'H';
inline constexpr char taken_over = 'O';
inline constexpr char claim_begun = 'T';
inline constexpr char claim_file = 'F';
inline constexpr char flag_released = 'R';
inline constexpr char anchor = 'L';
inline constexpr char moves_file = 'M';
inline constexpr char new_file = 'N';
inline constexpr char created_as = 'I';
inline constexpr char changed_file = 'C';
inline constexpr char commit = 'K';
inline constexpr char done = 'X';
inline constexpr char undone = 'A';
}  // namespace record_type

/// A record's first fields: its type and, for a move's record, the move.
std::string opening(char type);
std::string opening(char type, uint64_t move);

/// A path or text as one field without blanks or line ends ("-" when empty).
std::string escaped(const std::string& text);
/// Bytes as one field of hexadecimal digits ("-" when none).
std::string hex_bytes(const std::vector<unsigned char>& bytes);
/// Old bytes stored raw behind their record: length bytes whose CRC-32 is
/// crc, as "=length:CRC" in place of the hexadecimal bytes.
std::string stored_field(int64_t length, uint32_t crc);

/// Where a record's stored bytes lie in a journal's text: right behind its
/// line, one range behind the other.
struct StoredBehind {
    const std::string* text = nullptr;
    std::size_t at = 0;
    bool torn = false;  // not all there as written: the record never was
};
/// The bytes of a stored_field, taken from behind->at on (which moves past
/// them). False when the field makes no sense, or (torn) when the bytes are
/// short or their CRC differs.
bool stored_bytes_of(const std::string& field, StoredBehind* behind, std::vector<unsigned char>* bytes);
std::string number(uint64_t value);
std::string number(int64_t value);
std::string identity_fields(const platform::FileIdentity& identity);
std::string run_fields(const platform::RunIdentity& run);
/// One record: its fields, a blank, the CRC-32 of what precedes it, a line end.
std::string framed(const std::string& fields);

struct FileChangeRecord {
    std::string path;
    std::string renamed_from;
    bool created = false;
    int64_t old_length = 0;
    std::vector<SavedBytes> saved;
    uint64_t inode = 0;  // the file the move changed or made; 0: not known
};

/// A source of a committed move: by its identity (version 1), or by its
/// length and the CRC of its sampled bytes (version 2).
struct SourceRecord {
    std::string path;
    platform::FileIdentity identity;
    int64_t length = 0;
    uint32_t crc = 0;
};

struct MoveRecord {
    uint64_t id = 0;
    std::vector<std::string> moving;  // M: the files it moves, before any change
    std::vector<FileChangeRecord> changes;
    bool committed = false;
    bool done = false;
    bool undone = false;
    std::vector<SourceRecord> sources;
};

struct FlagRecord {
    std::string flag;
    std::string temp;
    bool claimed = false;  // the temporary file existed, identity known
    platform::FileIdentity identity;
    bool released = false;
};

/// A file whose links are the run's busy flags and temporary flag files.
struct AnchorRecord {
    std::string path;
    platform::FileIdentity identity;
};

struct ParsedJournal {
    int version = 0;
    bool lock_kept = false;  // its writer or a taker held the journal's lock while alive
    platform::RunIdentity owner;
    bool owner_known = false;
    int64_t task = 0;
    std::vector<MoveRecord> moves;  // in journal order
    std::vector<FlagRecord> flags;
    std::vector<AnchorRecord> anchors;
    std::string damage;             // non-empty: leave the journal alone
    bool empty = false;             // not one whole record
    std::size_t valid_length = 0;   // the bytes up to the end of the last whole record
    int records = 0;                // whole records read
};

/// Reads a journal's text; owner_pid is the process number in its name, for
/// a journal of version 1 (negative: take the header's run as the owner).
ParsedJournal parse_journal(const std::string& text, int64_t owner_pid);

}  // namespace tranship::journal
