// Runs a program (by default build/tranship) as a child process in a
// working directory, with standard input from /dev/null, capturing what it
// writes and how it ended: to completion, or in the background so that a
// test can watch its output, signal it and wait for it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace tranship::testing {

struct ProgramResult {
    int exit_code = -1;         // 0 to 255 when the program exited, else -1
    int signal = 0;             // the signal that ended it, 0 when it exited
    bool timed_out = false;     // killed because it outlived its timeout
    std::string stderr_text;    // the console: everything written to standard error
    std::string stdout_text;
    double cpu_seconds = 0;     // user and system time the program used
    double wall_seconds = 0;    // from start to end

    /// Console lines without their line feeds.
    std::vector<std::string> lines() const;
    /// The message texts: each line without its stamp.
    std::vector<std::string> texts() const;
    /// Whether some message text equals text.
    bool has(const std::string& text) const;
    /// How many message texts equal text.
    int count(const std::string& text) const;
};

struct ProgramOptions {
    std::vector<std::string> arguments;
    std::string working_dir = ".";
    std::string program = TRANSHIP_BINARY;
    std::chrono::milliseconds timeout{60000};
    /// Standard input is a pseudo-terminal instead of /dev/null; typed_ahead
    /// is in its input before the program starts.
    bool terminal_input = false;
    std::string typed_ahead;
};

/// Runs the program to its end (or until the timeout kills it).
ProgramResult run_child_program(const ProgramOptions& options);

/// Shorthand: build/tranship with arguments in working_dir.
ProgramResult run_tranship(const std::string& working_dir,
                           const std::vector<std::string>& arguments = {},
                           std::chrono::milliseconds timeout = std::chrono::milliseconds(60000));

/// A program started in the background. The destructor kills it when it is
/// still running.
class BackgroundProgram {
public:
    explicit BackgroundProgram(const ProgramOptions& options);
    BackgroundProgram(const std::string& working_dir, const std::vector<std::string>& arguments);
    ~BackgroundProgram();
    BackgroundProgram(const BackgroundProgram&) = delete;
    BackgroundProgram& operator=(const BackgroundProgram&) = delete;

    pid_t pid() const { return pid_; }
    /// Whether it has not ended yet.
    bool running();
    /// Sends a signal to it.
    void send_signal(int signal_number);
    /// What it has written to standard error so far.
    std::string output_so_far() const;
    /// Waits until its standard error holds text; false when the time ran
    /// out or the program ended first without writing it.
    bool wait_for_output(const std::string& text,
                         std::chrono::milliseconds timeout = std::chrono::milliseconds(20000));
    /// Types text on its terminal (terminal_input only).
    void type(const std::string& text);
    /// The terminal's own side, for tcgetattr (terminal_input only; else -1).
    int terminal_fd() const { return terminal_slave_; }
    /// Waits for its end; kills it (SIGKILL) when the timeout passes first.
    ProgramResult wait(std::chrono::milliseconds timeout = std::chrono::milliseconds(60000));

private:
    bool reap(bool block);

    pid_t pid_ = -1;
    bool ended_ = false;
    ProgramResult result_;
    std::string stderr_file_;
    std::string stdout_file_;
    std::chrono::steady_clock::time_point started_;
    int terminal_master_ = -1;
    int terminal_slave_ = -1;
#ifdef _WIN32
    void* process_ = nullptr;  // the process's handle, kept for its exit code
#endif
};

}  // namespace tranship::testing
