#include "support/crash_seam.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>

#include "control/driver.h"
#include "outbound/testing.h"
#include "platform/host_calls.h"
#include "platform/testing.h"
#include "support/temp_drive.h"

namespace tranship::testing {

namespace {

using platform::HostCalls;

// The child's side: one seam per process, never removed (the child ends).
struct Seam {
    SeamOptions options;
    HostCalls before;
    int log_fd = -1;
    int counted = 0;
    std::map<int, std::string> files;  // descriptors opened through the table
    std::string stash_dir;             // beside the log: links to unlinked files
    int stashed = 0;
};

Seam* seam = nullptr;
// Each call and its record are one step, whichever thread makes it; held
// through the call, so that the log's order is the order of the calls.
std::recursive_mutex seam_lock;
using SeamGuard = std::lock_guard<std::recursive_mutex>;

void log_raw(const std::string& bytes) {
    if (seam->log_fd < 0) return;
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t put = ::write(seam->log_fd, bytes.data() + done, bytes.size() - done);
        if (put <= 0) return;
        done += static_cast<std::size_t>(put);
    }
}

void log_record(const std::vector<std::string>& fields, const std::string& payload = "") {
    std::string line;
    for (const std::string& field : fields) line += (line.empty() ? "" : "\t") + field;
    log_raw(line + "\n" + payload);
}

// Counts one call that changes a file; the cut ends the process before it.
void count(const std::string& call) {
    ++seam->counted;
    if (seam->counted == seam->options.cut_at) {
        log_record({"K", std::to_string(seam->counted), call});
        std::_Exit(seam_exit_code);
    }
}

const std::string* file_of(int fd) {
    const auto found = seam->files.find(fd);
    return found == seam->files.end() ? nullptr : &found->second;
}

int seam_open(const char* path, int flags, mode_t mode) {
    const SeamGuard guard(seam_lock);
    bool existed = true;
    if (flags & O_CREAT) {
        struct stat status;
        existed = seam->before.stat(path, &status) == 0;
        count(std::string("open ") + path + (existed ? "" : " (creates)"));
    }
    const int fd = seam->before.open(path, flags, mode);
    if (fd >= 0) {
        seam->files[fd] = path;
        log_record({"O", std::to_string(fd), std::to_string(flags), existed ? "0" : "1", path});
    }
    return fd;
}

int seam_close(int fd) {
    const SeamGuard guard(seam_lock);
    const int result = seam->before.close(fd);
    if (seam->files.erase(fd) != 0) log_record({"C", std::to_string(fd)});
    return result;
}

ssize_t seam_write(int fd, const void* buffer, size_t size) {
    const SeamGuard guard(seam_lock);
    const std::string* path = file_of(fd);
    if (!path) return seam->before.write(fd, buffer, size);
    count("write " + *path + " (" + std::to_string(size) + " bytes)");
    const ssize_t put = seam->before.write(fd, buffer, size);
    if (put > 0) {
        const off_t end = seam->before.lseek(fd, 0, SEEK_CUR);
        log_record({"W", std::to_string(fd), std::to_string(end - put), std::to_string(put)},
                   std::string(static_cast<const char*>(buffer), static_cast<std::size_t>(put)));
    }
    return put;
}

ssize_t seam_pwrite(int fd, const void* buffer, size_t size, off_t offset) {
    const SeamGuard guard(seam_lock);
    const std::string* path = file_of(fd);
    if (!path) return seam->before.pwrite(fd, buffer, size, offset);
    count("write " + *path + " (" + std::to_string(size) + " bytes at " + std::to_string(offset) + ")");
    const ssize_t put = seam->before.pwrite(fd, buffer, size, offset);
    if (put > 0) {
        log_record({"W", std::to_string(fd), std::to_string(offset), std::to_string(put)},
                   std::string(static_cast<const char*>(buffer), static_cast<std::size_t>(put)));
    }
    return put;
}

int seam_ftruncate(int fd, off_t length) {
    const SeamGuard guard(seam_lock);
    const std::string* path = file_of(fd);
    if (!path) return seam->before.ftruncate(fd, length);
    count("ftruncate " + *path + " to " + std::to_string(length));
    const int result = seam->before.ftruncate(fd, length);
    if (result == 0) log_record({"T", std::to_string(fd), std::to_string(length)});
    return result;
}

// Nothing a test writes has to survive a real power cut: what a flush made
// durable is the log's business (support/power_loss.h), and the host's own
// flushes would cost the sweeps most of their time. Only a bad descriptor fails.
int stand_in_flush(int fd) { return ::fcntl(fd, F_GETFD) < 0 ? -1 : 0; }

int seam_fdatasync(int fd) {
    const SeamGuard guard(seam_lock);
    const std::string* path = file_of(fd);
    if (!path) return seam->before.fdatasync(fd);
    count("fdatasync " + *path);
    const int result = stand_in_flush(fd);
    if (result == 0) log_record({"S", std::to_string(fd)});
    return result;
}

// Every file and name of the (one) file system is durable after it.
int seam_syncfs(int fd) {
    const SeamGuard guard(seam_lock);
    count("syncfs");
    const int result = stand_in_flush(fd);
    if (result == 0) log_record({"Y"});
    return result;
}

int seam_fsync_directory(const char* directory) {
    const SeamGuard guard(seam_lock);
    count(std::string("fsync_directory ") + directory);
    const int fd = ::open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int result = fd < 0 ? -1 : stand_in_flush(fd);
    if (fd >= 0) ::close(fd);
    if (result == 0) log_record({"D", directory});
    return result;
}

// The unlinked file lives on under a link in the stash, so that a power cut
// that takes the unlink back can give the file back with its own inode.
int seam_unlink(const char* path) {
    const SeamGuard guard(seam_lock);
    count(std::string("unlink ") + path);
    std::string stash;
    if (!seam->stash_dir.empty()) {
        stash = seam->stash_dir + "/" + std::to_string(++seam->stashed);
        if (::link(path, stash.c_str()) != 0) stash.clear();
    }
    const int result = seam->before.unlink(path);
    if (result == 0) {
        log_record({"U", path, stash.empty() ? "-" : stash});
    } else if (!stash.empty()) {
        ::unlink(stash.c_str());
    }
    return result;
}

int seam_rename_noreplace(const char* from, const char* to) {
    const SeamGuard guard(seam_lock);
    count(std::string("rename_noreplace ") + from + " -> " + to);
    const int result = seam->before.rename_noreplace(from, to);
    if (result == 0) log_record({"R", from, to});
    return result;
}

int seam_link(const char* from, const char* to) {
    const SeamGuard guard(seam_lock);
    count(std::string("link ") + from + " -> " + to);
    const int result = seam->before.link(from, to);
    if (result == 0) log_record({"L", from, to});
    return result;
}

void install(const SeamOptions& options) {
    seam = new Seam;  // lives until the child ends
    seam->options = options;
    seam->before = platform::host_calls();
    if (!options.log_path.empty()) {
        seam->log_fd =
            ::open(options.log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
        if (seam->log_fd < 0) std::_Exit(child_setup_exit_code);
        // Left over from an earlier child with the same log: its links go.
        seam->stash_dir = options.log_path + ".stash";
        std::error_code ignored;
        std::filesystem::remove_all(seam->stash_dir, ignored);
        if (::mkdir(seam->stash_dir.c_str(), 0755) != 0) seam->stash_dir.clear();
    }
    HostCalls& calls = platform::host_calls();
    calls.open = seam_open;
    calls.close = seam_close;
    calls.write = seam_write;
    calls.ftruncate = seam_ftruncate;
    calls.fdatasync = seam_fdatasync;
    calls.fsync_directory = seam_fsync_directory;
    calls.pwrite = seam_pwrite;
    calls.syncfs = seam_syncfs;
    calls.unlink = seam_unlink;
    calls.rename_noreplace = seam_rename_noreplace;
    calls.link = seam_link;
    use_thread_order(calls, options.thread_order);
}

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
    if (words.size() < 4) return child_setup_exit_code;
    SeamOptions options;
    options.cut_at = std::atoi(words[0].c_str());
    options.log_path = words[1];
    options.thread_order = static_cast<ThreadOrder>(std::atoi(words[2].c_str()));
    install(options);
    const int code = run_child_task({words[3], std::vector<std::string>(words.begin() + 4, words.end())});
    const SeamGuard guard(seam_lock);
    log_record({"E", std::to_string(seam->counted)});
    std::fflush(nullptr);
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
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    return run_program(static_cast<int>(arguments.size()), argv.data());
}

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
                run.cut = run.exit_code == seam_exit_code;
                run.counted_calls = call.number - 1;
                run.cut_call = call.text;
            } else if (call.kind == SeamCall::Kind::end) {
                run.counted_calls = call.number;
            }
        }
    } else {
        run.cut = run.exit_code == seam_exit_code;
    }
    return run;
}

std::vector<SeamCall> read_seam_log(const std::string& log_path) {
    const std::string log = read_host_file(log_path);
    std::vector<SeamCall> calls;
    std::size_t at = 0;
    while (at < log.size()) {
        const std::size_t end = log.find('\n', at);
        if (end == std::string::npos) break;  // a record cut by the end of the child
        const std::vector<std::string> f = fields_of(log.substr(at, end - at));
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
            case 'D':
                call.kind = SeamCall::Kind::flush_directory;
                call.path = text(1);
                break;
            case 'U':
                call.kind = SeamCall::Kind::unlink;
                call.path = text(1);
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
            default: return calls;
        }
        calls.push_back(std::move(call));
    }
    return calls;
}

ChildTask program_task(const ProgramInChild& program) {
    ChildTask task{"program", {program.working_dir, std::to_string(static_cast<int>(program.barrier)),
                               std::to_string(program.batch_nodes)}};
    task.words.insert(task.words.end(), program.arguments.begin(), program.arguments.end());
    return task;
}

}  // namespace tranship::testing
