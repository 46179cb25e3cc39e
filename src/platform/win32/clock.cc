// The clock and the calendar on Windows, and the pause of a wait cycle,
// which a console control event cuts short.
#include <ctime>

#include "platform/calendar_fields.h"
#include "platform/clock.h"
#include "platform/win32/win32_internal.h"

namespace tranship::platform {

namespace win32 {
/// Set by the console control handler (console.cc): ends a pause at once.
HANDLE wake_event();
}  // namespace win32

int64_t clock_now() {
    FILETIME now;
    host_calls().GetSystemTimeAsFileTime(&now);
    return win32::unix_nanoseconds(now) / 1000000000;
}

LocalTime local_time(int64_t seconds) {
    const auto host_seconds = static_cast<__time64_t>(seconds);
    struct tm fields {};
    if (_localtime64_s(&fields, &host_seconds) != 0) return {};
    return internal::local_from_fields(fields);
}

int64_t make_time(const LocalTime& local) {
    struct tm fields = internal::fields_from_local(local);
    return static_cast<int64_t>(_mktime64(&fields));
}

void pause_one_second() { (void)host_calls().WaitForSingleObject(win32::wake_event(), 1000); }

}  // namespace tranship::platform
