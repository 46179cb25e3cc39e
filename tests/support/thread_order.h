// Threads that the platform starts through the host-call table (the
// barrier's, and its flushing pool), run one at a time in an order that
// repeats from run to run: fakes are plain functions that are not written
// for several threads, a fault plan must fail the same call every time, and
// a crash sweep must cut at the same point every time. Either order is one
// that the real threads could take.
#pragma once

#ifdef _WIN32
#include "platform/win32/host_calls.h"
#else
#include "platform/host_calls.h"
#endif

namespace tranship::testing {

enum class ThreadOrder {
    at_start,  // a thread runs to its end as it is started; its starter waits
    at_join,   // a thread runs when it is joined: its starter goes on first, as far as it can
};

/// Puts the order's thread calls into a table.
void use_thread_order(platform::HostCalls& calls, ThreadOrder order);

}  // namespace tranship::testing
