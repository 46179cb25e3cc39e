// The parts of path resolution that are the same on every host.
#include <sys/stat.h>

#include <cerrno>
#include <string>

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

}  // namespace tranship::platform::internal
