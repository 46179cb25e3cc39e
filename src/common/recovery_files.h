// The files that a dead run left, as the recovery of its journal looks at
// them: there or not, made by that run, their length and inode, deleted
// with their directory noted; and the sweep of its flags and anchors.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/journal_format.h"
#include "platform/run_identity.h"

namespace tranship::recovery {

/// Whether a name is there (a failed lookup says it is not).
bool exists(const std::string& path);

/// A version 1 journal names files by device, inode and birth time.
bool identity_matches(const std::string& path, const platform::FileIdentity& identity);

/// Our own flags, temporary flag files and anchors hold the run's token
/// after their first bytes (the task flag after its Start line).
bool holds_token(const std::string& path, const std::string& token);

/// Whether the file at path is one that the dead run made itself.
bool made_by(const journal::ParsedJournal& parsed, const std::string& path, const platform::FileIdentity& identity);

/// The file's length; -1 when it is not there or cannot be looked up.
int64_t length_of(const std::string& path);

/// The file's inode; 0 when it cannot be had.
uint64_t inode_at(const std::string& path);

/// Deletes the file, its directory noted to be flushed before the journal goes.
bool delete_path(const std::string& path);

/// A file that another program has deleted, cut or replaced since the crash
/// is theirs now: nothing is written into it, and the log says so.
void left_alone(const std::string& path, const char* what);

/// What the recovery of the journals did, for its log line.
struct RecoveryCounts {
    int undone = 0;
    int completed = 0;
    int flags = 0;
    bool failed = false;
};

/// What the dead run left in each directory where it claimed flags: a
/// temporary flag file of its task, whose creation reached the disk before
/// the journal's record of it and would keep every later claim there
/// failing; and every busy flag that is a link of one of its anchors (the
/// run claimed without a record per flag), known by the run's token (by the
/// anchor's identity in a journal of version 1), so that a flag another
/// program made since stays. Then the anchors.
void sweep_run_files(const std::vector<std::string>& dirs, const journal::ParsedJournal& parsed,
                     const std::string& anchor_name, RecoveryCounts* counts);

}  // namespace tranship::recovery
