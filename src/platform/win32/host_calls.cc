// rand_s is declared only when this comes before the C library's headers.
#define _CRT_RAND_S
#include <stdlib.h>

#include "platform/win32/host_calls.h"

namespace tranship::platform {

namespace {

// A nonzero error code comes back unchanged, so callers must test for 0, not for true.
int real_rand_s(unsigned int* value) { return static_cast<int>(::rand_s(value)); }

// The wait has no time limit and comes before the close, because closing a handle does not end its
// thread. The caller must not use the handle again.
void real_join_thread(HANDLE thread) {
    (void)::WaitForSingleObject(thread, INFINITE);
    (void)::CloseHandle(thread);
}

// Filled by position, so the order must follow the members of HostCalls. CloseHandle,
// FlushFileBuffers and FindClose share one signature, and swapping them would still compile.
const HostCalls the_real_calls = {
    ::CreateFileW,
    ::CloseHandle,
    ::ReadFile,
    ::WriteFile,
    ::GetFileSizeEx,
    ::SetFileInformationByHandle,
    ::GetFileInformationByHandleEx,
    ::GetFileInformationByHandle,
    ::FlushFileBuffers,
    ::GetFileAttributesExW,
    ::DeleteFileW,
    ::MoveFileExW,
    ::CreateHardLinkW,
    ::CreateDirectoryW,
    ::FindFirstFileExW,
    ::FindNextFileW,
    ::FindClose,
    ::SetFileTime,
    ::LockFileEx,
    ::GetSystemTimeAsFileTime,
    ::GetFullPathNameW,
    ::GetCurrentProcessId,
    ::OpenProcess,
    ::GetProcessTimes,
    ::GetExitCodeProcess,
    ::GetComputerNameW,
    ::GetStdHandle,
    ::GetFileType,
    ::GetConsoleMode,
    ::GetNumberOfConsoleInputEvents,
    ::PeekConsoleInputW,
    ::ReadConsoleInputW,
    ::WaitForSingleObject,
    real_rand_s,
    ::CreateThread,
    real_join_thread,
};

// A copy, so a replaced entry leaves the_real_calls intact for putting back.
HostCalls the_calls = the_real_calls;

}  // namespace

HostCalls& host_calls() { return the_calls; }

const HostCalls& real_host_calls() { return the_real_calls; }

}  // namespace tranship::platform
