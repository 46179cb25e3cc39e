// Who this run is, whether another run still lives, and the identity of a
// file beyond its name, on Windows: processes by number and creation time,
// files by volume serial number and file ID, and the proof of life a byte
// lock that the system drops when the process ends.
#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/errors.h"
#include "platform/platform_internal.h"
#include "platform/run_identity.h"
#include "platform/win32/win32_internal.h"

namespace tranship::platform {

namespace {

// A process's creation time in 100 ns ticks since 1601; 0 when it cannot
// be read.
uint64_t creation_ticks(HANDLE process) {
    FILETIME created{};
    FILETIME exited{};
    FILETIME kernel{};
    FILETIME user{};
    if (!host_calls().GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
    return (static_cast<uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

RunIdentity read_this_run() {
    RunIdentity run;
    char token[24];
    std::snprintf(token, sizeof token, "%016llx", static_cast<unsigned long long>(random_number()));
    run.token = token;
    run.pid = static_cast<int64_t>(host_calls().GetCurrentProcessId());
    run.start_ticks = creation_ticks(GetCurrentProcess());
    // No boot identity: a process number taken by another process after a
    // reboot has another creation time, which tells them apart.
    wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    if (host_calls().GetComputerNameW(name, &size)) run.host = win32::narrow(std::wstring(name, size));
    return run;
}

// The lock stands far beyond any data: Windows locks are mandatory, and a
// lock over the journal's bytes would refuse their reading to the next run
// that checks whether this one lives.
constexpr DWORD lock_offset_high = 0x7fffffff;

bool identity_of(HANDLE host, FileIdentity* identity, DWORD* code) {
    FILE_ID_INFO id{};
    BY_HANDLE_FILE_INFORMATION information{};
    if (!host_calls().GetFileInformationByHandleEx(host, FileIdInfo, &id, sizeof id) ||
        !host_calls().GetFileInformationByHandle(host, &information)) {
        *code = win32::failure_code();
        return false;
    }
    uint64_t low = 0;
    uint64_t high = 0;
    static_assert(sizeof id.FileId.Identifier == 16);
    for (int i = 7; i >= 0; --i) low = low << 8 | id.FileId.Identifier[i];
    for (int i = 15; i >= 8; --i) high = high << 8 | id.FileId.Identifier[i];
    identity->device = id.VolumeSerialNumber;
    // NTFS numbers fit the low half; ReFS uses all 128 bits.
    identity->inode = low ^ high;
    identity->born_ns = win32::unix_nanoseconds(information.ftCreationTime);
    return true;
}

}  // namespace

const RunIdentity& this_run() {
    // Read once: a journal written late in the run must name the same run
    // as its first record, whatever faults a test injects meanwhile.
    static const RunIdentity run = read_this_run();
    return run;
}

uint64_t random_number() {
    unsigned int high = 0;
    unsigned int low = 0;
    if (host_calls().rand_s(&high) == 0 && host_calls().rand_s(&low) == 0)
        return static_cast<uint64_t>(high) << 32 | low;
    // No random source: the clock and the process keep two runs apart.
    FILETIME now;
    host_calls().GetSystemTimeAsFileTime(&now);
    const uint64_t value = ((static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime) ^
                           static_cast<uint64_t>(host_calls().GetCurrentProcessId()) << 40;
    return value * 0x9E3779B97F4A7C15u;
}

LockResult dos_try_lock(int16_t handle, DosError* error) {
    const win32::OpenFile* file = win32::open_file(handle);
    if (!file) {
        internal::note_failure(EBADF, error);
        return LockResult::unsupported;
    }
    OVERLAPPED at{};
    at.OffsetHigh = lock_offset_high;
    if (host_calls().LockFileEx(file->host, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at))
        return LockResult::locked;
    const DWORD cause = win32::failure_code();
    win32::note_failure(cause, error);
    if (cause == ERROR_LOCK_VIOLATION || cause == ERROR_IO_PENDING || cause == ERROR_SHARING_VIOLATION)
        return LockResult::held;
    return LockResult::unsupported;
}

RunState run_state(const RunIdentity& run) {
    const RunIdentity& self = this_run();
    if (run.host != self.host) return RunState::unknown;
    if (run.pid == self.pid) return run.start_ticks == self.start_ticks ? RunState::alive : RunState::gone;
    if (run.pid <= 0 || run.pid > 0xffffffffLL) return RunState::gone;
    const HANDLE process =
        host_calls().OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(run.pid));
    if (!process) {
        // No such process; one that is there but not ours to ask lives.
        return GetLastError() == ERROR_INVALID_PARAMETER ? RunState::gone : RunState::alive;
    }
    DWORD code = 0;
    const bool ended = host_calls().GetExitCodeProcess(process, &code) && code != STILL_ACTIVE;
    const uint64_t ticks = creation_ticks(process);
    host_calls().CloseHandle(process);
    if (ended) return RunState::gone;
    // The number is taken; it is the same run only when it started when the
    // journal says.
    if (ticks != 0 && run.start_ticks != 0 && ticks != run.start_ticks) return RunState::gone;
    return RunState::alive;
}

bool dos_file_identity(int16_t handle, FileIdentity* identity, DosError* error) {
    const win32::OpenFile* file = win32::open_file(handle);
    if (!file) {
        internal::note_failure(EBADF, error);
        return false;
    }
    DWORD code = 0;
    if (!identity_of(file->host, identity, &code)) return win32::fail(code, error);
    return true;
}

bool dos_path_identity(const std::string& path, FileIdentity* identity, DosError* error) {
    internal::ResolvedPath resolved;
    int host_errno = 0;
    if (!internal::resolve_path(path, &resolved, &host_errno)) return internal::fail(host_errno, error);
    if (resolved.directories_found && !resolved.exists) return internal::fail(ENOENT, error);
    // Asking needs no access to the data, and shares with everybody.
    const HANDLE host = host_calls().CreateFileW(win32::widen(resolved.host).c_str(), 0,
                                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (host == INVALID_HANDLE_VALUE) return win32::fail(win32::failure_code(), error);
    DWORD code = 0;
    const bool known = identity_of(host, identity, &code);
    host_calls().CloseHandle(host);
    return known || win32::fail(code, error);
}

}  // namespace tranship::platform
