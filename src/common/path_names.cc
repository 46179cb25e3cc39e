/*
 * Takes path texts apart by scanning backwards from the end for a dot or separator, and joins the
 * parts again, without looking at the disk. split_path relies on both find functions returning a
 * position that is valid for cutting even when nothing is found.
 */
#include "common/path_names.h"

#include "log/log.h"

namespace tranship {

namespace {
bool is_separator(char c) { return c == '\\' || c == '/' || c == ':'; }
}  // namespace

// Stopping at a separator keeps a dot in a directory name from counting: "C:\OUT.001\FILE" has no
// extension.
std::size_t find_extension(const std::string& path) {
    for (std::size_t i = path.size(); i > 0; --i) {
        const char c = path[i - 1];
        if (c == '.') return i - 1;
        if (is_separator(c)) break;
    }
    return path.size();
}

std::size_t find_file_name(const std::string& path) {
    for (std::size_t i = path.size(); i > 0; --i) {
        if (is_separator(path[i - 1])) return i;
    }
    return 0;
}

// The extension goes first, then the name, each cut from what is left: "C:\OUT\AB.PKT" is cut at 9
// and then at 7.
PathParts split_path(const std::string& path) {
    PathParts parts;
    std::string rest = path;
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
    // An empty extension still gets the dot, so "AB" becomes "AB."; a name that already ends in
    // one gets no second.
    if (result.back() != '.' && (extension.empty() || extension.front() != '.')) result += '.';
    result += extension;
    log_message(16, "Made:   %s", result.c_str());
    log_message(16, "  Path: %s", directory.c_str());
    log_message(16, "  Name: %s", name.c_str());
    log_message(16, "  Ext:  %s", extension.c_str());
    return result;
}

}  // namespace tranship
