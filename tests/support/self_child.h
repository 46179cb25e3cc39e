// Children of the test binary itself: the binary started again to run one
// body that a test file registered, instead of its tests. A fork would copy
// the test's state; a child started afresh gets only the words it is given,
// and so it works on every host (posix_spawn here, CreateProcessW on
// Windows). The parent names the running test in the child's test filter,
// so that the child's test framework starts and hands over to the body.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tranship::testing {

/// A body a child runs: what it returns is the child's exit code (0 to 255).
using ChildBody = int (*)(const std::vector<std::string>& words);

/// Registers a body under its name, at static initialisation of the test
/// file that holds it; the value is for a namespace-scope constant.
bool register_child_body(const char* name, ChildBody body);

/// A registered body and the words it is given.
struct ChildTask {
    std::string body;
    std::vector<std::string> words;
};

/// Runs a registered body in this process: what a child's body does to run
/// another one; child_setup_exit_code when none has the name.
int run_child_task(const ChildTask& task);

/// The exit code of a child whose body was not found or whose set-up failed.
inline constexpr int child_setup_exit_code = 126;
/// The exit code of a child that ended itself after it outlived its time.
inline constexpr int child_timeout_exit_code = 124;

struct ChildStart {
    ChildTask task;
    /// Where the child's standard error goes (created or truncated); empty:
    /// nowhere. Its standard input and output are the null device.
    std::string error_path;
    /// The child ends itself with child_timeout_exit_code after this many
    /// seconds, so that its parent can wait for it without a timer of its
    /// own; 0 never.
    int time_limit_seconds = 60;
};

/// How a child ended.
struct ChildEnd {
    int exit_code = -1;  // 0 to 255 when it ended on its own, else -1
    int signal = 0;      // the signal that ended it (POSIX)
    bool timed_out() const { return exit_code == child_timeout_exit_code; }
};

/// A running child; going away while it runs kills it and waits for it.
class SelfChild {
public:
    /// Starts the child; aborts the test binary when it cannot.
    explicit SelfChild(const ChildStart& start);
    ~SelfChild();
    SelfChild(const SelfChild&) = delete;
    SelfChild& operator=(const SelfChild&) = delete;

    /// Waits for its end (at once, when it has already ended).
    ChildEnd wait();
    /// Whether it has ended, without waiting.
    bool ended();

private:
    std::intptr_t process_ = -1;  // the pid, or the process handle on Windows
    bool ended_ = false;
    ChildEnd end_;
};

/// Starts a child and waits for its end.
ChildEnd run_self_child(const ChildStart& start);

}  // namespace tranship::testing
