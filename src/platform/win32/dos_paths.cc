// DOS path texts on Windows: a drive letter is a drive letter, "\" and "/"
// both separate, and the file system itself ignores case, so a text names
// its host path directly. The drive table of the tests maps a letter to a
// directory; names are shown and handed to other programs in their host
// spelling.
#include <algorithm>
#include <array>
#include <cerrno>

#include "platform/dos_text.h"
#include "platform/errors.h"
#include "platform/names.h"
#include "platform/platform_internal.h"
#include "platform/testing.h"
#include "platform/win32/win32_internal.h"

namespace tranship::platform {

namespace {

using internal::join_host;
using win32::is_separator;

std::array<std::string, 26> drive_table;

// Where a path text starts on the host: a mapped drive's directory, a
// drive's root, the root of the current drive, a network share's "\\", or
// "" for the current directory; *position is where its components begin.
// False (ENOENT) for a text that names nothing.
bool path_base(const std::string& text, std::string* base, std::size_t* position, int* host_errno) {
    base->clear();
    *position = 0;
    char letter = '\0';
    if (!internal::path_text_start(text, &letter, host_errno)) return false;
    if (letter != '\0') {
        const std::string& mapped = drive_table[static_cast<std::size_t>(letter - 'A')];
        // A drive's current directory is its root: the program always
        // names whole paths.
        *base = mapped.empty() ? std::string(1, letter) + ":\\" : mapped;
        *position = 2;
    } else if (text.size() >= 2 && is_separator(text[0]) && is_separator(text[1])) {
        *base = "\\\\";
        *position = 2;
    } else if (is_separator(text[0])) {
        *base = "\\";
    }
    return true;
}

// Whether a host path is there: found (with its attributes), missing
// (only "no such file" and "no such path"), or error.
Lookup query(const std::string& host, WIN32_FILE_ATTRIBUTE_DATA* data, int* host_errno) {
    WIN32_FILE_ATTRIBUTE_DATA ignored;
    if (!data) data = &ignored;
    if (host_calls().GetFileAttributesExW(win32::widen(host).c_str(), GetFileExInfoStandard, data))
        return Lookup::found;
    const int cause = win32::errno_of(win32::failure_code());
    if (internal::is_missing_errno(cause)) return Lookup::missing;
    *host_errno = cause;
    return Lookup::error;
}

bool has_wildcard(const std::string& component) { return component.find_first_of("?*") != std::string::npos; }

// The host spelling of one name in a directory, as the directory has it:
// found, missing, or error (with its errno) when the directory could not
// be asked.
Lookup spelling_in(const std::string& directory, const std::string& name, std::string* spelling,
                   int* host_errno) {
    if (name == "." || name == ".." || has_wildcard(name)) return Lookup::missing;
    WIN32_FIND_DATAW data;
    const HANDLE search = host_calls().FindFirstFileExW(win32::widen(join_host(directory, name)).c_str(),
                                                        FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) {
        const int cause = win32::errno_of(win32::failure_code());
        if (internal::is_missing_errno(cause)) return Lookup::missing;
        *host_errno = cause;
        return Lookup::error;
    }
    host_calls().FindClose(search);
    *spelling = win32::narrow(data.cFileName);
    return Lookup::found;
}

// The length of the root of a host path: "C:\", "\\server\share\", "\" or
// nothing for a relative one.
std::size_t root_length(const std::string& host) {
    if (host.size() >= 2 && host[1] == ':') return host.size() >= 3 && is_separator(host[2]) ? 3 : 2;
    if (host.size() >= 2 && is_separator(host[0]) && is_separator(host[1])) {
        std::size_t at = host.find_first_of("\\/", 2);
        if (at == std::string::npos) return host.size();
        at = host.find_first_of("\\/", at + 1);
        return at == std::string::npos ? host.size() : at + 1;
    }
    return !host.empty() && is_separator(host[0]) ? 1 : 0;
}

// A host path with each component that is there in its host spelling;
// from the first that is not, in lower case when lower_rest says so. False
// (with the errno) when a directory could not be asked: another spelling
// of the path would name the same file, but not as every other line does.
bool host_spelling(const std::string& host, bool lower_rest, std::string* spelled, int* host_errno) {
    const std::size_t root = root_length(host);
    *spelled = host.substr(0, root);
    bool found = true;
    for (const std::string& component : path_components(host, root)) {
        std::string name = component;
        if (found) {
            const Lookup there = spelling_in(*spelled, component, &name, host_errno);
            if (there == Lookup::error) return false;
            found = there == Lookup::found || component == "." || component == "..";
        }
        if (!found && lower_rest) name = lower_case(component);
        *spelled = join_host(*spelled, name);
    }
    return true;
}

bool is_mapped_drive(const std::string& path) {
    if (path.size() < 2 || path[1] != ':') return false;
    const char letter = upper_char(path[0]);
    return letter >= 'A' && letter <= 'Z' && !drive_table[static_cast<std::size_t>(letter - 'A')].empty();
}

}  // namespace

void map_drive(char letter, const std::string& host_directory) {
    const char upper = upper_char(letter);
    if (upper < 'A' || upper > 'Z') return;
    std::string directory = host_directory;
    while (directory.size() > 3 && is_separator(directory.back())) directory.pop_back();
    drive_table[static_cast<std::size_t>(upper - 'A')] = directory;
}

// The file system answers every lookup itself, without regard to case:
// there is no name index to forget.
void forget_name_indexes() {}

bool host_path_of(const std::string& path, std::string* host_path, DosError* error) {
    internal::ResolvedPath resolved;
    int host_errno = 0;
    if (!internal::resolve_path(path, &resolved, &host_errno) || !resolved.directories_found) {
        internal::note_failure(host_errno ? host_errno : ENOENT, error);
        return false;
    }
    // The path is handed to other programs (a mailer reads it from a flow
    // file), which do not share our current directory.
    const std::wstring wide = win32::widen(resolved.host);
    std::wstring full(MAX_PATH, L'\0');
    for (;;) {
        const DWORD size = host_calls().GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(),
                                                         nullptr);
        if (size == 0) return win32::fail(win32::failure_code(), error);
        if (size < full.size()) {
            full.resize(size);
            break;
        }
        full.resize(size);
    }
    if (!host_spelling(win32::narrow(full), false, host_path, &host_errno)) return internal::fail(host_errno, error);
    return true;
}

std::string shown_path(const std::string& path) {
    if (is_mapped_drive(path)) return path;
    internal::ResolvedPath resolved;
    int host_errno = 0;
    std::string shown;
    // A message shows the path as well as it can be had.
    if (!internal::resolve_path(path, &resolved, &host_errno) ||
        !host_spelling(resolved.host, true, &shown, &host_errno))
        shown = path;
    std::replace(shown.begin(), shown.end(), '/', '\\');
    if (!path.empty() && is_separator(path.back()) && (shown.empty() || shown.back() != '\\')) shown += '\\';
    return shown;
}

namespace internal {

std::string join_host(const std::string& directory, const std::string& name) {
    if (directory.empty()) return name;
    if (is_separator(directory.back())) return directory + name;
    if (directory.size() == 2 && directory[1] == ':') return directory + "\\" + name;
    return directory + "\\" + name;
}

const struct stat* DirectoryStatuses::of(const std::string& path) {
    if (const struct stat* known = taken(path)) return known;
    WIN32_FILE_ATTRIBUTE_DATA data;
    int host_errno = 0;
    if (query(path, &data, &host_errno) != Lookup::found) {
        errno = host_errno != 0 ? host_errno : ENOENT;
        return nullptr;
    }
    struct stat status {};
    status.st_mode = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? S_IFDIR : S_IFREG;
    taken_.emplace_back(path, status);
    return &taken_.back().second;
}

bool resolve_directory_of(const std::string& text, std::string* directory, bool* found, bool trust_cache,
                          bool* from_cache, DirectoryStatuses* statuses, int* host_errno) {
    (void)trust_cache;
    (void)statuses;
    *from_cache = false;
    std::string base;
    std::size_t position = 0;
    if (!path_base(text, &base, &position, host_errno)) return false;
    const std::vector<std::string> components = path_components(text, position);
    *directory = base;
    for (std::size_t i = 0; i + 1 < components.size(); ++i) *directory = join_host(*directory, components[i]);
    *found = true;
    if (components.size() < 2 && base.empty()) return true;
    WIN32_FILE_ATTRIBUTE_DATA data;
    const Lookup there = query(directory_for_calls(*directory), &data, host_errno);
    if (there == Lookup::error) return false;
    *found = there == Lookup::found && (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    return true;
}

bool resolve_path(const std::string& text, ResolvedPath* resolved, int* host_errno, DirectoryStatuses* statuses) {
    *resolved = ResolvedPath{};
    DirectoryStatuses own_statuses;
    if (!statuses) statuses = &own_statuses;
    std::string base;
    std::size_t position = 0;
    if (!path_base(text, &base, &position, host_errno)) return false;
    const std::vector<std::string> components = path_components(text, position);
    if (components.empty()) {
        // The drive or the root itself.
        resolved->host = directory_for_calls(base);
        resolved->directory = resolved->host;
        const Lookup found = query(resolved->host, nullptr, host_errno);
        if (found == Lookup::error) return false;
        resolved->exists = found == Lookup::found;
        resolved->directories_found = resolved->exists;
        return true;
    }
    std::string directory;
    bool from_cache = false;
    if (!resolve_directory_of(text, &directory, &resolved->directories_found, false, &from_cache, statuses,
                              host_errno)) {
        return false;
    }
    const std::string& last = components.back();
    std::string name = last;
    if (resolved->directories_found) {
        const Lookup found = query(join_host(directory, last), nullptr, host_errno);
        if (found == Lookup::error) return false;
        resolved->exists = found == Lookup::found;
    }
    // A name that the run creates is made in lower case, as the mailers
    // beside us look for it; one that is there is opened as it is spelled.
    if (!resolved->exists && last != "." && last != "..") name = lower_case(last);
    resolved->directory = directory;
    resolved->name = name;
    resolved->host = join_host(directory, name);
    return true;
}

namespace {

// The entries of a directory that pass keep, by their long names: the
// short 8.3 aliases Windows makes are never looked at, so a long name
// never matches a pattern through its alias.
bool directory_entries(const std::string& directory, bool (*keep)(const WIN32_FIND_DATAW&, const std::string&),
                       const std::string& prefix, std::vector<std::string>* names, int* host_errno) {
    names->clear();
    WIN32_FIND_DATAW data;
    const std::string pattern = join_host(directory_for_calls(directory), "*");
    const HANDLE search = host_calls().FindFirstFileExW(win32::widen(pattern).c_str(), FindExInfoBasic, &data,
                                                        FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) {
        const DWORD code = win32::failure_code();
        // The root of an empty drive has not even "." and "..".
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_NO_MORE_FILES) return true;
        *host_errno = win32::errno_of(code);
        return false;
    }
    DWORD end = ERROR_SUCCESS;
    for (;;) {
        const std::string name = win32::narrow(data.cFileName);
        if (!name.empty() && name[0] != '.' && fits_8_3(name) && keep(data, name)) {
            std::string upper = upper_case(name);
            if (upper.compare(0, prefix.size(), prefix) == 0) names->push_back(std::move(upper));
        }
        if (!host_calls().FindNextFileW(search, &data)) {
            end = win32::failure_code();
            break;
        }
    }
    host_calls().FindClose(search);
    if (end != ERROR_NO_MORE_FILES) {
        *host_errno = win32::errno_of(end);
        return false;
    }
    std::sort(names->begin(), names->end());
    names->erase(std::unique(names->begin(), names->end()), names->end());
    return true;
}

bool is_ordinary_file(const WIN32_FIND_DATAW& data, const std::string&) {
    return (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                     FILE_ATTRIBUTE_DEVICE)) == 0;
}

bool is_directory(const WIN32_FIND_DATAW& data, const std::string&) {
    return (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
           (data.dwFileAttributes & FILE_ATTRIBUTE_HIDDEN) == 0;
}

}  // namespace

bool visible_names(const std::string& directory, const std::string& prefix, std::vector<std::string>* names,
                   int* host_errno, const struct stat* directory_status) {
    (void)directory_status;
    return directory_entries(directory, is_ordinary_file, prefix, names, host_errno);
}

bool directory_names(const std::string& directory, std::vector<std::string>* names, int* host_errno,
                     const struct stat* directory_status) {
    (void)directory_status;
    return directory_entries(directory, is_directory, "", names, host_errno);
}

}  // namespace internal

}  // namespace tranship::platform
