// Bundle names: the day codes of a bundle's extension, and the rules that
// give the next name of a bundle and the day after a day.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace tranship {

/// The day codes, indexed like the local calendar's week days (0 Sunday),
/// and "TZ?", a family of its own outside the week. "?" stands in the
/// counter's place: a wildcard in a search pattern, a plain character when a
/// whole extension is compared with an entry.
inline constexpr std::array<const char*, 8> day_table = {"SU?", "MO?", "TU?", "WE?",
                                                         "TH?", "FR?", "SA?", "TZ?"};
inline constexpr int16_t tz_entry = 7;

/// Changes the bundle path in place to the next name: the counter (third
/// character of the extension) advances, and once it passes top_bundle_char
/// the day code moves to the next day with counter "0" (TZ stays TZ; an
/// extension that is no day code goes to Sunday). A path without "." is left
/// as it is.
void next_bundle_name(std::string& bundle_path);

/// The entry of the day after day entry 0 to 6: Saturday is followed by
/// Sunday.
int16_t next_day_entry(int16_t entry);

}  // namespace tranship
