// Joining two LZH archives in place: the source's entries go where the
// destination's end byte was.
#pragma once

#include "platform/files.h"

namespace tranship {

/// Appends every entry of the source archive, and its end byte, to the
/// destination archive. True when the merged archive is on disk; on false
/// the destination is as it was. Closes the source, then the destination.
[[nodiscard]] bool merge_lzh_bundle(platform::FileHandle& dest, platform::FileHandle& source);

}  // namespace tranship
