// What the fuzz targets share: a quiet run state, two temporary drives, the
// split of one input into a destination and a source, and the stop on a
// broken invariant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/dos_names.h"

namespace tranship::fuzz {

/// Silences the console, puts the run state back to its defaults and maps
/// C: and D: to two temporary directories that live for the process (made on
/// the first call, emptied of files on every call).
void begin_input();

/// The host path of a file on C: (source side) or D: (destination side).
std::string host_file(char drive, const std::string& name);
void write_file(char drive, const std::string& name, const std::string& bytes);
void make_dir(char drive, const std::string& name);
/// The file's bytes; *exists false (and "") when it is missing.
std::string read_file(char drive, const std::string& name, bool* exists = nullptr);

/// The input as two parts: the first two bytes (little-endian) give the
/// first part's length, cut to what there is; the rest is the second.
struct SplitInput {
    std::string first;
    std::string second;
};
SplitInput split_input(const uint8_t* data, std::size_t size);

/// Reports a broken invariant and aborts, so that libFuzzer keeps the input.
[[noreturn]] void invariant_failed(const char* what);
inline void require(bool condition, const char* what) {
    if (!condition) invariant_failed(what);
}

/// The entries of an archive one by one, read independently of the mergers:
/// each entry's bytes as a merge must carry them over. False when the bytes
/// are no archive of the kind, or (ZIP) when an entry does not read the
/// same through its local header as through the central directory.
bool list_entries(ArchiveKind kind, const std::string& bytes, std::vector<std::string>* entries);

/// Runs the merger of the kind on dest and source (both from one input) and
/// checks it: a refusal leaves the destination byte for byte, a merge holds
/// every entry of both archives and is taken again as a destination.
void check_archive_merge(ArchiveKind kind, const uint8_t* data, std::size_t size);

}  // namespace tranship::fuzz
