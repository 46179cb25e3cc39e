/*
 * Converts between what Win32 speaks and what the rest of the platform layer uses: UTF-16 and
 * UTF-8 text, Win32 codes and errno values, FILETIME and Unix time. It also keeps the process-wide
 * table that turns small DOS handles into open host files. A failed call's code is fetched with
 * failure_code, then mapped to an errno and recorded in a DosError by note_failure or fail. A file
 * enters the table through add_open_file, is looked up by open_file, and leaves through
 * remove_open_file, which hands the host handle back still open.
 */
#include <cerrno>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/platform_internal.h"
#include "platform/win32/win32_internal.h"

namespace tranship::platform::win32 {

// Asks for the length first, then converts into a buffer of just that size. The length is passed
// explicitly, so no terminator is counted and embedded nulls survive. Empty text returns early
// because the call rejects a length of 0.
std::wstring widen(const std::string& text) {
    if (text.empty()) return {};
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
    return wide;
}

std::string narrow(const std::wstring& text) {
    if (text.empty()) return {};
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                         nullptr, nullptr);
    std::string bytes(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), bytes.data(), size, nullptr,
                        nullptr);
    return bytes;
}

// Reads up to the first null, so the text must be terminated, as cFileName in the find data is.
std::string narrow(const wchar_t* text) { return narrow(std::wstring(text)); }

namespace {

struct Win32Reason {
    DWORD win32_error;
    int host_errno;
};

// Order matters for the way back: win32_error_of takes the first row with a given errno, so ENOENT
// becomes ERROR_FILE_NOT_FOUND and EEXIST becomes ERROR_FILE_EXISTS.
constexpr Win32Reason win32_reasons[] = {
    {ERROR_INVALID_FUNCTION, ENOSYS},
    {ERROR_FILE_NOT_FOUND, ENOENT},
    // A directory on the way that is not there, as POSIX says it.
    {ERROR_PATH_NOT_FOUND, ENOENT},
    {ERROR_INVALID_NAME, ENOENT},
    {ERROR_BAD_PATHNAME, ENOENT},
    {ERROR_INVALID_DRIVE, ENOENT},
    {ERROR_BAD_NETPATH, ENOENT},
    {ERROR_NO_MORE_FILES, ENOENT},
    {ERROR_DIRECTORY, ENOTDIR},
    {ERROR_TOO_MANY_OPEN_FILES, EMFILE},
    {ERROR_ACCESS_DENIED, EACCES},
    // Another program holds the file with a sharing mode that excludes
    // ours, or has locked the part we touch: as on DOS, an access error,
    // and one that passes (is_sharing_refusal).
    {ERROR_SHARING_VIOLATION, ETXTBSY},
    {ERROR_LOCK_VIOLATION, ETXTBSY},
    {ERROR_WRITE_PROTECT, EROFS},
    {ERROR_INVALID_HANDLE, EBADF},
    {ERROR_NOT_ENOUGH_MEMORY, ENOMEM},
    {ERROR_OUTOFMEMORY, ENOMEM},
    {ERROR_FILE_EXISTS, EEXIST},
    {ERROR_ALREADY_EXISTS, EEXIST},
    {ERROR_NOT_SAME_DEVICE, EXDEV},
    {ERROR_DISK_FULL, ENOSPC},
    {ERROR_HANDLE_DISK_FULL, ENOSPC},
    {ERROR_NOT_SUPPORTED, ENOTSUP},
    {ERROR_CALL_NOT_IMPLEMENTED, ENOSYS},
    {ERROR_TOO_MANY_LINKS, EMLINK},
    {ERROR_DIR_NOT_EMPTY, ENOTEMPTY},
    {ERROR_INVALID_PARAMETER, EINVAL},
    {ERROR_NEGATIVE_SEEK, EINVAL},
    {ERROR_BROKEN_PIPE, EPIPE},
    {ERROR_NO_DATA, EPIPE},
    {ERROR_LOCK_FAILED, EAGAIN},
};

// DOS handles 0 to 4 are the standard devices; files start above them.
constexpr std::size_t first_handle = 5;
// The largest int16_t, so the cast of a slot to a handle cannot overflow.
constexpr std::size_t most_handles = 32767;

// Guards the table itself, not the OpenFile a caller goes on using after open_file returns.
std::mutex open_files_mutex;
std::vector<std::unique_ptr<OpenFile>> open_files;  // by handle; null when free

}  // namespace

// A code without a row becomes EIO, so an unknown failure never reads as success.
int errno_of(DWORD win32_error) {
    if (win32_error == ERROR_SUCCESS) return 0;
    for (const Win32Reason& reason : win32_reasons) {
        if (reason.win32_error == win32_error) return reason.host_errno;
    }
    return EIO;
}

// Not an exact inverse of errno_of: ERROR_PATH_NOT_FOUND goes to ENOENT and comes back as
// ERROR_FILE_NOT_FOUND.
DWORD win32_error_of(int host_errno) {
    if (host_errno == 0) return ERROR_SUCCESS;
    for (const Win32Reason& reason : win32_reasons) {
        if (reason.host_errno == host_errno) return reason.win32_error;
    }
    return ERROR_IO_DEVICE;
}

void note_failure(DWORD win32_error, DosError* error) { internal::note_failure(errno_of(win32_error), error); }

bool fail(DWORD win32_error, DosError* error) {
    note_failure(win32_error, error);
    return false;
}

// Call it straight after the failing call, before another one overwrites the thread's last error.
// A failure that left no code gets ERROR_GEN_FAILURE, which errno_of turns into EIO instead of 0.
DWORD failure_code() {
    const DWORD code = GetLastError();
    return code != ERROR_SUCCESS ? code : ERROR_GEN_FAILURE;
}

// Takes the lowest free slot: the first file gets 5, and a freed 5 is used again before the table
// grows. On -1 nothing was stored, and the host handle is still the caller's to close.
int16_t add_open_file(HANDLE host, bool append) {
    const std::lock_guard<std::mutex> lock(open_files_mutex);
    if (open_files.size() < first_handle) open_files.resize(first_handle);
    std::size_t slot = first_handle;
    while (slot < open_files.size() && open_files[slot]) ++slot;
    if (slot > most_handles) return -1;
    if (slot == open_files.size()) open_files.emplace_back();
    open_files[slot] = std::make_unique<OpenFile>();
    open_files[slot]->host = host;
    open_files[slot]->append = append;
    return static_cast<int16_t>(slot);
}

// Null for a handle that is out of range or free. The pointer survives growth of the table, since
// each OpenFile is allocated on its own, but ends with remove_open_file.
OpenFile* open_file(int16_t handle) {
    const std::lock_guard<std::mutex> lock(open_files_mutex);
    if (handle < 0 || static_cast<std::size_t>(handle) >= open_files.size()) return nullptr;
    return open_files[static_cast<std::size_t>(handle)].get();
}

HANDLE remove_open_file(int16_t handle) {
    const std::lock_guard<std::mutex> lock(open_files_mutex);
    if (handle < 0 || static_cast<std::size_t>(handle) >= open_files.size() ||
        !open_files[static_cast<std::size_t>(handle)])
        return INVALID_HANDLE_VALUE;
    const HANDLE host = open_files[static_cast<std::size_t>(handle)]->host;
    open_files[static_cast<std::size_t>(handle)].reset();
    return host;
}

namespace {
// 100 ns ticks from 1601 to 1970.
constexpr int64_t epoch_ticks = 116444736000000000;
}  // namespace

// Times before 1970 come out negative. One second after the epoch is 10000000 ticks past
// epoch_ticks, times 100 gives 1000000000.
int64_t unix_nanoseconds(const FILETIME& time) {
    const int64_t ticks =
        static_cast<int64_t>((static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
    return (ticks - epoch_ticks) * 100;
}

// The reverse, but from whole seconds: 1 becomes 116444736010000000 ticks, split into two 32-bit
// halves.
FILETIME file_time_of(int64_t unix_seconds) {
    const auto ticks = static_cast<uint64_t>(unix_seconds * 10000000 + epoch_ticks);
    FILETIME time;
    time.dwLowDateTime = static_cast<DWORD>(ticks & 0xffffffffu);
    time.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    return time;
}

bool is_separator(char c) { return c == '\\' || c == '/'; }

}  // namespace tranship::platform::win32
