#include "outbound/node_moves.h"

#include <set>

#include "common/dos_names.h"
#include "common/durable_move.h"
#include "common/path_names.h"
#include "common/run_settings.h"
#include "common/shared_open.h"
#include "log/log.h"
#include "platform/durability.h"
#include "platform/errors.h"

namespace tranship::scan {

// A file left where it is after a failure: not tried again in this run, so
// that the failure is logged once and a WAIT does not spin on it.
void keep_failed(const std::string& source_path, ScanResult* result) {
    settings().failed_files.push_back(source_path);
    result->failed = true;
}

// Lets go of the node after its file. A change that could not be undone
// keeps the node locked, so that no mailer sends the file before the next
// run has put it right.
void unlock_node(const NodeLock& lock, ScanResult* result) {
    if (move_left_unresolved()) {
        result->failed = true;
        return;
    }
    // A flag left behind keeps the mailer away from the node.
    if (!release_flag(lock.dest_flag)) result->failed = true;
    if (!release_flag(lock.source_flag)) result->failed = true;
}

// The directory entries of the nodes' flags, durable before any of their
// files changes: after a power cut a mailer finds the flag of every node
// whose files the journal may take back.
bool flags_durable(const std::vector<std::string>& flags) {
    std::set<std::string> flushed;
    for (const std::string& flag : flags) {
        if (flag.empty()) continue;
        const std::string directory = upper_case(split_path(flag).directory);
        if (!flushed.insert(directory).second) continue;
        platform::DosError error;
        if (!platform::dos_flush_directory_of(flag, &error)) {
            log_reason(error, flag);
            return false;
        }
    }
    return true;
}

}  // namespace tranship::scan
