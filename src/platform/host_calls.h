// The fault seam: every host call of the platform layer goes through this one
// record of function pointers, so a test can make any of them fail with the
// errno it chooses and put the real calls back afterwards.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>
#include <sys/utsname.h>
#include <termios.h>

#include <cstddef>
#include <ctime>

namespace tranship::platform {

struct HostCalls {
    int (*open)(const char* path, int flags, mode_t mode);
    int (*close)(int fd);
    ssize_t (*read)(int fd, void* buffer, size_t count);
    ssize_t (*write)(int fd, const void* buffer, size_t count);
    off_t (*lseek)(int fd, off_t offset, int whence);
    int (*ftruncate)(int fd, off_t length);
    int (*fstat)(int fd, struct stat* status);
    int (*stat)(const char* path, struct stat* status);
    int (*fdatasync)(int fd);
    int (*fsync_directory)(const char* directory);
    int (*unlink)(const char* path);
    /// Fails with EEXIST when to exists; with EINVAL, ENOSYS or ENOTSUP when
    /// the file system cannot do it, and the caller falls back to link().
    int (*rename_noreplace)(const char* from, const char* to);
    int (*link)(const char* from, const char* to);
    int (*access)(const char* path, int mode);
    int (*utimens)(const char* path, const struct timespec times[2]);
    DIR* (*opendir)(const char* path);
    struct dirent* (*readdir)(DIR* directory);
    int (*closedir)(DIR* directory);
    time_t (*now)();
    int (*clock_gettime)(clockid_t clock, struct timespec* time);
    int (*nanosleep)(const struct timespec* duration, struct timespec* remaining);
    int (*isatty)(int fd);
    int (*poll)(struct pollfd* fds, nfds_t count, int timeout);
    int (*tcgetattr)(int fd, struct termios* mode);
    int (*tcsetattr)(int fd, int when, const struct termios* mode);
    char* (*getcwd)(char* buffer, size_t size);
    int (*mkdir)(const char* path, mode_t mode);
    pid_t (*getpid)();
    int (*kill)(pid_t pid, int signal);
    int (*gethostname)(char* name, size_t size);
    int (*statx)(int directory, const char* path, int flags, unsigned int mask,
                 struct statx* status);
    ssize_t (*pread)(int fd, void* buffer, size_t count, off_t offset);
    ssize_t (*pwrite)(int fd, const void* buffer, size_t count, off_t offset);
    /// Makes everything written on the file system that holds fd durable.
    int (*syncfs)(int fd);
    uid_t (*geteuid)();
    int (*fchown)(int fd, uid_t owner, gid_t group);
    /// fcntl() with a lock command (F_OFD_SETLK and the like).
    int (*lock_file)(int fd, int command, struct flock* lock);
    /// The file system that holds fd: its type (f_type) says whether a
    /// syncfs there is known to make anything durable.
    int (*fstatfs)(int fd, struct statfs* status);
    /// The kernel's release, which says whether syncfs reports write errors.
    int (*uname)(struct utsname* name);
    /// The barrier's threads; a test may run them in an order it chooses.
    int (*pthread_create)(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                          void* argument);
    int (*pthread_join)(pthread_t thread, void** result);
    /// Starts writing a file's dirty pages back (sync_file_range with
    /// SYNC_FILE_RANGE_WRITE) without waiting and without making anything
    /// durable; EINVAL, ENOSYS, ESPIPE or EOPNOTSUPP where the host cannot.
    int (*start_writeback)(int fd);
};

/// The table in force; starts as the real calls.
HostCalls& host_calls();
/// The real calls, to put back.
const HostCalls& real_host_calls();

}  // namespace tranship::platform
