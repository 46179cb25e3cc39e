// What a power cut can leave on disk, after the crash file system of a
// well-known embedded database's tests: the seam's child applied every call
// and logged it (support/crash_seam.h); from the directories as they were
// before the child started, the log is replayed, each call that no flush had
// made durable when the child ended kept, dropped, or (a write) kept in part.
//
// A file's writes and truncations are durable once an fdatasync of that file
// follows them; a creation, rename, link or unlink once an fsync_directory of
// its directory follows it (of both directories for a rename), or one of
// the calls after which Windows has every change of names so far on disk;
// a syncfs makes everything before it durable. The replay
// follows files, not names: data written to a file whose rename is lost is
// found under its old name, and an unlink that is lost brings back the file
// as its flushed data had it, with its own inode.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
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

/// A cut child's disk, kept for power cuts. A power cut takes back calls, not
/// files: a file that survives it is the same inode, with its birth time,
/// that the child left, and an unlinked file that comes back is the inode it
/// was. So each file that the replay follows is hard-linked into stash_dir
/// from where the child left it (its last name, or the seam's stash link of
/// an unlinked file); every reconstruction links these inodes back under the
/// names of the state it makes and rewrites their contents in place. Made
/// right after the child ends, before anything else changes the directories;
/// the stash goes with it.
class PowerCut {
public:
    PowerCut(const std::vector<SeamCall>& calls, const DirSnapshot& before, const std::string& stash_dir);
    ~PowerCut();
    PowerCut(const PowerCut&) = delete;
    PowerCut& operator=(const PowerCut&) = delete;

    /// Rewrites the snapshot's directories as the cut could have left them;
    /// returns a short account of what was taken back. Any number of times,
    /// whatever was done to the directories in between.
    std::string simulate(PowerLoss loss, uint32_t seed = 0) const;

    struct Replay;

private:
    std::string stashed(std::size_t file) const;

    std::unique_ptr<Replay> replay_;
    std::string stash_dir_;
};

}  // namespace tranship::testing
