// The multitasker calls of the wait: detection at start-up, release at
// shutdown, and the pause that gives the processor away for one wait cycle.
#pragma once

#include <cstdint>

namespace tranship {

/// The multitasker's version (major number in the high byte), or 0 when none
/// is present. Begins the program's use of it.
uint16_t detect_desqview();

/// Ends the program's use of the multitasker.
void end_desqview();

/// One wait cycle's pause: the program is suspended for one second while
/// other tasks run.
void desqview_pause();

}  // namespace tranship
