// What the Win32 files of the platform layer share: text between UTF-8 and
// UTF-16, Win32 errors as the errno values the rest of the layer reasons
// with, the table of open files behind the DOS handles, and host paths.
#pragma once

#include <cstdint>
#include <string>

#include "platform/errors.h"
#include "platform/win32/host_calls.h"

namespace tranship::platform::win32 {

/// UTF-8 to UTF-16 and back; bytes that are not UTF-8 are replaced, so that
/// no text is cut short.
std::wstring widen(const std::string& text);
std::string narrow(const std::wstring& text);
std::string narrow(const wchar_t* text);

/// A Win32 error as an errno value: the reasons of the DOS table keep their
/// DOS number (a sharing violation is an access error, the one a shared open
/// retries on), the others their meaning (183 file exists, 112 no space).
int errno_of(DWORD win32_error);
/// The Win32 error that errno_of() turns into host_errno (ERROR_IO_DEVICE
/// for one without its own), for tests that make calls fail.
DWORD win32_error_of(int host_errno);

/// Records a failed Win32 call by its error: last_error() and *error.
void note_failure(DWORD win32_error, DosError* error);
/// note_failure() for a call that answers false when it fails.
bool fail(DWORD win32_error, DosError* error);
/// GetLastError() of a call that failed, never 0: a failure must not read
/// as success.
DWORD failure_code();

/// A file open by handle: the host's handle and the DOS file position,
/// which is kept here so that reads and writes at an offset leave it alone.
struct OpenFile {
    HANDLE host = INVALID_HANDLE_VALUE;
    int64_t position = 0;
    bool append = false;
};

/// Takes an open host handle into the table: the DOS handle, or -1 when the
/// table is full (the handle is not taken then).
int16_t add_open_file(HANDLE host, bool append);
/// The open file of a DOS handle; null when it names none. Stable while the
/// handle stays open.
OpenFile* open_file(int16_t handle);
/// Takes a handle out of the table; its host handle is the caller's to close.
HANDLE remove_open_file(int16_t handle);

/// Seconds and nanoseconds since 1970 of a Windows file time (100 ns since
/// 1601), and back.
int64_t unix_nanoseconds(const FILETIME& time);
FILETIME file_time_of(int64_t unix_seconds);

bool is_separator(char c);

}  // namespace tranship::platform::win32
