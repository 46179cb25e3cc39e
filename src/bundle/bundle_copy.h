// Copying a bundle whole into an empty destination bundle, the way a bundle
// moves when it does not join an archive of its own kind.
#pragma once

#include "common/move_support.h"
#include "platform/files.h"

namespace tranship {

enum class CopyOutcome { copied, read_failed, write_failed };

/// Copies the whole source into dest, the transfer's destination bundle, as
/// a change of the current move (dest.change once noted); closes the
/// source, then dest. A failed copy is undone back to the empty file; a
/// destination that already holds data is never written over (write_failed,
/// untouched).
[[nodiscard]] CopyOutcome copy_whole(DestinationFile& dest, platform::FileHandle& source);

}  // namespace tranship
