// The choice of a node's current destination bundle, and the start-up sweep
// of empty old bundles.
#pragma once

#include <string>

namespace tranship {

/// Fills the run's CurrentBundle for the proposed destination bundle path
/// (destination directory and the source bundle's name): the newest bundle
/// of today among the node's bundles, else a fresh name of today with time 0
/// and size 1. Empty bundles that are not chosen are deleted on the way. A
/// path without an extension leaves CurrentBundle cleared. False, with the
/// host's reason logged, when the directory could not be searched or a
/// bundle's status could not be read: then the choice is not to be trusted,
/// since the newest bundle may be among those unseen.
bool select_current_bundle(const std::string& proposed_path);

/// Removes the empty bundles of earlier days from every destination
/// directory and from the point directories in it.
void sweep_empty_bundles();

}  // namespace tranship
