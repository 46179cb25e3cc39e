// Runs and files as the crash journal tells them apart, and the lock that
// is a run's proof of life.
//
// Host-neutral: a second host implements these declarations as they stand.
#pragma once

#include <cstdint>
#include <string>

#include "platform/errors.h"

namespace tranship::platform {

/// Who a run is: enough to tell, after a crash, whether that process is still
/// the one that wrote a journal (a pid alone is reused, and a reboot starts
/// the numbering again).
struct RunIdentity {
    int64_t pid = 0;
    uint64_t start_ticks = 0;  // the process's start, in clock ticks since boot
    std::string boot_id;
    std::string host;
    std::string token;  // 16 hexadecimal digits drawn at random for this run
};

/// This process, read once (again in a forked child).
const RunIdentity& this_run();

/// A number drawn at random from the host's random source.
uint64_t random_number();

/// What dos_try_lock found. The lock is the run's proof of life: the kernel
/// drops it when the process ends, however it ends.
enum class LockResult {
    locked,       // this handle holds the file's lock now, until it is closed
    held,         // another open of the file holds it: a live run
    unsupported,  // the file system gives no such locks (some NFS set-ups)
};
/// Takes an exclusive lock on the whole file open in handle, without waiting;
/// one that stays with the open file, not the process, so that no other
/// open or close of the file in this process lets it go.
LockResult dos_try_lock(int16_t handle, DosError* error);

enum class RunState { alive, gone, unknown };
/// Whether the run still works: gone when its process has ended (or the
/// machine was rebooted since); unknown when it ran on another host.
RunState run_state(const RunIdentity& run);

/// A file as the host knows it, beyond its name: the same name created again
/// by another program is another file.
struct FileIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t born_ns = 0;  // creation time; a reused inode number is born again
    bool operator==(const FileIdentity&) const = default;
};
[[nodiscard]] bool dos_file_identity(int16_t handle, FileIdentity* identity, DosError* error);
[[nodiscard]] bool dos_path_identity(const std::string& path, FileIdentity* identity,
                                     DosError* error);

}  // namespace tranship::platform
