// The records of moves and flags, each one line of the selected journal.
#include "common/move_journal.h"

#include <string>
#include <vector>

#include "common/journal_format.h"
#include "common/journal_internal.h"
#include "platform/run_identity.h"

namespace tranship {

namespace {

using platform::FileIdentity;
using journal::escaped;
using journal::hex_bytes;
using journal::identity_fields;
using journal::note_deletion_dir;
using journal::number;
using journal::opening;
using journal::record;
namespace record_type = journal::record_type;

}  // namespace

// Not flushed: true means that the record is queued behind the others in memory, or that no
// journal is selected. It reaches the file with the next record written at once or with a flush.
bool journal_flag_claimed(const std::string& flag_path, const std::string& temp_path,
                          const FileIdentity& identity) {
    return record(opening(record_type::claim_file) + " " + escaped(flag_path) + " " + escaped(temp_path) + " " +
                      identity_fields(identity),
                  false);
}

void journal_flag_released(const std::string& flag_path) {
    // Noted even when no journal is selected, so that the flush of the deletion directories covers
    // this name as well.
    note_deletion_dir(flag_path);
    (void)record(opening(record_type::flag_released) + " " + escaped(flag_path), false);
}

void journal_moves_file(uint64_t move, const std::string& path) {
    (void)record(opening(record_type::moves_file, move) + " " + escaped(path), false);
}

bool journal_new_file(uint64_t move, const std::string& path, bool durable) {
    return record(opening(record_type::new_file, move) + " " + escaped(path), durable);
}

// The inode lets an undo tell the file this move made from a later one of the same name:
// remove_created deletes on a match and leaves a replaced file alone.
bool journal_created_as(uint64_t move, const std::string& path, uint64_t inode, bool durable) {
    return record(opening(record_type::created_as, move) + " " + escaped(path) + " " + number(inode), durable);
}

bool journal_changed_file(uint64_t move, const std::string& path, const std::string& renamed_from,
                          int64_t old_length, std::vector<SavedBytes>* saved, int16_t handle, uint64_t inode,
                          bool durable) {
    // record_stored may call this twice: first with zero CRCs, to measure the line, then with the
    // real ones. Both results must have the same length, or the line would not end where the
    // stored bytes begin.
    const auto fields = [&](const std::vector<uint32_t>& crcs) {
        std::string fields = opening(record_type::changed_file, move) + " " + escaped(path) + " " +
                             escaped(renamed_from) + " " + number(old_length) + " " +
                             number(static_cast<int64_t>(saved->size()));
        // Piece by piece, without a temporary string for each range.
        std::size_t stored = 0;
        // crcs has entries for stored ranges only, so it needs its own index. With ranges inline,
        // stored, inline, stored, the second takes crcs[0] and the fourth crcs[1].
        for (const SavedBytes& bytes : *saved) {
            fields += ' ';
            fields += number(bytes.offset);
            fields += ' ';
            fields += bytes.stored_length > 0 ? journal::stored_field(bytes.stored_length, crcs[stored++])
                                              : hex_bytes(bytes.bytes);
        }
        fields += ' ';
        fields += number(inode);
        return fields;
    };
    return journal::record_stored(fields, handle, saved, durable);
}

// fingerprints runs parallel to sources and must have at least as many entries, as both are read
// with the same index.
bool journal_commit(uint64_t move, const std::vector<std::string>& sources,
                    const std::vector<SourceFingerprint>& fingerprints, bool durable) {
    std::string fields = opening(record_type::commit, move) + " " + number(static_cast<int64_t>(sources.size()));
    for (std::size_t i = 0; i < sources.size(); ++i) {
        fields += ' ';
        fields += escaped(sources[i]);
        fields += ' ';
        fields += number(fingerprints[i].length);
        fields += ' ';
        fields += number(static_cast<uint64_t>(fingerprints[i].crc));
        fields += " 0";
    }
    return record(fields, durable);
}

// A hint may do here: recovery goes through the sources of a committed move again whether or not
// it is marked done, and the mark only changes its count.
void journal_move_done(uint64_t move) { (void)record(opening(record_type::done, move), false); }

// Durable, unlike the done record, because recovery skips a move marked undone in journals from
// version 2 on.
bool journal_move_undone(uint64_t move) { return record(opening(record_type::undone, move), true); }

}  // namespace tranship
