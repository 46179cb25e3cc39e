#include "control/multitasker.h"

#include <map>

#include "platform/clock.h"
#include "platform/console.h"

namespace tranship {

namespace {
// The host always multitasks, so detection reports a multitasker; the value
// is the one that version 2.00 gives, which callers only test for non-zero.
constexpr uint16_t host_multitasker_version = 0x0200;

// Each timer holds the hundredths of a second it is to run.
std::map<uint32_t, int64_t> timers;
uint32_t last_timer = 0;
}  // namespace

uint16_t detect_desqview() { return host_multitasker_version; }

void end_desqview() { timers.clear(); }

uint32_t desqview_new_timer() {
    timers[++last_timer] = 0;
    return last_timer;
}

void desqview_add_to_timer(uint32_t timer, int32_t hundredths) {
    const auto found = timers.find(timer);
    if (found != timers.end()) found->second += hundredths;
}

uint32_t desqview_read_timer(uint32_t timer) {
    const auto found = timers.find(timer);
    if (found == timers.end()) return 0;
    // The host pauses in whole seconds; a signal ends the pause at once, so
    // that the wait sees it without delay.
    for (int64_t left = found->second; left > 0 && !platform::signal_noted(); left -= 100) {
        platform::pause_one_second();
    }
    found->second = 0;
    return 0;
}

void desqview_free_object(uint32_t object) { timers.erase(object); }

void desqview_pause() {
    const uint32_t timer = desqview_new_timer();
    desqview_add_to_timer(timer, 100);
    (void)desqview_read_timer(timer);
    desqview_free_object(timer);
}

}  // namespace tranship
