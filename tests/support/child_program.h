// Starting another program in a child process with its standard files
// redirected, as the program and interoperability tests do.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tranship::testing {

/// A standard file of the child: the host path and the open(2) flags.
struct ChildFile {
    std::string path;
    int flags = 0;
};

struct ChildSetup {
    std::vector<std::string> words;  // the program's path first
    std::string working_dir;
    ChildFile input;
    ChildFile output;
    ChildFile error;  // no path: standard error goes where standard output does
    bool own_process_group = false;
};

/// Forks and runs the program; returns the child's process id, and aborts
/// when there is no child. The child ends with 126 when its set-up fails and
/// 127 when the program cannot be run. Signals that the test process ignores
/// or blocks are not inherited: the program sees them as any process would.
pid_t start_child_program(ChildSetup setup);

}  // namespace tranship::testing
