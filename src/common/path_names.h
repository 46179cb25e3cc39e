// DOS path names taken apart and put together.
#pragma once

#include <cstddef>
#include <string>

#include "platform/dos_text.h"

namespace tranship {

// Where the final component and the extension begin, as the platform finds them.
using platform::find_extension;
using platform::find_file_name;

/// The final component of a path: what follows its last separator.
std::string file_name_of(const std::string& path);

/// The path with its extension (dot included) put in the place of the one
/// it has, or added.
std::string with_extension(const std::string& path, const std::string& extension);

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
