/*
 * Puts wrappers in front of the POSIX host calls, so that a plan can make a chosen one fail. A
 * wrapper logs its name first, so failed calls are in the log too, then asks should_fail, and
 * either returns the call's own failure value with errno set or hands on to the table saved in
 * calls_before. A call that is to fail is not made, except for the two that close something. The
 * plan and its counter are shared by all wrappers and all threads, and several calls may count as
 * one kind.
 */
#include "support/fault_plan.h"

#include <cerrno>

#include "platform/host_calls.h"

namespace tranship::testing {

namespace {

using platform::HostCalls;

// Filled by install_fault_calls before it puts the wrappers into the table, so a wrapper reached
// through the table finds it ready.
HostCalls calls_before;  // the table the plan wraps

void log_call(const char* name) { log_host_call(name); }

// Counts a call of the kind; true when this one is to fail, with errno set.
bool should_fail(HostCallKind kind) {
    // Written only when the fault fires. Otherwise errno is left alone and the real call sets it.
    int error = 0;
    if (!fault_fires(kind, &error)) return false;
    errno = error;
    return true;
}

// A failed open does not reach the host, so its flags neither create nor truncate a file.
int fault_open(const char* path, int flags, mode_t mode) {
    log_call("open");
    if (should_fail(HostCallKind::open)) return -1;
    return calls_before.open(path, flags, mode);
}

int fault_close(int fd) {
    log_call("close");
    if (should_fail(HostCallKind::close)) {
        // The descriptor is really closed although the caller is told of a failure; a caller that
        // rightly does not close twice would leak it otherwise. The real close may change errno,
        // so the planned error is put back after it.
        const int saved = errno;
        (void)calls_before.close(fd);
        errno = saved;
        return -1;
    }
    return calls_before.close(fd);
}

ssize_t fault_read(int fd, void* buffer, size_t count) {
    log_call("read");
    if (should_fail(HostCallKind::read)) return -1;
    return calls_before.read(fd, buffer, count);
}

// A fault writes nothing at all; short writes are not imitated.
ssize_t fault_write(int fd, const void* buffer, size_t count) {
    log_call("write");
    if (should_fail(HostCallKind::write)) return -1;
    return calls_before.write(fd, buffer, count);
}

off_t fault_lseek(int fd, off_t offset, int whence) {
    log_call("lseek");
    if (should_fail(HostCallKind::seek)) return -1;
    return calls_before.lseek(fd, offset, whence);
}

int fault_ftruncate(int fd, off_t length) {
    log_call("ftruncate");
    if (should_fail(HostCallKind::truncate)) return -1;
    return calls_before.ftruncate(fd, length);
}

int fault_fstat(int fd, struct stat* status) {
    log_call("fstat");
    if (should_fail(HostCallKind::status)) return -1;
    return calls_before.fstat(fd, status);
}

int fault_stat(const char* path, struct stat* status) {
    log_call("stat");
    if (should_fail(HostCallKind::status)) return -1;
    return calls_before.stat(path, status);
}

// Shares the flush counter with fsync_directory, syncfs and start_writeback. With fail_at 2, an
// fdatasync followed by a directory flush makes the directory flush fail.
int fault_fdatasync(int fd) {
    log_call("fdatasync");
    if (should_fail(HostCallKind::flush)) return -1;
    return calls_before.fdatasync(fd);
}

int fault_fsync_directory(const char* directory) {
    log_call("fsync_directory");
    if (should_fail(HostCallKind::flush)) return -1;
    return calls_before.fsync_directory(directory);
}

int fault_unlink(const char* path) {
    log_call("unlink");
    if (should_fail(HostCallKind::remove)) return -1;
    return calls_before.unlink(path);
}

int fault_rename_noreplace(const char* from, const char* to) {
    log_call("rename_noreplace");
    if (should_fail(HostCallKind::rename)) return -1;
    return calls_before.rename_noreplace(from, to);
}

// Counts as a rename, so a plan for renames may hit either call, whichever comes at the planned
// number.
int fault_link(const char* from, const char* to) {
    log_call("link");
    if (should_fail(HostCallKind::rename)) return -1;
    return calls_before.link(from, to);
}

int fault_access(const char* path, int mode) {
    log_call("access");
    if (should_fail(HostCallKind::access)) return -1;
    return calls_before.access(path, mode);
}

int fault_utimens(const char* path, const struct timespec times[2]) {
    log_call("utimens");
    if (should_fail(HostCallKind::times)) return -1;
    return calls_before.utimens(path, times);
}

// Opening, reading and closing a directory share one counter. With fail_at 1 the directory cannot
// be opened; with fail_at 2 the first readdir after a successful opendir fails.
DIR* fault_opendir(const char* path) {
    log_call("opendir");
    if (should_fail(HostCallKind::directory)) return nullptr;
    return calls_before.opendir(path);
}

// Null also means the end of the directory. Only errno tells the two apart, so a caller that wants
// to see the fault must clear errno before the call.
struct dirent* fault_readdir(DIR* directory) {
    log_call("readdir");
    if (should_fail(HostCallKind::directory)) return nullptr;
    return calls_before.readdir(directory);
}

int fault_closedir(DIR* directory) {
    log_call("closedir");
    if (should_fail(HostCallKind::directory)) {
        // As in fault_close: the directory stream is released all the same, and the planned error
        // is kept over whatever the real call leaves in errno.
        const int saved = errno;
        (void)calls_before.closedir(directory);
        errno = saved;
        return -1;
    }
    return calls_before.closedir(directory);
}

// The value that time() returns for an error.
time_t fault_now() {
    log_call("now");
    if (should_fail(HostCallKind::clock)) return static_cast<time_t>(-1);
    return calls_before.now();
}

int fault_clock_gettime(clockid_t clock, struct timespec* time) {
    log_call("clock_gettime");
    if (should_fail(HostCallKind::clock)) return -1;
    return calls_before.clock_gettime(clock, time);
}

// A failed sleep returns at once and leaves remaining unwritten.
int fault_nanosleep(const struct timespec* duration, struct timespec* remaining) {
    log_call("nanosleep");
    if (should_fail(HostCallKind::sleep)) return -1;
    return calls_before.nanosleep(duration, remaining);
}

// The failure value is 0 here, the same as for a descriptor that is no terminal.
int fault_isatty(int fd) {
    log_call("isatty");
    if (should_fail(HostCallKind::terminal)) return 0;
    return calls_before.isatty(fd);
}

int fault_poll(struct pollfd* fds, nfds_t count, int timeout) {
    log_call("poll");
    if (should_fail(HostCallKind::terminal)) return -1;
    return calls_before.poll(fds, count, timeout);
}

int fault_tcgetattr(int fd, struct termios* mode) {
    log_call("tcgetattr");
    if (should_fail(HostCallKind::terminal)) return -1;
    return calls_before.tcgetattr(fd, mode);
}

int fault_tcsetattr(int fd, int when, const struct termios* mode) {
    log_call("tcsetattr");
    if (should_fail(HostCallKind::terminal)) return -1;
    return calls_before.tcsetattr(fd, when, mode);
}

char* fault_getcwd(char* buffer, size_t size) {
    log_call("getcwd");
    if (should_fail(HostCallKind::cwd)) return nullptr;
    return calls_before.getcwd(buffer, size);
}

int fault_mkdir(const char* path, mode_t mode) {
    log_call("mkdir");
    if (should_fail(HostCallKind::make_directory)) return -1;
    return calls_before.mkdir(path, mode);
}

// The name is logged, but the call is not counted either: it does not move the number at which a
// plan for process calls fires.
pid_t fault_getpid() {
    log_call("getpid");
    // getpid cannot fail; a plan for it is ignored.
    return calls_before.getpid();
}

int fault_kill(pid_t pid, int signal) {
    log_call("kill");
    if (should_fail(HostCallKind::process)) return -1;
    return calls_before.kill(pid, signal);
}

int fault_gethostname(char* name, size_t size) {
    log_call("gethostname");
    if (should_fail(HostCallKind::process)) return -1;
    return calls_before.gethostname(name, size);
}

// Counted together with stat, fstat and fstatfs.
int fault_statx(int directory, const char* path, int flags, unsigned int mask, struct statx* status) {
    log_call("statx");
    if (should_fail(HostCallKind::status)) return -1;
    return calls_before.statx(directory, path, flags, mask, status);
}

ssize_t fault_pread(int fd, void* buffer, size_t count, off_t offset) {
    log_call("pread");
    if (should_fail(HostCallKind::read)) return -1;
    return calls_before.pread(fd, buffer, count, offset);
}

// Counted together with write, so a plan for writes need not know which of the two the program
// uses.
ssize_t fault_pwrite(int fd, const void* buffer, size_t count, off_t offset) {
    log_call("pwrite");
    if (should_fail(HostCallKind::write)) return -1;
    return calls_before.pwrite(fd, buffer, count, offset);
}

int fault_syncfs(int fd) {
    log_call("syncfs");
    if (should_fail(HostCallKind::flush)) return -1;
    return calls_before.syncfs(fd);
}

uid_t fault_geteuid() {
    log_call("geteuid");
    // geteuid cannot fail; a plan for it is ignored.
    return calls_before.geteuid();
}

// Counts as a change of times, so a plan for that kind may hit this call or utimens.
int fault_fchown(int fd, uid_t owner, gid_t group) {
    log_call("fchown");
    if (should_fail(HostCallKind::times)) return -1;
    return calls_before.fchown(fd, owner, group);
}

// Counts as a process call, not a file call: a plan for "any" passes over locks, and only a plan
// for process calls can make one fail.
int fault_lock_file(int fd, int command, struct flock* lock) {
    log_call("lock_file");
    if (should_fail(HostCallKind::process)) return -1;
    return calls_before.lock_file(fd, command, lock);
}

int fault_fstatfs(int fd, struct statfs* status) {
    log_call("fstatfs");
    if (should_fail(HostCallKind::status)) return -1;
    return calls_before.fstatfs(fd, status);
}

int fault_uname(struct utsname* name) {
    log_call("uname");
    if (should_fail(HostCallKind::process)) return -1;
    return calls_before.uname(name);
}

// A thread that cannot be had: the error is the result, as pthread_create
// gives it, not errno.
int fault_pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                         void* argument) {
    log_call("pthread_create");
    // The result is EAGAIN whatever error the plan names; the plan's own error goes only into
    // errno.
    if (should_fail(HostCallKind::process)) return EAGAIN;
    return calls_before.pthread_create(thread, attributes, start, argument);
}

int fault_pthread_join(pthread_t thread, void** result) {
    log_call("pthread_join");
    // Joining a thread we started cannot fail; a plan for it is ignored.
    return calls_before.pthread_join(thread, result);
}

// A flush to the plan, although it is only one of several calls of that kind.
int fault_start_writeback(int fd) {
    log_call("start_writeback");
    if (should_fail(HostCallKind::flush)) return -1;
    return calls_before.start_writeback(fd);
}

// Filled by position, so the order must be that of the members of HostCalls. Several wrappers have
// the same type, such as close, fdatasync, syncfs and isatty, and the compiler would accept two of
// them swapped.
const HostCalls fault_calls = {
    fault_open,      fault_close,          fault_read,         fault_write,
    fault_lseek,     fault_ftruncate,      fault_fstat,        fault_stat,
    fault_fdatasync, fault_fsync_directory, fault_unlink,      fault_rename_noreplace,
    fault_link,      fault_access,         fault_utimens,      fault_opendir,
    fault_readdir,   fault_closedir,       fault_now,          fault_clock_gettime,
    fault_nanosleep, fault_isatty,         fault_poll,         fault_tcgetattr,
    fault_tcsetattr, fault_getcwd,         fault_mkdir,        fault_getpid,
    fault_kill,      fault_gethostname,    fault_statx,        fault_pread,
    fault_pwrite,    fault_syncfs,         fault_geteuid,      fault_fchown,
    fault_lock_file,
    fault_fstatfs,   fault_uname,          fault_pthread_create, fault_pthread_join,
    fault_start_writeback,
};

}  // namespace

void install_fault_calls() {
    // The table as the guard left it: its thread order included.
    calls_before = platform::host_calls();
    // Must follow the copy above: in the other order calls_before would hold the wrappers, and
    // each would call itself.
    platform::host_calls() = fault_calls;
}

}  // namespace tranship::testing
