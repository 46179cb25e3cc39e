// The console: the standard streams, the keyboard, and the signals that
// stand for a key press.
//
// Host-neutral: a second host implements these declarations as they stand.
#pragma once

#include <string>

namespace tranship::platform {

/// Writes text to the standard error stream unchanged.
void console_write(const std::string& text);

/// Whether the standard error stream is a terminal (someone reads the
/// console on a screen), not a file, a pipe or the journal.
bool console_is_terminal();

/// Writes text to the standard output stream unchanged (--help, --version,
/// the configuration check), so that it can be piped into a pager.
void output_write(const std::string& text);

/// Whether a keystroke is waiting: only when standard input is a terminal,
/// or when a signal note (SIGINT, SIGTERM, SIGHUP) is pending.
bool key_waiting();
/// Reads one keystroke without echo (consumes a signal note first).
int read_key();

/// Puts the terminal into non-canonical mode without echo while it lives,
/// and restores it on every way out.
class KeyboardMode {
public:
    KeyboardMode();
    ~KeyboardMode();
    KeyboardMode(const KeyboardMode&) = delete;
    KeyboardMode& operator=(const KeyboardMode&) = delete;

private:
    bool active_ = false;
};

/// Installs the handlers that note SIGINT, SIGTERM and SIGHUP as a key press,
/// and ignores SIGPIPE, so that a console nobody reads cannot end the run.
void install_signal_notes();

/// Makes sure descriptors 0, 1 and 2 are open (on /dev/null when they were
/// closed), so that no file of the run is opened on one of them.
void open_standard_streams();
/// Whether a signal has been noted and not yet consumed by read_key().
bool signal_noted();

}  // namespace tranship::platform
