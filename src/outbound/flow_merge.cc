#include "outbound/flow_merge.h"

namespace tranship {

// Flow files stay where they are until their merger lands.
int16_t merge_flow_file(const std::string&, const std::string&, const std::string&) { return 0; }

}  // namespace tranship
