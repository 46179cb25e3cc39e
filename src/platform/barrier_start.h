// Putting a barrier's work under way in a thread of its own: the same on every
// host, whatever the host's thread, its calls and the work's result are.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/durability.h"

namespace tranship::platform {

template <typename Thread, typename Calls, typename Work>
PendingBarrier PendingBarrier::start(std::unique_ptr<Thread> pending, const Calls& threads, Work work,
                                     std::vector<int16_t> handles, std::vector<std::string> directories) {
    PendingBarrier barrier;
    if (pending) {
        Thread* running = pending.get();
        running->thread.emplace(threads, [running, work = std::move(work)] {
            running->result = work();
            running->ended.store(true, std::memory_order_release);
        });
        if (running->thread->started()) {
            barrier.thread_ = std::move(pending);
            barrier.handles_ = std::move(handles);
            barrier.directories_ = std::move(directories);
            return barrier;
        }
        // No thread to be had: the barrier is done here and now.
    }
    barrier.durable_ = dos_barrier(handles, directories, &barrier.error_);
    return barrier;
}

}  // namespace tranship::platform
