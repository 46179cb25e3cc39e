#include "control/multitasker.h"

#include "platform/platform.h"

namespace tranship {

namespace {
// The host always multitasks, so detection reports a multitasker; the value
// is the one that version 2.00 gives, which callers only test for non-zero.
constexpr uint16_t host_multitasker_version = 0x0200;
}  // namespace

uint16_t detect_desqview() { return host_multitasker_version; }

void end_desqview() {}

void desqview_pause() { platform::pause_one_second(); }

}  // namespace tranship
