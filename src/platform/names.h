// Directories and names: status, delete, rename, link, make a directory,
// the host path a DOS path text names, and directory searches.
//
// Host-neutral: a second host implements these declarations as they stand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/errors.h"

namespace tranship::platform {

[[nodiscard]] bool dos_delete(const std::string& path, DosError* error);

/// Makes a directory (mode 0777 less the umask), its final component in
/// lower case on the host. Fails when the name exists, whatever it is.
/// Durability of the new name is the caller's: dos_flush_directory_of(path).
[[nodiscard]] bool dos_make_directory(const std::string& path, DosError* error);

/// Renames a file; fails when the target exists, never replacing it.
[[nodiscard]] bool dos_rename(const std::string& from, const std::string& to, DosError* error);

struct FileStatus {
    bool is_directory = false;
    bool is_regular = false;
    int64_t length = 0;
    int64_t modified = 0;  // seconds on the clock of clock_now()
};

/// The answer of a lookup. Only a host "no such entry" (ENOENT) or "not a
/// directory" (ENOTDIR) is `missing`, with file_not_found or path_not_found
/// in the error; any other failure on the way (a directory that cannot be
/// read or searched, an I/O error) is `error`, with its errno: the name may
/// well be there.
enum class Lookup { found, missing, error };

/// File status, three-valued: found (status filled), missing, or error.
[[nodiscard]] Lookup dos_lookup(const std::string& path, FileStatus* status, DosError* error);

/// dos_lookup() == found: for callers to whom "missing" and "error" are
/// the same answer.
[[nodiscard]] bool dos_stat(const std::string& path, FileStatus* status, DosError* error);

/// Whether the file's attributes allow reading.
[[nodiscard]] bool dos_read_access(const std::string& path);

/// Whether this process may write the file, or make and remove names in the
/// directory; false with the host's reason in *error.
[[nodiscard]] bool dos_write_access(const std::string& path, DosError* error);

/// The host path that a DOS path text names: existing components in their
/// host spelling, a missing final component in lower case, as a create would
/// make it; always absolute, since other programs read it. False, with the
/// reason in *error when given, when a directory on the way does not exist,
/// the drive is not mapped, or a lookup or the current directory failed.
[[nodiscard]] bool host_path_of(const std::string& path, std::string* host_path,
                                DosError* error = nullptr);

/// A path text as messages show it: the host path it names, as the
/// configuration wrote it or a run made it (existing components in their
/// host spelling, relative when the text is; from a component that is not
/// there on, in lower case, as a run would make it), so that a sysop finds
/// /var/spool/ftn/outb/01180002.cut where the program says \VAR\...\.CUT.
/// Texts on a mapped drive letter, which only tests set up, stay as they are.
std::string shown_path(const std::string& path);

/// A directory search (find first / find next). Each search keeps its own
/// state, so several can be alive at once.
struct DirectorySearch {
    std::vector<std::string> names;  // matching names, upper case, sorted
    std::size_t next = 0;
};

/// Starts a search for a pattern such as C:\OUT\????????.?LO: ordinary,
/// non-hidden regular files whose names fit 8.3, matched with DOS wildcard
/// rules ignoring case. found: the first name (upper case) is in *name;
/// missing: nothing matches (or the directory is not there); error: the
/// directory could not be read, with the reason in *error, and its files
/// may be there.
[[nodiscard]] Lookup dos_find_first(const std::string& pattern, DirectorySearch* search,
                                    std::string* name, DosError* error);
[[nodiscard]] bool dos_find_next(DirectorySearch* search, std::string* name);

/// The sub-directories of a directory whose names fit 8.3 and match the
/// pattern of a search text such as C:\OUT\????????.PNT, with the rules of
/// dos_find_first: upper case, sorted, hidden names left out. Empty when none
/// match or the directory cannot be read; then *error (when given) tells
/// which: a missing directory, or a host error. A file search never returns
/// directories; this is the one call that does.
std::vector<std::string> dos_find_directories(const std::string& pattern, DosError* error = nullptr);

/// DOS wildcard matching of one 8.3 name against one pattern ("?", "*").
bool dos_name_matches(const std::string& pattern, const std::string& name);

/// Sets a file's modification time to now.
[[nodiscard]] bool dos_touch(const std::string& path, DosError* error);

/// Gives the file at from a second name; fails when to exists, never
/// replacing it (and where the file system has no hard links).
[[nodiscard]] bool dos_link(const std::string& from, const std::string& to, DosError* error);

}  // namespace tranship::platform
