// Moving a file-request list: every line the destination does not hold yet
// is added to it.
#pragma once

#include <cstdint>
#include <string>

#include "common/move_support.h"

namespace tranship {

/// Merges the source request list into the node's destination list. True
/// when the source may be deleted; false when it must stay, and then the
/// destination is as it was.
[[nodiscard]] bool merge_request_file(const SourceFile& source, const std::string& dest_dir,
                                      const std::string& found_name);

}  // namespace tranship
