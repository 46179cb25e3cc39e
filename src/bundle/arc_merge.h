// Joining two ARC archives in place: the source's entries go where the
// destination's end marker was.
#pragma once

#include <string>

#include "common/move_support.h"
#include "platform/files.h"

namespace tranship {

/// Appends every entry of the source archive, and its end marker, to the
/// destination archive. True when the merged archive is on disk; on false
/// the destination is as it was. Closes the source, then the destination.
/// Given shared_name, a source entry name that the destination holds is
/// refused: nothing is written, *shared_name gets it and the result is
/// false (not logged).
[[nodiscard]] bool merge_arc_bundle(DestinationFile& dest, platform::FileHandle& source,
                                    std::string* shared_name = nullptr);

}  // namespace tranship
