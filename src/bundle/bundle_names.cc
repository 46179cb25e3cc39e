#include "bundle/bundle_names.h"

#include "common/path_names.h"
#include "common/run_settings.h"
#include "log/log.h"

namespace tranship {

namespace {

// The entry that a whole extension matches, its counter standing as "?";
// -1 for an extension that is no day code.
int16_t find_day_entry(const std::string& extension) {
    if (extension.size() != 3 || extension[2] != '?') return -1;
    return day_code_of(extension);
}

}  // namespace

void next_bundle_name(std::string& bundle_path) {
    const std::size_t dot = find_extension(bundle_path);
    if (dot == bundle_path.size()) return;
    if (bundle_path.size() >= dot + 4) {
        char& counter = bundle_path[dot + 3];
        counter = advance_counter(counter);
        if (!above_top(counter, settings().top_bundle_char)) return;
        counter = '?';
    } else {
        // An extension cut short of its counter has run out of names.
        while (bundle_path.size() < dot + 4) bundle_path += '?';
    }
    const int16_t found = find_day_entry(bundle_path.substr(dot + 1));
    int16_t day = 0;
    if (found == tz_entry) {
        day = tz_entry;
    } else if (found >= 0 && found < 6) {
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

void next_name_after_clash(std::string& path) {
    const std::size_t dot = find_extension(path);
    char& counter = path[dot + 3];
    counter = advance_counter(counter);
    if (!above_top(counter, settings().top_bundle_char)) return;
    counter = '0';
    if (day_code_of(path.substr(dot + 1, 2), tz_entry, tz_entry) == tz_entry) return;
    Today& day = today();
    day.new_bundle_day = next_day_entry(day.new_bundle_day);
    const char* entry = day_table[static_cast<std::size_t>(day.new_bundle_day)];
    path[dot + 1] = entry[0];
    path[dot + 2] = entry[1];
}

}  // namespace tranship
