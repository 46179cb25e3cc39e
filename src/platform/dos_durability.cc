// The barrier that makes a batch of written files durable at once.
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <set>
#include <utility>
#include <vector>

#include "platform/barrier_start.h"
#include "platform/durability.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/flush_threads.h"
#include "platform/host_calls.h"
#include "platform/names.h"
#include "platform/platform_internal.h"
#include "platform/testing.h"

namespace tranship::platform {

namespace {

using internal::fail;

BarrierKind barrier_kind = BarrierKind::adaptive;

using internal::failure_errno;
using internal::FileFlushes;
using internal::flush_calls;
using internal::FlushCalls;
using internal::HostThread;
using internal::thread_calls;
using internal::ThreadCalls;

// What a barrier's work came to: the files durable, a failure with its
// errno, or work to be done again on the caller's thread the usual way.
struct Outcome {
    enum class Kind : uint8_t { durable, failed, again };
    Kind kind = Kind::durable;
    int error = 0;
};

constexpr Outcome durable_outcome{};
constexpr Outcome again_outcome{Outcome::Kind::again, 0};
Outcome failed_outcome(int error) { return {Outcome::Kind::failed, error}; }

// Below this much data waiting for writeback, system-wide, a syncfs costs
// little beyond the batch's own bytes, and it commits the batch in one go;
// above it, the batch's own files are flushed, whatever else waits.
constexpr int64_t little_unwritten = int64_t{8} << 20;

// Dirty plus Writeback of /proc/meminfo, in bytes; -1 when it cannot be read.
int64_t unwritten_bytes() {
    const int fd = host_calls().open("/proc/meminfo", O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) return -1;
    std::string text;
    std::vector<char> block(4096);
    for (;;) {
        const internal::Transfer read = internal::transfer_all(block.size(), [&](std::size_t done) {
            return host_calls().read(fd, block.data() + done, block.size() - done);
        });
        text.append(block.data(), read.done);
        if (read.done < block.size()) break;
    }
    host_calls().close(fd);
    int64_t total = 0;
    int found = 0;
    for (const char* key : {"\nDirty:", "\nWriteback:"}) {
        const std::size_t at = text.find(key);
        if (at == std::string::npos) continue;
        total += std::strtoll(text.c_str() + at + std::strlen(key), nullptr, 10) * 1024;
        ++found;
    }
    return found == 2 ? total : -1;
}

// Before 5.8 the kernel's syncfs returns 0 even when writing back failed.
bool kernel_reports_syncfs_errors() {
    struct utsname name {};
    if (host_calls().uname(&name) != 0) return false;
    char* rest = nullptr;
    const long major = std::strtol(name.release, &rest, 10);
    if (rest == name.release || *rest != '.') return false;
    const char* minor_text = rest + 1;
    const long minor = std::strtol(minor_text, &rest, 10);
    if (rest == minor_text) return false;
    return major > 5 || (major == 5 && minor >= 8);
}

// File systems whose syncfs writes and waits for every file and name on
// them: ext2/3/4 (one driver, one magic), xfs and btrfs. Elsewhere (FUSE,
// NFS, overlayfs, ...) a syncfs may answer success and persist nothing.
bool syncfs_honoured_where(const std::vector<int16_t>& handles) {
    constexpr uint32_t ext_magic = 0xEF53;
    constexpr uint32_t xfs_magic = 0x58465342;
    constexpr uint32_t btrfs_magic = 0x9123683E;
    for (const int16_t handle : handles) {
        struct statfs status {};
        if (host_calls().fstatfs(handle, &status) != 0) return false;
        const uint32_t type = static_cast<uint32_t>(status.f_type);
        if (type != ext_magic && type != xfs_magic && type != btrfs_magic) return false;
    }
    return true;
}


// The files' flushes issued at once, and one flush of each directory of new
// names.
bool flush_together(const std::vector<int16_t>& handles, const std::vector<std::string>& directories,
                    DosError* error) {
    FileFlushes files(handles, flush_calls(), thread_calls());
    bool directories_flushed = true;
    DosError directory_error;
    // Many new names in one directory need one flush of it.
    std::set<std::string> flushed;
    for (const std::string& path : directories) {
        if (!flushed.insert(upper_case(std::string_view(path).substr(0, find_file_name(path)))).second)
            continue;
        if (!dos_flush_directory_of(path, &directory_error)) {
            directories_flushed = false;
            break;
        }
    }
    const int failure = files.finish();
    if (failure != 0) return fail(failure, error);
    if (!directories_flushed) {
        if (error) *error = directory_error;
        return false;
    }
    return true;
}

using FstatCall = int (*)(int, struct stat*);
using SyncfsCall = int (*)(int);

// One syncfs for each file system that holds one of the files: again
// when a file system has no syncfs. Takes its calls as arguments, since it may run in a thread of
// its own while a test changes the table.
Outcome sync_each_file_system(const std::vector<int16_t>& handles, FstatCall fstat_call, SyncfsCall syncfs_call) {
    std::set<dev_t> synced;
    for (const int16_t handle : handles) {
        struct stat status {};
        if (fstat_call(handle, &status) != 0) return failed_outcome(failure_errno());
        if (!synced.insert(status.st_dev).second) continue;
        if (syncfs_call(handle) == 0) continue;
        if (errno == ENOSYS || errno == EINVAL || errno == ENOTSUP || errno == EOPNOTSUPP) return again_outcome;
        return failed_outcome(failure_errno());
    }
    return durable_outcome;
}

// A syncfs writes the files' data and every name made or changed on their
// file systems, and everything else that waits to be written there too;
// where there is none, the files and directories are flushed instead.
bool sync_file_systems(const std::vector<int16_t>& handles, const std::vector<std::string>& directories,
                       DosError* error) {
    const Outcome outcome = sync_each_file_system(handles, host_calls().fstat, host_calls().syncfs);
    if (outcome.kind == Outcome::Kind::again) return flush_together(handles, directories, error);
    return outcome.kind == Outcome::Kind::durable || fail(outcome.error, error);
}

// Whether the barrier of these files is a syncfs: only where it is known
// to make them durable and to report a failure, and only while little else
// waits to be written, which it would have to write too.
bool barrier_syncs(const std::vector<int16_t>& handles) {
    // Names without an open file are flushed in their directories.
    if (handles.empty() || barrier_kind == BarrierKind::file_flushes) return false;
    if (barrier_kind == BarrierKind::file_system_sync) return true;
    if (!kernel_reports_syncfs_errors() || !syncfs_honoured_where(handles)) return false;
    const int64_t waiting = unwritten_bytes();
    return waiting >= 0 && waiting <= little_unwritten;
}

using FsyncDirectoryCall = int (*)(const char*);

// The host paths of the directories that hold the new names, one each:
// false when one cannot be found.
bool directory_hosts(const std::vector<std::string>& paths, std::vector<std::string>* hosts) {
    std::set<std::string> seen;
    for (const std::string& path : paths) {
        std::string directory;
        bool found = false;
        bool from_cache = false;
        int host_errno = 0;
        internal::DirectoryStatuses statuses;
        if (!internal::resolve_directory_of(path, &directory, &found, true, &from_cache, &statuses, &host_errno) ||
            !found)
            return false;
        directory = internal::directory_for_calls(directory);
        if (seen.insert(directory).second) hosts->push_back(directory);
    }
    return true;
}

// flush_together for a thread of its own, with the directories as host
// paths: again when a directory was not where it was found before (the
// caller flushes again, finding it anew).
Outcome flush_each(const std::vector<int16_t>& handles, const std::vector<std::string>& directory_hosts,
               FlushCalls flushes, FsyncDirectoryCall fsync_directory_call, ThreadCalls threads) {
    FileFlushes files(handles, flushes, threads);
    Outcome directories_outcome = durable_outcome;
    for (const std::string& host : directory_hosts) {
        if (fsync_directory_call(host.c_str()) == 0) continue;
        directories_outcome = internal::is_missing_errno(errno) ? again_outcome : failed_outcome(failure_errno());
        break;
    }
    const int failure = files.finish();
    return failure != 0 ? failed_outcome(failure) : directories_outcome;
}

}  // namespace

// A barrier's work in a thread of its own.
struct BarrierThread {
    Outcome result;                // read after the join
    std::atomic<bool> ended{false};
    std::optional<HostThread> thread;  // last, so that it is joined first
};

BarrierKind set_barrier_kind(BarrierKind kind) { return std::exchange(barrier_kind, kind); }

bool dos_barrier(const std::vector<int16_t>& handles, const std::vector<std::string>& directories,
                 DosError* error) {
    if (handles.empty() && directories.empty()) return true;
    return barrier_syncs(handles) ? sync_file_systems(handles, directories, error)
                                  : flush_together(handles, directories, error);
}

PendingBarrier::PendingBarrier() = default;
PendingBarrier::PendingBarrier(PendingBarrier&&) noexcept = default;
PendingBarrier& PendingBarrier::operator=(PendingBarrier&&) noexcept = default;
PendingBarrier::~PendingBarrier() = default;

bool PendingBarrier::done() const { return !thread_ || thread_->ended.load(std::memory_order_acquire); }

bool PendingBarrier::finish(DosError* error) {
    if (thread_) {
        thread_->thread->join();
        const Outcome result = thread_->result;
        thread_.reset();
        // What the thread could not do is done here the usual way: it
        // resolves directory paths, which only this thread may.
        if (result.kind == Outcome::Kind::again) durable_ = flush_together(handles_, directories_, &error_);
        if (result.kind == Outcome::Kind::failed) durable_ = fail(result.error, &error_);
    }
    if (!durable_ && error) *error = error_;
    return durable_;
}

PendingBarrier dos_barrier_start(std::vector<int16_t> handles, std::vector<std::string> directories) {
    const HostCalls& calls = host_calls();
    const ThreadCalls threads = thread_calls();
    // The thread takes its calls now: a test may change the table meanwhile.
    std::function<Outcome()> work;
    if (handles.empty()) {
        // Nothing to wait for but directories: done here.
    } else if (barrier_syncs(handles)) {
        work = [handles, fstat_call = calls.fstat, syncfs_call = calls.syncfs] {
            return sync_each_file_system(handles, fstat_call, syncfs_call);
        };
    } else {
        std::vector<std::string> hosts;
        if (directory_hosts(directories, &hosts)) {
            work = [handles, hosts, flushes = flush_calls(), fsync_directory_call = calls.fsync_directory, threads] {
                return flush_each(handles, hosts, flushes, fsync_directory_call, threads);
            };
        }
    }
    auto pending = work ? std::make_unique<BarrierThread>() : nullptr;
    return PendingBarrier::start(std::move(pending), threads, std::move(work), std::move(handles),
                                 std::move(directories));
}

}  // namespace tranship::platform
