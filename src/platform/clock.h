// The clock and the calendar, and the pause of one wait cycle.
//
// Host-neutral: a second host implements these declarations as they stand.
#pragma once

#include <cstdint>

namespace tranship::platform {

struct LocalTime {
    int second = 0;
    int minute = 0;
    int hour = 0;
    int day = 1;       // day of the month, 1 to 31
    int month = 0;     // 0 to 11
    int year = 0;      // years since 1900
    int weekday = 0;   // 0 Sunday to 6 Saturday
};

/// Seconds since the epoch (64-bit: no 2038 overflow).
int64_t clock_now();
LocalTime local_time(int64_t seconds);
/// Local date and time back to seconds (weekday ignored); daylight saving
/// time as the host's zone has it.
int64_t make_time(const LocalTime& local);

/// The multitasker pause of one wait cycle: gives the processor away for one
/// second.
void pause_one_second();

}  // namespace tranship::platform
