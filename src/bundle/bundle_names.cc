#include "bundle/bundle_names.h"

#include <cctype>

#include "common/run_settings.h"

namespace tranship {

namespace {

// Counters compare as the signed 8-bit characters they are on disk.
bool above_top(char counter) {
    return static_cast<signed char>(counter) > static_cast<signed char>(settings().top_bundle_char);
}

int16_t find_day_entry(const std::string& extension) {
    if (extension.size() != 3) return static_cast<int16_t>(day_table.size());
    for (std::size_t i = 0; i < day_table.size(); ++i) {
        const char* entry = day_table[i];
        bool same = true;
        for (std::size_t k = 0; k < 3; ++k) {
            if (std::toupper(static_cast<unsigned char>(extension[k])) != entry[k]) same = false;
        }
        if (same) return static_cast<int16_t>(i);
    }
    return static_cast<int16_t>(day_table.size());
}

}  // namespace

void next_bundle_name(std::string& bundle_path) {
    const std::size_t dot = bundle_path.rfind('.');
    if (dot == std::string::npos) return;
    if (bundle_path.size() >= dot + 4) {
        char& counter = bundle_path[dot + 3];
        counter = counter == '9' ? 'A' : static_cast<char>(counter + 1);
        if (!above_top(counter)) return;
        counter = '?';
    } else {
        // An extension cut short of its counter has run out of names.
        while (bundle_path.size() < dot + 4) bundle_path += '?';
    }
    const int16_t found = find_day_entry(bundle_path.substr(dot + 1));
    int16_t day = 0;
    if (found == tz_entry) {
        day = tz_entry;
    } else if (found < 6) {
        day = static_cast<int16_t>(found + 1);
    }
    // The entry replaces the whole extension, so a longer one ends after the
    // counter.
    bundle_path.replace(dot + 1, std::string::npos, day_table[static_cast<std::size_t>(day)]);
    bundle_path[dot + 3] = '0';
}

int16_t next_day_entry(int16_t entry) {
    if (entry < 0 || entry >= 6) return 0;
    return static_cast<int16_t>(entry + 1);
}

}  // namespace tranship
