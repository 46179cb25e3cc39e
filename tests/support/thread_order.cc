#include "support/thread_order.h"

#include <pthread.h>

#include <map>
#include <mutex>

namespace tranship::testing {

namespace {

struct Deferred {
    void* (*start)(void*) = nullptr;
    void* argument = nullptr;
    bool ran = false;
    void* result = nullptr;
};

// Started threads by the handle their starter holds: our own numbers, so
// that a thread that has ended cannot lend its handle to the next one.
std::mutex registry_lock;
std::map<pthread_t, Deferred> registry;
pthread_t last_handle = 0;

pthread_t remember(const Deferred& thread) {
    std::lock_guard<std::mutex> guard(registry_lock);
    const pthread_t handle = ++last_handle;
    registry[handle] = thread;
    return handle;
}

// Runs the thread to its end in a real thread of its own (the code under
// test may tell threads apart); where none can be had, on this one.
void run_to_end(Deferred* thread) {
    pthread_t real{};
    if (::pthread_create(&real, nullptr, thread->start, thread->argument) == 0) {
        ::pthread_join(real, &thread->result);
    } else {
        thread->result = thread->start(thread->argument);
    }
    thread->ran = true;
}

int start_now(pthread_t* handle, const pthread_attr_t*, void* (*start)(void*), void* argument) {
    Deferred thread{start, argument};
    run_to_end(&thread);
    *handle = remember(thread);
    return 0;
}

int start_at_join(pthread_t* handle, const pthread_attr_t*, void* (*start)(void*), void* argument) {
    *handle = remember(Deferred{start, argument});
    return 0;
}

int join(pthread_t handle, void** result) {
    Deferred thread;
    {
        std::lock_guard<std::mutex> guard(registry_lock);
        const auto found = registry.find(handle);
        if (found == registry.end()) return ESRCH;
        thread = found->second;
        registry.erase(found);
    }
    if (!thread.ran) run_to_end(&thread);
    if (result) *result = thread.result;
    return 0;
}

}  // namespace

void use_thread_order(platform::HostCalls& calls, ThreadOrder order) {
    calls.pthread_create = order == ThreadOrder::at_start ? start_now : start_at_join;
    calls.pthread_join = join;
}

}  // namespace tranship::testing
