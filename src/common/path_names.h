// DOS path names taken apart and put together.
#pragma once

#include <cstddef>
#include <string>

namespace tranship {

/// Position of the "." that begins the extension of the last component, or
/// the end of the text when it has none.
std::size_t find_extension(const std::string& path);

/// Position just after the last separator ("\", "/", ":"), 0 when there is
/// none, the end when the text ends with one.
std::size_t find_file_name(const std::string& path);

struct PathParts {
    std::string directory;  // with its trailing separator; empty when none
    std::string name;
    std::string extension;  // with its dot; empty when none
};

/// Cuts a path into directory, name and extension.
PathParts split_path(const std::string& path);

/// Builds a path from directory, name and extension: a "\" after a
/// directory that does not end in one, a "." before an extension that lacks
/// it.
std::string join_path(const std::string& directory, const std::string& name,
                      const std::string& extension);

}  // namespace tranship
