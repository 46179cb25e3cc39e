// What a power cut can leave on disk, after the crash file system of a
// well-known embedded database's tests: the seam's child applied every call
// and logged it (support/crash_seam.h); from the directories as they were
// before the child started, the log is replayed, each call that no flush had
// made durable when the child ended kept, dropped, or (a write) kept in part.
//
// A file's writes and truncations are durable once an fdatasync of that file
// follows them; a creation, rename, link or unlink once an fsync_directory of
// its directory follows it (of both directories for a rename). The replay
// follows files, not names: data written to a file whose rename is lost is
// found under its old name, and an unlink that is lost brings back the file
// as its flushed data had it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support/crash_seam.h"

namespace tranship::testing {

/// Host directory -> (host name -> contents): the files of some directories.
using DirSnapshot = std::map<std::string, std::map<std::string, std::string>>;

/// Reads the regular files of each directory.
DirSnapshot snapshot_dirs(const std::vector<std::string>& dirs);

enum class PowerLoss {
    nothing_lost,        // every call reached the disk: the state the child left
    all_unflushed_lost,  // only what was flushed: the state at the last flushes
    random,              // each unflushed call at random (seeded)
};

/// Rewrites the snapshot's directories as the cut could have left them, for
/// the calls in the log; returns a short account of what was taken back.
std::string simulate_power_cut(const std::vector<SeamCall>& calls, const DirSnapshot& before, PowerLoss loss,
                               uint32_t seed = 0);

}  // namespace tranship::testing
