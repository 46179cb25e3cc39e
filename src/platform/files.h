// Files by handle: open, read, write, seek, length and close, reads and
// writes at an offset, and a handle that closes itself.
//
// Host-neutral: a second host implements these declarations as they stand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "platform/errors.h"

namespace tranship::platform {

/// The DOS open-mode word: access in the two lowest bits, 0x100 create,
/// 0x200 truncate, 0x400 with 0x100 exclusive creation, 8 append.
enum class OpenMode : uint16_t {
    read_only = 0,
    read_write = 0x002,  // an existing file only
    read_write_create = 0x102,
    write_create_new = 0x501,
    append_create = 0x109,  // write only, created when missing, at the end: the log file
};

/// DOS sharing modes, with their values in the open-mode word; POSIX has
/// none, so both open plainly.
enum class ShareMode : int16_t {
    compatibility = 0,
    deny_none = 0x40,
};

/// Opens a file by handle. Returns the handle (0 or more), or -1 with the
/// reason in *error (and in last_error()). New files get mode 0666 less the
/// umask and a lower-case final component on the host.
[[nodiscard]] int16_t dos_open(const std::string& path, OpenMode mode, ShareMode share_mode,
                               DosError* error);

/// Reads up to count bytes; returns the number read (0 at the end), or -1.
[[nodiscard]] int64_t dos_read(int16_t handle, void* buffer, std::size_t count, DosError* error);

/// Writes count bytes (retrying short host writes); returns the number
/// written, which is less than count only when the host stopped writing, or -1.
[[nodiscard]] int64_t dos_write(int16_t handle, const void* buffer, std::size_t count,
                                DosError* error);

enum class SeekOrigin { start, current, end };

/// Moves the file position; returns the new position, or -1.
[[nodiscard]] int64_t dos_seek(int16_t handle, int64_t offset, SeekOrigin origin,
                               DosError* error);

/// The file's length in bytes, or -1.
[[nodiscard]] int64_t dos_file_length(int16_t handle, DosError* error);

/// Cuts or extends the file to length bytes (DOS: a write of 0 bytes there).
[[nodiscard]] bool dos_set_length(int16_t handle, int64_t length, DosError* error);

[[nodiscard]] bool dos_close(int16_t handle, DosError* error);

/// Files and directories that a process running as root makes are given to
/// the owner and group of the directory they are made in, so that a mailer
/// running as that directory's owner can open, truncate and delete them.
/// Whether that has given one to another owner than root since the start.
bool new_files_given_to_directory_owner();

/// The reads and writes that every mover, the journal and recovery use: at
/// an offset that the caller carries, never moving the file position.
/// Reads up to count bytes at offset; returns the bytes read (fewer only at
/// the end of the file), or -1.
[[nodiscard]] int64_t dos_read_at(int16_t handle, int64_t offset, void* buffer, std::size_t count,
                                  DosError* error);
/// Writes all count bytes at offset; a host that stops writing fails it
/// (EIO), as a host call's failure does.
[[nodiscard]] bool dos_write_at(int16_t handle, int64_t offset, const void* buffer, std::size_t count,
                                DosError* error);

/// A handle that closes itself; -1 means closed.
class FileHandle {
public:
    FileHandle() = default;
    explicit FileHandle(int16_t handle) : handle_(handle) {}
    FileHandle(FileHandle&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}
    FileHandle& operator=(FileHandle&& other) noexcept {
        if (this != &other) {
            reset();
            handle_ = std::exchange(other.handle_, -1);
        }
        return *this;
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle() { reset(); }

    int16_t get() const { return handle_; }
    bool is_open() const { return handle_ >= 0; }
    /// Takes a new handle, closing the old one.
    void reset(int16_t handle = -1) {
        if (handle_ >= 0) {
            DosError ignored;
            (void)dos_close(handle_, &ignored);
        }
        handle_ = handle;
    }
    /// Closes and reports the result, for the path that moves mail.
    [[nodiscard]] bool close(DosError* error) {
        if (handle_ < 0) return true;
        const bool closed = dos_close(std::exchange(handle_, -1), error);
        return closed;
    }

private:
    int16_t handle_ = -1;
};

}  // namespace tranship::platform
