// Bundle names: the rules that give the next name of a bundle and the day
// after a day (the day codes themselves are in common/dos_names.h).
#pragma once

#include <cstdint>
#include <string>

#include "common/dos_names.h"

namespace tranship {

/// Changes the bundle path in place to the next name: the counter (third
/// character of the extension) advances, and once it passes top_bundle_char
/// the day code moves to the next day with counter "0" (TZ stays TZ; an
/// extension that is no day code goes to Sunday). A path without "." is left
/// as it is.
void next_bundle_name(std::string& bundle_path);

/// Changes the bundle path in place to the name taken after a format clash:
/// the counter advances; past the top it goes back to "0" on the day after
/// the run's latest new-bundle day (TZ stays TZ).
void next_name_after_clash(std::string& bundle_path);

/// The entry of the day after day entry 0 to 6: Saturday is followed by
/// Sunday.
int16_t next_day_entry(int16_t entry);

}  // namespace tranship
