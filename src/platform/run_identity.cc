// Who this run is, whether another run still lives, and the identity of a
// file beyond its name: what the crash journal needs to decide what is whose.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "platform/errors.h"
#include "platform/host_calls.h"
#include "platform/platform_internal.h"
#include "platform/run_identity.h"

namespace tranship::platform {

namespace {

std::string read_small_file(const std::string& path) {
    const int fd = host_calls().open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) return {};
    std::string text;
    char block[512];
    for (;;) {
        const ssize_t got = host_calls().read(fd, block, sizeof block);
        if (got <= 0) break;
        text.append(block, static_cast<std::size_t>(got));
        if (text.size() > 65536) break;
    }
    (void)host_calls().close(fd);
    return text;
}

// Field 22 of /proc/PID/stat, counted after the command name, which may
// itself hold blanks and parentheses.
uint64_t start_ticks_of(int64_t pid) {
    const std::string stat = read_small_file("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::size_t position = close + 1;
    for (int field = 3; field <= 22; ++field) {
        position = stat.find_first_not_of(' ', position);
        if (position == std::string::npos) return 0;
        if (field == 22) return std::strtoull(stat.c_str() + position, nullptr, 10);
        position = stat.find(' ', position);
        if (position == std::string::npos) return 0;
    }
    return 0;
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

RunIdentity read_this_run() {
    RunIdentity run;
    char token[24];
    std::snprintf(token, sizeof token, "%016llx", static_cast<unsigned long long>(random_number()));
    run.token = token;
    run.pid = static_cast<int64_t>(host_calls().getpid());
    run.start_ticks = start_ticks_of(run.pid);
    run.boot_id = trimmed(read_small_file("/proc/sys/kernel/random/boot_id"));
    char name[256] = {};
    if (host_calls().gethostname(name, sizeof name - 1) == 0) run.host = name;
    return run;
}

FileIdentity identity_of(const struct statx& status) {
    FileIdentity identity;
    identity.device = (static_cast<uint64_t>(status.stx_dev_major) << 32) | status.stx_dev_minor;
    identity.inode = status.stx_ino;
    // Where the file system keeps no birth time, the modification time is
    // the nearest thing: a flag is not written to after its claim.
    const struct statx_timestamp& time =
        (status.stx_mask & STATX_BTIME) ? status.stx_btime : status.stx_mtime;
    identity.born_ns = static_cast<int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
    return identity;
}

constexpr unsigned int identity_mask = STATX_INO | STATX_BTIME | STATX_MTIME;

}  // namespace

const RunIdentity& this_run() {
    // Read once: a journal written late in the run must name the same run
    // as its first record, whatever faults a test injects meanwhile. A
    // forked child is another run, with a token of its own.
    static RunIdentity run;
    static pid_t read_by = -1;
    const pid_t pid = real_host_calls().getpid();
    if (read_by != pid) {
        run = read_this_run();
        read_by = pid;
    }
    return run;
}

uint64_t random_number() {
    uint64_t value = 0;
    const int fd = host_calls().open("/dev/urandom", O_RDONLY | O_CLOEXEC, 0);
    const bool read = fd >= 0 && host_calls().read(fd, &value, sizeof value) == static_cast<ssize_t>(sizeof value);
    if (fd >= 0) (void)host_calls().close(fd);
    if (read) return value;
    // No random source: the clock and the process keep two runs apart.
    struct timespec now {};
    (void)host_calls().clock_gettime(CLOCK_REALTIME, &now);
    value = static_cast<uint64_t>(now.tv_sec) * 1000000007u ^ static_cast<uint64_t>(now.tv_nsec) << 20 ^
            static_cast<uint64_t>(host_calls().getpid());
    return value * 0x9E3779B97F4A7C15u;
}

LockResult dos_try_lock(int16_t handle, DosError* error) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    if (host_calls().lock_file(handle, F_OFD_SETLK, &lock) == 0) return LockResult::locked;
    const int cause = errno;
    internal::note_failure(cause, error);
    if (cause == EAGAIN || cause == EACCES) return LockResult::held;
    return LockResult::unsupported;
}

RunState run_state(const RunIdentity& run) {
    const RunIdentity& self = this_run();
    if (run.host != self.host) return RunState::unknown;
    // A journal written before the last boot belongs to a run that is gone,
    // whatever process has its number now.
    if (!run.boot_id.empty() && !self.boot_id.empty() && run.boot_id != self.boot_id)
        return RunState::gone;
    if (run.pid == self.pid) return run.start_ticks == self.start_ticks ? RunState::alive : RunState::gone;
    if (run.pid <= 0) return RunState::gone;
    if (host_calls().kill(static_cast<pid_t>(run.pid), 0) != 0 && errno == ESRCH) return RunState::gone;
    // The number is taken; it is the same run only when it started when the
    // journal says (where the start can be read at all).
    const uint64_t ticks = start_ticks_of(run.pid);
    if (ticks != 0 && run.start_ticks != 0 && ticks != run.start_ticks) return RunState::gone;
    return RunState::alive;
}

bool dos_file_identity(int16_t handle, FileIdentity* identity, DosError* error) {
    struct statx status {};
    if (host_calls().statx(handle, "", AT_EMPTY_PATH, identity_mask, &status) != 0) {
        internal::note_failure(errno, error);
        return false;
    }
    *identity = identity_of(status);
    return true;
}

bool dos_path_identity(const std::string& path, FileIdentity* identity, DosError* error) {
    internal::ResolvedPath resolved;
    int host_errno = 0;
    if (!internal::resolve_path(path, &resolved, &host_errno)) {
        internal::note_failure(host_errno, error);
        return false;
    }
    if (resolved.directories_found && !resolved.exists) {
        internal::note_failure(ENOENT, error);
        return false;
    }
    struct statx status {};
    if (host_calls().statx(AT_FDCWD, resolved.host.c_str(), 0, identity_mask, &status) != 0) {
        internal::note_failure(errno, error);
        return false;
    }
    *identity = identity_of(status);
    return true;
}

}  // namespace tranship::platform
