#include "common/point_dirs.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "common/shared_open.h"
#include "log/log.h"
#include "platform/errors.h"
#include "platform/names.h"

namespace tranship {

bool is_hex_text(const std::string& text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

int16_t hex_value(const std::string& digits) {
    return static_cast<int16_t>(static_cast<uint16_t>(std::strtoul(digits.c_str(), nullptr, 16)));
}

std::vector<std::string> point_directories(const std::string& outbound_dir, bool* failed) {
    const std::string pattern = outbound_dir + "????????.PNT";
    platform::DosError error;
    std::vector<std::string> names = platform::dos_find_directories(pattern, &error);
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
