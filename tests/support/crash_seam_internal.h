// The crash seam's child side that the host-call hooks of each host share:
// the count of calls that change files, the cut, the log and the stash of
// unlinked files. Each host has its own hooks (crash_seam.cc for POSIX,
// win32/crash_seam_hooks.cc for Windows).
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#ifdef _WIN32
#include "platform/win32/host_calls.h"
#else
#include "platform/host_calls.h"
#endif
#include "support/crash_seam.h"

namespace tranship::testing::seam {

// One seam per child process, never removed (the child ends).
struct Seam {
    SeamOptions options;
    platform::HostCalls before;
    std::FILE* log = nullptr;
    int counted = 0;
    std::map<std::intptr_t, std::string> files;  // descriptors or handles opened through the table
    std::string stash_dir;                       // beside the log: links to unlinked files
    int stashed = 0;
};

extern Seam* seam;
// Each call and its record are one step, whichever thread makes it; held
// through the call, so that the log's order is the order of the calls.
extern std::recursive_mutex seam_lock;
using SeamGuard = std::lock_guard<std::recursive_mutex>;

void log_record(const std::vector<std::string>& fields, const std::string& payload = "");
/// Counts one call that changes a file; the cut ends the process before it.
void count(const std::string& call);
/// The path a descriptor or handle was opened under, if through the table.
const std::string* file_of(std::intptr_t file);
/// A hard link to path in the stash, made before the child unlinks it, so
/// that its inode outlives the unlink; empty when there is none.
std::string stash_before_unlink(const std::string& path);
void drop_stash(const std::string& stash);
/// A path as the log writes it: "/" between its parts on every host.
std::string logged_path(const std::string& path);

/// Puts the host's hooks into the table in force (seam->before is the table
/// they hand on to).
void install_hooks();

}  // namespace tranship::testing::seam
