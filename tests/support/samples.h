// Sample contents and dates that many tests share.
#pragma once

#include <cstdint>
#include <string>

namespace tranship::testing {

/// Text that reads like the messages of a mail packet, lines of them, each
/// numbered from seed; different seeds never share a line.
std::string mail_text(int seed, int lines = 300);

/// Monday 3 June 2024, local midnight: a fixed "today" for bundle tests.
int64_t monday_midnight();

/// The two lower-case letters of today's bundle day code ("mo" on a
/// Monday), as a run started now sees them.
std::string today_code();

}  // namespace tranship::testing
