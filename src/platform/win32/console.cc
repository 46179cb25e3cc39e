// The console on Windows: the standard handles (any of which may be
// missing), the keyboard by console input events, and the console control
// events (Ctrl-C, Ctrl-Break, closing the window, logging off, shutting
// down) that stand for a key press where POSIX has signals.
#include <atomic>

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/win32/win32_internal.h"

namespace tranship::platform {

namespace win32 {

HANDLE wake_event() {
    // Manual reset: once a control event is noted, every pause ends at
    // once until the note is consumed.
    static const HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return event;
}

}  // namespace win32

namespace {

// What Ctrl-C reads as: a control event note stands for that key.
constexpr int interrupt_key = 3;

std::atomic<bool> control_note{false};

BOOL WINAPI note_control_event(DWORD) {
    control_note = true;
    SetEvent(win32::wake_event());
    // Handled: the program stops at its next safe point by itself.
    return TRUE;
}

HANDLE standard(DWORD which) {
    const HANDLE handle = host_calls().GetStdHandle(which);
    return handle == nullptr ? INVALID_HANDLE_VALUE : handle;
}

bool is_console(HANDLE handle) {
    DWORD mode = 0;
    return handle != INVALID_HANDLE_VALUE && host_calls().GetFileType(handle) == FILE_TYPE_CHAR &&
           host_calls().GetConsoleMode(handle, &mode);
}

// A stream nobody reads any more (a closed pipe, a missing handle under the
// Task Scheduler) just fails: it must not end the run in the middle of a move.
void write_all(DWORD which, const std::string& text) {
    const HANDLE handle = standard(which);
    if (handle == INVALID_HANDLE_VALUE) return;
    std::size_t done = 0;
    while (done < text.size()) {
        DWORD put = 0;
        if (!host_calls().WriteFile(handle, text.data() + done, static_cast<DWORD>(text.size() - done), &put,
                                    nullptr) ||
            put == 0)
            return;
        done += put;
    }
}

// The character of a key pressed, from one console input event; 0 for any
// other event (a key let go, a shift key alone, the mouse, a resize).
int key_of(const INPUT_RECORD& record) {
    if (record.EventType != KEY_EVENT || !record.Event.KeyEvent.bKeyDown) return 0;
    return static_cast<int>(record.Event.KeyEvent.uChar.UnicodeChar);
}

}  // namespace

void console_write(const std::string& text) { write_all(STD_ERROR_HANDLE, text); }

bool console_is_terminal() { return is_console(standard(STD_ERROR_HANDLE)); }

void output_write(const std::string& text) { write_all(STD_OUTPUT_HANDLE, text); }

bool key_waiting() {
    if (control_note) return true;
    const HANDLE input = standard(STD_INPUT_HANDLE);
    if (!is_console(input)) return false;
    // Events that are no key press are taken out of the way, so that the
    // next read finds the key.
    for (;;) {
        DWORD count = 0;
        if (!host_calls().GetNumberOfConsoleInputEvents(input, &count) || count == 0) return false;
        INPUT_RECORD record;
        DWORD read = 0;
        if (!host_calls().PeekConsoleInputW(input, &record, 1, &read) || read == 0) return false;
        if (key_of(record) != 0) return true;
        if (!host_calls().ReadConsoleInputW(input, &record, 1, &read) || read == 0) return false;
    }
}

int read_key() {
    for (;;) {
        if (control_note.exchange(false)) {
            ResetEvent(win32::wake_event());
            return interrupt_key;
        }
        // Without a console no key can come; a pipe or a file on standard
        // input is not the keyboard, and reading it could block.
        const HANDLE input = standard(STD_INPUT_HANDLE);
        if (!is_console(input)) return 0;
        INPUT_RECORD record;
        DWORD read = 0;
        if (!host_calls().ReadConsoleInputW(input, &record, 1, &read) || read == 0) return 0;
        if (const int key = key_of(record); key != 0) return key;
    }
}

// Console input events come key by key whatever the console's line mode:
// there is no mode to change.
KeyboardMode::KeyboardMode() = default;
KeyboardMode::~KeyboardMode() = default;

void install_signal_notes() {
    (void)win32::wake_event();
    (void)SetConsoleCtrlHandler(note_control_event, TRUE);
}

// Windows hands out no number of a closed standard stream to the next file
// the program opens, and every write to the console checks its handle: a
// missing stream takes nothing here.
void open_standard_streams() {}

bool signal_noted() { return control_note; }

}  // namespace tranship::platform
