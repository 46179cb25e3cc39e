// Why a call of the platform layer failed: the DOS reasons the program
// names, the host's errno behind them, and the questions callers ask of them.
//
// The platform layer gives the DOS services that the program takes from the
// system, built on POSIX. Every layer above it speaks DOS: path texts in
// upper case with "\" separators, 8.3 names, a rename that never replaces,
// DOS error numbers. It is the only place that knows the host. Its headers,
// by concern, are host-neutral, and a second host implements them as they
// stand: errors.h, files.h (by handle), names.h (directories and names),
// durability.h, clock.h, run_identity.h and console.h; win32/ is Windows'.
// host_calls.h, the fault seam, is typed for each host (win32/host_calls.h
// on Windows), and platform_internal.h is the layer's own.
#pragma once

#include <cstdint>
#include <string>

namespace tranship::platform {

/// The MS-DOS error numbers that the program names; host errors outside this
/// table keep their errno and are shown with the host's own text.
enum class DosErrorCode : int16_t {
    no_error = 0,
    invalid_function = 1,
    file_not_found = 2,
    path_not_found = 3,
    too_many_open_files = 4,
    access_denied = 5,
    invalid_handle = 6,
    memory_destroyed = 7,
    no_memory = 8,
    invalid_address = 9,
    other = -1,  // outside the table: see host_errno
};

/// Why a call failed: the DOS reason, and the host errno behind it.
struct DosError {
    DosErrorCode code = DosErrorCode::no_error;
    int host_errno = 0;
};

/// Maps a host errno to its DOS reason.
DosError dos_error_from_errno(int host_errno);

/// The reason as the log shows it: "no entity", "access error", ... for the
/// table's reasons, the host's own text in lower case for the others
/// ("file exists", "no space left on device").
std::string dos_error_text(const DosError& error);

/// The host's own text of the reason, in lower case ("no such file or
/// directory", "permission denied"): what a Linux user recognises.
std::string host_error_text(const DosError& error);

/// Whether the reason says for certain that a name is not there: file not
/// found or path not found. Any other failure says nothing about it.
bool is_missing(const DosError& error);

/// The reason of the latest failed call of this layer, like DOS's last error
/// (and C's errno); clear_last_error() resets it to no_error.
DosError last_error();
void clear_last_error();

/// Whether a failed call found its target already there.
bool is_existing(const DosError& error);
/// Whether a failed dos_link cannot work between those two names at all:
/// another file system, or one without hard links (or with too many).
bool is_link_refused(const DosError& error);
/// Whether a failed dos_link joined two file systems.
bool is_cross_device(const DosError& error);
/// Whether a failed open was refused because another program holds the file
/// without sharing it (DENYALL, or DENYWR against a write): an access error
/// that passes when that program lets go. POSIX has no mandatory sharing;
/// there the host's "text file busy" is the one such refusal.
bool is_sharing_refusal(const DosError& error);

}  // namespace tranship::platform
