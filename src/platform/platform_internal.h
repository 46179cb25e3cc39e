// What the files of the platform layer share: failure notes, case folding,
// the resolution of DOS path texts and the directory name index.
#pragma once

#include <string>
#include <vector>

#include "platform/platform.h"

namespace tranship::platform::internal {

/// Records a failed call: sets last_error() and *error (when given).
void note_failure(int host_errno, DosError* error);

/// ASCII case folding: DOS names are ASCII, and other bytes keep their value.
std::string ascii_lower(std::string text);
std::string ascii_upper(std::string text);

/// Where a DOS path text lands on the host.
struct ResolvedPath {
    std::string host;        // the whole host path
    std::string directory;   // host path of the directory holding the final component
    std::string name;        // host spelling of the final component; lower case when missing
    bool exists = false;     // the final component was found
    bool directories_found = true;  // every directory on the way was found
    bool index_trusted = false;     // the final component was looked up in a trusted index
};

/// Resolves every component without regard to case. False, with the host
/// errno in *host_errno, when the text names nothing at all (an unmapped
/// drive, an empty text: ENOENT) or when a lookup on the way failed (a
/// directory that cannot be read or searched: its errno); a missing
/// component still gives a host path.
bool resolve_path(const std::string& text, ResolvedPath* resolved, int* host_errno);

/// The host path to hand to host calls for a directory ("" is the current one).
std::string directory_for_calls(const std::string& directory);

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
                   std::vector<std::string>* names, int* host_errno);

/// The sub-directories of a directory whose names fit 8.3, in upper case,
/// sorted and without repeats. False when the directory cannot be read.
bool directory_names(const std::string& directory, std::vector<std::string>* names, int* host_errno);

/// Whether a host name is one that DOS can show: one to eight characters,
/// an optional dot and up to three more, only characters DOS allows.
bool fits_8_3(const std::string& name);

}  // namespace tranship::platform::internal
