// Lets a test play the next run after a run that ended with a kept crash
// journal: the journal is handed to a process number that is not alive, as
// if its run had died, and then recovered as a new run would.
#pragma once

#include <string>
#include <vector>

namespace tranship::testing {

/// Recovers every journal in the host directory host_dir (the destination
/// outbound dos_dir, whose mail comes from source_dirs) as the next run
/// would; false when there was none.
bool recover_as_next_run(const std::string& host_dir, const std::string& dos_dir,
                         const std::vector<std::string>& source_dirs = {});

}  // namespace tranship::testing
