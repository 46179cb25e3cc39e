/*
 * Measures with the steady clock that reading a timer blocks for the time added to it, in
 * hundredths of a second, while a second live timer has a different id and is freed first.
 */
#include "control/multitasker.h"

#include <gtest/gtest.h>

#include <chrono>

namespace tranship {
namespace {

TEST(MultitaskerCalls, TimerRunsForTheTimeAddedToIt) {
    struct Case {
        int32_t hundredths;
        double least;
        double most;
    };
    // 100 hundredths are one second, accepted from 0.9 up to 3.0.
    for (const Case& c : {Case{0, 0.0, 0.5}, Case{100, 0.9, 3.0}}) {
        SCOPED_TRACE(c.hundredths);
        const uint32_t timer = desqview_new_timer();
        const uint32_t other = desqview_new_timer();
        EXPECT_NE(timer, other);
        desqview_add_to_timer(timer, c.hundredths);
        desqview_free_object(other);
        const auto start = std::chrono::steady_clock::now();
        (void)desqview_read_timer(timer);
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        desqview_free_object(timer);
        EXPECT_GE(wall, c.least);
        EXPECT_LT(wall, c.most);
    }
}

}  // namespace
}  // namespace tranship
