// A FUSE pass-through file system that, like a disk's write cache, keeps
// every file's written data in memory until that file is flushed (fsync or
// fdatasync), and only then writes it to the backing directory. Killing the
// process is a power cut: the backing directory holds what was flushed.
// Names (creations, renames, links, unlinks) go to the backing directory at
// once, so a cut keeps every name and takes back unflushed data only.
// Like a real FUSE file system, it is never asked to persist anything by a
// syncfs: the kernel answers that on its own.
//
//   tranship_lossy_fs BACKING_DIR MOUNT_POINT    (runs in the foreground)
#define FUSE_USE_VERSION 31

#include <fuse.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace {

std::string backing;

std::string host(const char* path) { return backing + path; }

// Unflushed contents, by backing inode: the whole file as written so far.
std::map<ino_t, std::string> unflushed;
std::mutex lock;

int result_of(int value) { return value < 0 ? -errno : value; }

bool inode_of(int fd, ino_t* inode) {
    struct stat status;
    if (::fstat(fd, &status) != 0) return false;
    *inode = status.st_ino;
    return true;
}

// The file's contents as the program sees them, loaded on first change.
std::string* image_of(int fd, ino_t inode) {
    auto found = unflushed.find(inode);
    if (found != unflushed.end()) return &found->second;
    std::string bytes;
    char block[65536];
    for (off_t at = 0;;) {
        const ssize_t got = ::pread(fd, block, sizeof block, at);
        if (got < 0) return nullptr;
        if (got == 0) break;
        bytes.append(block, static_cast<std::size_t>(got));
        at += got;
    }
    return &(unflushed[inode] = std::move(bytes));
}

// A name about to go: when it is the last of its inode, the inode's
// unflushed data goes too (the number may be reused).
void forget_if_last(const std::string& path) {
    struct stat status;
    if (::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && status.st_nlink <= 1)
        unflushed.erase(status.st_ino);
}

int do_getattr(const char* path, struct stat* status, fuse_file_info*) {
    if (::lstat(host(path).c_str(), status) != 0) return -errno;
    std::lock_guard<std::mutex> guard(lock);
    const auto found = unflushed.find(status->st_ino);
    if (S_ISREG(status->st_mode) && found != unflushed.end()) {
        status->st_size = static_cast<off_t>(found->second.size());
        status->st_blocks = (status->st_size + 511) / 512;
    }
    return 0;
}

int do_readdir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
    DIR* directory = ::opendir(host(path).c_str());
    if (!directory) return -errno;
    while (const dirent* entry = ::readdir(directory)) {
        struct stat status {};
        status.st_ino = entry->d_ino;
        status.st_mode = static_cast<mode_t>(entry->d_type) << 12;
        if (fill(buffer, entry->d_name, &status, 0, static_cast<fuse_fill_dir_flags>(0))) break;
    }
    ::closedir(directory);
    return 0;
}

int do_mkdir(const char* path, mode_t mode) { return result_of(::mkdir(host(path).c_str(), mode)); }
int do_rmdir(const char* path) { return result_of(::rmdir(host(path).c_str())); }

int do_unlink(const char* path) {
    std::lock_guard<std::mutex> guard(lock);
    forget_if_last(host(path));
    return result_of(::unlink(host(path).c_str()));
}

int do_rename(const char* from, const char* to, unsigned int flags) {
    std::lock_guard<std::mutex> guard(lock);
    if (!(flags & RENAME_NOREPLACE)) forget_if_last(host(to));
    return result_of(::renameat2(AT_FDCWD, host(from).c_str(), AT_FDCWD, host(to).c_str(), flags));
}

int do_link(const char* from, const char* to) { return result_of(::link(host(from).c_str(), host(to).c_str())); }

int do_chmod(const char* path, mode_t mode, fuse_file_info*) { return result_of(::chmod(host(path).c_str(), mode)); }

int do_chown(const char* path, uid_t uid, gid_t gid, fuse_file_info*) {
    return result_of(::lchown(host(path).c_str(), uid, gid));
}

int do_utimens(const char* path, const timespec times[2], fuse_file_info*) {
    return result_of(::utimensat(AT_FDCWD, host(path).c_str(), times, AT_SYMLINK_NOFOLLOW));
}

int do_truncate(const char* path, off_t length, fuse_file_info* file) {
    const int fd = file ? static_cast<int>(file->fh) : ::open(host(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -errno;
    int result = 0;
    {
        std::lock_guard<std::mutex> guard(lock);
        ino_t inode = 0;
        std::string* image = inode_of(fd, &inode) ? image_of(fd, inode) : nullptr;
        if (image) {
            image->resize(static_cast<std::size_t>(length));
        } else {
            result = -EIO;
        }
    }
    if (!file) ::close(fd);
    return result;
}

// The backing file is opened for reading and writing whatever the program
// asked, without O_TRUNC: a truncation is unflushed data like any other.
int open_backing(const char* path, int flags, mode_t mode, fuse_file_info* file) {
    const int fd = ::open(host(path).c_str(), (flags & O_CREAT) | (flags & O_EXCL) | O_RDWR | O_CLOEXEC, mode);
    if (fd < 0) return -errno;
    file->fh = static_cast<uint64_t>(fd);
    if (flags & O_TRUNC) {
        std::lock_guard<std::mutex> guard(lock);
        ino_t inode = 0;
        if (inode_of(fd, &inode)) unflushed[inode].clear();
    }
    return 0;
}

int do_open(const char* path, fuse_file_info* file) { return open_backing(path, file->flags, 0, file); }

int do_create(const char* path, mode_t mode, fuse_file_info* file) {
    return open_backing(path, file->flags | O_CREAT, mode, file);
}

int do_read(const char*, char* buffer, size_t size, off_t offset, fuse_file_info* file) {
    const int fd = static_cast<int>(file->fh);
    std::lock_guard<std::mutex> guard(lock);
    ino_t inode = 0;
    if (!inode_of(fd, &inode)) return -errno;
    const auto found = unflushed.find(inode);
    if (found == unflushed.end()) return result_of(static_cast<int>(::pread(fd, buffer, size, offset)));
    const std::string& bytes = found->second;
    if (static_cast<std::size_t>(offset) >= bytes.size()) return 0;
    const std::size_t count = std::min(size, bytes.size() - static_cast<std::size_t>(offset));
    std::memcpy(buffer, bytes.data() + offset, count);
    return static_cast<int>(count);
}

int do_write(const char*, const char* buffer, size_t size, off_t offset, fuse_file_info* file) {
    const int fd = static_cast<int>(file->fh);
    std::lock_guard<std::mutex> guard(lock);
    ino_t inode = 0;
    std::string* image = inode_of(fd, &inode) ? image_of(fd, inode) : nullptr;
    if (!image) return -EIO;
    const std::size_t at = static_cast<std::size_t>(offset);
    if (image->size() < at + size) image->resize(at + size);
    image->replace(at, size, buffer, size);
    // The time of the change is kept, as a disk's inode would be.
    (void)::futimens(fd, nullptr);
    return static_cast<int>(size);
}

// The one way data reaches the backing directory.
int do_fsync(const char*, int, fuse_file_info* file) {
    const int fd = static_cast<int>(file->fh);
    std::lock_guard<std::mutex> guard(lock);
    ino_t inode = 0;
    if (!inode_of(fd, &inode)) return -errno;
    const auto found = unflushed.find(inode);
    if (found != unflushed.end()) {
        const std::string& bytes = found->second;
        for (std::size_t done = 0; done < bytes.size();) {
            const ssize_t put = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
            if (put <= 0) return -EIO;
            done += static_cast<std::size_t>(put);
        }
        if (::ftruncate(fd, static_cast<off_t>(bytes.size())) != 0) return -errno;
        unflushed.erase(found);
    }
    return result_of(::fdatasync(fd));
}

int do_fsyncdir(const char* path, int, fuse_file_info*) {
    const int fd = ::open(host(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -errno;
    const int result = result_of(::fsync(fd));
    ::close(fd);
    return result;
}

int do_release(const char*, fuse_file_info* file) {
    ::close(static_cast<int>(file->fh));
    return 0;
}

int do_statfs(const char* path, struct statvfs* status) { return result_of(::statvfs(host(path).c_str(), status)); }

int do_access(const char* path, int mode) { return result_of(::access(host(path).c_str(), mode)); }

void* do_init(fuse_conn_info*, fuse_config* config) {
    // The program sees each change at once: nothing is cached in the kernel.
    config->entry_timeout = 0;
    config->attr_timeout = 0;
    config->negative_timeout = 0;
    config->use_ino = 1;
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s BACKING_DIR MOUNT_POINT\n", argv[0]);
        return 2;
    }
    char* real = ::realpath(argv[1], nullptr);
    if (!real) {
        std::perror(argv[1]);
        return 2;
    }
    backing = real;
    std::free(real);

    fuse_operations operations {};
    operations.getattr = do_getattr;
    operations.readdir = do_readdir;
    operations.mkdir = do_mkdir;
    operations.rmdir = do_rmdir;
    operations.unlink = do_unlink;
    operations.rename = do_rename;
    operations.link = do_link;
    operations.chmod = do_chmod;
    operations.chown = do_chown;
    operations.utimens = do_utimens;
    operations.truncate = do_truncate;
    operations.open = do_open;
    operations.create = do_create;
    operations.read = do_read;
    operations.write = do_write;
    operations.fsync = do_fsync;
    operations.fsyncdir = do_fsyncdir;
    operations.release = do_release;
    operations.statfs = do_statfs;
    operations.access = do_access;
    operations.init = do_init;

    char program[] = "tranship_lossy_fs";
    char foreground[] = "-f";
    char options_flag[] = "-o";
    char options[] = "default_permissions,fsname=lossy";
    char* fuse_argv[] = {program, foreground, options_flag, options, argv[2], nullptr};
    return fuse_main(5, fuse_argv, &operations, nullptr);
}
