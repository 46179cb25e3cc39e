#include "platform/flush_threads.h"

#include <algorithm>

#include "platform/host_calls.h"

namespace tranship::platform::internal {

ThreadCalls thread_calls() { return {host_calls().pthread_create, host_calls().pthread_join}; }

FlushCalls flush_calls() { return {host_calls().fdatasync, host_calls().start_writeback}; }

namespace {

// Where a host cannot start a file's writeback early; its flush still
// writes it.
bool writeback_not_startable(int error) {
    return error == EINVAL || error == ENOSYS || error == ESPIPE || error == EOPNOTSUPP;
}

}  // namespace

FileFlushes::FileFlushes(const std::vector<int16_t>& handles, FlushCalls calls, ThreadCalls threads)
    : handles_(handles), fdatasync_(calls.fdatasync) {
    // Every file's writeback is started first, from this one thread: the
    // file system then places and writes the whole batch in one go, and
    // on a journaling one the flushes that follow wait for a commit or
    // two between them, not for one each that also stalls the next
    // batch's renames (10,000 appends on ext4: the barrier's work went
    // from 2.2 s to 0.8 s). Only the flushes make anything durable; a
    // failure to start writing fails the barrier all the same.
    for (const int16_t handle : handles_) {
        if (calls.start_writeback(handle) == 0 || writeback_not_startable(errno)) continue;
        note_failure();
    }
    const std::size_t count = std::min(handles_.size(), most_flushing_threads);
    for (std::size_t i = 0; i < count; ++i) {
        auto thread = std::make_unique<HostThread>(threads, [this] { flush(); });
        // Fewer threads flush: finish() takes the rest on this one.
        if (!thread->started()) break;
        pool_.push_back(std::move(thread));
    }
}

int FileFlushes::finish() {
    flush();
    for (const std::unique_ptr<HostThread>& thread : pool_) thread->join();
    pool_.clear();
    return failure_;
}

void FileFlushes::flush() {
    for (std::size_t i = next_++; i < handles_.size(); i = next_++) {
        if (fdatasync_(handles_[i]) != 0) note_failure();
    }
}

void FileFlushes::note_failure() {
    int none = 0;
    failure_.compare_exchange_strong(none, failure_errno());
}

}  // namespace tranship::platform::internal
