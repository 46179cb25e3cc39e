// The one levelled message operation: stamped lines on the console and in
// the log file, and the run's notion of today.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/files.h"

namespace tranship {

/// What the command line and the configuration choose for the log.
struct LogSettings {
    platform::FileHandle file;    // of the accepted LOG statement; closed when none
    int16_t level = 6;            // LOGLEVEL
    bool quiet = false;           // --quiet: only level-0 lines on the console
    bool separator_pending = true;  // a blank line goes before the run's first logged line
};
LogSettings& log_settings();

/// Formats a line printf-style, stamps it (except at level -1), appends it to
/// the log file when the level is within the log level, and writes it to the
/// console, cut at 79 characters when that is a terminal (in quiet mode
/// only level-0 lines).
void log_message(int16_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));

/// Lines held back in sections: while a batch of moves waits for its one
/// flush, each file's lines go to a section of their own, so that the lines
/// that the flush brings take their place after that file's earlier ones,
/// in the order one move after the other would give. open_log_section()
/// starts holding (when not yet) and makes a new section current, numbered
/// one above the one before; use_log_section() makes an earlier one current
/// again, -1 the direct output (for the lines of what came before the first
/// section); release_log_sections() writes the held lines of the sections
/// numbered below `before` (all of them when -1), section by section; the
/// current section stays when it is still held, else the newest one held
/// becomes current, or the direct output when none is.
int open_log_section();
void use_log_section(int section);
void release_log_sections(int before = -1);
/// The number that open_log_section() gives next.
int next_log_section();
/// Forgets the lines held in a section (what an attempt logged that is
/// about to be made again).
void drop_log_section(int section);

/// How many level-0 lines have been made since the program started.
int64_t error_count();

/// While on, the lines made before a log file is open are kept for it:
/// those of the command line and the configuration before its LOG
/// statement. Turning it off forgets what no log file took.
void hold_lines_for_log_file(bool hold);
/// Makes handle the log file (taking it over) and writes the lines kept
/// for it, within the log level.
void open_log_file(int16_t handle);

/// The time value as "MM/DD/YY hh:mm:ss" in local time.
std::string format_date_time(int64_t seconds);

/// The run's today, fixed by the first stamped line.
struct Today {
    bool set = false;
    int16_t today_entry = 0;     // 0 Sunday to 6 Saturday
    int16_t new_bundle_day = 0;  // advanced by a format clash
    int64_t start_of_today = 0;  // local midnight of that day
    int64_t last_stamp = 0;      // clock reading of the latest stamped line
};
Today& today();

/// The latest line as the console showed it, line feed included.
const std::string& message_line();

/// Forgets today and the latest line (the start of a run, and tests).
void reset_log_state();

/// Where console lines go; by default the standard error stream. Tests
/// capture them here.
using ConsoleSink = std::function<void(const std::string& line)>;
void set_console_sink(ConsoleSink sink);

/// While set, every level-0 text goes to this sink as it is, without a stamp,
/// and no stamped line reaches the console or the log file: the
/// configuration check reports the refusals its own way.
using ErrorSink = std::function<void(const std::string& text)>;
void set_error_sink(ErrorSink sink);

}  // namespace tranship
