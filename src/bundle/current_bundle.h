// The choice of a node's current destination bundle, of the bundle a source
// joins, and the start-up sweep of empty old bundles.
#pragma once

#include <cstdint>
#include <string>

namespace tranship {

/// A node's current destination bundle.
struct CurrentBundle {
    std::string name;   // full path; empty when none
    int64_t time = 0;
    int32_t size = 0;
    int16_t day = -1;
};

/// Fills *current for the proposed destination bundle path (destination
/// directory and the source bundle's name): the newest bundle of today
/// among the node's bundles, else a fresh name of today with time 0 and
/// size 1. Empty bundles that are not chosen are deleted on the way. A path
/// without an extension leaves it cleared. False, with the host's reason
/// logged, when the directory could not be searched or a bundle's status
/// could not be read: then the choice is not to be trusted, since the
/// newest bundle may be among those unseen.
bool select_current_bundle(const std::string& proposed_path, CurrentBundle* current);

/// Puts into *bundle_path the bundle that a source of source_size bytes
/// named source_name joins in dest_dir: the node's current one, or the next
/// name when that one is empty, its counter is past the top or the source
/// would make it too big. False when the current bundle could not be chosen
/// (logged).
bool choose_bundle(const std::string& source_name, const std::string& dest_dir, int64_t source_size,
                   std::string* bundle_path);

/// Whether a source of source_size bytes joining a current bundle of
/// current_size bytes begins a new bundle: once the joined size reaches
/// max_size, unless one part is below low_limit while the total stays below
/// high_limit. A fresh name (1) or an empty bundle (0) is never left. The
/// sum is taken in 64 bits, so bundles past 2 GiB cannot wrap it.
bool starts_new_bundle(int64_t source_size, int64_t current_size, int32_t max_size,
                       int32_t low_limit, int32_t high_limit);

/// Removes the empty bundles of earlier days from every destination
/// directory and from the point directories in it.
void sweep_empty_bundles();

}  // namespace tranship
