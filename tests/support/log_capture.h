// Captures console lines for the life of the object and puts the run state
// back to its defaults, so that each test starts from a fresh run.
#pragma once

#include <string>
#include <vector>

namespace tranship::testing {

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    /// Console lines without their line feeds.
    const std::vector<std::string>& lines() const { return lines_; }
    /// The message texts: each line without its 23-character stamp (level -1
    /// lines as they are).
    std::vector<std::string> texts() const;
    /// Whether some message text equals text.
    bool has(const std::string& text) const;
    void clear() { lines_.clear(); }

private:
    std::vector<std::string> lines_;
};

/// The message text of a stamped line: what follows "... TSHP ".
std::string message_text(const std::string& line);

}  // namespace tranship::testing
