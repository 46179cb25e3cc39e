// Hooks into the outbound layer for tests and benchmarks only; the program
// never includes this header (scripts/test checks that).
#pragma once

#include <cstddef>

namespace tranship {

/// The most nodes in one batch of packets; 0 restores the program's own.
void set_batch_nodes(std::size_t nodes);

}  // namespace tranship
