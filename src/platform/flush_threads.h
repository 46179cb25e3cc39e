// The threads of a barrier: every file of a batch flushed at once from a
// few of them, each started through the host calls so that tests see them.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace tranship::platform::internal {

// A failed call's errno, never 0: a failure must not read as success.
inline int failure_errno() { return errno != 0 ? errno : EIO; }

using CreateThreadCall = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
using JoinThreadCall = int (*)(pthread_t, void**);

// The calls that start and join threads, taken from the table by the
// thread that is allowed to read it.
struct ThreadCalls {
    CreateThreadCall create;
    JoinThreadCall join;
};

ThreadCalls thread_calls();

// A thread started through the host calls, joined when it goes.
class HostThread {
public:
    HostThread(ThreadCalls calls, std::function<void()> work) : calls_(calls), work_(std::move(work)) {
        started_ = calls_.create(&id_, nullptr, &HostThread::run, this) == 0;
    }
    HostThread(const HostThread&) = delete;
    HostThread& operator=(const HostThread&) = delete;
    ~HostThread() { join(); }

    bool started() const { return started_; }
    void join() {
        if (!started_) return;
        (void)calls_.join(id_, nullptr);
        started_ = false;
    }

private:
    static void* run(void* self) {
        static_cast<HostThread*>(self)->work_();
        return nullptr;
    }

    ThreadCalls calls_;
    std::function<void()> work_;
    pthread_t id_{};
    bool started_ = false;
};

// At most this many flushes wait at once: enough for the file system to
// gather a batch's flushes into a commit or two, few enough to be cheap.
constexpr std::size_t most_flushing_threads = 16;

using FdatasyncCall = int (*)(int);
using StartWritebackCall = int (*)(int);

// The calls that flush the files, taken from the table by the thread that
// is allowed to read it.
struct FlushCalls {
    FdatasyncCall fdatasync;
    StartWritebackCall start_writeback;
};

FlushCalls flush_calls();

// Every file flushed at the same time from a few threads while the caller
// flushes the directories: the file system commits flushes that wait
// together in one go, where one after the other each would wait for a
// commit of its own. finish() waits for them: 0, or the errno of the first
// failure.
class FileFlushes {
public:
    FileFlushes(const std::vector<int16_t>& handles, FlushCalls calls, ThreadCalls threads);
    FileFlushes(const FileFlushes&) = delete;
    FileFlushes& operator=(const FileFlushes&) = delete;
    ~FileFlushes() { (void)finish(); }

    int finish();

private:
    void flush();
    void note_failure();

    const std::vector<int16_t>& handles_;
    FdatasyncCall fdatasync_;
    std::atomic<std::size_t> next_{0};
    std::atomic<int> failure_{0};
    std::vector<std::unique_ptr<HostThread>> pool_;
};

}  // namespace tranship::platform::internal
