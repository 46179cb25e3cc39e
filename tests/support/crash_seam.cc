/*
 * Ends a child process at a chosen file-changing call and tells the parent how far it got. The
 * parent turns the options and the task into text words; in the child, seam_body reads them back
 * in the same order, installs the hooks and runs the task. The hooks work on the one Seam object,
 * where count numbers the calls and log_record writes them down. After the child has ended,
 * run_under_seam takes the outcome from the exit code and, if there is a log, from its last
 * record. The record letters and field order are a contract with read_seam_log.
 */
#include "support/crash_seam.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "control/driver.h"
#include "outbound/testing.h"
#include "platform/testing.h"
#include "support/crash_seam_internal.h"
#include "support/temp_drive.h"

namespace fs = std::filesystem;

namespace tranship::testing {

namespace seam {

// Null until install has run, so in the parent too. The functions below use it untested and may be
// called only after install.
Seam* seam = nullptr;
std::recursive_mutex seam_lock;

namespace {

// Unbuffered: a record is in the file once its call returns, however the
// process ends after it.
void log_raw(const std::string& bytes) {
    // Without a log the records go nowhere, but the counting and the cut work as before.
    if (seam->log) std::fwrite(bytes.data(), 1, bytes.size(), seam->log);
}

}  // namespace

// A record is its fields joined by tabs, a newline, then the raw payload with nothing after it.
// The payload may hold tabs and newlines, because the reader skips it by the length given in the
// fields: a write of 5 bytes has 5 as its fourth field, and the next record starts right after
// those bytes.
void log_record(const std::vector<std::string>& fields, const std::string& payload) {
    std::string line;
    for (const std::string& field : fields) line += (line.empty() ? "" : "\t") + field;
    log_raw(line + "\n" + payload);
}

// The number goes up before the comparison, so with cut_at 3 two calls are made and the third is
// not. With cut_at 0 nothing matches, as the first call is already number 1.
void count(const std::string& call) {
    ++seam->counted;
    if (seam->counted == seam->options.cut_at) {
        log_record({"K", std::to_string(seam->counted), call});
        // No destructors or exit handlers run, so whatever the task still held in memory is lost,
        // as in a kill.
        std::_Exit(seam_exit_code);
    }
}

// The pointer leads into the map and holds until that entry is erased; adding other files does not
// move it.
const std::string* file_of(std::intptr_t file) {
    const auto found = seam->files.find(file);
    return found == seam->files.end() ? nullptr : &found->second;
}

// The unlinked file lives on under a link in the stash, so that a power cut
// that takes the unlink back can give the file back with its own inode.
std::string stash_before_unlink(const std::string& path) {
    // No log, or a stash directory that could not be made: the caller gets the same empty answer
    // as for a failed link.
    if (seam->stash_dir.empty()) return "";
    const std::string stash = seam->stash_dir + "/" + std::to_string(++seam->stashed);
    std::error_code failed;
    fs::create_hard_link(path, stash, failed);
    return failed ? "" : stash;
}

// Takes the result of stash_before_unlink as it is, the empty one included.
void drop_stash(const std::string& stash) {
    std::error_code ignored;
    if (!stash.empty()) fs::remove(stash, ignored);
}

std::string logged_path(const std::string& path) { return fs::path(path).generic_string(); }

}  // namespace seam

namespace {

using seam::SeamGuard;
using seam::seam_lock;

void install(const SeamOptions& options) {
    seam::seam = new seam::Seam;  // lives until the child ends
    seam::Seam& state = *seam::seam;
    state.options = options;
    // A copy, taken before install_hooks changes the table. Taken later it would hold the hooks
    // themselves, and they would hand on to themselves without end.
    state.before = platform::host_calls();
    if (!options.log_path.empty()) {
        state.log = std::fopen(options.log_path.c_str(), "wb");
        // A child without the log it was asked for would look like one that made no calls, so it
        // ends as a failed setup.
        if (!state.log) std::_Exit(child_setup_exit_code);
        // Has to come before the first write to the stream.
        std::setvbuf(state.log, nullptr, _IONBF, 0);
        // Left over from an earlier child with the same log: its links go.
        state.stash_dir = options.log_path + ".stash";
        std::error_code failed;
        fs::remove_all(state.stash_dir, failed);
        fs::create_directory(state.stash_dir, failed);
        if (failed) state.stash_dir.clear();
    }
    seam::install_hooks();
    use_thread_order(platform::host_calls(), options.thread_order);
}

// Empty fields are kept and the result has at least one element, so the caller may look at the
// first field even of an empty line.
std::vector<std::string> fields_of(const std::string& line) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos) return fields;
        start = tab + 1;
    }
}

// The child: cut point, log, thread order, then the task it runs. The end
// is logged and the process ended under the lock, so that no thread of the
// task logs after it.
int seam_body(const std::vector<std::string>& words) {
    // Four words are fixed: cut point, log path, thread order and the body to run. The rest belong
    // to that body.
    if (words.size() < 4) return child_setup_exit_code;
    SeamOptions options;
    options.cut_at = std::atoi(words[0].c_str());
    options.log_path = words[1];
    options.thread_order = static_cast<ThreadOrder>(std::atoi(words[2].c_str()));
    install(options);
    const int code = run_child_task({words[3], std::vector<std::string>(words.begin() + 4, words.end())});
    const SeamGuard guard(seam_lock);
    seam::log_record({"E", std::to_string(seam::seam->counted)});
    // _Exit need not write out buffered streams, so a task that came to its end has its output
    // flushed here.
    std::fflush(nullptr);
    // Only the low eight bits are kept: 256 becomes 0 and -1 becomes 255.
    std::_Exit(code & 0xFF);
}

// The program: working directory, barrier kind, batch size, then its arguments.
int program_body(const std::vector<std::string>& words) {
    if (words.size() < 3) return child_setup_exit_code;
    std::error_code failed;
    std::filesystem::current_path(words[0], failed);
    if (failed) return child_setup_exit_code;
    platform::set_barrier_kind(static_cast<platform::BarrierKind>(std::atoi(words[1].c_str())));
    set_batch_nodes(static_cast<std::size_t>(std::atoll(words[2].c_str())));
    std::vector<std::string> arguments = {"tranship"};
    arguments.insert(arguments.end(), words.begin() + 3, words.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of arguments, so that vector must be complete before this
    // loop; growing it later could move them.
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    return run_program(static_cast<int>(arguments.size()), argv.data());
}

// Runs during static initialization, in the parent and in the child, which is the same binary. The
// names must match those that run_under_seam and program_task put into a task.
[[maybe_unused]] const bool bodies_registered =
    register_child_body("crash seam", seam_body) && register_child_body("program", program_body);

}  // namespace

SeamRun run_under_seam(const SeamOptions& options, const ChildTask& task) {
    ChildStart start;
    start.task.body = "crash seam";
    start.task.words = {std::to_string(options.cut_at), options.log_path,
                        std::to_string(static_cast<int>(options.thread_order)), task.body};
    start.task.words.insert(start.task.words.end(), task.words.begin(), task.words.end());
    start.error_path = options.console_path;
    const ChildEnd end = run_self_child(start);
    SeamRun run;
    run.timed_out = end.timed_out();
    run.exit_code = end.exit_code;
    run.signal = end.signal;
    if (!options.log_path.empty()) {
        for (const SeamCall& call : read_seam_log(options.log_path)) {
            if (call.kind == SeamCall::Kind::cut) {
                // The record alone is not enough: the process must also have ended with the seam's
                // code.
                run.cut = run.exit_code == seam_exit_code;
                // The record numbers the call that was not made: a cut at 5 means 4 calls made.
                run.counted_calls = call.number - 1;
                run.cut_call = call.text;
            } else if (call.kind == SeamCall::Kind::end) {
                run.counted_calls = call.number;
            }
        }
    } else {
        // Without a log the exit code is the only sign of a cut, and counted_calls stays 0.
        run.cut = run.exit_code == seam_exit_code;
    }
    return run;
}

// Returns the records up to the first one that is incomplete or unknown. A missing field reads as
// 0 or as empty text.
std::vector<SeamCall> read_seam_log(const std::string& log_path) {
    const std::string log = read_host_file(log_path);
    std::vector<SeamCall> calls;
    std::size_t at = 0;
    while (at < log.size()) {
        const std::size_t end = log.find('\n', at);
        if (end == std::string::npos) break;  // a record cut by the end of the child
        const std::vector<std::string> f = fields_of(log.substr(at, end - at));
        // Moved past the newline before the switch, since the payload of a write starts here.
        at = end + 1;
        SeamCall call{};
        const auto number = [&f](std::size_t i) { return i < f.size() ? std::atoll(f[i].c_str()) : 0; };
        const auto text = [&f](std::size_t i) { return i < f.size() ? f[i] : std::string(); };
        switch (f[0].empty() ? '?' : f[0][0]) {
            case 'O':
                call.kind = SeamCall::Kind::open;
                call.fd = static_cast<int>(number(1));
                call.flags = static_cast<int>(number(2));
                call.created = number(3) != 0;
                call.path = text(4);
                break;
            case 'C':
                call.kind = SeamCall::Kind::close;
                call.fd = static_cast<int>(number(1));
                break;
            case 'W': {
                call.kind = SeamCall::Kind::write;
                call.fd = static_cast<int>(number(1));
                call.offset = number(2);
                const std::size_t length = static_cast<std::size_t>(number(3));
                // The payload was cut short, so this write is left out altogether.
                if (at + length > log.size()) return calls;
                call.bytes = log.substr(at, length);
                at += length;
                break;
            }
            case 'T':
                call.kind = SeamCall::Kind::truncate;
                call.fd = static_cast<int>(number(1));
                call.offset = number(2);
                break;
            case 'S':
                call.kind = SeamCall::Kind::flush;
                call.fd = static_cast<int>(number(1));
                break;
            case 'Y': call.kind = SeamCall::Kind::flush_all; break;
            case 'N': call.kind = SeamCall::Kind::flush_names; break;
            case 'D':
                call.kind = SeamCall::Kind::flush_directory;
                call.path = text(1);
                break;
            case 'U':
                call.kind = SeamCall::Kind::unlink;
                call.path = text(1);
                // A "-" says that the file was unlinked without a stash link; stash then stays
                // empty.
                if (text(2) != "-") call.stash = text(2);
                break;
            case 'R':
                call.kind = SeamCall::Kind::rename;
                call.path = text(1);
                call.to = text(2);
                break;
            case 'L':
                call.kind = SeamCall::Kind::link;
                call.path = text(1);
                call.to = text(2);
                break;
            case 'K':
                call.kind = SeamCall::Kind::cut;
                call.number = static_cast<int>(number(1));
                call.text = text(2);
                break;
            case 'E':
                call.kind = SeamCall::Kind::end;
                call.number = static_cast<int>(number(1));
                break;
            // After an unknown letter nobody can tell where the next record starts, so reading
            // ends.
            default: return calls;
        }
        calls.push_back(std::move(call));
    }
    return calls;
}

// The words stand in the order in which program_body reads them, the barrier as the number of its
// enumerator.
ChildTask program_task(const ProgramInChild& program) {
    ChildTask task{"program", {program.working_dir, std::to_string(static_cast<int>(program.barrier)),
                               std::to_string(program.batch_nodes)}};
    task.words.insert(task.words.end(), program.arguments.begin(), program.arguments.end());
    return task;
}

}  // namespace tranship::testing
