// Flavour reconciliation: the node keeps the most urgent flavour found on
// either side.
#pragma once

#include <cstdint>
#include <string>

namespace tranship {

/// Position of a flavour letter in "HOFDC"; any other letter counts as H.
int flavour_priority(char letter);

/// Chooses, renames when the source's flavour is higher, and opens the node's
/// destination flow file or packet for a source file found under found_name.
/// The handle goes to working().dest_handle (negative when the open failed),
/// the path to working().dest_path, and working().dest_name_new tells whether
/// the name is new in the directory (created or renamed now); *created, when
/// given, whether the file did not exist before this call.
int16_t open_destination(const std::string& dest_dir, const std::string& found_name,
                         bool* created = nullptr);

}  // namespace tranship
