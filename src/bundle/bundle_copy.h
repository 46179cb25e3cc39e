// Copying a bundle whole into an empty destination bundle, the way a bundle
// moves when it does not join an archive of its own kind.
#pragma once

#include "platform/files.h"

namespace tranship {

enum class CopyOutcome { copied, read_failed, write_failed };

/// Copies the whole source into dest, the run's destination bundle
/// (working().bundle_path, its change working().bundle_change), as a change
/// of the current move; closes the source, then dest. A failed copy is
/// undone back to the empty file.
[[nodiscard]] CopyOutcome copy_whole(platform::FileHandle& dest, platform::FileHandle& source);

/// Copies the whole source into the empty destination from the start and
/// makes it durable; closes the source, then the destination. False when a
/// read failed, a write came up short or the flush failed: the destination
/// is then cut back to empty. A destination that already holds data is never
/// written over: false, untouched.
[[nodiscard]] bool copy_whole_file(platform::FileHandle& dest, platform::FileHandle& source);

}  // namespace tranship
