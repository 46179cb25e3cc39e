// Moving a flow file: its lines are added to the node's destination flow
// file, and the mail bundles it lists move into the destination's bundles.
#pragma once

#include <cstdint>
#include <string>

#include "common/move_support.h"

namespace tranship {

/// Merges the source flow file, found in source_dir. The bundles it lists
/// ("#" or "^" lines) that lie in source_dir or in a separate-bundle
/// directory "NNNNnnnn.SEP" there go into dest_dir's bundles. True when the
/// source may be deleted; false when it must stay.
[[nodiscard]] bool merge_flow_file(const SourceFile& source, const std::string& source_dir,
                                   const std::string& dest_dir, const std::string& found_name);

}  // namespace tranship
