#include "support/child_program.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

namespace tranship::testing {

pid_t start_child_program(ChildSetup setup) {
    // Everything the child needs is prepared before the fork: after it only
    // async-signal-safe calls are made.
    std::vector<char*> argv;
    for (std::string& word : setup.words) argv.push_back(word.data());
    argv.push_back(nullptr);
    const bool own_error = !setup.error.path.empty();

    const pid_t pid = fork();
    if (pid < 0) std::abort();
    if (pid > 0) {
        // Also here, so that the group exists before any signal is sent to it.
        if (setup.own_process_group) setpgid(pid, pid);
        return pid;
    }
    if (setup.own_process_group) setpgid(0, 0);
    if (chdir(setup.working_dir.c_str()) != 0) _exit(126);
    const int in = ::open(setup.input.path.c_str(), setup.input.flags);
    const int out = ::open(setup.output.path.c_str(), setup.output.flags, 0644);
    const int err = own_error ? ::open(setup.error.path.c_str(), setup.error.flags, 0644) : out;
    if (in < 0 || out < 0 || err < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    signal(SIGHUP, SIG_DFL);
    execv(argv[0], argv.data());
    _exit(127);
}

}  // namespace tranship::testing
