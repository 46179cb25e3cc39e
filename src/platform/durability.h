// Making what was written durable: one file, one directory's names, or a
// whole batch behind one barrier, at once or while the caller goes on.
//
// Host-neutral: a second host implements these declarations as they stand.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/errors.h"

namespace tranship::platform {

/// Makes the file's contents and length durable (fdatasync).
[[nodiscard]] bool dos_flush(int16_t handle, DosError* error);

/// Makes the directory that holds path durable (fsync of the directory), so
/// that a name created or renamed there survives a power cut.
[[nodiscard]] bool dos_flush_directory_of(const std::string& path, DosError* error);

/// Makes the files open in handles durable, their data and their names, and
/// the names changed in directories (paths of files in them): one barrier
/// for the lot: a syncfs of each file system they are on, where that is
/// known to make them durable (ext2/3/4, xfs, btrfs, on a kernel whose
/// syncfs reports write errors) and little else waits to be written there;
/// else their flushes issued at once, so that the file system commits them
/// together. False when any of it may not be durable.
[[nodiscard]] bool dos_barrier(const std::vector<int16_t>& handles, const std::vector<std::string>& directories,
                               DosError* error);

struct BarrierThread;

/// A barrier under way while the caller goes on with other work: what
/// dos_barrier_start began, whose outcome finish() takes, waiting for it
/// when it has not ended. Destroying one that is under way waits too. The
/// handles must stay open until then.
class PendingBarrier {
public:
    PendingBarrier();
    PendingBarrier(PendingBarrier&&) noexcept;
    PendingBarrier& operator=(PendingBarrier&&) noexcept;
    ~PendingBarrier();

    /// Whether finish() would not wait.
    [[nodiscard]] bool done() const;
    /// What dos_barrier would have returned; once only.
    [[nodiscard]] bool finish(DosError* error);

private:
    friend PendingBarrier dos_barrier_start(std::vector<int16_t> handles, std::vector<std::string> directories);
    // Runs work in the thread pending holds (a BarrierThread), when given and
    // one is to be had; dos_barrier here and now otherwise. Each host's start
    // calls it; defined in barrier_start.h.
    template <typename Thread, typename Calls, typename Work>
    static PendingBarrier start(std::unique_ptr<Thread> pending, const Calls& threads, Work work,
                                std::vector<int16_t> handles, std::vector<std::string> directories);
    std::vector<int16_t> handles_;
    std::vector<std::string> directories_;
    std::unique_ptr<BarrierThread> thread_;  // under way
    bool durable_ = true;
    DosError error_;
};

/// dos_barrier's work, in a thread of its own (started through the host
/// calls) that waits for the disk while this one goes on.
[[nodiscard]] PendingBarrier dos_barrier_start(std::vector<int16_t> handles, std::vector<std::string> directories);

}  // namespace tranship::platform
