// Between a LocalTime and the C library's broken-down time: the same on every
// host; only the calls that fill or read a struct tm differ.
#pragma once

#include <ctime>

#include "platform/clock.h"

namespace tranship::platform::internal {

inline LocalTime local_from_fields(const struct tm& fields) {
    LocalTime local;
    local.second = fields.tm_sec;
    local.minute = fields.tm_min;
    local.hour = fields.tm_hour;
    local.day = fields.tm_mday;
    local.month = fields.tm_mon;
    local.year = fields.tm_year;
    local.weekday = fields.tm_wday;
    return local;
}

inline struct tm fields_from_local(const LocalTime& local) {
    struct tm fields {};
    fields.tm_sec = local.second;
    fields.tm_min = local.minute;
    fields.tm_hour = local.hour;
    fields.tm_mday = local.day;
    fields.tm_mon = local.month;
    fields.tm_year = local.year;
    fields.tm_isdst = -1;  // whatever the zone has on that date
    return fields;
}

}  // namespace tranship::platform::internal
