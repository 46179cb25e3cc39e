// Runs a program (by default build-win/tranship.exe) as a Windows child
// process in a working directory, with standard input from NUL, capturing
// what it writes and how it ended. No signals, no terminal: the tests that
// send them are POSIX's.
#include "support/program_run.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "platform/win32/win32_internal.h"
#include "support/temp_drive.h"
#include "support/win32/create_process.h"

namespace tranship::testing {

namespace {

using platform::win32::narrow;
using platform::win32::widen;

// One argument as the C runtime of the child splits its command line:
// quoted when it holds blanks or quotes, backslashes before a quote doubled.
std::wstring quoted(const std::wstring& argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos) return argument;
    std::wstring text = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        text.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        text.push_back(c);
    }
    text.append(backslashes * 2, L'\\');
    text.push_back(L'"');
    return text;
}

// A path as the build wrote it into the tests: under wine the build's
// POSIX paths are on drive Z:, which wine maps to the POSIX root.
std::string windows_path(std::string path) {
    if (!path.empty() && path[0] == '/') path = "Z:" + path;
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}

HANDLE inheritable(const std::wstring& path, DWORD access, DWORD disposition) {
    SECURITY_ATTRIBUTES security{sizeof security, nullptr, TRUE};
    return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &security,
                       disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

std::wstring capture_file(const char* what) {
    static int counter = 0;
    const std::filesystem::path path = std::filesystem::temp_directory_path() /
                                       ("tranship-" + std::string(what) + "-" +
                                        std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++counter));
    return path.wstring();
}

double seconds_of(const FILETIME& time) {
    return static_cast<double>((static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime) / 1e7;
}

}  // namespace

BackgroundProgram::BackgroundProgram(const ProgramOptions& options)
    : stderr_file_(narrow(capture_file("stderr"))), stdout_file_(narrow(capture_file("stdout"))) {
    const HANDLE input = inheritable(L"NUL", GENERIC_READ, OPEN_EXISTING);
    const HANDLE output = inheritable(widen(stdout_file_), GENERIC_WRITE, CREATE_ALWAYS);
    const HANDLE error = inheritable(widen(stderr_file_), GENERIC_WRITE, CREATE_ALWAYS);
    if (input == INVALID_HANDLE_VALUE || output == INVALID_HANDLE_VALUE || error == INVALID_HANDLE_VALUE)
        std::abort();
    std::wstring command = quoted(widen(windows_path(options.program)));
    for (const std::string& argument : options.arguments) command += L" " + quoted(widen(argument));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input;
    startup.hStdOutput = output;
    startup.hStdError = error;
    PROCESS_INFORMATION process{};
    const std::wstring directory = widen(windows_path(options.working_dir));
    started_ = std::chrono::steady_clock::now();
    const bool ran =
        create_process_retrying(command.data(), 0, nullptr, directory.c_str(), &startup, &process) == ERROR_SUCCESS;
    CloseHandle(input);
    CloseHandle(output);
    CloseHandle(error);
    if (!ran) {
        // As a shell says of a program it cannot run.
        ended_ = true;
        result_.exit_code = 127;
        return;
    }
    CloseHandle(process.hThread);
    process_ = process.hProcess;
    pid_ = static_cast<pid_t>(process.dwProcessId);
}

BackgroundProgram::~BackgroundProgram() {
    if (!ended_) {
        TerminateProcess(process_, 255);
        reap(true);
    }
    if (process_) CloseHandle(process_);
    std::error_code ignored;
    std::filesystem::remove(stderr_file_, ignored);
    std::filesystem::remove(stdout_file_, ignored);
}

bool BackgroundProgram::reap(bool block) {
    if (ended_) return true;
    if (WaitForSingleObject(process_, block ? INFINITE : 0) != WAIT_OBJECT_0) return false;
    ended_ = true;
    result_.wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    DWORD code = 0;
    GetExitCodeProcess(process_, &code);
    // An exception that ended it is an NTSTATUS, far above any exit code.
    if (code <= 255) {
        result_.exit_code = static_cast<int>(code);
    } else {
        result_.signal = static_cast<int>(code);
    }
    FILETIME created{};
    FILETIME exited{};
    FILETIME kernel{};
    FILETIME user{};
    if (GetProcessTimes(process_, &created, &exited, &kernel, &user))
        result_.cpu_seconds = seconds_of(kernel) + seconds_of(user);
    return true;
}

bool BackgroundProgram::running() { return !reap(false); }

ProgramResult BackgroundProgram::wait(std::chrono::milliseconds timeout) {
    if (!ended_ && WaitForSingleObject(process_, static_cast<DWORD>(timeout.count())) == WAIT_TIMEOUT) {
        TerminateProcess(process_, 255);
        result_.timed_out = true;
    }
    reap(true);
    if (result_.timed_out) result_.exit_code = -1;
    result_.stderr_text = read_host_file(stderr_file_);
    result_.stdout_text = read_host_file(stdout_file_);
    return result_;
}

}  // namespace tranship::testing
