/*
 * Lists an outbound's subdirectories that have hexadecimal names and the extension PNT, and turns
 * hexadecimal text into a number.
 */
#include "common/point_dirs.h"

#include <algorithm>

#include "common/shared_open.h"
#include "common/dos_names.h"
#include "log/log.h"
#include "platform/errors.h"
#include "platform/names.h"

namespace tranship {

bool is_hex_text(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return hex_digit(c) >= 0; });
}

// Stops at the first other character and keeps the low 16 bits: "0001FFFF" gives -1.
int16_t hex_value(const std::string& digits) {
    uint16_t value = 0;
    for (const char c : digits) {
        if (hex_digit(c) < 0) break;
        value = static_cast<uint16_t>(value * 16 + hex_digit(c));
    }
    return static_cast<int16_t>(value);
}

std::vector<std::string> point_directories(const std::string& outbound_dir, bool* failed) {
    // outbound_dir must end in its separator, as none is added here.
    const std::string pattern = outbound_dir + "????????.PNT";
    platform::DosError error;
    std::vector<std::string> names = platform::dos_find_directories(pattern, &error);
    // A missing outbound just gives no names. *failed is only ever set, so the caller must clear
    // it first.
    if (error.code != platform::DosErrorCode::no_error && !platform::is_missing(error)) {
        // The points' mail stays where it is, unseen.
        log_reason(error, pattern);
        log_message(0, "Unable to search %s", platform::shown_path(pattern).c_str());
        if (failed) *failed = true;
    }
    std::erase_if(names, [](const std::string& name) { return !is_hex_text(name.substr(0, 8)); });
    return names;
}

}  // namespace tranship
