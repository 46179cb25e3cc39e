// Flavour reconciliation: the node keeps the most urgent flavour found on
// either side.
#pragma once

#include <cstdint>
#include <string>

#include "common/move_support.h"

namespace tranship {

/// Position of a flavour letter in "HOFDCI" (hold, normal packet, normal
/// flow file, direct, crash, immediate); any other letter counts as H.
int flavour_priority(char letter);

/// Chooses, renames when the source's flavour is higher, and opens the node's
/// destination flow file or packet for a source file found under found_name.
/// The handle is not open when the open failed; the change is noted (not
/// negative) once the file's creation has joined the move, even then.
/// Without create_now, a file that does not exist yet is noted as new but
/// left for the caller to create (handle closed, `create` set), once the
/// note is durable.
DestinationFile open_destination(const std::string& dest_dir, const std::string& found_name,
                                 bool create_now = true);

}  // namespace tranship
