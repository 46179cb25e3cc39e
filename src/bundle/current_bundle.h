// The choice of a node's current destination bundle, and the start-up sweep
// of empty old bundles.
#pragma once

#include <string>

namespace tranship {

/// Fills the run's CurrentBundle for the proposed destination bundle path.
void select_current_bundle(const std::string& proposed_path);

/// Removes the empty bundles of earlier days from every destination
/// directory.
void sweep_empty_bundles();

}  // namespace tranship
