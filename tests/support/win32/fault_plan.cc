// The fault plan over the Win32 host-call table: a call that is to fail
// returns its failure value with the plan's errno as the Win32 error that
// the platform turns back into it (EIO as ERROR_IO_DEVICE, ENOSPC as
// ERROR_DISK_FULL, EACCES as ERROR_ACCESS_DENIED, ...).
#include "support/fault_plan.h"


#include "platform/win32/host_calls.h"
#include "platform/win32/win32_internal.h"

namespace tranship::testing {

namespace {

using platform::HostCalls;

// Every wrapper forwards through this copy, never through the live table. It has to be a copy: the
// live table is overwritten with the wrappers, so a reference to it would make each wrapper call
// itself.
HostCalls calls_before;  // the table the plan wraps

// For the wrappers that have no failure to give: the call still shows in the log, but the plan is
// not asked.
void log_call(const char* name) { log_host_call(name); }

// Counts a call of the kind; true when this one is to fail, with the
// plan's error set as the call's last error.
bool should_fail(const char* name, HostCallKind kind) {
    // Logged before the plan is asked, so a call that is made to fail shows in the log just as one
    // that goes through.
    log_host_call(name);
    int error = 0;
    if (!fault_fires(kind, &error)) return false;
    // Set last, and the wrappers return their failure value straight after it, so no other call
    // can replace the error before the caller reads it.
    SetLastError(platform::win32::win32_error_of(error));
    return true;
}

HANDLE WINAPI fault_CreateFileW(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                DWORD disposition, DWORD flags, HANDLE template_file) {
    // CreateFileW reports failure as INVALID_HANDLE_VALUE, not null. The real call is skipped, so
    // a planned failure creates or truncates nothing, whatever the disposition.
    if (should_fail("CreateFileW", HostCallKind::open)) return INVALID_HANDLE_VALUE;
    return calls_before.CreateFileW(name, access, share, security, disposition, flags, template_file);
}

BOOL WINAPI fault_CloseHandle(HANDLE handle) {
    if (should_fail("CloseHandle", HostCallKind::close)) {
        // The handle is released all the same.
        const DWORD saved = GetLastError();
        (void)calls_before.CloseHandle(handle);
        // The real close may change the last error, so the planned one is put back. With ENOSPC
        // planned, should_fail sets ERROR_DISK_FULL (112), saved holds 112 across the close, and
        // the caller reads 112.
        SetLastError(saved);
        return FALSE;
    }
    return calls_before.CloseHandle(handle);
}

BOOL WINAPI fault_ReadFile(HANDLE file, LPVOID buffer, DWORD count, LPDWORD read, LPOVERLAPPED overlapped) {
    // On a planned failure the buffer and the count behind read stay as the caller left them.
    if (should_fail("ReadFile", HostCallKind::read)) return FALSE;
    return calls_before.ReadFile(file, buffer, count, read, overlapped);
}

BOOL WINAPI fault_WriteFile(HANDLE file, LPCVOID buffer, DWORD count, LPDWORD written, LPOVERLAPPED overlapped) {
    // A planned failure is all or nothing: no byte reaches the file, and a short write is never
    // imitated.
    if (should_fail("WriteFile", HostCallKind::write)) return FALSE;
    return calls_before.WriteFile(file, buffer, count, written, overlapped);
}

BOOL WINAPI fault_GetFileSizeEx(HANDLE file, PLARGE_INTEGER size) {
    // The status kind is shared with both GetFileInformationByHandle wrappers and
    // GetFileAttributesExW. A size query followed by an attribute query therefore counts as two
    // status calls, which matters when a plan picks a call by its position.
    if (should_fail("GetFileSizeEx", HostCallKind::status)) return FALSE;
    return calls_before.GetFileSizeEx(file, size);
}

BOOL WINAPI fault_SetFileInformationByHandle(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID information,
                                             DWORD size) {
    // Counted as truncate whatever information class is passed, so any other use of this call
    // through the table moves the same count.
    if (should_fail("SetFileInformationByHandle", HostCallKind::truncate)) return FALSE;
    return calls_before.SetFileInformationByHandle(file, kind, information, size);
}

BOOL WINAPI fault_GetFileInformationByHandleEx(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID information,
                                               DWORD size) {
    if (should_fail("GetFileInformationByHandleEx", HostCallKind::status)) return FALSE;
    return calls_before.GetFileInformationByHandleEx(file, kind, information, size);
}

BOOL WINAPI fault_GetFileInformationByHandle(HANDLE file, LPBY_HANDLE_FILE_INFORMATION information) {
    if (should_fail("GetFileInformationByHandle", HostCallKind::status)) return FALSE;
    return calls_before.GetFileInformationByHandle(file, information);
}

BOOL WINAPI fault_FlushFileBuffers(HANDLE file) {
    if (should_fail("FlushFileBuffers", HostCallKind::flush)) return FALSE;
    return calls_before.FlushFileBuffers(file);
}

BOOL WINAPI fault_GetFileAttributesExW(LPCWSTR name, GET_FILEEX_INFO_LEVELS level, LPVOID information) {
    if (should_fail("GetFileAttributesExW", HostCallKind::status)) return FALSE;
    return calls_before.GetFileAttributesExW(name, level, information);
}

BOOL WINAPI fault_DeleteFileW(LPCWSTR name) {
    if (should_fail("DeleteFileW", HostCallKind::remove)) return FALSE;
    return calls_before.DeleteFileW(name);
}

BOOL WINAPI fault_MoveFileExW(LPCWSTR from, LPCWSTR to, DWORD flags) {
    if (should_fail("MoveFileExW", HostCallKind::rename)) return FALSE;
    return calls_before.MoveFileExW(from, to, flags);
}

BOOL WINAPI fault_CreateHardLinkW(LPCWSTR link, LPCWSTR existing, LPSECURITY_ATTRIBUTES security) {
    // Shares the rename kind with MoveFileExW, so code that tries one and falls back to the other
    // makes two calls of that kind.
    if (should_fail("CreateHardLinkW", HostCallKind::rename)) return FALSE;
    return calls_before.CreateHardLinkW(link, existing, security);
}

BOOL WINAPI fault_CreateDirectoryW(LPCWSTR name, LPSECURITY_ATTRIBUTES security) {
    if (should_fail("CreateDirectoryW", HostCallKind::make_directory)) return FALSE;
    return calls_before.CreateDirectoryW(name, security);
}

HANDLE WINAPI fault_FindFirstFileExW(LPCWSTR pattern, FINDEX_INFO_LEVELS level, LPVOID data,
                                     FINDEX_SEARCH_OPS search, LPVOID filter, DWORD flags) {
    // Opening, stepping and closing a search all count as directory. A search that matches two
    // names, walked to its end and closed, makes four such calls: this one, two of FindNextFileW
    // (the second finds no more) and FindClose.
    if (should_fail("FindFirstFileExW", HostCallKind::directory)) return INVALID_HANDLE_VALUE;
    return calls_before.FindFirstFileExW(pattern, level, data, search, filter, flags);
}

BOOL WINAPI fault_FindNextFileW(HANDLE search, LPWIN32_FIND_DATAW data) {
    // FALSE is also how a search ends normally. Only the last error tells the two apart:
    // ERROR_NO_MORE_FILES for the end, the plan's error here.
    if (should_fail("FindNextFileW", HostCallKind::directory)) return FALSE;
    return calls_before.FindNextFileW(search, data);
}

BOOL WINAPI fault_FindClose(HANDLE search) {
    // As with CloseHandle, the search is really closed even when failure is reported, so a planned
    // fault leaks no handle.
    if (should_fail("FindClose", HostCallKind::directory)) {
        const DWORD saved = GetLastError();
        (void)calls_before.FindClose(search);
        SetLastError(saved);
        return FALSE;
    }
    return calls_before.FindClose(search);
}

BOOL WINAPI fault_SetFileTime(HANDLE file, const FILETIME* created, const FILETIME* accessed,
                              const FILETIME* written) {
    if (should_fail("SetFileTime", HostCallKind::times)) return FALSE;
    return calls_before.SetFileTime(file, created, accessed, written);
}

BOOL WINAPI fault_LockFileEx(HANDLE file, DWORD flags, DWORD reserved, DWORD low, DWORD high,
                             LPOVERLAPPED overlapped) {
    // The process kind covers more than processes: file locks, the computer name, rand_s and
    // thread creation are counted with it.
    if (should_fail("LockFileEx", HostCallKind::process)) return FALSE;
    return calls_before.LockFileEx(file, flags, reserved, low, high, overlapped);
}

void WINAPI fault_GetSystemTimeAsFileTime(LPFILETIME time) {
    // The clock cannot fail; a plan for it is ignored.
    log_call("GetSystemTimeAsFileTime");
    calls_before.GetSystemTimeAsFileTime(time);
}

DWORD WINAPI fault_GetFullPathNameW(LPCWSTR name, DWORD size, LPWSTR buffer, LPWSTR* file_part) {
    // Zero is the failure value here; any other result is a length or a needed buffer size.
    if (should_fail("GetFullPathNameW", HostCallKind::cwd)) return 0;
    return calls_before.GetFullPathNameW(name, size, buffer, file_part);
}

DWORD WINAPI fault_GetCurrentProcessId() {
    // It cannot fail; a plan for it is ignored.
    log_call("GetCurrentProcessId");
    return calls_before.GetCurrentProcessId();
}

HANDLE WINAPI fault_OpenProcess(DWORD access, BOOL inherit, DWORD pid) {
    // Failure is null here, unlike CreateFileW. INVALID_HANDLE_VALUE would be wrong, as it has the
    // same value as the current process's pseudo-handle.
    if (should_fail("OpenProcess", HostCallKind::process)) return nullptr;
    return calls_before.OpenProcess(access, inherit, pid);
}

BOOL WINAPI fault_GetProcessTimes(HANDLE process, LPFILETIME created, LPFILETIME exited, LPFILETIME kernel,
                                  LPFILETIME user) {
    if (should_fail("GetProcessTimes", HostCallKind::process)) return FALSE;
    return calls_before.GetProcessTimes(process, created, exited, kernel, user);
}

BOOL WINAPI fault_GetExitCodeProcess(HANDLE process, LPDWORD code) {
    if (should_fail("GetExitCodeProcess", HostCallKind::process)) return FALSE;
    return calls_before.GetExitCodeProcess(process, code);
}

BOOL WINAPI fault_GetComputerNameW(LPWSTR buffer, LPDWORD size) {
    if (should_fail("GetComputerNameW", HostCallKind::process)) return FALSE;
    return calls_before.GetComputerNameW(buffer, size);
}

HANDLE WINAPI fault_GetStdHandle(DWORD which) {
    // Null would mean that the process has no such standard handle, so failure has to be
    // INVALID_HANDLE_VALUE.
    if (should_fail("GetStdHandle", HostCallKind::terminal)) return INVALID_HANDLE_VALUE;
    return calls_before.GetStdHandle(which);
}

DWORD WINAPI fault_GetFileType(HANDLE file) {
    // FILE_TYPE_UNKNOWN can also be a genuine answer; the last error set by should_fail marks this
    // one as a failure.
    if (should_fail("GetFileType", HostCallKind::terminal)) return FILE_TYPE_UNKNOWN;
    return calls_before.GetFileType(file);
}

BOOL WINAPI fault_GetConsoleMode(HANDLE console, LPDWORD mode) {
    if (should_fail("GetConsoleMode", HostCallKind::terminal)) return FALSE;
    return calls_before.GetConsoleMode(console, mode);
}

BOOL WINAPI fault_GetNumberOfConsoleInputEvents(HANDLE console, LPDWORD count) {
    if (should_fail("GetNumberOfConsoleInputEvents", HostCallKind::terminal)) return FALSE;
    return calls_before.GetNumberOfConsoleInputEvents(console, count);
}

BOOL WINAPI fault_PeekConsoleInputW(HANDLE console, PINPUT_RECORD records, DWORD length, LPDWORD read) {
    if (should_fail("PeekConsoleInputW", HostCallKind::terminal)) return FALSE;
    return calls_before.PeekConsoleInputW(console, records, length, read);
}

BOOL WINAPI fault_ReadConsoleInputW(HANDLE console, PINPUT_RECORD records, DWORD length, LPDWORD read) {
    // The real read is skipped, so pending input events stay queued for a later call.
    if (should_fail("ReadConsoleInputW", HostCallKind::terminal)) return FALSE;
    return calls_before.ReadConsoleInputW(console, records, length, read);
}

DWORD WINAPI fault_WaitForSingleObject(HANDLE object, DWORD milliseconds) {
    // Fails at once, without waiting for any of the given time.
    if (should_fail("WaitForSingleObject", HostCallKind::sleep)) return WAIT_FAILED;
    return calls_before.WaitForSingleObject(object, milliseconds);
}

int fault_rand_s(unsigned int* value) {
    // rand_s reports by its return value, not the last error, so the caller sees EINVAL whichever
    // error the plan names.
    if (should_fail("rand_s", HostCallKind::process)) return EINVAL;
    return calls_before.rand_s(value);
}

HANDLE WINAPI fault_CreateThread(LPSECURITY_ATTRIBUTES security, SIZE_T stack, LPTHREAD_START_ROUTINE start,
                                 LPVOID argument, DWORD flags, LPDWORD id) {
    // The start routine never runs, and there is no handle to join.
    if (should_fail("CreateThread", HostCallKind::process)) return nullptr;
    return calls_before.CreateThread(security, stack, start, argument, flags, id);
}

void fault_join_thread(HANDLE thread) {
    // Joining a thread we started cannot fail; a plan for it is ignored.
    log_call("join_thread");
    // Must go to the same table that started the thread: under a thread order the handle is a
    // registry number, not a real Windows handle.
    calls_before.join_thread(thread);
}

// Filled by position, so the order must match the members of HostCalls. The compiler rejects a
// swap of different signatures, but not of equal ones, such as fault_PeekConsoleInputW and
// fault_ReadConsoleInputW.
const HostCalls fault_calls = {
    fault_CreateFileW,
    fault_CloseHandle,
    fault_ReadFile,
    fault_WriteFile,
    fault_GetFileSizeEx,
    fault_SetFileInformationByHandle,
    fault_GetFileInformationByHandleEx,
    fault_GetFileInformationByHandle,
    fault_FlushFileBuffers,
    fault_GetFileAttributesExW,
    fault_DeleteFileW,
    fault_MoveFileExW,
    fault_CreateHardLinkW,
    fault_CreateDirectoryW,
    fault_FindFirstFileExW,
    fault_FindNextFileW,
    fault_FindClose,
    fault_SetFileTime,
    fault_LockFileEx,
    fault_GetSystemTimeAsFileTime,
    fault_GetFullPathNameW,
    fault_GetCurrentProcessId,
    fault_OpenProcess,
    fault_GetProcessTimes,
    fault_GetExitCodeProcess,
    fault_GetComputerNameW,
    fault_GetStdHandle,
    fault_GetFileType,
    fault_GetConsoleMode,
    fault_GetNumberOfConsoleInputEvents,
    fault_PeekConsoleInputW,
    fault_ReadConsoleInputW,
    fault_WaitForSingleObject,
    fault_rand_s,
    fault_CreateThread,
    fault_join_thread,
};

}  // namespace

// Expects a table without the wrappers in it. Run twice in a row, it would save the wrappers as
// calls_before, and each would then call itself without end.
void install_fault_calls() {
    // The table as the guard left it: its thread order included.
    calls_before = platform::host_calls();
    // Replaces the thread entries too, so a thread order has to be set before this; set
    // afterwards, it would displace the two thread wrappers.
    platform::host_calls() = fault_calls;
}

}  // namespace tranship::testing
