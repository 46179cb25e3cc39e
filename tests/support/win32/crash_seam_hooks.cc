// The crash seam's hooks over the Win32 host-call table. Counted are
// WriteFile, the end-of-file setting and FlushFileBuffers on files opened
// through the table, and every DeleteFileW, MoveFileExW, CreateHardLinkW and
// CreateFileW that may create or truncate a file. Windows has no flush of a
// directory; what stands in for it is logged: a file's flush commits the
// file system's journal of names up to it, and a rename written through is
// on disk when it returns, so both make every earlier change of names
// durable (the "N" record).
#include <fcntl.h>

#include "platform/win32/win32_internal.h"
#include "support/crash_seam_internal.h"

namespace tranship::testing::seam {

namespace {

std::intptr_t id_of(HANDLE file) { return reinterpret_cast<std::intptr_t>(file); }

std::string path_of(LPCWSTR name) { return logged_path(platform::win32::narrow(name)); }

HANDLE WINAPI seam_CreateFileW(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                               DWORD disposition, DWORD flags, HANDLE template_file) {
    const SeamGuard guard(seam_lock);
    const bool directory = (flags & FILE_FLAG_BACKUP_SEMANTICS) != 0;
    const bool may_create = disposition == CREATE_NEW || disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS;
    const bool truncates = disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING;
    const std::string path = path_of(name);
    bool existed = true;
    if (!directory && (may_create || truncates)) {
        WIN32_FILE_ATTRIBUTE_DATA data;
        existed = seam->before.GetFileAttributesExW(name, GetFileExInfoStandard, &data) != 0;
        count("open " + path + (existed ? "" : " (creates)"));
    }
    const HANDLE file = seam->before.CreateFileW(name, access, share, security, disposition, flags, template_file);
    if (file != INVALID_HANDLE_VALUE && !directory) {
        seam->files[id_of(file)] = path;
        // The flags as the log reads them on every host: created, cut to nothing.
        const int logged_flags = (may_create ? O_CREAT : 0) | (truncates ? O_TRUNC : 0);
        log_record({"O", std::to_string(id_of(file)), std::to_string(logged_flags), existed ? "0" : "1", path});
    }
    return file;
}

BOOL WINAPI seam_CloseHandle(HANDLE file) {
    const SeamGuard guard(seam_lock);
    const BOOL closed = seam->before.CloseHandle(file);
    if (seam->files.erase(id_of(file)) != 0) log_record({"C", std::to_string(id_of(file))});
    return closed;
}

BOOL WINAPI seam_WriteFile(HANDLE file, LPCVOID buffer, DWORD size, LPDWORD written, LPOVERLAPPED overlapped) {
    const SeamGuard guard(seam_lock);
    const std::string* path = file_of(id_of(file));
    if (!path) return seam->before.WriteFile(file, buffer, size, written, overlapped);
    long long offset = 0;
    if (overlapped) {
        offset = static_cast<long long>((static_cast<ULONGLONG>(overlapped->OffsetHigh) << 32) | overlapped->Offset);
    } else {
        LARGE_INTEGER zero{};
        LARGE_INTEGER at{};
        ::SetFilePointerEx(file, zero, &at, FILE_CURRENT);
        offset = at.QuadPart;
    }
    count("write " + *path + " (" + std::to_string(size) + " bytes" +
          (overlapped ? " at " + std::to_string(offset) : "") + ")");
    DWORD put = 0;
    const BOOL wrote = seam->before.WriteFile(file, buffer, size, &put, overlapped);
    if (written) *written = put;
    if (wrote && put > 0) {
        log_record({"W", std::to_string(id_of(file)), std::to_string(offset), std::to_string(put)},
                   std::string(static_cast<const char*>(buffer), put));
    }
    return wrote;
}

BOOL WINAPI seam_SetFileInformationByHandle(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID information,
                                            DWORD size) {
    const SeamGuard guard(seam_lock);
    const std::string* path = file_of(id_of(file));
    if (!path || kind != FileEndOfFileInfo) return seam->before.SetFileInformationByHandle(file, kind, information, size);
    const long long length = static_cast<const FILE_END_OF_FILE_INFO*>(information)->EndOfFile.QuadPart;
    count("truncate " + *path + " to " + std::to_string(length));
    const BOOL set = seam->before.SetFileInformationByHandle(file, kind, information, size);
    if (set) log_record({"T", std::to_string(id_of(file)), std::to_string(length)});
    return set;
}

// Nothing a test writes has to survive a real power cut (what a flush made
// durable is the log's business), and real flushes would cost the sweeps
// most of their time: only a handle that is no file fails.
BOOL WINAPI seam_FlushFileBuffers(HANDLE file) {
    const SeamGuard guard(seam_lock);
    const std::string* path = file_of(id_of(file));
    if (!path) return seam->before.FlushFileBuffers(file);
    count("FlushFileBuffers " + *path);
    if (::GetFileType(file) != FILE_TYPE_DISK) {
        ::SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    log_record({"S", std::to_string(id_of(file))});
    log_record({"N"});
    return TRUE;
}

BOOL WINAPI seam_DeleteFileW(LPCWSTR name) {
    const SeamGuard guard(seam_lock);
    const std::string path = path_of(name);
    count("unlink " + path);
    const std::string stash = stash_before_unlink(path);
    const BOOL deleted = seam->before.DeleteFileW(name);
    if (deleted) {
        log_record({"U", path, stash.empty() ? "-" : stash});
    } else {
        drop_stash(stash);
    }
    return deleted;
}

BOOL WINAPI seam_MoveFileExW(LPCWSTR from, LPCWSTR to, DWORD flags) {
    const SeamGuard guard(seam_lock);
    count("rename_noreplace " + path_of(from) + " -> " + path_of(to));
    const BOOL moved = seam->before.MoveFileExW(from, to, flags);
    if (moved) {
        log_record({"R", path_of(from), path_of(to)});
        if (flags & MOVEFILE_WRITE_THROUGH) log_record({"N"});
    }
    return moved;
}

BOOL WINAPI seam_CreateHardLinkW(LPCWSTR link, LPCWSTR existing, LPSECURITY_ATTRIBUTES security) {
    const SeamGuard guard(seam_lock);
    count("link " + path_of(existing) + " -> " + path_of(link));
    const BOOL linked = seam->before.CreateHardLinkW(link, existing, security);
    if (linked) log_record({"L", path_of(existing), path_of(link)});
    return linked;
}

}  // namespace

void install_hooks() {
    platform::HostCalls& calls = platform::host_calls();
    calls.CreateFileW = seam_CreateFileW;
    calls.CloseHandle = seam_CloseHandle;
    calls.WriteFile = seam_WriteFile;
    calls.SetFileInformationByHandle = seam_SetFileInformationByHandle;
    calls.FlushFileBuffers = seam_FlushFileBuffers;
    calls.DeleteFileW = seam_DeleteFileW;
    calls.MoveFileExW = seam_MoveFileExW;
    calls.CreateHardLinkW = seam_CreateHardLinkW;
}

}  // namespace tranship::testing::seam
