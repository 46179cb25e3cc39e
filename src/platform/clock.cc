#include <ctime>

#include "platform/clock.h"
#include "platform/host_calls.h"

namespace tranship::platform {

int64_t clock_now() { return static_cast<int64_t>(host_calls().now()); }

LocalTime local_time(int64_t seconds) {
    const auto host_seconds = static_cast<time_t>(seconds);
    struct tm fields {};
    LocalTime local;
    if (!localtime_r(&host_seconds, &fields)) return local;
    local.second = fields.tm_sec;
    local.minute = fields.tm_min;
    local.hour = fields.tm_hour;
    local.day = fields.tm_mday;
    local.month = fields.tm_mon;
    local.year = fields.tm_year;
    local.weekday = fields.tm_wday;
    return local;
}

int64_t make_time(const LocalTime& local) {
    struct tm fields {};
    fields.tm_sec = local.second;
    fields.tm_min = local.minute;
    fields.tm_hour = local.hour;
    fields.tm_mday = local.day;
    fields.tm_mon = local.month;
    fields.tm_year = local.year;
    fields.tm_isdst = -1;  // whatever the zone has on that date
    return static_cast<int64_t>(mktime(&fields));
}

}  // namespace tranship::platform
