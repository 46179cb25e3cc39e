#include "support/samples.h"

#include <ctime>

#include "platform/platform.h"

namespace tranship::testing {

std::string mail_text(int seed, int lines) {
    std::string text;
    for (int i = 0; i < lines; ++i)
        text += "Msg " + std::to_string(seed * 1000 + i) + " AREA:NETMAIL From: Sysop To: All\r\n";
    return text;
}

int64_t monday_midnight() {
    platform::LocalTime local;
    local.year = 124;
    local.month = 5;
    local.day = 3;
    return platform::make_time(local);
}

std::string today_code() {
    const char* codes[] = {"su", "mo", "tu", "we", "th", "fr", "sa"};
    return codes[platform::local_time(platform::clock_now()).weekday];
}

}  // namespace tranship::testing
