// What a program run left, read the same way on every host, and the ways
// of running one that every host shares.
#include <algorithm>
#include <thread>

#include "support/log_capture.h"
#include "support/program_run.h"
#include "support/temp_drive.h"

namespace tranship::testing {

// Splits at line feeds. A final line feed adds no empty line, but empty lines in between stay:
// "a\n\nb\n" gives "a", "" and "b". An unfinished last line counts as a line.
std::vector<std::string> ProgramResult::lines() const {
    std::vector<std::string> result;
    std::size_t start = 0;
    while (start < stderr_text.size()) {
        std::size_t end = stderr_text.find('\n', start);
        if (end == std::string::npos) end = stderr_text.size();
        result.push_back(stderr_text.substr(start, end - start));
        start = end + 1;
    }
    return result;
}

std::vector<std::string> ProgramResult::texts() const {
    std::vector<std::string> result;
    for (const std::string& line : lines()) result.push_back(message_text(line));
    return result;
}

bool ProgramResult::has(const std::string& text) const { return count(text) > 0; }

// Compares whole message texts, not parts of them, and splits stderr_text anew on each call.
int ProgramResult::count(const std::string& text) const {
    const std::vector<std::string> all = texts();
    return static_cast<int>(std::count(all.begin(), all.end(), text));
}


namespace {
// Builds the options in one expression, as the delegating constructor below needs. Program,
// timeout and input keep the defaults of ProgramOptions.
ProgramOptions options_for(const std::string& working_dir, const std::vector<std::string>& arguments) {
    ProgramOptions options;
    options.arguments = arguments;
    options.working_dir = working_dir;
    return options;
}
}  // namespace

BackgroundProgram::BackgroundProgram(const std::string& working_dir,
                                     const std::vector<std::string>& arguments)
    : BackgroundProgram(options_for(working_dir, arguments)) {}

// Reads the whole capture file each time; it still works after the program has ended, until the
// destructor removes the file.
std::string BackgroundProgram::output_so_far() const { return read_host_file(stderr_file_); }

bool BackgroundProgram::wait_for_output(const std::string& text, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (output_so_far().find(text) != std::string::npos) return true;
        // The program may write the text and end between the search above and this check, so the
        // output is searched once more after the end is known. Without that, a last message could
        // be missed.
        if (!running()) return output_so_far().find(text) != std::string::npos;
        // Checked after the search, so even a timeout of zero looks at the output once.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

ProgramResult run_child_program(const ProgramOptions& options) {
    BackgroundProgram program(options);
    // wait() returns only once the child is collected, so the destructor has just the files and
    // terminal left to clean up.
    return program.wait(options.timeout);
}

ProgramResult run_tranship(const std::string& working_dir, const std::vector<std::string>& arguments,
                           std::chrono::milliseconds timeout) {
    ProgramOptions options;
    options.arguments = arguments;
    options.working_dir = working_dir;
    options.timeout = timeout;
    return run_child_program(options);
}

}  // namespace tranship::testing
