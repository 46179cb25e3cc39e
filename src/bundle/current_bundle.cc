#include "bundle/current_bundle.h"

namespace tranship {

// Placeholders until bundle selection lands.
void select_current_bundle(const std::string&) {}
void sweep_empty_bundles() {}

}  // namespace tranship
