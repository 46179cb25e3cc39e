// Point directories: a node's points keep their mail in a sub-directory of
// its outbound named by the node's net and node in hex, with ".PNT".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tranship {

/// Whether every character is a hex digit.
bool is_hex_text(const std::string& text);

/// The 16-bit value of hex digits.
int16_t hex_value(const std::string& digits);

/// The point directories of an outbound directory (ending in "\"): the
/// sub-directories named by eight hex digits and ".PNT", in upper case.
/// A directory that cannot be read sets *failed (logged) when given.
std::vector<std::string> point_directories(const std::string& outbound_dir, bool* failed = nullptr);

}  // namespace tranship
