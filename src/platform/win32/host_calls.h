// The fault seam on Windows: every host call of the platform layer goes
// through this one record of function pointers, typed as Win32 declares
// them, so a test can make any of them fail with the error it chooses
// (SetLastError) and put the real calls back afterwards.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace tranship::platform {

struct HostCalls {
    HANDLE(WINAPI* CreateFileW)(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                DWORD disposition, DWORD flags, HANDLE template_file);
    BOOL(WINAPI* CloseHandle)(HANDLE handle);
    BOOL(WINAPI* ReadFile)(HANDLE file, LPVOID buffer, DWORD count, LPDWORD read, LPOVERLAPPED overlapped);
    BOOL(WINAPI* WriteFile)(HANDLE file, LPCVOID buffer, DWORD count, LPDWORD written,
                            LPOVERLAPPED overlapped);
    BOOL(WINAPI* GetFileSizeEx)(HANDLE file, PLARGE_INTEGER size);
    BOOL(WINAPI* SetFileInformationByHandle)(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID information,
                                             DWORD size);
    BOOL(WINAPI* GetFileInformationByHandleEx)(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind,
                                               LPVOID information, DWORD size);
    BOOL(WINAPI* GetFileInformationByHandle)(HANDLE file, LPBY_HANDLE_FILE_INFORMATION information);
    BOOL(WINAPI* FlushFileBuffers)(HANDLE file);
    BOOL(WINAPI* GetFileAttributesExW)(LPCWSTR name, GET_FILEEX_INFO_LEVELS level, LPVOID information);
    BOOL(WINAPI* DeleteFileW)(LPCWSTR name);
    /// Called without MOVEFILE_REPLACE_EXISTING: an existing target refuses.
    BOOL(WINAPI* MoveFileExW)(LPCWSTR from, LPCWSTR to, DWORD flags);
    BOOL(WINAPI* CreateHardLinkW)(LPCWSTR link, LPCWSTR existing, LPSECURITY_ATTRIBUTES security);
    BOOL(WINAPI* CreateDirectoryW)(LPCWSTR name, LPSECURITY_ATTRIBUTES security);
    HANDLE(WINAPI* FindFirstFileExW)(LPCWSTR pattern, FINDEX_INFO_LEVELS level, LPVOID data,
                                     FINDEX_SEARCH_OPS search, LPVOID filter, DWORD flags);
    BOOL(WINAPI* FindNextFileW)(HANDLE search, LPWIN32_FIND_DATAW data);
    BOOL(WINAPI* FindClose)(HANDLE search);
    BOOL(WINAPI* SetFileTime)(HANDLE file, const FILETIME* created, const FILETIME* accessed,
                              const FILETIME* written);
    BOOL(WINAPI* LockFileEx)(HANDLE file, DWORD flags, DWORD reserved, DWORD low, DWORD high,
                             LPOVERLAPPED overlapped);
    void(WINAPI* GetSystemTimeAsFileTime)(LPFILETIME time);
    DWORD(WINAPI* GetFullPathNameW)(LPCWSTR name, DWORD size, LPWSTR buffer, LPWSTR* file_part);
    DWORD(WINAPI* GetCurrentProcessId)();
    HANDLE(WINAPI* OpenProcess)(DWORD access, BOOL inherit, DWORD pid);
    BOOL(WINAPI* GetProcessTimes)(HANDLE process, LPFILETIME created, LPFILETIME exited, LPFILETIME kernel,
                                  LPFILETIME user);
    BOOL(WINAPI* GetExitCodeProcess)(HANDLE process, LPDWORD code);
    BOOL(WINAPI* GetComputerNameW)(LPWSTR buffer, LPDWORD size);
    HANDLE(WINAPI* GetStdHandle)(DWORD which);
    DWORD(WINAPI* GetFileType)(HANDLE file);
    BOOL(WINAPI* GetConsoleMode)(HANDLE console, LPDWORD mode);
    BOOL(WINAPI* GetNumberOfConsoleInputEvents)(HANDLE console, LPDWORD count);
    BOOL(WINAPI* PeekConsoleInputW)(HANDLE console, PINPUT_RECORD records, DWORD length, LPDWORD read);
    BOOL(WINAPI* ReadConsoleInputW)(HANDLE console, PINPUT_RECORD records, DWORD length, LPDWORD read);
    DWORD(WINAPI* WaitForSingleObject)(HANDLE object, DWORD milliseconds);
    /// Fills value from the system's random source; 0 when it did.
    int (*rand_s)(unsigned int* value);
    /// The barrier's threads; a test may run them in an order it chooses.
    HANDLE(WINAPI* CreateThread)(LPSECURITY_ATTRIBUTES security, SIZE_T stack, LPTHREAD_START_ROUTINE start,
                                 LPVOID argument, DWORD flags, LPDWORD id);
    /// Waits for the end of a thread that CreateThread started, and closes its handle.
    void (*join_thread)(HANDLE thread);
};

/// The table in force; starts as the real calls.
HostCalls& host_calls();
/// The real calls, to put back.
const HostCalls& real_host_calls();

}  // namespace tranship::platform
