// Moving a flow file: its lines are added to the node's destination flow
// file, and the mail bundles it lists move into the destination's bundles.
#pragma once

#include <cstdint>
#include <string>

namespace tranship {

/// Merges the flow file open in working().source_handle, found in
/// source_dir. The bundles it lists ("#" or "^" lines) that lie in
/// source_dir or in a separate-bundle directory "NNNNnnnn.SEP" there go into
/// dest_dir's bundles. True when the source may be deleted; false when it
/// must stay.
[[nodiscard]] bool merge_flow_file(const std::string& source_dir, const std::string& dest_dir,
                                   const std::string& found_name);

}  // namespace tranship
