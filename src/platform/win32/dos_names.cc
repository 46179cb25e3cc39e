// Delete, rename, link, make a directory, status and times on Windows.
// A rename never replaces: MoveFileExW without MOVEFILE_REPLACE_EXISTING
// refuses an existing target atomically, and is written through.
#include <cerrno>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/names.h"
#include "platform/platform_internal.h"
#include "platform/testing.h"
#include "platform/win32/win32_internal.h"

namespace tranship::platform {

namespace {

using win32::fail;
using win32::failure_code;
using win32::widen;

// Success means only that the path could be resolved: a name that is not there still returns true,
// with resolved->exists false, and dos_make_directory depends on that. Callers that need the file
// test the fields or let the host call refuse.
bool resolve_existing(const std::string& path, internal::ResolvedPath* resolved, DosError* error) {
    int host_errno = 0;
    if (!internal::resolve_path(path, resolved, &host_errno)) return internal::fail(host_errno, error);
    return true;
}

// Sets the modification time of a file (now, when modified is null).
bool set_written_time(const std::string& path, const int64_t* modified, DosError* error) {
    internal::ResolvedPath resolved;
    if (!resolve_existing(path, &resolved, error)) return false;
    // OPEN_EXISTING keeps this from creating a file. Backup semantics let a directory be opened
    // too, and sharing everything keeps this open from refusing other programs' reads, writes or
    // deletes.
    const HANDLE host = host_calls().CreateFileW(widen(resolved.host).c_str(), FILE_WRITE_ATTRIBUTES,
                                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (host == INVALID_HANDLE_VALUE) return fail(failure_code(), error);
    FILETIME time;
    if (modified) {
        time = win32::file_time_of(*modified);
    } else {
        host_calls().GetSystemTimeAsFileTime(&time);
    }
    // The two null pointers leave the creation and last access times as they are.
    const bool set = host_calls().SetFileTime(host, nullptr, nullptr, &time);
    // The cause is taken before CloseHandle, which may overwrite the thread's last error.
    const DWORD code = set ? ERROR_SUCCESS : failure_code();
    host_calls().CloseHandle(host);
    return set || fail(code, error);
}

}  // namespace

bool dos_delete(const std::string& path, DosError* error) {
    internal::ResolvedPath resolved;
    if (!resolve_existing(path, &resolved, error)) return false;
    // No test of resolved.exists comes first: DeleteFileW itself refuses a missing name, a
    // directory or a read-only file, and its code becomes the error.
    if (!host_calls().DeleteFileW(widen(resolved.host).c_str())) return fail(failure_code(), error);
    return true;
}

bool dos_make_directory(const std::string& path, DosError* error) {
    internal::ResolvedPath resolved;
    if (!resolve_existing(path, &resolved, error)) return false;
    // A missing parent is reported before the name itself is looked at. Should another program
    // make the name after both tests, CreateDirectoryW still refuses it.
    if (!resolved.directories_found) return internal::fail(ENOENT, error);
    if (resolved.exists) return internal::fail(EEXIST, error);
    if (!host_calls().CreateDirectoryW(widen(resolved.host).c_str(), nullptr)) return fail(failure_code(), error);
    return true;
}

// Both paths are resolved before anything changes, so a target that cannot be resolved leaves the
// source under its old name. Whether the source is there and the target free is left to
// MoveFileExW to decide in one step.
bool dos_rename(const std::string& from, const std::string& to, DosError* error) {
    internal::ResolvedPath source;
    internal::ResolvedPath target;
    if (!resolve_existing(from, &source, error)) return false;
    if (!resolve_existing(to, &target, error)) return false;
    // Without MOVEFILE_COPY_ALLOWED a rename to another volume fails (as
    // "not same device") rather than copy.
    if (!host_calls().MoveFileExW(widen(source.host).c_str(), widen(target.host).c_str(), MOVEFILE_WRITE_THROUGH))
        return fail(failure_code(), error);
    return true;
}

bool dos_link(const std::string& from, const std::string& to, DosError* error) {
    internal::ResolvedPath source;
    internal::ResolvedPath target;
    if (!resolve_existing(from, &source, error)) return false;
    if (!resolve_existing(to, &target, error)) return false;
    // CreateHardLinkW takes the new name first, the reverse of this function's order. It refuses
    // an existing target, a directory and a link across volumes.
    if (!host_calls().CreateHardLinkW(widen(target.host).c_str(), widen(source.host).c_str(), nullptr))
        return fail(failure_code(), error);
    return true;
}

Lookup dos_lookup(const std::string& path, FileStatus* status, DosError* error) {
    // Sorts a failure into missing or error, noting the cause either way. Win32 codes go through
    // errno_of first, so that one test serves both the resolving and the attribute query. *status
    // is written only when the answer is found.
    const auto failed = [error](int host_errno) {
        internal::note_failure(host_errno, error);
        return internal::is_missing_errno(host_errno) ? Lookup::missing : Lookup::error;
    };
    internal::ResolvedPath resolved;
    int host_errno = 0;
    if (!internal::resolve_path(path, &resolved, &host_errno)) return failed(host_errno);
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!host_calls().GetFileAttributesExW(widen(resolved.host).c_str(), GetFileExInfoStandard, &data))
        return failed(win32::errno_of(failure_code()));
    const bool directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    status->is_directory = directory;
    status->is_regular = !directory && (data.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) == 0;
    // The high half is widened before the shift, since a DWORD has only 32 bits: high 1 and low 5
    // give 4294967301.
    status->length = static_cast<int64_t>((static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
    // Whole seconds, the unit of clock_now; the division drops the fraction, so 1999999999 ns
    // becomes 1.
    status->modified = win32::unix_nanoseconds(data.ftLastWriteTime) / 1000000000;
    return Lookup::found;
}

// Missing and error both come back as false here; a caller that must tell them apart uses
// dos_lookup.
bool dos_stat(const std::string& path, FileStatus* status, DosError* error) {
    return dos_lookup(path, status, error) == Lookup::found;
}

bool dos_read_access(const std::string& path) {
    // Windows files carry no read bit: what is there can be read, as far as
    // the attributes tell (the access lists say the rest at the open).
    FileStatus status;
    DosError ignored;
    return dos_lookup(path, &status, &ignored) == Lookup::found;
}

bool dos_write_access(const std::string& path, DosError* error) {
    internal::ResolvedPath resolved;
    if (!resolve_existing(path, &resolved, error)) return false;
    if (!resolved.directories_found || !resolved.exists) return internal::fail(ENOENT, error);
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!host_calls().GetFileAttributesExW(widen(resolved.host).c_str(), GetFileExInfoStandard, &data))
        return fail(failure_code(), error);
    // The read-only attribute forbids writing a file; on a directory it
    // means nothing to Windows, which lets names be made there anyway.
    const bool directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    // No host call has failed at this point, so the code is supplied by hand, the same one Windows
    // gives when it refuses to open a read-only file for writing.
    if (!directory && (data.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0) return fail(ERROR_ACCESS_DENIED, error);
    return true;
}

bool dos_set_modified(const std::string& path, int64_t modified, DosError* error) {
    return set_written_time(path, &modified, error);
}

// The null pointer selects the current system time. A missing file is an error, not created.
bool dos_touch(const std::string& path, DosError* error) { return set_written_time(path, nullptr, error); }

}  // namespace tranship::platform
