#include "log/log.h"

#include <cstdarg>
#include <cstdio>
#include <deque>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/errors.h"
#include "platform/files.h"

namespace tranship {

namespace {

// Indexed by level: 0 gives "!", 4 gives "#", 5 to 9 a space, 10 to 16 "D"; higher levels fall
// back to a space in log_message.
constexpr char level_characters[] = "!*+:#     DDDDDDD";
constexpr const char* month_names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::size_t console_width = 79;

LogSettings the_log_settings;
Today the_today;
std::string the_message_line;
ConsoleSink the_console_sink;
ErrorSink the_error_sink;
int64_t the_error_count = 0;

// Lines made while the configuration is read, before its LOG statement has
// opened the log file: they go into the file once it opens.
bool holding_for_log_file = false;
std::vector<std::pair<int16_t, std::string>> lines_for_log_file;

struct HeldLine {
    int16_t level;
    std::string line;
};
// Sections numbered first_section upwards; current_section is an index.
std::deque<std::vector<HeldLine>> held_sections;
int first_section = 0;
int current_section = -1;

// Formats twice, first to measure and then to fill. The measuring pass uses a copy because
// vsnprintf consumes its argument list. An empty result and a format error both give an empty
// string.
std::string format_text(const char* format, va_list arguments) {
    va_list copy;
    va_copy(copy, arguments);
    const int needed = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (needed <= 0) return {};
    std::vector<char> text(static_cast<std::size_t>(needed) + 1);
    std::vsnprintf(text.data(), text.size(), format, arguments);
    return std::string(text.data(), static_cast<std::size_t>(needed));
}

void write_console(const std::string& line) {
    if (the_console_sink) {
        the_console_sink(line);
    } else {
        platform::console_write(line);
    }
}

void write_log_file(int16_t level, const std::string& line) {
    LogSettings& log = the_log_settings;
    if (level < 0 || level > log.level) return;
    platform::DosError ignored;
    if (log.separator_pending) {
        log.separator_pending = false;
        (void)platform::dos_write(log.file.get(), "\n", 1, &ignored);
    }
    (void)platform::dos_write(log.file.get(), line.data(), line.size(), &ignored);
}

void emit_line(int16_t level, std::string line) {
    LogSettings& log = the_log_settings;
    if (log.file.is_open()) {
        write_log_file(level, line);
    } else if (holding_for_log_file && level >= 0) {
        lines_for_log_file.emplace_back(level, line);
    }

    // Only a screen is 79 columns wide: cron's mail, a pipe and the journal
    // get the whole line, reason and all.
    if (line.size() - 1 > console_width && platform::console_is_terminal()) {
        line.resize(console_width);
        line += '\n';
    }
    the_message_line = line;
    // Quiet runs (from cron, which mails whatever reaches the console) show
    // only what needs the sysop: errors and mail left pending.
    if (!log.quiet || level == 0) write_console(the_message_line);
}

}  // namespace

LogSettings& log_settings() { return the_log_settings; }
Today& today() { return the_today; }
const std::string& message_line() { return the_message_line; }

void reset_log_state() {
    the_today = Today{};
    the_message_line.clear();
    holding_for_log_file = false;
    lines_for_log_file.clear();
    held_sections.clear();
    first_section = 0;
    current_section = -1;
}

void set_console_sink(ConsoleSink sink) { the_console_sink = std::move(sink); }

void set_error_sink(ErrorSink sink) { the_error_sink = std::move(sink); }

int64_t error_count() { return the_error_count; }

void hold_lines_for_log_file(bool hold) {
    holding_for_log_file = hold;
    if (!hold) lines_for_log_file.clear();
}

void open_log_file(int16_t handle) {
    LogSettings& log = the_log_settings;
    log.file.reset(handle);
    if (!log.file.is_open()) return;
    for (const auto& [level, line] : lines_for_log_file) write_log_file(level, line);
    lines_for_log_file.clear();
}

void drop_log_section(int section) {
    const int index = section - first_section;
    if (index >= 0 && static_cast<std::size_t>(index) < held_sections.size()) {
        held_sections[static_cast<std::size_t>(index)].clear();
    }
}

int open_log_section() {
    held_sections.emplace_back();
    current_section = static_cast<int>(held_sections.size()) - 1;
    return first_section + current_section;
}

int next_log_section() { return first_section + static_cast<int>(held_sections.size()); }

void use_log_section(int section) {
    const int index = section - first_section;
    // A section already released or never opened selects direct output instead of failing.
    current_section = section >= 0 && index >= 0 && static_cast<std::size_t>(index) < held_sections.size() ? index : -1;
}

void release_log_sections(int before) {
    // Kept as a number because each pop shifts the indexes. With first_section 3 and index 2 the
    // current section is 5; releasing below 5 leaves it at index 0.
    const int current = current_section >= 0 ? first_section + current_section : -1;
    while (!held_sections.empty() && (before < 0 || first_section < before)) {
        std::vector<HeldLine> section = std::move(held_sections.front());
        held_sections.pop_front();
        ++first_section;
        for (HeldLine& held : section) emit_line(held.level, std::move(held.line));
    }
    if (current >= first_section) {
        current_section = current - first_section;
    } else {
        // With nothing held this gives -1, which is direct output.
        current_section = static_cast<int>(held_sections.size()) - 1;
    }
}

void log_message(int16_t level, const char* format, ...) {
    LogSettings& log = the_log_settings;
    // Plain console text (the help of /H) still reaches the console.
    if (the_error_sink && level > 0) return;
    if (level > log.level && level > 9) return;
    if (level == 0) ++the_error_count;

    va_list arguments;
    va_start(arguments, format);
    std::string text = format_text(format, arguments);
    va_end(arguments);
    if (the_error_sink && level == 0) {
        the_error_sink(text);
        return;
    }

    std::string line;
    if (level < 0) {
        line = std::move(text);
    } else {
        const int64_t now = platform::clock_now();
        const platform::LocalTime local = platform::local_time(now);
        const char level_char =
            level < static_cast<int16_t>(sizeof level_characters - 1) ? level_characters[level] : ' ';
        char stamp[64];
        std::snprintf(stamp, sizeof stamp, "%c %02d %3s %02d:%02d:%02d TSHP ", level_char, local.day,
                      month_names[local.month % 12], local.hour, local.minute, local.second);
        // The caller's text is appended as it is: a "%" taken from a file name
        // is never read as a format again.
        line = stamp + text;
        the_today.last_stamp = now;
        if (!the_today.set) {
            the_today.set = true;
            the_today.today_entry = static_cast<int16_t>(local.weekday);
            the_today.new_bundle_day = the_today.today_entry;
            platform::LocalTime midnight = local;
            midnight.hour = 0;
            midnight.minute = 0;
            midnight.second = 0;
            the_today.start_of_today = platform::make_time(midnight);
        }
    }
    line += '\n';
    if (current_section >= 0) {
        held_sections[static_cast<std::size_t>(current_section)].push_back({level, std::move(line)});
        return;
    }
    emit_line(level, std::move(line));
}

std::string format_date_time(int64_t seconds) {
    const platform::LocalTime local = platform::local_time(seconds);
    char text[32];
    // Month counts from 0 and year from 1900, so month 0 of year 124 prints as 01 and 24.
    std::snprintf(text, sizeof text, "%02d/%02d/%02d %02d:%02d:%02d", local.month + 1, local.day,
                  (local.year + 1900) % 100, local.hour, local.minute, local.second);
    return text;
}

}  // namespace tranship
