// DOS texts as text: ASCII case folding, and where the final component and
// the extension of a path text begin. DOS names are ASCII: every other byte
// keeps its value, whatever the host's locale says.
//
// Host-neutral and whole here: nothing for a second host to implement.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tranship::platform {

inline char upper_char(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
inline char lower_char(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

/// The text with its ASCII letters upper-cased.
inline std::string upper_case(std::string_view text) {
    std::string result(text);
    for (char& c : result) c = upper_char(c);
    return result;
}

/// The text with its ASCII letters lower-cased.
inline std::string lower_case(std::string_view text) {
    std::string result(text);
    for (char& c : result) c = lower_char(c);
    return result;
}

/// "\", "/", and the ":" of a drive letter end a component of a path text.
inline bool ends_component(char c) { return c == '\\' || c == '/' || c == ':'; }

/// Position just after the last separator, 0 when there is none, the end
/// when the text ends with one.
inline std::size_t find_file_name(std::string_view path) {
    for (std::size_t i = path.size(); i > 0; --i) {
        if (ends_component(path[i - 1])) return i;
    }
    return 0;
}

/// Position of the "." that begins the extension of the last component, or
/// the end of the text when it has none.
inline std::size_t find_extension(std::string_view path) {
    const std::size_t name = find_file_name(path);
    for (std::size_t i = path.size(); i > name; --i) {
        if (path[i - 1] == '.') return i - 1;
    }
    return path.size();
}

/// The components of a path text from position on, its separators ("\\" or
/// "/", any number of them) dropped.
inline std::vector<std::string> path_components(std::string_view text, std::size_t position) {
    const auto is_separator = [](char c) { return c == '\\' || c == '/'; };
    std::vector<std::string> components;
    while (position < text.size()) {
        while (position < text.size() && is_separator(text[position])) ++position;
        std::size_t end = position;
        while (end < text.size() && !is_separator(text[end])) ++end;
        if (end > position) components.emplace_back(text.substr(position, end - position));
        position = end;
    }
    return components;
}

}  // namespace tranship::platform
