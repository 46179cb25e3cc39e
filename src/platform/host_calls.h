// The fault seam: every host call of the platform layer goes through this one
// record of function pointers, so a test can make any of them fail with the
// errno it chooses and put the real calls back afterwards.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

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
    int (*rename_noreplace)(const char* from, const char* to);
    int (*access)(const char* path, int mode);
    int (*utimens)(const char* path, const struct timespec times[2]);
    DIR* (*opendir)(const char* path);
    struct dirent* (*readdir)(DIR* directory);
    int (*closedir)(DIR* directory);
    time_t (*now)();
};

/// The table in force; starts as the real calls.
HostCalls& host_calls();
/// The real calls, to put back.
const HostCalls& real_host_calls();

}  // namespace tranship::platform
