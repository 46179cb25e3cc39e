// The parts of path resolution that are the same on every host.
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "platform/dos_text.h"
#include "platform/platform_internal.h"

namespace tranship::platform::internal {

std::string directory_for_calls(const std::string& directory) {
    return directory.empty() ? std::string(".") : directory;
}

bool is_missing_errno(int host_errno) { return host_errno == ENOENT || host_errno == ENOTDIR; }

const struct stat* DirectoryStatuses::taken(const std::string& path) const {
    for (const auto& [taken_path, status] : taken_) {
        if (taken_path == path) return &status;
    }
    return nullptr;
}

bool path_text_start(const std::string& text, char* drive, int* host_errno) {
    *drive = '\0';
    // The host reads a name up to its first NUL, so a text that holds one
    // would reach another file than it names (a flow line can hold any byte).
    if (text.find('\0') != std::string::npos || text.empty()) {
        *host_errno = ENOENT;
        return false;
    }
    if (text.size() >= 2 && text[1] == ':') {
        const char letter = upper_char(text[0]);
        if (letter < 'A' || letter > 'Z') {
            *host_errno = ENOENT;
            return false;
        }
        *drive = letter;
    }
    return true;
}

}  // namespace tranship::platform::internal
