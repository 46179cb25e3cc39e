// How a move of the scan or of its batches ends for the node: a file kept
// as failed, the node let go, and the flags' entries made durable first.
#pragma once

#include <string>
#include <vector>

#include "outbound/busy_flags.h"
#include "outbound/outbound_scan.h"

namespace tranship::scan {

/// A file left where it is after a failure: not tried again in this run, so
/// that the failure is logged once and a WAIT does not spin on it.
void keep_failed(const std::string& source_path, ScanResult* result);

/// Lets go of the node after its file. A change that could not be undone
/// keeps the node locked, so that no mailer sends the file before the next
/// run has put it right.
void unlock_node(const NodeLock& lock, ScanResult* result);

/// The directory entries of the nodes' flags, durable before any of their
/// files changes: after a power cut a mailer finds the flag of every node
/// whose files the journal may take back.
bool flags_durable(const std::vector<std::string>& flags);

}  // namespace tranship::scan
