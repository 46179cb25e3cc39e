// The multitasker calls of the wait: detection at start-up, release at
// shutdown, and the timer that gives the processor away for one wait cycle.
#pragma once

#include <cstdint>

namespace tranship {

/// The multitasker's version (major number in the high byte), or 0 when none
/// is present. Begins the program's use of it.
uint16_t detect_desqview();

/// Ends the program's use of the multitasker.
void end_desqview();

/// A new timer object; its handle.
uint32_t desqview_new_timer();

/// Sets the timer to run out that many hundredths of a second from now.
void desqview_add_to_timer(uint32_t timer, int32_t hundredths);

/// Returns when the timer has run out, other tasks running meanwhile.
uint32_t desqview_read_timer(uint32_t timer);

/// Frees a timer object.
void desqview_free_object(uint32_t object);

/// One wait cycle's pause: a timer of one second, read and freed. The
/// program is suspended for that second while other tasks run.
void desqview_pause();

}  // namespace tranship
