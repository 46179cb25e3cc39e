// What the journal's writer shares with the record writers and with the
// recovery of earlier runs' journals: the record in the selected journal,
// the directories in which names were deleted, and which
// journals are this run's own.
#pragma once

#include <string>

namespace tranship::journal {

/// Writes one record into the selected journal; true when none is selected.
/// durable: on disk before it returns.
bool record(const std::string& fields, bool durable);

/// Notes the directory of a deleted name, to be flushed before a journal goes.
void note_deletion_dir(const std::string& path);

/// Flushes the directories in which names were deleted; false when one
/// could not be, and the journal that covers the deletions must stay.
bool flush_deletion_dirs();

/// Whether path is a journal this run has open.
bool is_own_journal(const std::string& path);

}  // namespace tranship::journal
