// The thread order over the Win32 host-call table: started threads are our
// own numbers, run to their end in a real thread when the order says.
#include "support/thread_order.h"

#include <cstdint>
#include <map>
#include <mutex>

namespace tranship::testing {

namespace {

struct Deferred {
    LPTHREAD_START_ROUTINE start = nullptr;
    LPVOID argument = nullptr;
    bool ran = false;
};

// Started threads by the handle their starter holds: our own numbers, so
// that a thread that has ended cannot lend its handle to the next one.
std::mutex registry_lock;
std::map<std::uintptr_t, Deferred> registry;
std::uintptr_t last_handle = 0;

HANDLE remember(const Deferred& thread) {
    std::lock_guard<std::mutex> guard(registry_lock);
    const std::uintptr_t handle = ++last_handle;
    registry[handle] = thread;
    return reinterpret_cast<HANDLE>(handle);
}

// Runs the thread to its end in a real thread of its own (the code under
// test may tell threads apart); where none can be had, on this one.
void run_to_end(Deferred* thread) {
    const HANDLE real = ::CreateThread(nullptr, 0, thread->start, thread->argument, 0, nullptr);
    if (real) {
        ::WaitForSingleObject(real, INFINITE);
        ::CloseHandle(real);
    } else {
        thread->start(thread->argument);
    }
    thread->ran = true;
}

HANDLE WINAPI start_now(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE start, LPVOID argument, DWORD,
                        LPDWORD) {
    Deferred thread{start, argument};
    run_to_end(&thread);
    return remember(thread);
}

HANDLE WINAPI start_at_join(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE start, LPVOID argument, DWORD,
                            LPDWORD) {
    return remember(Deferred{start, argument});
}

void join(HANDLE handle) {
    Deferred thread;
    {
        std::lock_guard<std::mutex> guard(registry_lock);
        const auto found = registry.find(reinterpret_cast<std::uintptr_t>(handle));
        if (found == registry.end()) return;
        thread = found->second;
        registry.erase(found);
    }
    if (!thread.ran) run_to_end(&thread);
}

}  // namespace

void use_thread_order(platform::HostCalls& calls, ThreadOrder order) {
    calls.CreateThread = order == ThreadOrder::at_start ? start_now : start_at_join;
    calls.join_thread = join;
}

}  // namespace tranship::testing
