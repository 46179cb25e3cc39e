// The one way tests put fakes into the platform's host-call table (a clock,
// the keyboard's terminal calls, any file call): entries are swapped while
// the guard lives, and the table that was in force before comes back when
// it goes, also after a failed assertion and under another guard.
#pragma once

#include <type_traits>

#include "platform/host_calls.h"

namespace tranship::testing {

class ScopedHostCalls {
public:
    ScopedHostCalls() : previous_(platform::host_calls()) {}
    /// Installs a whole table.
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
