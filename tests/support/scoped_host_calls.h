// The one way tests put fakes into the platform's host-call table (a clock,
// the keyboard's terminal calls, any file call): entries are swapped while
// the guard lives, and the table that was in force before comes back when
// it goes, also after a failed assertion and under another guard. While it
// lives, the threads that the platform starts run one at a time, each to
// its end as it starts (support/thread_order.h): fakes need not be written
// for several threads, and what they see repeats.
#pragma once

#include <type_traits>

#ifdef _WIN32
#include "platform/win32/host_calls.h"
#else
#include "platform/host_calls.h"
#endif
#include "support/thread_order.h"

namespace tranship::testing {

class ScopedHostCalls {
public:
    ScopedHostCalls() : previous_(platform::host_calls()) {
        use_thread_order(platform::host_calls(), ThreadOrder::at_start);
    }
    /// Installs a whole table, thread calls included.
    explicit ScopedHostCalls(const platform::HostCalls& calls) : ScopedHostCalls() {
        platform::host_calls() = calls;
    }
    ~ScopedHostCalls() { platform::host_calls() = previous_; }
    ScopedHostCalls(const ScopedHostCalls&) = delete;
    ScopedHostCalls& operator=(const ScopedHostCalls&) = delete;

    /// Replaces one entry: fakes.set(&HostCalls::now, fake_now). A lambda
    /// without captures will do for the fake.
    template <typename Call>
    ScopedHostCalls& set(Call platform::HostCalls::*entry, std::type_identity_t<Call> fake) {
        platform::host_calls().*entry = fake;
        return *this;
    }

    /// The table in force before the guard: what a fake hands on to.
    const platform::HostCalls& previous() const { return previous_; }

private:
    platform::HostCalls previous_;
};

}  // namespace tranship::testing
