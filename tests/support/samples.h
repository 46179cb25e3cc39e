// Sample contents and dates that many tests share.
#pragma once

#include <cstdint>
#include <string>

namespace tranship::testing {

/// Text that reads like the messages of a mail packet, lines of them, each
/// numbered from seed; different seeds never share a line.
std::string mail_text(int seed, int lines = 300);

/// A well-formed Type-2 packet header; tag fills its password field, so
/// headers with different tags differ.
std::string packet_header(char tag = 'P');

/// One packed message (message type 2, its fixed fields, the date, the
/// names) whose text ends with its NUL.
std::string packed_message(const std::string& text, const std::string& subject = "Mail");

/// A packet of that header and the messages, each text tagged with the
/// header's tag and its number, closed by its terminator.
std::string mail_packet(char tag, int messages);

/// Monday 3 June 2024, local midnight: a fixed "today" for bundle tests.
int64_t monday_midnight();

/// The two lower-case letters of today's bundle day code ("mo" on a
/// Monday), as a run started now sees them.
std::string today_code();

}  // namespace tranship::testing
