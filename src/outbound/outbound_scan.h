// One pass over one copy path's source outbound directory for one kind of
// outbound file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/run_settings.h"

namespace tranship {

enum class OutboundKind : int16_t { flow_file = 0, packet = 1, request_list = 2 };

/// What a scan left in the source outbound. The driver ORs the results of a
/// pass: pending mail is waited for under WAIT; failed mail is not (it is
/// not tried again in the run), but the run ends 255.
struct ScanResult {
    bool pending = false;  // a node was busy, or a destination was denied to us
    bool failed = false;   // a host error kept mail or a flag behind (logged)

    ScanResult& operator|=(const ScanResult& other) {
        pending = pending || other.pending;
        failed = failed || other.failed;
        return *this;
    }
    friend bool operator==(const ScanResult&, const ScanResult&) = default;
};

/// Moves every file of the kind that matches pattern.
ScanResult scan_outbound(const CopyPath& copy_path, const std::string& pattern, OutboundKind kind);

/// The directory label: the last component of a directory path, at most 12
/// characters.
std::string directory_label(const std::string& directory);

}  // namespace tranship
