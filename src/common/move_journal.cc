#include "common/move_journal.h"

#include <algorithm>
#include <map>

#include "common/dos_names.h"
#include "common/flag_names.h"
#include "common/journal_format.h"
#include "common/journal_internal.h"
#include "common/path_names.h"
#include "common/run_settings.h"
#include "common/testing.h"
#include "common/shared_open.h"
#include "log/log.h"
#include "platform/durability.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/names.h"
#include "platform/run_identity.h"

namespace tranship {

namespace {

using platform::DosError;
using platform::FileIdentity;
using journal::escaped;
using journal::framed;
using journal::hex_bytes;
using journal::identity_fields;
using journal::fresh_name;
using journal::journal_version;
using journal::number;
using journal::opening;
using journal::run_fields;
namespace record_type = journal::record_type;

using journal::reserve_step;
constexpr std::size_t zero_block = 256 * 1024;

struct Anchor {
    std::string path;
    std::string directory_key;  // upper case: the directory it lies in
    FileIdentity identity;
};

struct Journal {
    std::string dir;   // the destination outbound, as the COPY statement names it
    std::string base;  // our name without its extension: the anchors share it
    std::string path;  // dir + base + ".JNL"
    platform::FileHandle file;
    int64_t position = 0;  // where the next record goes
    int64_t reserved = 0;  // the length written ahead, in zeros
    std::string pending;   // records not yet written, which need no flush
    bool kept = false;
    bool broken = false;  // could not be created or written: no more moves into dir
    std::vector<Anchor> anchors;
    std::map<std::string, int> anchor_of;  // upper-case directory -> anchor, -1: none there
};

std::vector<Journal> journals;
std::size_t selected_journal = SIZE_MAX;

Journal* selected() { return selected_journal < journals.size() ? &journals[selected_journal] : nullptr; }

bool write_record(Journal& journal, const std::string& fields, bool durable);

// Creates the journal on its first record: the header and the directory
// entry are made durable once, so that every later record can be found.
// Its lock, held until the journal is closed, tells every other run that
// this one lives. A journal whose lock another run took first (to look at
// it while it was still empty) is left to that run, and a new name drawn.
bool open_journal(Journal& journal) {
    if (journal.file.is_open()) return true;
    if (journal.broken) return false;
    DosError error;
    for (int attempt = 0; attempt < 32 && !journal.file.is_open(); ++attempt) {
        journal.base = fresh_name("");
        journal.path = journal.dir + journal.base + ".JNL";
        journal.file.reset(platform::dos_open(journal.path, platform::OpenMode::write_create_new,
                                              platform::ShareMode::compatibility, &error));
        if (!journal.file.is_open()) {
            if (platform::is_existing(error)) continue;
            break;
        }
        DosError lock_error;
        const platform::LockResult lock = platform::dos_try_lock(journal.file.get(), &lock_error);
        if (lock == platform::LockResult::held) {
            journal.file.reset();
            continue;
        }
        if (lock == platform::LockResult::unsupported)
            log_message(11, "No lock on journal %s (%s): should this run die, a person must remove it",
                        journal.path.c_str(), platform::dos_error_text(lock_error).c_str());
    }
    if (!journal.file.is_open()) {
        log_reason(error, journal.path);
        log_message(0, "Unable to create journal %s", platform::shown_path(journal.path).c_str());
        journal.broken = true;
        return false;
    }
    const std::string header = opening(record_type::header) + " " + journal_version + " " +
                               run_fields(platform::this_run()) + " " +
                               number(static_cast<int64_t>(settings().task_number)) + " " +
                               escaped(platform::this_run().token);
    // A record that cannot be written says why itself.
    const bool written = write_record(journal, header, true);
    if (!written || !platform::dos_flush_directory_of(journal.path, &error)) {
        if (written) {
            log_reason(error, journal.path);
            log_message(0, "Unable to write journal %s", platform::shown_path(journal.path).c_str());
        }
        journal.file.reset();
        (void)platform::dos_delete(journal.path, &error);
        journal.broken = true;
        return false;
    }
    return true;
}

// Writes zeros ahead of the records until length bytes are the file's.
bool reserve(Journal& journal, int64_t length, DosError* error) {
    if (length <= journal.reserved) return true;
    const int64_t target = std::max(length, journal.reserved + reserve_step);
    // A block of zeros at a time: the reserve is written rarely, and a
    // megabyte kept for it would only swell the run.
    static const std::vector<char> zeros(zero_block, '\0');
    while (journal.reserved < target) {
        const int64_t count = std::min<int64_t>(target - journal.reserved, zero_block);
        if (!platform::dos_write_at(journal.file.get(), journal.reserved, zeros.data(),
                                    static_cast<std::size_t>(count), error))
            return false;
        journal.reserved += count;
    }
    return true;
}

// A journal that may hold half a record cannot take more: whatever
// followed would be read as damage.
bool journal_failed(Journal& journal, const DosError& error) {
    log_reason(error, journal.path);
    log_message(0, "Unable to write journal %s", platform::shown_path(journal.path).c_str());
    journal.broken = true;
    journal.kept = true;
    journal.file.reset();
    return false;
}

// Writes the records waiting in memory, and flushes the journal when durable.
bool write_pending(Journal& journal, bool durable) {
    DosError error;
    const std::string bytes = std::move(journal.pending);
    journal.pending.clear();
    const int64_t size = static_cast<int64_t>(bytes.size());
    if ((size > 0 && (!reserve(journal, journal.position + size, &error) ||
                      !platform::dos_write_at(journal.file.get(), journal.position, bytes.data(),
                                              bytes.size(), &error))) ||
        (durable && !platform::dos_flush(journal.file.get(), &error)))
        return journal_failed(journal, error);
    journal.position += size;
    return true;
}

// How soon a record must be on disk.
enum class Urgency {
    hint,     // waits in memory for the next record written: the next run does without it
    written,  // written now, so that a killed run leaves it; a power cut may not
    durable,  // written and flushed
};

bool write_record(Journal& journal, const std::string& fields, Urgency urgency) {
    if (!open_journal(journal)) return false;
    journal.pending += framed(fields);
    if (urgency == Urgency::hint) return true;
    return write_pending(journal, urgency == Urgency::durable);
}

bool write_record(Journal& journal, const std::string& fields, bool durable) {
    return write_record(journal, fields, durable ? Urgency::durable : Urgency::hint);
}

// Makes the run's anchor in directory: a file with the contents every flag
// of the run has, its identity journaled durably before it is linked
// anywhere. -1 when it cannot be made: the claims fall back to files of
// their own.
int make_anchor(Journal& journal, const std::string& directory) {
    if (!open_journal(journal)) return -1;
    const std::string path = directory + journal.base + anchor_extension;
    DosError error;
    platform::FileHandle file(platform::dos_open(path, platform::OpenMode::write_create_new,
                                                 platform::ShareMode::compatibility, &error));
    if (!file.is_open()) return -1;
    // Every flag linked to it shows the run's token, on disk before the
    // first link: the next run knows them by it.
    const std::string contents = flag_contents() + run_token_line();
    bool made = platform::dos_write_at(file.get(), 0, contents.data(), contents.size(), &error);
    FileIdentity identity;
    made = made && platform::dos_file_identity(file.get(), &identity, &error) && platform::dos_flush(file.get(), &error);
    file.reset();
    if (!made || !write_record(journal, opening(record_type::anchor) + " " + escaped(path) + " " + identity_fields(identity), true)) {
        (void)platform::dos_delete(path, &error);
        return -1;
    }
    journal.anchors.push_back(Anchor{path, upper_case(directory), identity});
    return static_cast<int>(journal.anchors.size()) - 1;
}

}  // namespace

namespace journal {

bool record(const std::string& fields, bool durable) {
    Journal* journal = selected();
    if (!journal) return true;
    return write_record(*journal, fields, durable);
}

// The stored bytes go first, behind where the line will end (its length
// does not depend on their CRCs), and the line over the zeros in front of
// them last: a reader finds no line, or one whose bytes it can check.
bool record_stored(const StoredFields& fields, int16_t handle, std::vector<SavedBytes>* saved, bool durable) {
    Journal* journal = selected();
    if (!journal) return true;
    if (std::none_of(saved->begin(), saved->end(), [](const SavedBytes& range) { return range.stored_length > 0; }))
        return write_record(*journal, fields({}), durable);
    if (!open_journal(*journal) || !write_pending(*journal, false)) return false;
    std::vector<uint32_t> crcs(saved->size(), 0);
    int64_t end = journal->position + static_cast<int64_t>(framed(fields(crcs)).size());
    DosError error;
    const StoreResult stored = store_old_bytes(handle, journal->file.get(), saved, &end, &crcs, &error);
    if (stored == StoreResult::unreadable) return false;
    const std::string line = framed(fields(crcs));
    if (stored == StoreResult::unwritable ||
        !platform::dos_write_at(journal->file.get(), journal->position, line.data(), line.size(), &error))
        return journal_failed(*journal, error);
    journal->position = end;
    journal->reserved = std::max(journal->reserved, end);
    return !durable || write_pending(*journal, true);
}

bool is_own_journal(const std::string& path) {
    for (const Journal& journal : journals) {
        if (journal.file.is_open() && upper_case(journal.path) == upper_case(path)) return true;
    }
    return false;
}

}  // namespace journal

using journal::flush_deletion_dirs;
using journal::note_deletion_dir;
using journal::record;

bool journal_enabled = true;

void use_journal(const std::string& dest_dir) {
    if (!journal_enabled) {
        selected_journal = SIZE_MAX;
        return;
    }
    const std::string key = upper_case(dest_dir);
    for (std::size_t i = 0; i < journals.size(); ++i) {
        if (upper_case(journals[i].dir) == key) {
            selected_journal = i;
            return;
        }
    }
    journals.push_back(Journal{});
    journals.back().dir = dest_dir;
    selected_journal = journals.size() - 1;
}

bool journal_selected() { return selected() != nullptr; }

std::string journal_path() {
    const Journal* journal = selected();
    return journal && journal->file.is_open() ? journal->path : std::string();
}

std::string run_token_line() { return "tranship-run " + platform::this_run().token + "\n"; }

bool journal_flag_intent(const std::string& flag_path, const std::string& temp_path) {
    // Not flushed: it only lets the next run remove a temporary file left
    // behind by a kill before the claim could say which file it made.
    Journal* journal = selected();
    return !journal || write_record(*journal, opening(record_type::claim_begun) + " " + escaped(flag_path) + " " + escaped(temp_path),
                                    Urgency::written);
}

std::string journal_flag_anchor(const std::string& directory) {
    Journal* journal = selected();
    if (!journal || journal->broken) return {};
    const std::string key = upper_case(directory);
    const auto known = journal->anchor_of.find(key);
    int index;
    if (known != journal->anchor_of.end()) {
        index = known->second;
    } else {
        // One anchor serves every directory of its file system.
        index = journal->anchors.empty() ? make_anchor(*journal, journal->dir) : 0;
        journal->anchor_of[key] = index;
    }
    return index < 0 ? std::string() : journal->anchors[static_cast<std::size_t>(index)].path;
}

void journal_anchored_claim(const std::string& flag_path, const std::string& temp_path) {
    Journal* journal = selected();
    if (!journal) return;
    const auto known = journal->anchor_of.find(upper_case(split_path(temp_path).directory));
    if (known == journal->anchor_of.end() || known->second < 0) return;
    const FileIdentity& identity = journal->anchors[static_cast<std::size_t>(known->second)].identity;
    (void)record(opening(record_type::claim_file) + " " + escaped(flag_path) + " " + escaped(temp_path) + " " +
                     identity_fields(identity),
                 false);
}

void journal_anchor_refused(const std::string& directory, bool another_file_system) {
    Journal* journal = selected();
    if (!journal) return;
    const std::string key = upper_case(directory);
    int& index = journal->anchor_of[key];
    const bool own = index >= 0 && journal->anchors[static_cast<std::size_t>(index)].directory_key == key;
    index = another_file_system && !own ? make_anchor(*journal, directory) : -1;
}

bool journal_flush() {
    Journal* journal = selected();
    if (!journal || !journal->file.is_open()) return true;
    return write_pending(*journal, true);
}

void journal_keep() {
    if (Journal* journal = selected()) journal->kept = true;
}

bool close_journals() {
    // The anchors go with the flags: every flag linked to one is gone by
    // now. A journal that is kept keeps its anchors, for the next run.
    std::vector<bool> keep(journals.size(), false);
    for (std::size_t i = 0; i < journals.size(); ++i) {
        Journal& journal = journals[i];
        if (!journal.file.is_open()) continue;
        keep[i] = journal.kept;
        for (const Anchor& anchor : journal.anchors) {
            if (keep[i]) break;
            DosError error;
            if (platform::dos_delete(anchor.path, &error)) {
                note_deletion_dir(anchor.path);
            } else if (!platform::is_missing(error)) {
                log_reason(error, anchor.path);
                log_message(0, "Unable to delete %s", platform::shown_path(anchor.path).c_str());
                keep[i] = true;
            }
        }
    }
    // Deleted sources and flags must not come back after a power cut once
    // no journal says that they are gone.
    const bool dirs_flushed = flush_deletion_dirs();
    bool all_gone = true;
    for (std::size_t i = 0; i < journals.size(); ++i) {
        Journal& journal = journals[i];
        if (!journal.file.is_open()) continue;
        DosError error;
        const bool flushed = write_pending(journal, true);
        journal.file.reset();
        if (keep[i] || !flushed || !dirs_flushed) {
            log_message(0, "Journal %s kept for the next run", platform::shown_path(journal.path).c_str());
            all_gone = false;
            continue;
        }
        if (!platform::dos_delete(journal.path, &error)) {
            log_reason(error, journal.path);
            log_message(0, "Unable to delete %s", platform::shown_path(journal.path).c_str());
            all_gone = false;
        }
    }
    journals.clear();
    selected_journal = SIZE_MAX;
    return all_gone;
}

void set_journal_enabled(bool enabled) { journal_enabled = enabled; }

void forget_journals() {
    journals.clear();
    selected_journal = SIZE_MAX;
    journal::forget_deletion_dirs();
}

}  // namespace tranship
