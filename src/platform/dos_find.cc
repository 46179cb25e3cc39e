// Find first / find next over a directory's name index, with the wildcard
// rules of DOS: an 8-character name and a 3-character extension.
#include <cerrno>
#include <cstring>

#include "platform/errors.h"
#include "platform/names.h"
#include "platform/platform_internal.h"

namespace tranship::platform {

namespace {

constexpr std::size_t name_width = 8;
constexpr std::size_t extension_width = 3;

// Characters that DOS refuses in a name; control characters and bytes
// beyond ASCII are left out as well, since no code page is known here.
bool allowed_in_name(char c) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7f) return false;
    return std::strchr("\"*+,./:;<=>?[\\]|", c) == nullptr;
}

// One field of a pattern, padded with blanks: "*" turns the rest of the
// field into "?", characters beyond the field's width are dropped.
std::string pattern_field(const std::string& text, std::size_t width) {
    std::string field;
    for (const char c : text) {
        if (field.size() == width) break;
        if (c == '*') {
            field.append(width - field.size(), '?');
            break;
        }
        field.push_back(c);
    }
    field.append(width - field.size(), ' ');
    return upper_case(field);
}

void split_at_last_dot(const std::string& text, std::string* name, std::string* extension) {
    const std::size_t dot = text.rfind('.');
    if (dot == std::string::npos) {
        *name = text;
        extension->clear();
    } else {
        *name = text.substr(0, dot);
        *extension = text.substr(dot + 1);
    }
}

// The characters before the first wildcard of the pattern's name field:
// every name the pattern can match begins with them.
std::string literal_prefix(const std::string& pattern) {
    std::string name;
    std::string extension;
    split_at_last_dot(pattern, &name, &extension);
    std::string prefix;
    for (const char c : name) {
        if (c == '?' || c == '*' || prefix.size() == name_width) break;
        prefix.push_back(c);
    }
    return upper_case(prefix);
}

}  // namespace

namespace internal {

bool fits_8_3(const std::string& name) {
    std::string base;
    std::string extension;
    split_at_last_dot(name, &base, &extension);
    if (base.empty() || base.size() > name_width || extension.size() > extension_width) return false;
    if (name.back() == '.') return false;
    for (const char c : base) {
        if (!allowed_in_name(c)) return false;
    }
    for (const char c : extension) {
        if (!allowed_in_name(c)) return false;
    }
    return true;
}

}  // namespace internal

bool dos_name_matches(const std::string& pattern, const std::string& name) {
    std::string name_part;
    std::string extension_part;
    split_at_last_dot(name, &name_part, &extension_part);
    if (name_part.size() > name_width || extension_part.size() > extension_width) return false;
    std::string pattern_name;
    std::string pattern_extension;
    split_at_last_dot(pattern, &pattern_name, &pattern_extension);

    const std::string wanted =
        pattern_field(pattern_name, name_width) + pattern_field(pattern_extension, extension_width);
    std::string padded = upper_case(name_part);
    padded.append(name_width - padded.size(), ' ');
    padded += upper_case(extension_part);
    padded.append(name_width + extension_width - padded.size(), ' ');
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        if (wanted[i] != '?' && wanted[i] != padded[i]) return false;
    }
    return true;
}

namespace {

// Splits a search text into its directory, resolved on the host, and the
// name pattern. 0, or the host errno when the directory cannot be had.
// *statuses keeps the directory's status when its resolution took it.
int search_directory(const std::string& pattern, std::string* directory, std::string* name_pattern,
                     internal::DirectoryStatuses* statuses) {
    const std::size_t name_start = find_file_name(pattern);
    *name_pattern = pattern.substr(name_start);
    if (name_pattern->empty()) return ENOENT;
    directory->clear();
    if (name_start != 0) {
        // The directory is the one that holds the pattern, found (and kept)
        // like the directory of any file.
        bool found = false;
        bool from_cache = false;
        int host_errno = 0;
        if (!internal::resolve_directory_of(pattern, directory, &found, false, &from_cache, statuses,
                                            &host_errno)) {
            return host_errno;
        }
        if (!found) return ENOENT;
    }
    return 0;
}

}  // namespace

Lookup dos_find_first(const std::string& pattern, DirectorySearch* search, std::string* name,
                      DosError* error) {
    *search = DirectorySearch{};
    const auto failed = [error](int host_errno) {
        internal::note_failure(host_errno, error);
        return internal::is_missing_errno(host_errno) ? Lookup::missing : Lookup::error;
    };
    std::string directory;
    std::string name_pattern;
    internal::DirectoryStatuses statuses;
    if (const int host_errno = search_directory(pattern, &directory, &name_pattern, &statuses);
        host_errno != 0) {
        return failed(host_errno);
    }

    std::vector<std::string> candidates;
    int host_errno = 0;
    if (!internal::visible_names(directory, literal_prefix(name_pattern), &candidates, &host_errno,
                                 statuses.taken(internal::directory_for_calls(directory)))) {
        return failed(host_errno);
    }
    for (std::string& candidate : candidates) {
        if (dos_name_matches(name_pattern, candidate)) search->names.push_back(std::move(candidate));
    }
    if (search->names.empty()) return failed(ENOENT);
    return dos_find_next(search, name) ? Lookup::found : Lookup::missing;
}

std::vector<std::string> dos_find_directories(const std::string& pattern, DosError* error) {
    std::vector<std::string> found;
    if (error) *error = DosError{};
    std::string directory;
    std::string name_pattern;
    internal::DirectoryStatuses statuses;
    if (const int host_errno = search_directory(pattern, &directory, &name_pattern, &statuses);
        host_errno != 0) {
        internal::note_failure(host_errno, error);
        return found;
    }
    std::vector<std::string> candidates;
    int host_errno = 0;
    if (!internal::directory_names(directory, &candidates, &host_errno,
                                   statuses.taken(internal::directory_for_calls(directory)))) {
        internal::note_failure(host_errno, error);
        return found;
    }
    for (std::string& candidate : candidates) {
        if (dos_name_matches(name_pattern, candidate)) found.push_back(std::move(candidate));
    }
    return found;
}

bool dos_find_next(DirectorySearch* search, std::string* name) {
    if (search->next >= search->names.size()) return false;
    *name = search->names[search->next++];
    return true;
}

}  // namespace tranship::platform
