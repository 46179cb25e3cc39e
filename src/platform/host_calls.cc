/*
 * Fills a table of function pointers with the host's calls and hands out two views of it: a
 * working copy that can be altered, and the constant original. Calls whose signature already fits
 * go in directly; the rest go through small wrappers that fix arguments, combine steps or stand in
 * where the host lacks the call. The wrappers keep the POSIX convention of -1 with the reason in
 * errno.
 */
#include "platform/host_calls.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace tranship::platform {

namespace {

// RENAME_NOREPLACE as the kernel defines it; not every C library declares it.
constexpr unsigned int rename_noreplace_flag = 1;

// open() is variadic, so its own address does not fit the table's three-argument pointer.
int real_open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }

int real_fsync_directory(const char* directory) {
    const int fd = ::open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    const int result = ::fsync(fd);
    // close() may overwrite errno, and the caller needs the reason fsync() failed.
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return result;
}

int real_rename_noreplace(const char* from, const char* to) {
#ifdef SYS_renameat2
    return static_cast<int>(
        ::syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, rename_noreplace_flag));
#else
    (void)from;
    (void)to;
    (void)rename_noreplace_flag;
    // The errno a kernel without the call gives, so callers handle both cases alike.
    errno = ENOSYS;
    return -1;
#endif
}

int real_utimens(const char* path, const struct timespec times[2]) {
    return ::utimensat(AT_FDCWD, path, times, 0);
}

time_t real_now() { return ::time(nullptr); }

int real_fdatasync(int fd) {
#if defined(__APPLE__)
    return ::fsync(fd);
#else
    return ::fdatasync(fd);
#endif
}

int real_syncfs(int fd) {
#if defined(__linux__)
    return ::syncfs(fd);
#else
    (void)fd;
    errno = ENOSYS;
    return -1;
#endif
}

int real_lock_file(int fd, int command, struct flock* lock) { return ::fcntl(fd, command, lock); }

int real_start_writeback(int fd) {
#if defined(__linux__)
    // Offset 0 with length 0 covers the whole file: a length of 0 means through to its end.
    return ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
#else
    (void)fd;
    errno = ENOSYS;
    return -1;
#endif
}

// Filled by position, so the order must be that of HostCalls' fields. The compiler misses a swap
// of neighbours of one type, such as real_fsync_directory and ::unlink.
const HostCalls the_real_calls = {
    real_open,
    ::close,
    ::read,
    ::write,
    ::lseek,
    ::ftruncate,
    ::fstat,
    ::stat,
    real_fdatasync,
    real_fsync_directory,
    ::unlink,
    real_rename_noreplace,
    ::link,
    ::access,
    real_utimens,
    ::opendir,
    ::readdir,
    ::closedir,
    real_now,
    ::clock_gettime,
    ::nanosleep,
    ::isatty,
    ::poll,
    ::tcgetattr,
    ::tcsetattr,
    ::getcwd,
    ::mkdir,
    ::getpid,
    ::kill,
    ::gethostname,
    ::statx,
    ::pread,
    ::pwrite,
    real_syncfs,
    ::geteuid,
    ::fchown,
    real_lock_file,
    ::fstatfs,
    ::uname,
    ::pthread_create,
    ::pthread_join,
    real_start_writeback,
};

// A copy, so that replacing an entry here leaves the_real_calls intact for restoring.
HostCalls the_calls = the_real_calls;

}  // namespace

HostCalls& host_calls() { return the_calls; }

const HostCalls& real_host_calls() { return the_real_calls; }

}  // namespace tranship::platform
