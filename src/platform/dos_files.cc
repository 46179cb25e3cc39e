// Files by handle, delete, rename, status: the DOS file services on POSIX.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <optional>

#include "platform/durability.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/host_calls.h"
#include "platform/names.h"
#include "platform/platform_internal.h"
#include "platform/testing.h"

namespace tranship::platform {

namespace {

using internal::fail;
using internal::note_failure;

constexpr uint16_t access_mask = 0x3;
constexpr uint16_t append_bit = 0x8;
constexpr uint16_t create_bit = 0x100;
constexpr uint16_t truncate_bit = 0x200;
constexpr uint16_t exclusive_bit = 0x400;
// An ordinary file that everybody may read and write, less the umask, as
// the mailers and tossers beside us create theirs: a mailer running as
// another user must be able to read what a run leaves in its outbound.
constexpr mode_t new_file_permissions = 0666;
constexpr mode_t new_directory_permissions = 0777;

int host_open_flags(OpenMode mode) {
    const auto word = static_cast<uint16_t>(mode);
    int flags = O_CLOEXEC;
    switch (word & access_mask) {
        case 0: flags |= O_RDONLY; break;
        case 1: flags |= O_WRONLY; break;
        default: flags |= O_RDWR; break;
    }
    if (word & append_bit) flags |= O_APPEND;
    if (word & create_bit) {
        flags |= O_CREAT;
        if (word & exclusive_bit) flags |= O_EXCL;
    }
    if (word & truncate_bit) flags |= O_TRUNC;
    return flags;
}

// Run as root, a run would leave root's files in a mailer's outbound, which
// the mailer (running as the outbound's owner) could neither truncate nor
// delete: what a root run makes takes the owner and group of the directory
// it is made in. Where the file system refuses (no owners on vfat, root
// squashed on NFS) the file stays as made, as it would for anyone else.
bool running_as_root() {
    // The effective user of a process does not change while it runs.
    static const bool root = host_calls().geteuid() == 0;
    return root;
}

bool given_to_directory_owner = false;

// directory_status is the directory's status when the resolution took it.
void give_to_directory_owner(int fd, const std::string& directory, const struct stat* directory_status) {
    if (!running_as_root()) return;
    struct stat status {};
    if (directory_status) {
        status = *directory_status;
    } else if (host_calls().stat(internal::directory_for_calls(directory).c_str(), &status) != 0) {
        return;
    }
    if (status.st_uid == 0 && status.st_gid == 0) return;
    if (host_calls().fchown(fd, status.st_uid, status.st_gid) == 0) given_to_directory_owner = true;
}

// Resolves a path that must name something already there.
bool resolve_existing(const std::string& path, internal::ResolvedPath* resolved,
                      DosError* error, internal::DirectoryStatuses* statuses = nullptr) {
    int host_errno = 0;
    if (!internal::resolve_path(path, resolved, &host_errno, statuses)) return fail(host_errno, error);
    return true;
}

}  // namespace

int16_t dos_open(const std::string& path, OpenMode mode, ShareMode share_mode, DosError* error) {
    // POSIX has no mandatory sharing: both sharing modes open the file plainly,
    // and the busy flags stay the lock between programs.
    (void)share_mode;
    internal::ResolvedPath resolved;
    internal::DirectoryStatuses statuses;
    int host_errno = 0;
    if (!internal::resolve_path(path, &resolved, &host_errno, &statuses)) {
        note_failure(host_errno, error);
        return -1;
    }
    const int flags = host_open_flags(mode);
    // A name found free is created exclusively, so that a refusal below
    // knows the file is its own to remove; one that another program made
    // in the meantime is opened as it stands.
    bool creates = (flags & O_CREAT) != 0 && !resolved.exists;
    std::optional<internal::IndexChange> change;
    if (creates) change.emplace(resolved);
    const auto open_host = [&resolved](int host_flags) {
        return internal::retry_interrupted(
            [&] { return host_calls().open(resolved.host.c_str(), host_flags, new_file_permissions); });
    };
    int fd = open_host(creates ? flags | O_EXCL : flags);
    if (fd < 0 && creates && errno == EEXIST && (flags & O_EXCL) == 0) {
        creates = false;
        change.reset();
        fd = open_host(flags);
    }
    if (fd < 0) {
        note_failure(errno, error);
        return -1;
    }
    // A directory opens for reading on POSIX; DOS refuses it. With write
    // access the host refuses it itself (EISDIR), and a file we created is
    // a regular one, so only a read-only open asks what it opened.
    struct stat status {};
    int refusal = 0;
    const bool writes = (flags & O_ACCMODE) != O_RDONLY;
    if (!writes && host_calls().fstat(fd, &status) != 0) {
        refusal = errno;
    } else if (!writes && S_ISDIR(status.st_mode)) {
        refusal = EISDIR;
    } else if (fd > std::numeric_limits<int16_t>::max()) {
        refusal = EMFILE;
    }
    if (refusal == 0 && creates) {
        give_to_directory_owner(fd, resolved.directory,
                                statuses.taken(internal::directory_for_calls(resolved.directory)));
    }
    if (refusal != 0) {
        host_calls().close(fd);
        // A refused open leaves no file of its own behind: an empty packet
        // or bundle there would still make a mailer call.
        if (creates && host_calls().unlink(resolved.host.c_str()) == 0) change.reset();
        note_failure(refusal, error);
    }
    if (change) {
        change->added(resolved.name, refusal == 0 && (writes || S_ISREG(status.st_mode))
                                         ? internal::EntryKind::regular
                                         : internal::EntryKind::unknown);
        change->commit();
    }
    if (refusal != 0) return -1;
    return static_cast<int16_t>(fd);
}

int64_t dos_read(int16_t handle, void* buffer, std::size_t count, DosError* error) {
    auto* bytes = static_cast<char*>(buffer);
    return internal::transfer_count(internal::transfer_all(count, [&](std::size_t done) {
        return host_calls().read(handle, bytes + done, count - done);
    }), error);
}

int64_t dos_write(int16_t handle, const void* buffer, std::size_t count, DosError* error) {
    const auto* bytes = static_cast<const char*>(buffer);
    // Fewer bytes than asked is how DOS answers a full disk: the caller
    // compares the count.
    return internal::transfer_count(internal::transfer_all(count, [&](std::size_t done) {
        return host_calls().write(handle, bytes + done, count - done);
    }), error);
}

int64_t dos_seek(int16_t handle, int64_t offset, SeekOrigin origin, DosError* error) {
    int whence = SEEK_SET;
    if (origin == SeekOrigin::current) whence = SEEK_CUR;
    if (origin == SeekOrigin::end) whence = SEEK_END;
    const off_t position = host_calls().lseek(handle, static_cast<off_t>(offset), whence);
    if (position < 0) {
        note_failure(errno, error);
        return -1;
    }
    return static_cast<int64_t>(position);
}

int64_t dos_file_length(int16_t handle, DosError* error) {
    struct stat status {};
    if (host_calls().fstat(handle, &status) != 0) {
        note_failure(errno, error);
        return -1;
    }
    return static_cast<int64_t>(status.st_size);
}

bool dos_set_length(int16_t handle, int64_t length, DosError* error) {
    if (length < 0) return fail(EINVAL, error);
    if (host_calls().ftruncate(handle, static_cast<off_t>(length)) != 0) return fail(errno, error);
    return true;
}

bool dos_flush(int16_t handle, DosError* error) {
    if (host_calls().fdatasync(handle) != 0) return fail(errno, error);
    return true;
}

bool dos_flush_directory_of(const std::string& path, DosError* error) {
    // The directory found before is flushed as it stands: the flush itself
    // tells whether it is still there, and only then is it found again.
    for (const bool trust_cache : {true, false}) {
        internal::DirectoryStatuses statuses;
        std::string directory;
        bool found = false;
        bool from_cache = false;
        int host_errno = 0;
        if (!internal::resolve_directory_of(path, &directory, &found, trust_cache, &from_cache, &statuses,
                                            &host_errno)) {
            return fail(host_errno, error);
        }
        directory = internal::directory_for_calls(directory);
        if (host_calls().fsync_directory(directory.c_str()) == 0) return true;
        if (!from_cache || !internal::is_missing_errno(errno)) break;
    }
    return fail(errno, error);
}

bool dos_close(int16_t handle, DosError* error) {
    // Linux releases the descriptor even when close reports EINTR; a retry
    // could close a descriptor opened since.
    if (host_calls().close(handle) != 0 && errno != EINTR) return fail(errno, error);
    return true;
}

bool dos_delete(const std::string& path, DosError* error) {
    internal::ResolvedPath resolved;
    if (!resolve_existing(path, &resolved, error)) return false;
    internal::IndexChange change(resolved);
    if (host_calls().unlink(resolved.host.c_str()) != 0) return fail(errno, error);
    change.removed(resolved.name);
    change.commit();
    return true;
}

bool dos_make_directory(const std::string& path, DosError* error) {
    internal::ResolvedPath resolved;
    if (!resolve_existing(path, &resolved, error)) return false;
    if (!resolved.directories_found) return fail(ENOENT, error);
    if (resolved.exists) return fail(EEXIST, error);
    internal::IndexChange change(resolved);
    if (host_calls().mkdir(resolved.host.c_str(), new_directory_permissions) != 0) return fail(errno, error);
    if (running_as_root()) {
        const int fd = host_calls().open(resolved.host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
        if (fd >= 0) {
            give_to_directory_owner(fd, resolved.directory, nullptr);
            (void)host_calls().close(fd);
        }
    }
    change.added(resolved.name, internal::EntryKind::other);
    change.commit();
    return true;
}

bool dos_rename(const std::string& from, const std::string& to, DosError* error) {
    internal::ResolvedPath source;
    internal::ResolvedPath target;
    // Both names are looked up in one go: a directory they share is asked
    // about once.
    internal::DirectoryStatuses statuses;
    if (!resolve_existing(from, &source, error, &statuses)) return false;
    if (!resolve_existing(to, &target, error, &statuses)) return false;
    // A target that exists in another spelling is the same DOS name: it is
    // renamed onto under that spelling, so the host refuses it as well.
    internal::IndexChange leaving(source);
    std::optional<internal::IndexChange> arriving;
    if (target.directory != source.directory) arriving.emplace(target);
    if (host_calls().rename_noreplace(source.host.c_str(), target.host.c_str()) != 0) {
        const int rename_errno = errno;
        if (rename_errno != EINVAL && rename_errno != ENOSYS && rename_errno != ENOTSUP &&
            rename_errno != EOPNOTSUPP) {
            return fail(rename_errno, error);
        }
        // No RENAME_NOREPLACE here: link() refuses an existing target just as
        // atomically, and the old name goes after.
        if (host_calls().link(source.host.c_str(), target.host.c_str()) != 0) return fail(errno, error);
        if (host_calls().unlink(source.host.c_str()) != 0) {
            const int unlink_errno = errno;
            // Both names hold the same file; drop the new one so that the
            // failure leaves things as they were.
            (void)host_calls().unlink(target.host.c_str());
            return fail(unlink_errno, error);
        }
    }
    leaving.removed(source.name);
    internal::IndexChange& arrived = arriving ? *arriving : leaving;
    arrived.added(target.name, internal::EntryKind::unknown);
    leaving.commit();
    if (arriving) arriving->commit();
    return true;
}

Lookup dos_lookup(const std::string& path, FileStatus* status, DosError* error) {
    const auto failed = [error](int host_errno) {
        note_failure(host_errno, error);
        return internal::is_missing_errno(host_errno) ? Lookup::missing : Lookup::error;
    };
    internal::ResolvedPath resolved;
    int host_errno = 0;
    if (!internal::resolve_path(path, &resolved, &host_errno)) return failed(host_errno);
    // A name that the lookup did not find is not asked for again.
    if (resolved.directories_found && !resolved.exists) return failed(ENOENT);
    struct stat host_status {};
    if (host_calls().stat(resolved.host.c_str(), &host_status) != 0) return failed(errno);
    status->is_directory = S_ISDIR(host_status.st_mode);
    status->is_regular = S_ISREG(host_status.st_mode);
    status->length = static_cast<int64_t>(host_status.st_size);
    status->modified = static_cast<int64_t>(host_status.st_mtim.tv_sec);
    return Lookup::found;
}

bool dos_stat(const std::string& path, FileStatus* status, DosError* error) {
    return dos_lookup(path, status, error) == Lookup::found;
}

bool dos_read_access(const std::string& path) {
    internal::ResolvedPath resolved;
    DosError ignored;
    if (!resolve_existing(path, &resolved, &ignored)) return false;
    if (host_calls().access(resolved.host.c_str(), R_OK) != 0) return fail(errno, nullptr);
    return true;
}

bool dos_write_access(const std::string& path, DosError* error) {
    internal::ResolvedPath resolved;
    if (!resolve_existing(path, &resolved, error)) return false;
    if (!resolved.directories_found || !resolved.exists) return fail(ENOENT, error);
    struct stat status {};
    if (host_calls().stat(resolved.host.c_str(), &status) != 0) return fail(errno, error);
    // Names are made and removed in a directory that may be written and searched.
    const int mode = S_ISDIR(status.st_mode) ? W_OK | X_OK : W_OK;
    if (host_calls().access(resolved.host.c_str(), mode) != 0) return fail(errno, error);
    return true;
}

bool new_files_given_to_directory_owner() { return given_to_directory_owner; }

bool dos_set_modified(const std::string& path, int64_t modified, DosError* error) {
    internal::ResolvedPath resolved;
    if (!resolve_existing(path, &resolved, error)) return false;
    struct timespec times[2];
    times[0].tv_sec = static_cast<time_t>(modified);
    times[0].tv_nsec = 0;
    times[1] = times[0];
    if (host_calls().utimens(resolved.host.c_str(), times) != 0) return fail(errno, error);
    return true;
}

bool dos_touch(const std::string& path, DosError* error) {
    internal::ResolvedPath resolved;
    if (!resolve_existing(path, &resolved, error)) return false;
    if (host_calls().utimens(resolved.host.c_str(), nullptr) != 0) return fail(errno, error);
    return true;
}

}  // namespace tranship::platform
