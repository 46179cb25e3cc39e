// One pass over one copy path's source outbound directory for one kind of
// outbound file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "control/run_settings.h"

namespace tranship {

enum class OutboundKind : int16_t { flow_file = 0, packet = 1, request_list = 2 };

/// Moves every file of the kind that matches pattern; -1 when at least one
/// file had to stay pending, else 0.
int16_t scan_outbound(const CopyPath& copy_path, const std::string& pattern, OutboundKind kind);

/// The point directories of an outbound directory (ending in "\"): the
/// sub-directories named by eight hex digits and ".PNT", in upper case.
std::vector<std::string> point_directories(const std::string& outbound_dir);

/// The directory label: the last component of a directory path, at most 12
/// characters.
std::string directory_label(const std::string& directory);

}  // namespace tranship
