// What the files of the platform layer share: failure notes, the one loop
// of host reads and writes, the resolution of DOS path texts and the
// directory name index.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/dos_text.h"
#include "platform/errors.h"
#include "platform/names.h"

namespace tranship::platform::internal {

/// Records a failed call: sets last_error() and *error (when given).
void note_failure(int host_errno, DosError* error);

/// note_failure() for a call that answers false when it fails.
bool fail(int host_errno, DosError* error);

/// Makes a host call again while a signal interrupts it (EINTR); returns
/// what the last call returned, with errno as it left it.
template <typename Call>
auto retry_interrupted(Call call) {
    for (;;) {
        const auto result = call();
        if (result >= 0 || errno != EINTR) return result;
    }
}

/// How a transfer of count bytes by repeated host reads or writes ended:
/// done bytes moved; host_errno is that of the call that failed, 0 when the
/// transfer ended because every byte moved or a call moved none (the end of
/// a file read, a write that the host stopped).
struct Transfer {
    std::size_t done = 0;
    int host_errno = 0;
};

/// The one loop under every read and write of the platform: step(done)
/// moves bytes from done on (a host read or write of count - done bytes)
/// and returns what the host returned; short transfers go on, interrupted
/// ones are made again.
template <typename Step>
Transfer transfer_all(std::size_t count, Step step) {
    Transfer transfer;
    while (transfer.done < count) {
        const auto moved = retry_interrupted([&] { return step(transfer.done); });
        if (moved < 0) {
            transfer.host_errno = errno;
            break;
        }
        if (moved == 0) break;
        transfer.done += static_cast<std::size_t>(moved);
    }
    return transfer;
}

/// What a DOS read or write answers for a transfer: the bytes moved, or -1
/// (noted as a failure) when a call failed.
int64_t transfer_count(const Transfer& transfer, DosError* error);

/// Where a DOS path text lands on the host.
struct ResolvedPath {
    std::string host;        // the whole host path
    std::string directory;   // host path of the directory holding the final component
    std::string name;        // host spelling of the final component; lower case when missing
    bool exists = false;     // the final component was found
    bool directories_found = true;  // every directory on the way was found
    bool index_trusted = false;     // the final component was looked up in a trusted index
};

/// The status of the directories that one operation has asked the host
/// for, by host path: the check that a directory found before is still
/// there and the trust check of its index take one call between them, and
/// so do the two paths of a rename in one directory. Kept for one operation
/// only: another program may change the directory right after.
class DirectoryStatuses {
public:
    /// The status of a directory path, from the host the first time; null,
    /// with errno set by the host, when the call failed.
    const struct stat* of(const std::string& path);
    /// The status taken before, if any.
    const struct stat* taken(const std::string& path) const;

private:
    std::deque<std::pair<std::string, struct stat>> taken_;
};

/// Resolves every component without regard to case. False, with the host
/// errno in *host_errno, when the text names nothing at all (an unmapped
/// drive, an empty text: ENOENT) or when a lookup on the way failed (a
/// directory that cannot be read or searched: its errno); a missing
/// component still gives a host path. statuses, when given, is shared with
/// the other resolutions of the same operation.
bool resolve_path(const std::string& text, ResolvedPath* resolved, int* host_errno,
                  DirectoryStatuses* statuses = nullptr);

/// Resolves only the directory that holds the final component of a text
/// (a search text's pattern, a file whose directory is to be flushed): its
/// host path in *directory, *found false when a directory on the way is
/// missing. A directory found before is checked with one status call, kept
/// in *statuses; with trust_cache it is taken as it stands, and
/// *from_cache tells the caller to resolve again without trust_cache when
/// the host says that it is not there. False only when a lookup failed.
bool resolve_directory_of(const std::string& text, std::string* directory, bool* found, bool trust_cache,
                          bool* from_cache, DirectoryStatuses* statuses, int* host_errno);

/// The host path to hand to host calls for a directory ("" is the current one).
std::string directory_for_calls(const std::string& directory);

/// A host name joined to its host directory ("" is the current one).
std::string join_host(const std::string& directory, const std::string& name);

/// Only "no such entry" and "not a directory" say that a name is not there;
/// any other failure says nothing about it.
bool is_missing_errno(int host_errno);

/// The start of every host's reading of a path text: false (ENOENT) for one
/// that names nothing; else *drive is the upper-case letter of the drive it
/// names ('\0' for none).
bool path_text_start(const std::string& text, char* drive, int* host_errno);

/// Directories are known by device and inode, so that one directory reached
/// by two texts (relative and absolute, other case) has one index.
using DirectoryKey = std::pair<dev_t, ino_t>;

/// The host spelling of a component by the index of its directory, under
/// the ties rule (the exact spelling, the all-lower one, then the first in
/// byte order): found or missing when the directory has an index that can
/// be trusted as it stands, nothing when it has none; no directory read.
/// directory_status, when given, is the directory's status taken in this
/// operation, which then costs no call of its own.
std::optional<Lookup> lookup_in_trusted_index(const std::string& directory,
                                              const std::string& component, std::string* spelling,
                                              const struct stat* directory_status = nullptr);

/// The same, reading the directory's index first when it has none that can
/// be trusted: error, with the errno, when the directory cannot be read.
Lookup lookup_in_index(const std::string& directory, const std::string& component,
                       std::string* spelling, int* host_errno);

/// Forgets every directory name index.
void forget_indexes();

enum class EntryKind { regular, other, unknown };

/// Our own changes to a directory, made with the resolution of a path in it
/// that tells whether the directory's index was trusted just before the
/// change; commit(), after the host call succeeded, updates the index in
/// place rather than have it read again.
class IndexChange {
public:
    explicit IndexChange(const ResolvedPath& resolved);
    /// An unknown kind is that of the name removed just before (a rename
    /// within the directory), else asked of the host.
    void added(const std::string& name, EntryKind kind);
    void removed(const std::string& name);
    void commit();

private:
    struct Change {
        std::string name;
        bool added;
        EntryKind kind;
    };
    std::string directory_;
    bool trusted_ = false;
    std::vector<Change> changes_;
};

/// The names that a directory search can see in a directory, in upper case,
/// sorted and without repeats, whose names start with prefix (already upper
/// case). False when the directory cannot be read.
bool visible_names(const std::string& directory, const std::string& prefix,
                   std::vector<std::string>* names, int* host_errno,
                   const struct stat* directory_status = nullptr);

/// The sub-directories of a directory whose names fit 8.3, in upper case,
/// sorted and without repeats. False when the directory cannot be read.
bool directory_names(const std::string& directory, std::vector<std::string>* names, int* host_errno,
                     const struct stat* directory_status = nullptr);

/// Whether a host name is one that DOS can show: one to eight characters,
/// an optional dot and up to three more, only characters DOS allows.
bool fits_8_3(const std::string& name);

}  // namespace tranship::platform::internal
