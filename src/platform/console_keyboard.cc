// The console, the keyboard, the signals that count as a key press, and the
// multitasker pause.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <ctime>

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/host_calls.h"
#include "platform/platform_internal.h"

namespace tranship::platform {

namespace {

// What Ctrl-C reads as: a signal note stands for that key.
constexpr int interrupt_key = 3;

volatile std::sig_atomic_t signal_note = 0;

void note_signal(int) { signal_note = 1; }

bool input_is_terminal() { return host_calls().isatty(STDIN_FILENO) == 1; }

// The terminal's mode before the outermost KeyboardMode changed it.
struct termios saved_mode {};
int keyboard_depth = 0;

// The console has nobody to tell when it cannot be written.
void write_all(int fd, const std::string& text) {
    (void)internal::transfer_all(text.size(), [&](std::size_t done) {
        return host_calls().write(fd, text.data() + done, text.size() - done);
    });
}

}  // namespace

void console_write(const std::string& text) { write_all(STDERR_FILENO, text); }

bool console_is_terminal() { return host_calls().isatty(STDERR_FILENO) == 1; }

void output_write(const std::string& text) { write_all(STDOUT_FILENO, text); }

bool key_waiting() {
    if (signal_note) return true;
    if (!input_is_terminal()) return false;
    struct pollfd input {};
    input.fd = STDIN_FILENO;
    input.events = POLLIN;
    return host_calls().poll(&input, 1, 0) > 0 && (input.revents & POLLIN) != 0;
}

int read_key() {
    for (;;) {
        if (signal_note) {
            signal_note = 0;
            return interrupt_key;
        }
        // Without a terminal no key can come; a pipe or a file on standard
        // input is not the keyboard, and reading it could block.
        if (!input_is_terminal()) return 0;
        unsigned char byte = 0;
        const ssize_t got = host_calls().read(STDIN_FILENO, &byte, 1);
        if (got == 1) return byte;
        // Interrupted by a signal: the note is the key.
        if (got < 0 && errno == EINTR) continue;
        return 0;
    }
}

KeyboardMode::KeyboardMode() {
    if (!input_is_terminal()) return;
    if (keyboard_depth == 0) {
        struct termios mode {};
        if (host_calls().tcgetattr(STDIN_FILENO, &mode) != 0) return;
        saved_mode = mode;
        mode.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
        mode.c_cc[VMIN] = 1;
        mode.c_cc[VTIME] = 0;
        if (host_calls().tcsetattr(STDIN_FILENO, TCSANOW, &mode) != 0) return;
    }
    ++keyboard_depth;
    active_ = true;
}

KeyboardMode::~KeyboardMode() {
    if (!active_) return;
    if (--keyboard_depth == 0) (void)host_calls().tcsetattr(STDIN_FILENO, TCSANOW, &saved_mode);
}

void install_signal_notes() {
    // No SA_RESTART: a signal cuts the one-second pause short.
    struct sigaction action {};
    action.sa_handler = note_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        (void)sigaction(signal_number, &action, nullptr);
    }
    // A console nobody reads any more (a closed pipe under cron) must not
    // kill the run in the middle of a move: its write just fails.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    (void)sigaction(SIGPIPE, &ignore, nullptr);
}

void open_standard_streams() {
    // A program started with standard input, output or error closed would
    // get that descriptor for its next file, and console lines would land in
    // a packet or a flow file. Taking them with /dev/null first keeps every
    // file of ours above them.
    for (;;) {
        const int fd = host_calls().open("/dev/null", O_RDWR, 0);
        if (fd < 0) return;
        if (fd > 2) {
            (void)host_calls().close(fd);
            return;
        }
    }
}

bool signal_noted() { return signal_note != 0; }

void pause_one_second() {
    if (signal_note) return;
    struct timespec duration {};
    duration.tv_sec = 1;
    // nanosleep returns early with EINTR when a signal is noted; the caller
    // sees the note at once.
    (void)host_calls().nanosleep(&duration, nullptr);
}

}  // namespace tranship::platform
