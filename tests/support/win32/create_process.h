// Starting a child process on Windows, as every test helper does.
#pragma once

#include <windows.h>

namespace tranship::testing {

// CreateProcessW, tried again a few times: wine, with many processes
// starting at once, now and then refuses one with an internal error that
// the next try does not meet. ERROR_SUCCESS or the last try's error.
inline DWORD create_process_retrying(wchar_t* command, DWORD flags, void* environment, const wchar_t* directory,
                           STARTUPINFOW* startup, PROCESS_INFORMATION* process) {
    DWORD code = ERROR_SUCCESS;
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (attempt > 0) Sleep(100);
        if (CreateProcessW(nullptr, command, nullptr, nullptr, TRUE, flags, environment, directory, startup, process))
            return ERROR_SUCCESS;
        code = GetLastError();
    }
    return code;
}

}  // namespace tranship::testing
