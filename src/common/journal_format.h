// The crash journal's records on disk: one line each, blank-separated
// fields (texts escaped, bytes in hexadecimal), a CRC-32 of the fields and a
// line end; and reading a journal back into what it says of each move and
// flag.
//
// Records: H (header: version, the run, its task), O (a recovering run took
// the journal over), T and F (a flag's claim begun, its temporary file made),
// R (a flag released), L (the file that the run's flags are links of), N
// and C (a move creates or changes a file), K (the move's commit with its
// sources), X and A (the move done, or undone).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/move_journal.h"
#include "platform/platform.h"

namespace tranship::journal {

inline constexpr const char* journal_version = "1";

/// The run's own journal name with this extension: "TS" and the process
/// number in six hexadecimal digits.
std::string own_name(const char* extension);

/// A path or text as one field without blanks or line ends ("-" when empty).
std::string escaped(const std::string& text);
/// Bytes as one field of hexadecimal digits ("-" when none).
std::string hex_bytes(const std::vector<unsigned char>& bytes);
std::string number(uint64_t value);
std::string number(int64_t value);
std::string identity_fields(const platform::FileIdentity& identity);
std::string run_fields(const platform::RunIdentity& run);
/// One record: its fields, a blank, the CRC-32 of what precedes it, a line end.
std::string framed(const std::string& fields);
/// The value of one hexadecimal digit, or -1.
int hex_value(char c);

struct FileChangeRecord {
    std::string path;
    std::string renamed_from;
    bool created = false;
    int64_t old_length = 0;
    std::vector<SavedBytes> saved;
};

struct MoveRecord {
    uint64_t id = 0;
    std::vector<FileChangeRecord> changes;
    bool committed = false;
    bool done = false;
    bool undone = false;
    std::vector<std::pair<std::string, platform::FileIdentity>> sources;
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
    platform::RunIdentity owner;
    bool owner_known = false;
    int64_t task = 0;
    std::vector<MoveRecord> moves;  // in journal order
    std::vector<FlagRecord> flags;
    std::vector<AnchorRecord> anchors;
    std::string damage;             // non-empty: leave the journal alone
    bool empty = false;             // not one whole record
    std::size_t valid_length = 0;   // the bytes up to the end of the last whole record
};

/// Reads a journal's text; owner_pid is the process number in its name
/// (negative: take the header's run as the owner).
ParsedJournal parse_journal(const std::string& text, int64_t owner_pid);

}  // namespace tranship::journal
