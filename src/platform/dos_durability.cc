// Positioned reads and writes, hard links that never replace, and the
// barrier that makes a batch of written files durable at once.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "platform/host_calls.h"
#include "platform/platform.h"
#include "platform/platform_internal.h"

namespace tranship::platform {

namespace {

bool fail(int host_errno, DosError* error) {
    internal::note_failure(host_errno, error);
    return false;
}

}  // namespace

int64_t dos_read_at(int16_t handle, int64_t offset, void* buffer, std::size_t count, DosError* error) {
    auto* bytes = static_cast<char*>(buffer);
    std::size_t done = 0;
    while (done < count) {
        const ssize_t got = host_calls().pread(handle, bytes + done, count - done,
                                               static_cast<off_t>(offset + static_cast<int64_t>(done)));
        if (got < 0) {
            if (errno == EINTR) continue;
            internal::note_failure(errno, error);
            return -1;
        }
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    return static_cast<int64_t>(done);
}

bool dos_write_at(int16_t handle, int64_t offset, const void* buffer, std::size_t count, DosError* error) {
    const auto* bytes = static_cast<const char*>(buffer);
    std::size_t done = 0;
    while (done < count) {
        const ssize_t put = host_calls().pwrite(handle, bytes + done, count - done,
                                                static_cast<off_t>(offset + static_cast<int64_t>(done)));
        if (put < 0) {
            if (errno == EINTR) continue;
            return fail(errno, error);
        }
        // A write that puts nothing and reports no error would loop forever.
        if (put == 0) return fail(EIO, error);
        done += static_cast<std::size_t>(put);
    }
    return true;
}

bool dos_link(const std::string& from, const std::string& to, DosError* error) {
    internal::ResolvedPath source;
    internal::ResolvedPath target;
    int host_errno = 0;
    if (!internal::resolve_path(from, &source, &host_errno)) return fail(host_errno, error);
    if (!internal::resolve_path(to, &target, &host_errno)) return fail(host_errno, error);
    internal::IndexChange arriving(target);
    if (host_calls().link(source.host.c_str(), target.host.c_str()) != 0) return fail(errno, error);
    arriving.added(target.name, internal::EntryKind::regular);
    arriving.commit();
    return true;
}

bool is_existing(const DosError& error) { return error.host_errno == EEXIST; }

bool is_cross_device(const DosError& error) { return error.host_errno == EXDEV; }

bool is_link_refused(const DosError& error) {
    switch (error.host_errno) {
        case EXDEV:
        case EPERM:
        case EMLINK:
        case ENOSYS:
        case ENOTSUP:
#if EOPNOTSUPP != ENOTSUP
        case EOPNOTSUPP:
#endif
            return true;
        default:
            return false;
    }
}

bool dos_barrier(const std::vector<int16_t>& handles, const std::vector<std::string>& directories,
                 DosError* error) {
    // One syncfs for each file system that holds one of the files: it
    // writes their data and every name made or changed there, and the file
    // system commits it all at once, where a flush for each file would make
    // a commit of its own.
    std::set<dev_t> synced;
    bool fallback = false;
    for (const int16_t handle : handles) {
        struct stat status {};
        if (host_calls().fstat(handle, &status) != 0) return fail(errno, error);
        if (!synced.insert(status.st_dev).second) continue;
        if (host_calls().syncfs(handle) == 0) continue;
        if (errno != ENOSYS && errno != EINVAL && errno != ENOTSUP && errno != EOPNOTSUPP)
            return fail(errno, error);
        fallback = true;
        break;
    }
    if (!fallback) return true;
    // Without syncfs: each file, then each directory of a new name.
    for (const int16_t handle : handles) {
        if (host_calls().fdatasync(handle) != 0) return fail(errno, error);
    }
    for (const std::string& directory : directories) {
        if (!dos_flush_directory_of(directory, error)) return false;
    }
    return true;
}

}  // namespace tranship::platform
