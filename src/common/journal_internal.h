// What the journal's writer shares with the record writers and with the
// recovery of earlier runs' journals: the record in the selected journal,
// the directories in which names were deleted, and which
// journals are this run's own.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/move_journal.h"
#include "platform/errors.h"

namespace tranship::journal {

/// Writes one record into the selected journal; true when none is selected.
/// durable: on disk before it returns.
bool record(const std::string& fields, bool durable);

/// Notes the directory of a deleted name, to be flushed before a journal goes.
void note_deletion_dir(const std::string& path);

/// Flushes the directories in which names were deleted; false when one
/// could not be, and the journal that covers the deletions must stay.
bool flush_deletion_dirs();

/// Forgets the directories noted so far (tests).
void forget_deletion_dirs();

/// Whether path is a journal this run has open.
bool is_own_journal(const std::string& path);

/// The fields of a record whose stored ranges have these CRC-32s, in order.
using StoredFields = std::function<std::string(const std::vector<uint32_t>& crcs)>;

/// Writes one record into the selected journal with the old bytes of the
/// stored ranges of *saved (read from handle) raw behind its line; true
/// when no journal is selected.
bool record_stored(const StoredFields& fields, int16_t handle, std::vector<SavedBytes>* saved,
                   bool durable);

enum class StoreResult { stored, unreadable, unwritable };

/// Copies the stored ranges of *saved from handle into journal_file from
/// *at on, setting their stored_at and giving their CRC-32s in *crcs; *at
/// ends behind them. What an unreadable range left in the journal is
/// zeroed again, so that no stray bytes follow its last record.
StoreResult store_old_bytes(int16_t handle, int16_t journal_file, std::vector<SavedBytes>* saved,
                            int64_t* at, std::vector<uint32_t>* crcs, platform::DosError* error);

}  // namespace tranship::journal
