/*
 * Builds mail texts, packets and dates as fixed test data. A packet is put together as raw bytes:
 * packet_header(), then one packed_message() for each message, then a terminator, with put16()
 * writing the numeric fields. Apart from today_code(), which reads the clock, the same arguments
 * give the same bytes.
 */
#include "support/samples.h"

#include <ctime>

#include "platform/clock.h"

namespace tranship::testing {

// Line i carries the number seed * 1000 + i, so seed 2 starts at 2000. Seeds stay distinct only up
// to 1000 lines each.
std::string mail_text(int seed, int lines) {
    std::string text;
    for (int i = 0; i < lines; ++i)
        text += "Msg " + std::to_string(seed * 1000 + i) + " AREA:NETMAIL From: Sysop To: All\r\n";
    return text;
}

namespace {

// Low byte first: 2024 (0x07E8) is stored as E8 07. The string must already reach at + 1, since
// nothing here extends it.
void put16(std::string& bytes, std::size_t at, uint16_t value) {
    bytes[at] = static_cast<char>(value & 0xFF);
    bytes[at + 1] = static_cast<char>(value >> 8);
}

}  // namespace

std::string packet_header(char tag) {
    std::string header(58, '\0');
    put16(header, 0, 1);     // origin node
    put16(header, 2, 2);     // destination node
    put16(header, 4, 2024);  // year
    put16(header, 18, 2);    // packet type
    put16(header, 20, 1);    // origin net
    put16(header, 22, 1);    // destination net
    header.replace(26, 8, std::string(8, tag));
    return header;
}

std::string packed_message(const std::string& text, const std::string& subject) {
    std::string message(14, '\0');
    put16(message, 0, 2);  // message type
    put16(message, 2, 1);
    put16(message, 4, 2);
    put16(message, 6, 1);
    put16(message, 8, 1);
    message += std::string("03 Jun 24  09:00:00") + '\0';
    // Starting from a std::string makes + '\0' append a NUL; on a bare literal it would be pointer
    // arithmetic.
    message += std::string("Sysop") + '\0' + "Tosser" + '\0' + subject + '\0';
    return message + text + '\0';
}

std::string mail_packet(char tag, int messages) {
    std::string bytes = packet_header(tag);
    for (int i = 0; i < messages; ++i)
        bytes += packed_message("message " + std::string(1, tag) + std::to_string(i) + "\r");
    // Two zero bytes stand where the next message's type would be. With no messages the packet is
    // 60 bytes long.
    return bytes + std::string(2, '\0');
}

int64_t monday_midnight() {
    platform::LocalTime local;
    // Years count from 1900 and months from 0, so 124 and 5 mean June 2024.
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
