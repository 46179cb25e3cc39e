#include "control/multitasker.h"

#include <gtest/gtest.h>

#include <ctime>
#include <initializer_list>

#include "platform/host_calls.h"
#include "support/scoped_host_calls.h"

namespace tranship {
namespace {

/// Counts the seconds the host is asked to sleep, and sleeps none of them.
struct CountedPauses {
    static inline long seconds = 0;
    static int pause(const struct timespec* duration, struct timespec*) {
        seconds += duration->tv_sec;
        return 0;
    }
    testing::ScopedHostCalls fakes;
    CountedPauses() {
        seconds = 0;
        fakes.set(&platform::HostCalls::nanosleep, pause);
    }
};

// The host pauses in whole seconds: a timer never runs out before the time
// added to it, and a part of a second costs a whole one.
TEST(MultitaskerCalls, TimerPausesForTheTimeAddedToItInWholeSeconds) {
    struct Case {
        const char* name;
        std::initializer_list<int32_t> added;  // hundredths, one add each
        long seconds;
    };
    const Case cases[] = {
        {"nothing added", {}, 0},
        {"zero", {0}, 0},
        {"one second", {100}, 1},
        {"a second and a half", {150}, 2},
        {"adds accumulate", {50, 50}, 1},
        {"a hundredth", {1}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CountedPauses pauses;
        const uint32_t timer = desqview_new_timer();
        const uint32_t other = desqview_new_timer();
        EXPECT_NE(timer, other);
        for (const int32_t hundredths : c.added) desqview_add_to_timer(timer, hundredths);
        desqview_add_to_timer(other, 500);  // another timer's time is not this one's
        desqview_free_object(other);
        (void)desqview_read_timer(timer);
        EXPECT_EQ(c.seconds, CountedPauses::seconds);
        // Once read, the timer has run out.
        (void)desqview_read_timer(timer);
        EXPECT_EQ(c.seconds, CountedPauses::seconds);
        desqview_free_object(timer);
        (void)desqview_read_timer(other);  // freed: no pause
        EXPECT_EQ(c.seconds, CountedPauses::seconds);
    }
}

}  // namespace
}  // namespace tranship
