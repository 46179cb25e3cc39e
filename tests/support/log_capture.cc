/*
 * Collects console lines through a sink that appends to the capture object, and resets run and log
 * state at both ends of its life.
 */
#include "support/log_capture.h"

#include <algorithm>

#include "common/run_settings.h"
#include "log/log.h"

namespace tranship::testing {

std::string message_text(const std::string& line) {
    // The tag is 6 characters long and must start at 17, so the text starts at 17 + 6 = 23.
    const std::size_t tag = line.find(" TSHP ");
    if (line.size() >= 23 && tag == 17) return line.substr(23);
    return line;
}

LogCapture::LogCapture() {
    reset_run_state();
    reset_log_state();
    set_console_sink([this](const std::string& line) {
        std::string text = line;
        if (!text.empty() && text.back() == '\n') text.pop_back();
        lines_.push_back(text);
    });
}

LogCapture::~LogCapture() {
    // The sink holds a pointer to this object, so it goes before lines_ does.
    set_console_sink(nullptr);
    reset_run_state();
    reset_log_state();
}

std::vector<std::string> LogCapture::texts() const {
    std::vector<std::string> result;
    for (const std::string& line : lines_) result.push_back(message_text(line));
    return result;
}

bool LogCapture::has(const std::string& text) const {
    const std::vector<std::string> all = texts();
    return std::find(all.begin(), all.end(), text) != all.end();
}

}  // namespace tranship::testing
