// Fault injection through the platform's host-call table: make the n-th
// call of a kind fail with a chosen errno, once or from then on.
#pragma once

#include <cerrno>
#include <string>
#include <vector>

namespace tranship::testing {

enum class HostCallKind { any, open, read, write, seek, flush, rename, remove, make_directory };

struct FaultPlan {
    HostCallKind kind = HostCallKind::any;  // which calls count
    int fail_at = 0;                        // 1 fails the first counted call; 0 never
    bool persistent = false;                // keep failing once the first fault fired
    int error = EIO;
    int calls = 0;                          // counted calls seen
    int faults = 0;                         // faults injected
    std::vector<std::string> call_log;      // every host call seen, by name ("write", "fdatasync", ...)
};

/// Installs the plan into the host-call table while it lives; the destructor
/// puts the real calls back, so a failed assertion cannot leave faults on.
class ScopedFaults {
public:
    explicit ScopedFaults(FaultPlan& plan);
    ~ScopedFaults();
    ScopedFaults(const ScopedFaults&) = delete;
    ScopedFaults& operator=(const ScopedFaults&) = delete;
};

}  // namespace tranship::testing
