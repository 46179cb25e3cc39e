// DOS path texts on a case-sensitive host: the drive table and the
// resolution of each component without regard to case (the directory name
// index it falls back on is in name_index.cc).
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <unordered_map>
#include <utility>

#include "platform/dos_text.h"
#include "platform/errors.h"
#include "platform/host_calls.h"
#include "platform/names.h"
#include "platform/platform_internal.h"
#include "platform/testing.h"

namespace tranship::platform {

namespace {

using internal::DirectoryKey;
using internal::is_missing_errno;
using internal::join_host;

std::array<std::string, 26> drive_table;

bool is_separator(char c) { return c == '\\' || c == '/'; }

// The directories on the way to a file, once found: the DOS text of the
// directory part (upper case) -> its host path and identity. A pass names
// the same few directories thousands of times, and finding each component
// again costs two status calls apiece; one status call of the directory
// found before tells whether it is still the same directory, and the same
// call serves the trust check of its name index.
struct FoundDirectory {
    std::string host;
    DirectoryKey key;
};
std::unordered_map<std::string, FoundDirectory> found_directories;

// Only "no such entry" and "not a directory" on the way say that a name is
// not there; any other failure says nothing about it.
Lookup probe(const std::string& path, int* host_errno) {
    struct stat status {};
    if (host_calls().stat(path.c_str(), &status) == 0) return Lookup::found;
    if (is_missing_errno(errno)) return Lookup::missing;
    *host_errno = errno;
    return Lookup::error;
}

// The host spelling of one component in a directory. A trusted index
// answers at the cost of one status call of the directory; without one the
// text as given and then in lower case are tried, and only when both miss
// is the directory read. A directory that cannot be read is an error, not
// a miss: a caller that took it for one could create a second spelling of
// a name that is there, or pass over mail.
Lookup find_component(const std::string& directory, const std::string& component,
                      std::string* spelling, bool* index_trusted, int* host_errno,
                      const struct stat* directory_status = nullptr) {
    *index_trusted = false;
    if (component == "." || component == "..") {
        *spelling = component;
        return probe(join_host(internal::directory_for_calls(directory), component), host_errno);
    }
    const std::optional<Lookup> indexed =
        internal::lookup_in_trusted_index(directory, component, spelling, directory_status);
    if (indexed) {
        *index_trusted = true;
        return *indexed;
    }
    const Lookup direct = probe(join_host(directory, component), host_errno);
    if (direct != Lookup::missing) {
        *spelling = component;
        return direct;
    }
    const std::string lower = lower_case(component);
    if (lower != component) {
        const Lookup lowered = probe(join_host(directory, lower), host_errno);
        if (lowered != Lookup::missing) {
            *spelling = lower;
            return lowered;
        }
    }
    return internal::lookup_in_index(directory, component, spelling, host_errno);
}

// Where a path text starts on the host: a mapped drive's directory, the
// root, or "" for the current directory; *position is where its components
// begin. False (ENOENT) for a text that names nothing.
bool path_base(const std::string& text, std::string* base, std::size_t* position, int* host_errno) {
    base->clear();
    *position = 0;
    char letter = '\0';
    if (!internal::path_text_start(text, &letter, host_errno)) return false;
    if (letter != '\0') {
        if (drive_table[static_cast<std::size_t>(letter - 'A')].empty()) {
            *host_errno = ENOENT;
            return false;
        }
        // A drive's current directory is its root: the program always
        // names whole paths.
        *base = drive_table[static_cast<std::size_t>(letter - 'A')];
        *position = 2;
    } else if (is_separator(text[0])) {
        base->assign(1, '/');
    }
    return true;
}

// The host path of a directory found before, while it is still the same
// directory (or, with trust_cache, as it stands); a cached one that is gone
// or another is forgotten.
bool remembered_directory(const std::string& directory_text, bool trust_cache,
                          internal::DirectoryStatuses* statuses, std::string* directory) {
    const auto found = found_directories.find(directory_text);
    if (found == found_directories.end()) return false;
    if (trust_cache) {
        *directory = found->second.host;
        return true;
    }
    const struct stat* status = statuses->of(found->second.host);
    if (status && S_ISDIR(status->st_mode) &&
        DirectoryKey{status->st_dev, status->st_ino} == found->second.key) {
        *directory = found->second.host;
        return true;
    }
    found_directories.erase(found);
    return false;
}

// The host path of the directory that holds the final component. Once a
// directory on the way is missing, the rest keep their spelling as given
// and *directories_found is false. False only when a lookup failed.
bool find_directories(const std::string& base, const std::vector<std::string>& components,
                      bool trust_cache, bool* from_cache, internal::DirectoryStatuses* statuses,
                      std::string* directory, bool* directories_found, int* host_errno) {
    *directory = base;
    *directories_found = true;
    *from_cache = false;
    if (components.size() < 2) return true;
    std::string directory_text = base;
    for (std::size_t i = 0; i + 1 < components.size(); ++i) {
        directory_text += '\\';
        directory_text += upper_case(components[i]);
    }
    if (remembered_directory(directory_text, trust_cache, statuses, directory)) {
        *from_cache = trust_cache;
        return true;
    }
    for (std::size_t i = 0; i + 1 < components.size(); ++i) {
        std::string spelling;
        bool ignored = false;
        if (*directories_found) {
            const Lookup found = find_component(*directory, components[i], &spelling, &ignored, host_errno);
            if (found == Lookup::error) return false;
            if (found == Lookup::missing) *directories_found = false;
        }
        if (!*directories_found) spelling = components[i];
        *directory = join_host(*directory, spelling);
    }
    if (*directories_found) {
        const struct stat* status = statuses->of(*directory);
        if (status && S_ISDIR(status->st_mode)) {
            found_directories[directory_text] = {*directory, DirectoryKey{status->st_dev, status->st_ino}};
        }
    }
    return true;
}

}  // namespace

void map_drive(char letter, const std::string& host_directory) {
    const char upper = upper_char(letter);
    if (upper < 'A' || upper > 'Z') return;
    std::string directory = host_directory;
    while (directory.size() > 1 && directory.back() == '/') directory.pop_back();
    drive_table[static_cast<std::size_t>(upper - 'A')] = directory;
    // A new drive is a new start: no index outlives the directories it was
    // made for.
    forget_name_indexes();
}

void forget_name_indexes() {
    internal::forget_indexes();
    found_directories.clear();
}

bool host_path_of(const std::string& path, std::string* host_path, DosError* error) {
    internal::ResolvedPath resolved;
    int host_errno = 0;
    if (!internal::resolve_path(path, &resolved, &host_errno) || !resolved.directories_found) {
        internal::note_failure(host_errno ? host_errno : ENOENT, error);
        return false;
    }
    *host_path = resolved.host;
    // The path is handed to other programs (a mailer reads it from a flow
    // file), which do not share our current directory.
    if (host_path->empty() || host_path->front() != '/') {
        std::vector<char> buffer(4096);
        while (!host_calls().getcwd(buffer.data(), buffer.size())) {
            // A relative path would name another file for the program
            // that reads it.
            if (errno != ERANGE) {
                internal::note_failure(errno, error);
                return false;
            }
            buffer.resize(buffer.size() * 2);
        }
        std::string absolute = buffer.data();
        if (*host_path != ".") {
            if (absolute.back() != '/') absolute += '/';
            absolute += host_path->rfind("./", 0) == 0 ? host_path->substr(2) : *host_path;
        }
        *host_path = absolute;
    }
    return true;
}

std::string shown_path(const std::string& path) {
    if (path.size() >= 2 && path[1] == ':') return path;
    std::string text = path;
    while (!text.empty() && is_separator(text.back())) text.pop_back();
    // The longest part of the text whose directories are there is shown in
    // its host spelling; the rest in lower case.
    std::string rest;
    std::string shown;
    for (;;) {
        internal::ResolvedPath resolved;
        int host_errno = 0;
        if (text.empty() || (internal::resolve_path(text, &resolved, &host_errno) && resolved.directories_found)) {
            shown = text.empty() ? std::string(!path.empty() && is_separator(path.front()) ? "/" : "") : resolved.host;
            break;
        }
        const std::size_t cut = text.find_last_of("\\/");
        const std::size_t start = cut == std::string::npos ? 0 : cut + 1;
        rest = "/" + lower_case(text.substr(start)) + rest;
        text.resize(cut == std::string::npos ? 0 : cut);
    }
    if (!rest.empty()) shown = shown.empty() || shown.back() == '/' ? shown + rest.substr(1) : shown + rest;
    if (!path.empty() && is_separator(path.back()) && (shown.empty() || shown.back() != '/')) shown += '/';
    return shown;
}

namespace internal {

std::string join_host(const std::string& directory, const std::string& name) {
    if (directory.empty()) return name;
    if (directory.back() == '/') return directory + name;
    return directory + "/" + name;
}

const struct stat* DirectoryStatuses::of(const std::string& path) {
    if (const struct stat* known = taken(path)) return known;
    struct stat status {};
    if (host_calls().stat(path.c_str(), &status) != 0) return nullptr;
    taken_.emplace_back(path, status);
    return &taken_.back().second;
}

bool resolve_directory_of(const std::string& text, std::string* directory, bool* found, bool trust_cache,
                          bool* from_cache, DirectoryStatuses* statuses, int* host_errno) {
    std::string base;
    std::size_t position = 0;
    if (!path_base(text, &base, &position, host_errno)) return false;
    return find_directories(base, path_components(text, position), trust_cache, from_cache, statuses,
                            directory, found, host_errno);
}

bool resolve_path(const std::string& text, ResolvedPath* resolved, int* host_errno,
                  DirectoryStatuses* statuses) {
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
        const Lookup found = probe(resolved->host, host_errno);
        if (found == Lookup::error) return false;
        resolved->exists = found == Lookup::found;
        resolved->directories_found = resolved->exists;
        return true;
    }
    std::string directory;
    bool from_cache = false;
    if (!find_directories(base, components, false, &from_cache, statuses, &directory,
                          &resolved->directories_found, host_errno)) {
        return false;
    }
    const std::string& last = components.back();
    std::string spelling;
    if (resolved->directories_found) {
        const Lookup found = find_component(directory, last, &spelling, &resolved->index_trusted, host_errno,
                                            statuses->taken(directory_for_calls(directory)));
        if (found == Lookup::error) return false;
        resolved->exists = found == Lookup::found;
    }
    if (!resolved->exists) spelling = last == "." || last == ".." ? last : lower_case(last);
    resolved->directory = directory;
    resolved->name = spelling;
    resolved->host = join_host(directory, spelling);
    return true;
}

}  // namespace internal

}  // namespace tranship::platform
