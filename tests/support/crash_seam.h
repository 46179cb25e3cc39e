// The crash seam: a child process whose host-call table counts the calls that
// change files, logs each one with what it changed, and ends the process at
// the n-th of them, as a kill (or, with the log, a power cut) would.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/testing.h"
#include "support/self_child.h"
#include "support/thread_order.h"

namespace tranship::testing {

/// The exit code of a child that the seam ended.
inline constexpr int seam_exit_code = 137;

struct SeamOptions {
    /// The counted call before which the child ends: 1 ends it before it
    /// changes anything; 0 never.
    int cut_at = 0;
    /// Where the child logs the calls it makes; empty: no log.
    std::string log_path;
    /// Where the child's standard error goes; empty: nowhere.
    std::string console_path;
    /// How the threads that the platform starts (the barrier's) take turns
    /// with the thread that started them: the order of the calls, and so
    /// the cut points, repeat from run to run.
    ThreadOrder thread_order = ThreadOrder::at_start;
};

/// How a child ended.
struct SeamRun {
    bool cut = false;        // the seam ended it
    int exit_code = -1;      // what body returned, when it ended on its own
    int signal = 0;          // the signal that ended it
    bool timed_out = false;  // ended itself after 60 seconds
    int counted_calls = 0;   // counted calls made (from the log)
    std::string cut_call;    // the call it was ended before (from the log)
};

/// Runs a registered body (support/self_child.h) in a child of the test
/// binary with the seam installed. Counted are the writes, truncations and
/// flushes of files opened through the table, and every directory flush,
/// file system sync, unlink, rename, link, and open that may create or
/// truncate a file, from whichever thread makes them (the hooks of each
/// host say which calls those are).
/// The console's own writes are not counted. With a log, a file is
/// hard-linked into log_path + ".stash/" before the child unlinks it, so
/// that its inode outlives the unlink.
SeamRun run_under_seam(const SeamOptions& options, const ChildTask& task);

/// One logged call, as the child made it; only calls that succeeded.
struct SeamCall {
    // flush_names: every change of names so far is durable (on Windows, after
    // a file's flush or a rename written through).
    enum class Kind {
        open, close, write, truncate, flush, flush_directory, flush_all, flush_names, unlink, rename, link, cut, end
    };
    Kind kind;
    int fd = -1;
    int flags = 0;         // open
    bool created = false;  // open: the file did not exist before
    long long offset = 0;  // write: where the bytes went; truncate: the new length
    std::string path;      // open, flush_directory, unlink; rename and link: from
    std::string to;        // rename, link
    std::string stash;     // unlink: a hard link that keeps the file's inode, if any
    std::string bytes;     // write: the bytes written
    int number = 0;        // cut, end: the counted call
    std::string text;      // cut: the call that was not made
};

std::vector<SeamCall> read_seam_log(const std::string& log_path);

/// The whole program (control/driver.h), as a child runs it.
struct ProgramInChild {
    std::string working_dir;  // without arguments, TRANSHIP.CFG is read from here
    std::vector<std::string> arguments;
    platform::BarrierKind barrier = platform::BarrierKind::file_flushes;
    std::size_t batch_nodes = 0;  // the most nodes in a batch; 0: the program's own
};
ChildTask program_task(const ProgramInChild& program);

}  // namespace tranship::testing
