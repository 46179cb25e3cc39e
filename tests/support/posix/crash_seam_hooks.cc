// The crash seam's hooks over the POSIX host-call table. Counted are write,
// ftruncate and fdatasync on files opened through the table, and every
// fsync_directory, syncfs, unlink, rename_noreplace, link, and open with
// O_CREAT, from whichever thread makes them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/crash_seam_internal.h"

namespace tranship::testing::seam {

namespace {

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

// Starting a file's writeback changes nothing a power cut could keep or
// lose, so it is no cut point; the host's own would only cost time.
int seam_start_writeback(int fd) {
    const SeamGuard guard(seam_lock);
    return stand_in_flush(fd);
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

int seam_unlink(const char* path) {
    const SeamGuard guard(seam_lock);
    count(std::string("unlink ") + path);
    const std::string stash = stash_before_unlink(path);
    const int result = seam->before.unlink(path);
    if (result == 0) {
        log_record({"U", path, stash.empty() ? "-" : stash});
    } else {
        drop_stash(stash);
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

}  // namespace

void install_hooks() {
    platform::HostCalls& calls = platform::host_calls();
    calls.open = seam_open;
    calls.close = seam_close;
    calls.write = seam_write;
    calls.ftruncate = seam_ftruncate;
    calls.fdatasync = seam_fdatasync;
    calls.fsync_directory = seam_fsync_directory;
    calls.pwrite = seam_pwrite;
    calls.syncfs = seam_syncfs;
    calls.start_writeback = seam_start_writeback;
    calls.unlink = seam_unlink;
    calls.rename_noreplace = seam_rename_noreplace;
    calls.link = seam_link;
}

}  // namespace tranship::testing::seam
