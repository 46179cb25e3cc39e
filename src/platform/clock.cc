/*
 * Reads the host's clock and converts between seconds and local calendar fields.
 */
#include <ctime>

#include "platform/calendar_fields.h"
#include "platform/clock.h"
#include "platform/host_calls.h"

namespace tranship::platform {

int64_t clock_now() { return static_cast<int64_t>(host_calls().now()); }

LocalTime local_time(int64_t seconds) {
    const auto host_seconds = static_cast<time_t>(seconds);
    struct tm fields {};
    // A time the C library cannot convert gives LocalTime's defaults: day 1, month 0, year 0.
    if (!localtime_r(&host_seconds, &fields)) return {};
    return internal::local_from_fields(fields);
}

int64_t make_time(const LocalTime& local) {
    struct tm fields = internal::fields_from_local(local);
    return static_cast<int64_t>(mktime(&fields));
}

}  // namespace tranship::platform
