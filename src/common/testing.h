// Hooks into the shared layer for tests and benchmarks only; the program
// never includes this header (scripts/test checks that).
#pragma once

namespace tranship {

/// Turns journaling off and on, for the benchmark that measures its cost.
void set_journal_enabled(bool enabled);

}  // namespace tranship
