/*
 * Turns host errno values into DOS error numbers and texts, and keeps the latest failure for
 * callers that ask afterwards. A failing file service passes its errno to the internal helpers,
 * which translate it, store it in one shared variable and copy it to the caller's error if one was
 * given. Success does not reset that variable, so a caller that relies on it must clear it first.
 */
#include <cerrno>
#include <cstring>

#include "platform/errors.h"
#include "platform/platform_internal.h"

namespace tranship::platform {

namespace {

struct ErrnoReason {
    int host_errno;
    DosErrorCode code;
};

// The host reasons that have a DOS number. Everything else keeps its errno
// and is shown with the host's own text.
constexpr ErrnoReason errno_reasons[] = {
    {ENOSYS, DosErrorCode::invalid_function},
    {ENOENT, DosErrorCode::file_not_found},
    {ENOTDIR, DosErrorCode::path_not_found},
    {EMFILE, DosErrorCode::too_many_open_files},
    {ENFILE, DosErrorCode::too_many_open_files},
    {EACCES, DosErrorCode::access_denied},
    {EPERM, DosErrorCode::access_denied},
    {EROFS, DosErrorCode::access_denied},
    {EISDIR, DosErrorCode::access_denied},
    // A file another program holds: on Windows a sharing violation.
    {ETXTBSY, DosErrorCode::access_denied},
    {EBADF, DosErrorCode::invalid_handle},
    {ENOMEM, DosErrorCode::no_memory},
    {EFAULT, DosErrorCode::invalid_address},
};

struct CodeText {
    DosErrorCode code;
    const char* text;
};

// DosErrorCode::other has no entry, which is what sends dos_error_text to the host's wording.
constexpr CodeText code_texts[] = {
    {DosErrorCode::no_error, "no error"},
    {DosErrorCode::invalid_function, "invalid function"},
    {DosErrorCode::file_not_found, "no entity"},
    {DosErrorCode::path_not_found, "not a directory"},
    {DosErrorCode::too_many_open_files, "too many open files"},
    {DosErrorCode::access_denied, "access error"},
    {DosErrorCode::invalid_handle, "bad file handle"},
    {DosErrorCode::memory_destroyed, "memory corrupted"},
    {DosErrorCode::no_memory, "no memory"},
    {DosErrorCode::invalid_address, "invalid address"},
};

DosError the_last_error;

}  // namespace

// The errno is kept beside the code because several share one code: EPERM and EROFS both become
// access_denied, yet the predicates below must tell them apart.
DosError dos_error_from_errno(int host_errno) {
    if (host_errno == 0) return {};
    for (const ErrnoReason& reason : errno_reasons) {
        if (reason.host_errno == host_errno) return {reason.code, host_errno};
    }
    return {DosErrorCode::other, host_errno};
}

std::string dos_error_text(const DosError& error) {
    for (const CodeText& entry : code_texts) {
        if (entry.code == error.code) return entry.text;
    }
    return lower_case(std::strerror(error.host_errno));
}

// For EPERM this gives the host's wording, where dos_error_text gives "access error".
std::string host_error_text(const DosError& error) {
    if (error.host_errno == 0) return dos_error_text(error);
    return lower_case(std::strerror(error.host_errno));
}

// Tests the errno, since the code access_denied would also match EACCES.
bool is_sharing_refusal(const DosError& error) { return error.host_errno == ETXTBSY; }

bool is_missing(const DosError& error) {
    return error.code == DosErrorCode::file_not_found || error.code == DosErrorCode::path_not_found;
}

bool is_existing(const DosError& error) { return error.host_errno == EEXIST; }

bool is_cross_device(const DosError& error) { return error.host_errno == EXDEV; }

bool is_link_refused(const DosError& error) {
    switch (error.host_errno) {
        case EXDEV:
        case EPERM:
        case EMLINK:
        case ENOSYS:
        case ENOTSUP:
#if EOPNOTSUPP != ENOTSUP
        // Where both names have one value, as on Linux, a second case label would not compile.
        case EOPNOTSUPP:
#endif
            return true;
        default:
            return false;
    }
}

DosError last_error() { return the_last_error; }

void clear_last_error() { the_last_error = {}; }

namespace internal {

// error may be null; the failure is still stored for last_error.
void note_failure(int host_errno, DosError* error) {
    the_last_error = dos_error_from_errno(host_errno);
    if (error) *error = the_last_error;
}

// Returns false so that a bool service can record and report a failure in one statement.
bool fail(int host_errno, DosError* error) {
    note_failure(host_errno, error);
    return false;
}

// A short count without an errno is a success: 100 of 512 bytes returns 100. With an errno the
// result is -1, even if some bytes were moved.
int64_t transfer_count(const Transfer& transfer, DosError* error) {
    if (transfer.host_errno == 0) return static_cast<int64_t>(transfer.done);
    note_failure(transfer.host_errno, error);
    return -1;
}

}  // namespace internal

}  // namespace tranship::platform
