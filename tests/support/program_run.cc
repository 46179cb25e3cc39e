/*
 * Starts a child program with its output going to two temporary files, polls for its end and turns
 * the exit status into a ProgramResult. The constructor sets up the files, the optional
 * pseudo-terminal and the child; running(), wait() and the destructor all learn of the end through
 * reap(), which fills in result_ once. Files rather than pipes mean that a child with much output
 * never blocks on a slow reader. They live as long as the object, so output can be read while the
 * child runs and afterwards.
 */
#include "support/program_run.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <utility>

#include "support/child_program.h"
#include "support/log_capture.h"
#include "support/temp_drive.h"

namespace tranship::testing {

namespace {

std::string make_capture_file(const char* what) {
    // mkstemp replaces the six X's in place, so pattern then holds the real name. The file stays
    // behind empty, which is why the child's O_WRONLY | O_TRUNC needs no O_CREAT.
    std::string pattern =
        (std::filesystem::temp_directory_path() / (std::string("tranship-") + what + "-XXXXXX")).string();
    const int fd = mkstemp(pattern.data());
    if (fd < 0) std::abort();
    close(fd);
    return pattern;
}

double seconds_of(const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; }

}  // namespace

BackgroundProgram::BackgroundProgram(const ProgramOptions& options)
    : stderr_file_(make_capture_file("stderr")), stdout_file_(make_capture_file("stdout")) {
    ChildSetup child;
    child.words.push_back(options.program);
    child.words.insert(child.words.end(), options.arguments.begin(), options.arguments.end());
    child.working_dir = options.working_dir;

    std::string terminal_name;
    if (options.terminal_input) {
        terminal_master_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (terminal_master_ < 0 || grantpt(terminal_master_) != 0 || unlockpt(terminal_master_) != 0) {
            std::abort();
        }
        terminal_name = ptsname(terminal_master_);
        // Held open here too, so the terminal and its modes outlive the
        // program and can be inspected after it ended.
        terminal_slave_ = ::open(terminal_name.c_str(), O_RDWR | O_NOCTTY);
        if (terminal_slave_ < 0) std::abort();
        // Typed before the child exists, so the input is already waiting at its first read.
        type(options.typed_ahead);
    }
    child.input = {options.terminal_input ? terminal_name : "/dev/null", O_RDWR | O_NOCTTY};
    child.output = {stdout_file_, O_WRONLY | O_TRUNC};
    child.error = {stderr_file_, O_WRONLY | O_TRUNC};

    started_ = std::chrono::steady_clock::now();
    pid_ = start_child_program(std::move(child));
}

BackgroundProgram::~BackgroundProgram() {
    // Without the check on pid_, kill(-1) would signal every process the user may signal.
    if (!ended_ && pid_ > 0) {
        kill(pid_, SIGKILL);
        // Blocks until the killed child is collected, so no zombie stays behind.
        reap(true);
    }
    if (terminal_slave_ >= 0) close(terminal_slave_);
    if (terminal_master_ >= 0) close(terminal_master_);
    std::error_code ignored;
    std::filesystem::remove(stderr_file_, ignored);
    std::filesystem::remove(stdout_file_, ignored);
}

bool BackgroundProgram::reap(bool block) {
    // Once collected, the pid may belong to another process, so ended_ bars any further wait4 or
    // kill on it.
    if (ended_) return true;
    int status = 0;
    rusage usage{};
    const pid_t got = wait4(pid_, &status, block ? 0 : WNOHANG, &usage);
    // With WNOHANG, wait4 returns 0 while the child still runs.
    if (got != pid_) return false;
    ended_ = true;
    // Measured when the end is noticed, so the caller's polling interval is included.
    result_.wall_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    result_.cpu_seconds = seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
    if (WIFEXITED(status)) result_.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result_.signal = WTERMSIG(status);
    return true;
}

bool BackgroundProgram::running() { return !reap(false); }

void BackgroundProgram::send_signal(int signal_number) {
    if (!ended_) kill(pid_, signal_number);
}

void BackgroundProgram::type(const std::string& text) {
    if (terminal_master_ < 0) return;
    std::size_t done = 0;
    // A write may take only part of the text; done marks where the next one goes on.
    while (done < text.size()) {
        const ssize_t put = write(terminal_master_, text.data() + done, text.size() - done);
        if (put <= 0) return;
        done += static_cast<std::size_t>(put);
    }
}

ProgramResult BackgroundProgram::wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Reaping comes before the deadline check, so a program that has already ended is not reported
    // as timed out, even with a timeout of zero.
    while (!reap(false)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid_, SIGKILL);
            reap(true);
            result_.timed_out = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    result_.stderr_text = read_host_file(stderr_file_);
    result_.stdout_text = read_host_file(stdout_file_);
    return result_;
}

}  // namespace tranship::testing
