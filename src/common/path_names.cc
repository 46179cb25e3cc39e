/*
 * Cuts DOS paths apart and joins them by position in the string, without looking at the disk.
 * split_path followed by join_path need not give the same path back: "NAME" splits into a name
 * alone and is joined as "\NAME.".
 */
#include "common/path_names.h"

#include "log/log.h"

namespace tranship {

std::string file_name_of(const std::string& path) { return path.substr(find_file_name(path)); }

std::string with_extension(const std::string& path, const std::string& extension) {
    return path.substr(0, find_extension(path)) + extension;
}

PathParts split_path(const std::string& path) {
    PathParts parts;
    std::string rest = path;
    // Cuts from the right: the extension goes first, so that what follows the last separator is
    // then the bare name.
    const std::size_t dot = find_extension(rest);
    parts.extension = rest.substr(dot);
    rest.resize(dot);
    const std::size_t name = find_file_name(rest);
    parts.name = rest.substr(name);
    rest.resize(name);
    parts.directory = rest;
    log_message(16, "Split:  %s", path.c_str());
    log_message(16, "  Path: %s", parts.directory.c_str());
    log_message(16, "  Name: %s", parts.name.c_str());
    log_message(16, "  Ext:  %s", parts.extension.c_str());
    return parts;
}

std::string join_path(const std::string& directory, const std::string& name,
                      const std::string& extension) {
    std::string result = directory;
    if (result.empty() || result.back() != '\\') result += '\\';
    result += name;
    // An empty extension still gets its dot, so "A", "B" and "" make "A\B.", unless the name
    // already ends in one.
    if (result.back() != '.' && (extension.empty() || extension.front() != '.')) result += '.';
    result += extension;
    log_message(16, "Made:   %s", result.c_str());
    log_message(16, "  Path: %s", directory.c_str());
    log_message(16, "  Name: %s", name.c_str());
    log_message(16, "  Ext:  %s", extension.c_str());
    return result;
}

}  // namespace tranship
