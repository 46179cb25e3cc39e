// Fault injection through the platform's host-call table: make the n-th
// call of a kind fail with a chosen errno, once or from then on.
#pragma once

#include <cerrno>
#include <string>
#include <vector>

#include "support/scoped_host_calls.h"

namespace tranship::testing {

/// Which host calls a plan counts. Every field of the host-call table
/// belongs to one kind; `any` counts every call that touches the file
/// system (all kinds up to `cwd`), not the clock, sleep and terminal calls,
/// which only fail when asked for by their own kind. `data` counts the calls
/// that put bytes and names in place: open, read, write, seek, flush,
/// rename, remove.
enum class HostCallKind {
    any,
    data,
    open,
    read,
    write,
    seek,
    flush,      // fdatasync, fsync of a directory, syncfs, start_writeback
    rename,     // rename without replacing, link
    remove,     // unlink
    status,     // stat, fstat, fstatfs
    truncate,   // ftruncate
    close,      // close: the descriptor is released all the same, as on Linux
    access,
    times,      // utimens, fchown: a file's metadata
    directory,  // opendir, readdir, closedir
    make_directory,  // mkdir
    cwd,        // getcwd
    clock,      // now, clock_gettime
    sleep,      // nanosleep
    terminal,   // isatty, poll, tcgetattr, tcsetattr
    process,    // getpid, kill, gethostname, lock_file, uname, pthread_create (join never fails)
};

/// The name of a kind, for test traces.
const char* host_call_kind_name(HostCallKind kind);

/// How the call log names the calls that tests look for on this host; the
/// flush of a directory is none on Windows, which has no such call.
struct HostCallNames {
    const char* read;
    const char* write;
    const char* flush;
    const char* flush_directory;  // null where the host has none
    const char* close;
};
#ifdef _WIN32
inline constexpr HostCallNames call_names{"ReadFile", "WriteFile", "FlushFileBuffers", nullptr, "CloseHandle"};
#else
inline constexpr HostCallNames call_names{"read", "write", "fdatasync", "fsync_directory", "close"};
#endif

/// Whether a plan for the planned kind counts a call of kind.
bool plan_counts(HostCallKind planned, HostCallKind kind);

/// For each host's fault table: notes a call in the plan in force, if any.
void log_host_call(const char* name);
/// Counts a call of the kind; true, with the plan's errno in *error, when
/// this one is to fail.
bool fault_fires(HostCallKind kind, int* error);
/// Puts the host's fault table over the table in force, which it wraps.
void install_fault_calls();

struct FaultPlan {
    HostCallKind kind = HostCallKind::any;  // which calls count
    int fail_at = 0;                        // 1 fails the first counted call; 0 never
    bool persistent = false;                // keep failing once the first fault fired
    int error = EIO;
    int calls = 0;                          // counted calls seen
    int faults = 0;                         // faults injected
    std::vector<std::string> call_log;      // every host call seen, by name ("write", "fdatasync", ...)
};

/// Installs the plan into the host-call table while it lives, over the
/// table in force (fakes included); the destructor puts that table back, so
/// a failed assertion cannot leave faults on.
class ScopedFaults {
public:
    explicit ScopedFaults(FaultPlan& plan);
    ~ScopedFaults();
    ScopedFaults(const ScopedFaults&) = delete;
    ScopedFaults& operator=(const ScopedFaults&) = delete;

private:
    ScopedHostCalls installed_;
};

}  // namespace tranship::testing
