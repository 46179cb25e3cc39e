// The barrier on Windows: the batch's files flushed at once from a few
// threads, so that the file system commits them together. There is no
// syncfs and no flush of a directory (see dos_flush_directory_of).
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "platform/barrier_start.h"
#include "platform/durability.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/platform_internal.h"
#include "platform/testing.h"
#include "platform/win32/win32_internal.h"

namespace tranship::platform {

namespace {

BarrierKind barrier_kind = BarrierKind::adaptive;

// At most this many flushes wait at once: enough for the file system to
// gather a batch's flushes into a commit or two, few enough to be cheap.
constexpr std::size_t most_flushing_threads = 16;

using FlushCall = BOOL(WINAPI*)(HANDLE);
using CreateThreadCall = decltype(HostCalls::CreateThread);
using JoinThreadCall = decltype(HostCalls::join_thread);

// The calls that start and join threads, taken from the table by the
// thread that is allowed to read it.
struct ThreadCalls {
    CreateThreadCall create;
    JoinThreadCall join;
};

ThreadCalls thread_calls() { return {host_calls().CreateThread, host_calls().join_thread}; }

// A thread started through the host calls, joined when it goes.
class HostThread {
public:
    HostThread(ThreadCalls calls, std::function<void()> work) : calls_(calls), work_(std::move(work)) {
        thread_ = calls_.create(nullptr, 0, &HostThread::run, this, 0, nullptr);
    }
    HostThread(const HostThread&) = delete;
    HostThread& operator=(const HostThread&) = delete;
    ~HostThread() { join(); }

    bool started() const { return thread_ != nullptr; }
    void join() {
        if (!thread_) return;
        calls_.join(thread_);
        thread_ = nullptr;
    }

private:
    static DWORD WINAPI run(LPVOID self) {
        static_cast<HostThread*>(self)->work_();
        return 0;
    }

    ThreadCalls calls_;
    std::function<void()> work_;
    HANDLE thread_ = nullptr;
};

// The host handles behind the DOS handles, taken on the caller's thread;
// false with the error when one names no open file.
bool host_handles(const std::vector<int16_t>& handles, std::vector<HANDLE>* hosts, DWORD* code) {
    for (const int16_t handle : handles) {
        const win32::OpenFile* file = win32::open_file(handle);
        if (!file) {
            *code = ERROR_INVALID_HANDLE;
            return false;
        }
        hosts->push_back(file->host);
    }
    return true;
}

// Every file flushed from a few threads at once: 0, or the error of the
// first flush that failed. Takes its calls as arguments, since it may run
// in a thread of its own while a test changes the table.
DWORD flush_all(const std::vector<HANDLE>& hosts, FlushCall flush, ThreadCalls threads) {
    std::atomic<std::size_t> next{0};
    std::atomic<DWORD> failure{ERROR_SUCCESS};
    const auto work = [&] {
        for (std::size_t i = next++; i < hosts.size(); i = next++) {
            if (flush(hosts[i])) continue;
            DWORD none = ERROR_SUCCESS;
            failure.compare_exchange_strong(none, win32::failure_code());
        }
    };
    std::vector<std::unique_ptr<HostThread>> pool;
    const std::size_t helpers = hosts.empty() ? 0 : std::min(hosts.size(), most_flushing_threads) - 1;
    for (std::size_t i = 0; i < helpers; ++i) {
        auto thread = std::make_unique<HostThread>(threads, work);
        // Fewer threads flush: this one takes the rest.
        if (!thread->started()) break;
        pool.push_back(std::move(thread));
    }
    work();
    pool.clear();
    return failure;
}

bool directories_there(const std::vector<std::string>& directories, DosError* error) {
    for (const std::string& path : directories) {
        if (!dos_flush_directory_of(path, error)) return false;
    }
    return true;
}

}  // namespace

// A barrier's work in a thread of its own: its outcome, a Win32 error or 0.
struct BarrierThread {
    std::atomic<bool> ended{false};
    DWORD result = ERROR_SUCCESS;      // read after the join
    std::optional<HostThread> thread;  // last, so that it is joined first
};

// Every kind is the files' flushes here: Windows has no sync of one file
// system that a program may call without rights over the volume.
BarrierKind set_barrier_kind(BarrierKind kind) { return std::exchange(barrier_kind, kind); }

bool dos_barrier(const std::vector<int16_t>& handles, const std::vector<std::string>& directories,
                 DosError* error) {
    if (handles.empty() && directories.empty()) return true;
    std::vector<HANDLE> hosts;
    DWORD code = ERROR_SUCCESS;
    if (!host_handles(handles, &hosts, &code)) return win32::fail(code, error);
    code = flush_all(hosts, host_calls().FlushFileBuffers, thread_calls());
    if (code != ERROR_SUCCESS) return win32::fail(code, error);
    return directories_there(directories, error);
}

PendingBarrier::PendingBarrier() = default;
PendingBarrier::PendingBarrier(PendingBarrier&&) noexcept = default;
PendingBarrier& PendingBarrier::operator=(PendingBarrier&&) noexcept = default;
PendingBarrier::~PendingBarrier() = default;

bool PendingBarrier::done() const { return !thread_ || thread_->ended.load(std::memory_order_acquire); }

bool PendingBarrier::finish(DosError* error) {
    if (thread_) {
        thread_->thread->join();
        const DWORD result = thread_->result;
        thread_.reset();
        durable_ = result == ERROR_SUCCESS ? directories_there(directories_, &error_) : win32::fail(result, &error_);
    }
    if (!durable_ && error) *error = error_;
    return durable_;
}

PendingBarrier dos_barrier_start(std::vector<int16_t> handles, std::vector<std::string> directories) {
    std::vector<HANDLE> hosts;
    DWORD code = ERROR_SUCCESS;
    const bool flushes = !handles.empty() && host_handles(handles, &hosts, &code);
    // The thread takes its calls now: a test may change the table meanwhile.
    const FlushCall flush = host_calls().FlushFileBuffers;
    const ThreadCalls threads = thread_calls();
    auto pending = flushes ? std::make_unique<BarrierThread>() : nullptr;
    return PendingBarrier::start(
        std::move(pending), threads,
        [hosts = std::move(hosts), flush, threads] { return flush_all(hosts, flush, threads); }, std::move(handles),
        std::move(directories));
}

}  // namespace tranship::platform
