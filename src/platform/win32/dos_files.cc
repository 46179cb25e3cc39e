// Files by handle on Windows: CreateFileW with the sharing mode asked for,
// reads and writes at the DOS file position kept beside the host handle.
#include <cerrno>
#include <cstdint>
#include <limits>

#include "platform/durability.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/names.h"
#include "platform/platform_internal.h"
#include "platform/win32/win32_internal.h"

namespace tranship::platform {

namespace {

using win32::fail;
using win32::failure_code;

constexpr uint16_t access_mask = 0x3;
constexpr uint16_t append_bit = 0x8;
constexpr uint16_t create_bit = 0x100;
constexpr uint16_t truncate_bit = 0x200;
constexpr uint16_t exclusive_bit = 0x400;

// One ReadFile or WriteFile moves at most this much, well within a DWORD.
constexpr std::size_t most_per_call = std::size_t{1} << 30;

DWORD desired_access(uint16_t word) {
    // An append handle without FILE_WRITE_DATA writes at the end whatever
    // another writer has added since: the log file, shared with others.
    if (word & append_bit) return FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
    switch (word & access_mask) {
        case 0: return GENERIC_READ;
        case 1: return GENERIC_WRITE;
        default: return GENERIC_READ | GENERIC_WRITE;
    }
}

// DOS sharing modes as Windows has them: Windows has no compatibility
// mode, and both modes let others read and write, as DOS lets
// compatibility opens among themselves and deny none lets anybody. They
// also let a name held open be renamed or deleted: the run itself deletes
// or renames files that it still holds (undoing a failed merge), as POSIX
// allows. Either way a program that holds the file with DENYALL (no
// sharing) makes the open fail with a sharing violation, an access error.
DWORD share_flags(ShareMode share_mode) {
    (void)share_mode;
    return FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
}

DWORD disposition(uint16_t word) {
    if (word & create_bit) {
        if (word & exclusive_bit) return CREATE_NEW;
        return (word & truncate_bit) ? CREATE_ALWAYS : OPEN_ALWAYS;
    }
    return (word & truncate_bit) ? TRUNCATE_EXISTING : OPEN_EXISTING;
}

// The length of an open file, or -1 with the cause in *code.
int64_t host_length(HANDLE host, DWORD* code) {
    LARGE_INTEGER size;
    if (!host_calls().GetFileSizeEx(host, &size)) {
        *code = failure_code();
        return -1;
    }
    return static_cast<int64_t>(size.QuadPart);
}

// -1, the answer of a call that counts bytes, for a failure.
int64_t failed(DWORD code, DosError* error) {
    win32::note_failure(code, error);
    return -1;
}
int64_t failed_errno(int host_errno, DosError* error) {
    internal::note_failure(host_errno, error);
    return -1;
}

OVERLAPPED at_offset(int64_t offset) {
    OVERLAPPED overlapped{};
    overlapped.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset) & 0xffffffffu);
    overlapped.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
    return overlapped;
}

// Reads at offset until count bytes or the end: the bytes read, or -1 with
// the cause in *code.
int64_t read_at(HANDLE host, int64_t offset, void* buffer, std::size_t count, DWORD* code) {
    auto* bytes = static_cast<char*>(buffer);
    std::size_t done = 0;
    while (done < count) {
        OVERLAPPED overlapped = at_offset(offset + static_cast<int64_t>(done));
        DWORD got = 0;
        const auto asked = static_cast<DWORD>(std::min(count - done, most_per_call));
        if (!host_calls().ReadFile(host, bytes + done, asked, &got, &overlapped)) {
            const DWORD cause = failure_code();
            if (cause == ERROR_HANDLE_EOF) break;
            *code = cause;
            return -1;
        }
        if (got == 0) break;
        done += got;
    }
    return static_cast<int64_t>(done);
}

// Writes all count bytes at offset (or at the end, with offset -1): the
// bytes written, fewer only when the host stopped writing, or -1.
int64_t write_at(HANDLE host, int64_t offset, const void* buffer, std::size_t count, DWORD* code) {
    const auto* bytes = static_cast<const char*>(buffer);
    std::size_t done = 0;
    while (done < count) {
        OVERLAPPED overlapped = at_offset(offset + static_cast<int64_t>(done));
        DWORD put = 0;
        const auto asked = static_cast<DWORD>(std::min(count - done, most_per_call));
        if (!host_calls().WriteFile(host, bytes + done, asked, &put, offset < 0 ? nullptr : &overlapped)) {
            *code = failure_code();
            return -1;
        }
        if (put == 0) break;
        done += put;
    }
    return static_cast<int64_t>(done);
}

}  // namespace

int16_t dos_open(const std::string& path, OpenMode mode, ShareMode share_mode, DosError* error) {
    internal::ResolvedPath resolved;
    int host_errno = 0;
    if (!internal::resolve_path(path, &resolved, &host_errno)) {
        internal::note_failure(host_errno, error);
        return -1;
    }
    const auto word = static_cast<uint16_t>(mode);
    const DWORD access = desired_access(word);
    const DWORD share = share_flags(share_mode);
    const std::wstring name = win32::widen(resolved.host);
    DWORD how = disposition(word);
    // A name found free is created exclusively, so that a refusal below
    // knows the file is its own to remove; one that another program made
    // in the meantime is opened as it stands.
    bool creates = (word & create_bit) != 0 && !resolved.exists;
    const auto open_host = [&](DWORD host_disposition) {
        return host_calls().CreateFileW(name.c_str(), access, share, nullptr, host_disposition, FILE_ATTRIBUTE_NORMAL,
                                        nullptr);
    };
    HANDLE host = open_host(creates ? CREATE_NEW : how);
    if (host == INVALID_HANDLE_VALUE && creates && how != CREATE_NEW && GetLastError() == ERROR_FILE_EXISTS) {
        creates = false;
        host = open_host(how);
    }
    if (host == INVALID_HANDLE_VALUE) {
        const DWORD cause = failure_code();
        // Windows refuses a directory as any other access it denies; the
        // reason is that it is a directory.
        WIN32_FILE_ATTRIBUTE_DATA data;
        if (cause == ERROR_ACCESS_DENIED &&
            host_calls().GetFileAttributesExW(name.c_str(), GetFileExInfoStandard, &data) &&
            (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
            return failed_errno(EISDIR, error);
        return failed(cause, error);
    }
    const int16_t handle = win32::add_open_file(host, (word & append_bit) != 0);
    if (handle < 0) {
        host_calls().CloseHandle(host);
        // A refused open leaves no file of its own behind: an empty packet
        // or bundle there would still make a mailer call.
        if (creates) host_calls().DeleteFileW(name.c_str());
        internal::note_failure(EMFILE, error);
        return -1;
    }
    return handle;
}

int64_t dos_read(int16_t handle, void* buffer, std::size_t count, DosError* error) {
    win32::OpenFile* file = win32::open_file(handle);
    if (!file) return failed_errno(EBADF, error);
    DWORD code = 0;
    const int64_t got = read_at(file->host, file->position, buffer, count, &code);
    if (got < 0) return failed(code, error);
    file->position += got;
    return got;
}

int64_t dos_write(int16_t handle, const void* buffer, std::size_t count, DosError* error) {
    win32::OpenFile* file = win32::open_file(handle);
    if (!file) return failed_errno(EBADF, error);
    DWORD code = 0;
    const int64_t put = write_at(file->host, file->append ? -1 : file->position, buffer, count, &code);
    if (put < 0) return failed(code, error);
    if (file->append) {
        const int64_t end = host_length(file->host, &code);
        if (end >= 0) file->position = end;
    } else {
        file->position += put;
    }
    return put;
}

int64_t dos_seek(int16_t handle, int64_t offset, SeekOrigin origin, DosError* error) {
    win32::OpenFile* file = win32::open_file(handle);
    if (!file) return failed_errno(EBADF, error);
    int64_t from = 0;
    if (origin == SeekOrigin::current) from = file->position;
    if (origin == SeekOrigin::end) {
        DWORD code = 0;
        from = host_length(file->host, &code);
        if (from < 0) return failed(code, error);
    }
    if (from + offset < 0) return failed_errno(EINVAL, error);
    file->position = from + offset;
    return file->position;
}

int64_t dos_file_length(int16_t handle, DosError* error) {
    win32::OpenFile* file = win32::open_file(handle);
    if (!file) return failed_errno(EBADF, error);
    DWORD code = 0;
    const int64_t length = host_length(file->host, &code);
    if (length < 0) return failed(code, error);
    return length;
}

bool dos_set_length(int16_t handle, int64_t length, DosError* error) {
    if (length < 0) return internal::fail(EINVAL, error);
    win32::OpenFile* file = win32::open_file(handle);
    if (!file) return internal::fail(EBADF, error);
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = length;
    if (!host_calls().SetFileInformationByHandle(file->host, FileEndOfFileInfo, &end, sizeof end))
        return fail(failure_code(), error);
    return true;
}

bool dos_close(int16_t handle, DosError* error) {
    const HANDLE host = win32::remove_open_file(handle);
    if (host == INVALID_HANDLE_VALUE) return internal::fail(EBADF, error);
    if (!host_calls().CloseHandle(host)) return fail(failure_code(), error);
    return true;
}

int64_t dos_read_at(int16_t handle, int64_t offset, void* buffer, std::size_t count, DosError* error) {
    win32::OpenFile* file = win32::open_file(handle);
    if (!file) return failed_errno(EBADF, error);
    if (offset < 0) return failed_errno(EINVAL, error);
    DWORD code = 0;
    const int64_t got = read_at(file->host, offset, buffer, count, &code);
    if (got < 0) return failed(code, error);
    return got;
}

bool dos_write_at(int16_t handle, int64_t offset, const void* buffer, std::size_t count, DosError* error) {
    win32::OpenFile* file = win32::open_file(handle);
    if (!file) return internal::fail(EBADF, error);
    if (offset < 0) return internal::fail(EINVAL, error);
    DWORD code = 0;
    const int64_t put = write_at(file->host, offset, buffer, count, &code);
    if (put < 0) return fail(code, error);
    // A write that puts nothing and reports no error would lose the rest.
    if (static_cast<std::size_t>(put) < count) return internal::fail(EIO, error);
    return true;
}

// Windows gives a new file the permissions its directory passes on; no
// owner is changed.
bool new_files_given_to_directory_owner() { return false; }

bool dos_flush(int16_t handle, DosError* error) {
    win32::OpenFile* file = win32::open_file(handle);
    if (!file) return internal::fail(EBADF, error);
    if (!host_calls().FlushFileBuffers(file->host)) return fail(failure_code(), error);
    return true;
}

bool dos_flush_directory_of(const std::string& path, DosError* error) {
    // Windows has no flush of a directory. Its file systems log every
    // change of names in their journal, in order, and a flush of a file
    // commits that journal up to it: the flush of the file that was created
    // or renamed makes its name durable, and a rename itself is written
    // through. What is left here is to say whether the directory is there.
    std::string directory;
    bool found = false;
    bool from_cache = false;
    int host_errno = 0;
    internal::DirectoryStatuses statuses;
    if (!internal::resolve_directory_of(path, &directory, &found, false, &from_cache, &statuses, &host_errno))
        return internal::fail(host_errno, error);
    if (!found) return internal::fail(ENOENT, error);
    return true;
}

}  // namespace tranship::platform
