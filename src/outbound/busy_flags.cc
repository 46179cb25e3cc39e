#include "outbound/busy_flags.h"

#include <algorithm>

#include "common/move_journal.h"
#include "common/path_names.h"
#include "common/run_settings.h"
#include "common/shared_open.h"
#include "log/log.h"
#include "platform/durability.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/names.h"
#include "platform/run_identity.h"

namespace tranship {

namespace {

// A mailer that is calling a node marks it with a call flag beside the
// busy flag of a session; either one means the node is someone else's.
bool call_flag_present(const std::string& directory, const std::string& found_name) {
    const std::string path = call_flag_path(directory, found_name);
    log_message(15, "Call: %s", path.c_str());
    platform::FileStatus status;
    platform::DosError error;
    return platform::dos_stat(path, &status, &error);
}

}  // namespace

namespace {

// A flag whose temporary file is in place and journaled, not yet renamed.
struct PreparedFlag {
    std::string flag;
    std::string temp;
    bool anchored = false;  // a link of the run's anchor: its journal record is durable already
};

// The temporary file as a link of the run's anchor (move_journal.h).
enum class AnchorLink {
    linked,
    taken,        // the name is taken (reported like a refused creation)
    unavailable,  // no anchor can serve here: the claim makes a file of its own
    failed,       // the link failed on a host error (reported)
};

AnchorLink link_anchor(const std::string& temp_path) {
    const std::string directory = split_path(temp_path).directory;
    for (int attempt = 0; attempt < 2; ++attempt) {
        const std::string anchor = journal_flag_anchor(directory);
        if (anchor.empty()) return AnchorLink::unavailable;
        log_message(15, "Create: %s", temp_path.c_str());
        platform::DosError error;
        if (platform::dos_link(anchor, temp_path, &error)) {
            // The links share the anchor's times: a mailer that removes old
            // flags (binkd's kill-old-bsy) must see this claim's, not the
            // first one's. A time that cannot be set leaves the claim good.
            (void)platform::dos_touch(temp_path, &error);
            return AnchorLink::linked;
        }
        if (!platform::is_link_refused(error)) {
            log_reason(error, temp_path);
            return platform::is_existing(error) ? AnchorLink::taken : AnchorLink::failed;
        }
        journal_anchor_refused(directory, platform::is_cross_device(error));
    }
    return AnchorLink::unavailable;
}

// How the claim up to the rename ended.
enum class Preparation {
    ready,   // the temporary file waits, journaled (not yet durably)
    taken,   // the flag exists or the temporary file does
    failed,  // the journal could not record it or the temporary file could
             // not be made on a host error (a full disk is no busy node)
};

// The claim up to the rename, its temporary file in prepared->temp. With
// anchored, the temporary file is a link of the run's anchor where the file
// system allows.
Preparation prepare_flag(const std::string& flag_path, PreparedFlag* prepared, bool anchored) {
    RunSettings& run = settings();

    platform::FileStatus status;
    platform::DosError error;
    const platform::Lookup lookup = platform::dos_lookup(flag_path, &status, &error);
    if (lookup == platform::Lookup::found) return Preparation::taken;
    if (lookup == platform::Lookup::error) {
        // A flag that cannot be looked up may well be there: not free.
        log_reason(error, flag_path);
        return Preparation::taken;
    }

    const std::string temp_path = temporary_flag_path(split_path(flag_path).directory, run.task_extension);
    prepared->flag = flag_path;
    prepared->temp = temp_path;
    // Exclusive as a creation: of two claimants with the same task
    // extension in one directory, only one links the name.
    const AnchorLink linked = anchored ? link_anchor(temp_path) : AnchorLink::unavailable;
    switch (linked) {
        case AnchorLink::failed:
            return Preparation::failed;
        case AnchorLink::taken:
            return Preparation::taken;
        case AnchorLink::linked:
            journal_anchored_claim(flag_path, temp_path);
            prepared->anchored = true;
            return Preparation::ready;
        case AnchorLink::unavailable:
            break;
    }
    if (!journal_flag_intent(flag_path, temp_path)) return Preparation::failed;
    log_message(15, "Create: %s", temp_path.c_str());
    // Exclusive creation: of two claimants with the same task extension in
    // one directory, only one gets past this point.
    platform::DosError refusal;
    platform::FileHandle temp(shared_open(temp_path, OpenMode::write_create_new, run.share_mode, &refusal));
    if (!temp.is_open()) {
        if (platform::is_existing(refusal)) return Preparation::taken;
        journal_flag_released(flag_path);
        return Preparation::failed;
    }

    // With a journal the file shows the run's token, on disk before the
    // journal's record of the claim is: after a crash the next run removes
    // this flag and never one that another program made under its name.
    const bool journaled = journal_selected();
    const std::string contents = flag_contents() + (journaled ? run_token_line() : std::string());
    bool known = true;
    if (!contents.empty()) {
        const bool written = platform::dos_write_at(temp.get(), 0, contents.data(), contents.size(), &error);
        // Without a journal the task's bytes are a courtesy to people.
        known = (written || !journaled) && (!journaled || platform::dos_flush(temp.get(), &error));
    }
    platform::FileIdentity identity;
    known = known && platform::dos_file_identity(temp.get(), &identity, &error);
    temp.reset();
    if (!known || !journal_flag_claimed(flag_path, temp_path, identity)) {
        (void)platform::dos_delete(temp_path, &error);
        journal_flag_released(flag_path);
        return Preparation::failed;
    }
    return Preparation::ready;
}

void drop_prepared(const PreparedFlag& prepared) {
    // A temporary file left behind fails every later claim here.
    (void)delete_flag(prepared.temp);
    journal_flag_released(prepared.flag);
}

// The rename that makes the claim: refused when the flag has appeared since.
bool place_flag(const PreparedFlag& prepared) {
    log_message(15, "Rename: %s", prepared.flag.c_str());
    platform::DosError error;
    if (platform::dos_rename(prepared.temp, prepared.flag, &error)) return true;
    drop_prepared(prepared);
    return false;
}

}  // namespace

FlagClaim claim_flag(const std::string& flag_path) {
    FlagClaim claim;
    PreparedFlag prepared;
    // The task flag is a file of its own: the run writes its line into it.
    const Preparation ready = prepare_flag(flag_path, &prepared, false);
    if (ready != Preparation::ready) {
        claim.result = ready == Preparation::taken ? ClaimResult::taken : ClaimResult::failed;
        return claim;
    }
    if (!prepared.anchored && !journal_flush()) {
        drop_prepared(prepared);
        claim.result = ClaimResult::failed;
        return claim;
    }
    if (!place_flag(prepared)) {
        claim.result = ClaimResult::taken;
        return claim;
    }

    claim.handle.reset(shared_open(flag_path, OpenMode::read_write_create, settings().share_mode));
    if (claim.handle.is_open()) {
        claim.result = ClaimResult::claimed;
        return claim;
    }
    // A flag that this run cannot use must not keep the node (or the task)
    // locked for everyone else.
    release_flag(flag_path);
    claim.result = ClaimResult::unopened;
    return claim;
}

void stamp_task_flag(int16_t handle, const std::string& line) {
    platform::DosError error;
    // The run's token, which the claim put after the task's bytes, moves
    // behind the line first, durably: a line cut short by a power cut
    // leaves the flag still known as this run's.
    const std::string token = journal_selected() ? run_token_line() : std::string();
    if (!token.empty()) {
        const int64_t behind = static_cast<int64_t>(std::max(line.size(), flag_contents().size() + token.size()));
        if (!platform::dos_write_at(handle, behind, token.data(), token.size(), &error) ||
            !platform::dos_flush(handle, &error))
            return;
        const std::string padded = line + std::string(static_cast<std::size_t>(behind) - line.size(), '\n');
        (void)platform::dos_write_at(handle, 0, padded.data(), padded.size(), &error);
        return;
    }
    // The claim opened the flag at its start, where the line goes.
    (void)platform::dos_write_at(handle, 0, line.data(), line.size(), &error);
}

bool delete_flag(const std::string& flag_path) {
    platform::DosError error;
    if (platform::dos_delete(flag_path, &error) || platform::is_missing(error)) return true;
    log_reason(error, flag_path);
    log_message(0, "Unable to delete %s", platform::shown_path(flag_path).c_str());
    return false;
}

namespace {

// The busy node, reported.
LockResult busy_node(const std::string& found_name) {
    note_busy_node(found_name);
    return LockResult::busy;
}

// The claims of lock_node: the result alone, the paths are the caller's.
LockResult lock_both(const std::string& source_dir, const std::string& dest_dir,
                  const std::string& found_name, NodeLock& lock) {
    // Both temporary files are made and journaled first, so that one flush
    // of the journal covers both claims; the renames then claim the
    // destination side first, as ever.
    lock.dest_flag = busy_flag_path(dest_dir, found_name);
    log_message(15, "Busy 1: %s", lock.dest_flag.c_str());
    PreparedFlag dest;
    const Preparation dest_ready = prepare_flag(lock.dest_flag, &dest, true);
    // A claim that the journal could not record is a failure, not a busy node.
    if (dest_ready == Preparation::failed) return LockResult::failed;
    if (dest_ready == Preparation::taken) return busy_node(found_name);

    lock.source_flag = busy_flag_path(source_dir, found_name);
    log_message(15, "Busy 2: %s", lock.source_flag.c_str());
    PreparedFlag source;
    const Preparation source_ready = prepare_flag(lock.source_flag, &source, true);
    if (source_ready != Preparation::ready) {
        drop_prepared(dest);
        return source_ready == Preparation::failed ? LockResult::failed : busy_node(found_name);
    }
    if ((!dest.anchored || !source.anchored) && !journal_flush()) {
        drop_prepared(dest);
        drop_prepared(source);
        return LockResult::failed;
    }

    if (!place_flag(dest)) {
        drop_prepared(source);
        return busy_node(found_name);
    }
    // The call flag is looked for once our own flag is in place: a mailer
    // that sets its call flag later finds ours when it goes for the node.
    if (call_flag_present(dest_dir, found_name)) {
        release_flag(lock.dest_flag);
        drop_prepared(source);
        return busy_node(found_name);
    }
    if (!place_flag(source)) {
        release_flag(lock.dest_flag);
        return busy_node(found_name);
    }
    if (call_flag_present(source_dir, found_name)) {
        release_flag(lock.dest_flag);
        release_flag(lock.source_flag);
        return busy_node(found_name);
    }
    return LockResult::locked;
}

}  // namespace

NodeLock lock_node(const std::string& source_dir, const std::string& dest_dir,
                   const std::string& found_name) {
    NodeLock lock;
    lock.result = lock_both(source_dir, dest_dir, found_name, lock);
    return lock;
}

bool release_flag(const std::string& flag_path) {
    if (delete_flag(flag_path)) {
        journal_flag_released(flag_path);
        return true;
    }
    // The node stays locked for everyone until the flag goes; the journal
    // keeps it on record, so the next run removes it.
    journal_keep();
    return false;
}

void note_busy_node(const std::string& found_name) {
    std::vector<std::string>& busy = settings().busy_nodes;
    const CurrentNode& node = working().current_node;
    // A point's files are named like those of a node of net 0; its address
    // keeps the two apart.
    const std::string key = node.point != 0 ? node.node_address_text + " " + found_name : found_name;
    if (std::find(busy.begin(), busy.end(), key) != busy.end()) return;
    busy.insert(busy.begin(), key);
    log_message(1, "Busy %-12s -> %-12s     %s", found_name.c_str(), node.dest_dir_label.c_str(),
                node.node_address_text.c_str());
}

}  // namespace tranship
