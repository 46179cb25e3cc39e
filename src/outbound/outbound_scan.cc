#include "outbound/outbound_scan.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <utility>

#include "common/dos_names.h"
#include "common/durable_move.h"
#include "common/move_journal.h"
#include "common/path_names.h"
#include "common/point_dirs.h"
#include "common/shared_open.h"
#include "log/log.h"
#include "outbound/busy_flags.h"
#include "outbound/flow_merge.h"
#include "outbound/node_moves.h"
#include "outbound/packet_append.h"
#include "outbound/packet_batch.h"
#include "outbound/request_merge.h"
#include "platform/console.h"
#include "platform/durability.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/names.h"

namespace tranship {

namespace {

using scan::add_to_batch;
using scan::Batches;
using scan::BatchedMove;
using scan::flags_durable;
using scan::holding_lines;
using scan::keep_failed;
using scan::land_batch;
using scan::land_when_durable;
using scan::settle_batches;
using scan::unlock_node;

// The node address of an outbound name: "hhhh,hhhh," read with "%4x,%4x,".
// A half that stops early ends the reading and leaves what follows as the
// previous file left it, as the conversion always did. A name shorter than
// eight characters gives what it has (ABC.HUT reads as "ABC.,HUT,").
void read_node_address(const std::string& name, CurrentNode* node) {
    const std::string text =
        name.substr(0, 4) + "," + name.substr(std::min<std::size_t>(4, name.size()), 4) + ",";
    unsigned int values[2] = {static_cast<uint16_t>(node->net), static_cast<uint16_t>(node->node)};
    std::sscanf(text.c_str(), "%4x,%4x,", &values[0], &values[1]);
    node->net = static_cast<int16_t>(static_cast<uint16_t>(values[0]));
    node->node = static_cast<int16_t>(static_cast<uint16_t>(values[1]));
}

bool address_passes(const CopyPath& copy_path, const CurrentNode& node) {
    for (const AddressFilter& filter : copy_path.filters) {
        if ((filter.zone == node.zone || filter.zone == -1) &&
            (filter.net == node.net || filter.net == -1) &&
            (filter.node == node.node || filter.node == -1) &&
            (filter.point == node.point || filter.point == -1))
            return true;
    }
    return false;
}

// The net/node of the node whose points a point directory holds.
struct Boss {
    int16_t net = 0;
    int16_t node = 0;
};

// One directory of a source outbound and the destination directory its mail
// goes to: the outbound itself, or one of its point directories.
struct DirectoryPair {
    std::string source_dir;  // ending in "\"
    std::string dest_dir;
    int16_t zone = 0;
    std::optional<Boss> boss;  // set for a point directory
};

bool run_merger(const SourceFile& source, const DirectoryPair& pair, const std::string& name, OutboundKind kind) {
    switch (kind) {
        case OutboundKind::flow_file:
            return merge_flow_file(source, pair.source_dir, pair.dest_dir, name);
        case OutboundKind::packet:
            return append_packet(source, pair.dest_dir, name);
        case OutboundKind::request_list:
            return merge_request_file(source, pair.dest_dir, name);
    }
    return false;
}

// A point's file: net and node from its directory, the point from the last
// four hex digits of its name. False for a name that holds no point number.
bool read_point_address(const std::string& name, const Boss& boss, CurrentNode* node) {
    if (name.size() < 9 || name[8] != '.' || !is_hex_text(name.substr(0, 8))) return false;
    node->net = boss.net;
    node->node = boss.node;
    node->point = hex_value(name.substr(4, 4));
    return true;
}

bool point_directory_present(const std::string& dest_dir) {
    platform::FileStatus status;
    platform::DosError error;
    return platform::dos_stat(dest_dir.substr(0, dest_dir.size() - 1), &status, &error) && status.is_directory;
}

// The destination point directory is made when a file is about to move into
// it and it is not there: for the point's first file, and again after
// another program removed it (binkd's deletedirs does once the point's mail
// is sent), within the run too. Its name is made durable in the outbound
// before any mail goes in, also when another program made it; *durable
// tells whether that was done for the directory there now. False after a
// failure, which has been logged.
bool prepare_point_directory(const std::string& dest_dir, bool* durable) {
    const std::string path = dest_dir.substr(0, dest_dir.size() - 1);
    const bool exists = point_directory_present(dest_dir);
    if (exists && *durable) return true;
    *durable = false;
    platform::DosError error;
    if (!exists && !platform::dos_make_directory(path, &error)) {
        log_message(0, "Unable to create %s", platform::shown_path(path).c_str());
        return false;
    }
    if (!platform::dos_flush_directory_of(path, &error)) {
        log_message(0, "Unable to write %s", platform::shown_path(path).c_str());
        return false;
    }
    *durable = true;
    return true;
}

// How often a file's claim is tried again when the destination point
// directory went between its making and the claim.
constexpr int point_directory_tries = 3;

// Whether the scan passes over a name without touching it: an "O" file
// under NOOUT, or a file whose move failed earlier in this run (which still
// counts as failed).
bool passed_over(const DirectoryPair& pair, const std::string& name, ScanResult* result) {
    const RunSettings& run = settings();
    const std::size_t dot = name.rfind('.');
    if (run.no_out && dot != std::string::npos && dot + 1 < name.size() && name[dot + 1] == 'O')
        return true;
    if (std::find(run.failed_files.begin(), run.failed_files.end(), pair.source_dir + name) !=
        run.failed_files.end()) {
        result->failed = true;
        return true;
    }
    return false;
}

// Reads the node's address from the name into the current node. False when
// the file does not move: its name holds no point number, or the COPY's
// address filters leave it out (logged).
bool address_node(const CopyPath& copy_path, const DirectoryPair& pair, const std::string& name) {
    CurrentNode& node = working().current_node;
    node.zone = pair.zone;
    char address[64];
    if (pair.boss) {
        if (!read_point_address(name, *pair.boss, &node)) return false;
        std::snprintf(address, sizeof address, "%d:%d/%d.%d", node.zone, node.net, node.node, node.point);
        node.node_address_text = address;
    } else {
        node.point = 0;
        read_node_address(name, &node);
        std::snprintf(address, sizeof address, "%d:%d/%d", node.zone, node.net, node.node);
        node.node_address_text = address;
        if (node.node_address_text.size() > 21) node.node_address_text.resize(21);
    }

    if (settings().only_listed_addresses && !copy_path.filters.empty() &&
        !address_passes(copy_path, node)) {
        log_message(5, "Skip %-12s -> %-12s     %s", name.c_str(),
                    directory_label(pair.source_dir).c_str(), node.node_address_text.c_str());
        return false;
    }
    return true;
}

// Commits the current move and deletes its source, after every change it
// made is durable.
void finish_move(const std::string& source_path, const std::string& failed_name, ScanResult* result) {
    // A change that could not be undone (logged) keeps the move from
    // committing: the next run puts the old bytes back.
    if (move_left_unresolved()) {
        keep_failed(failed_name, result);
        return;
    }
    // The source goes last, after the bundles its flow file listed.
    add_move_source(source_path);
    if (!commit_move()) {
        leave_move_in_doubt();
        keep_failed(failed_name, result);
    } else if (!delete_move_sources()) {
        // Left in place, the moved mail would go out twice.
        keep_failed(failed_name, result);
    }
}

// A move that did not go: undone, and its file pending (a sharing refusal
// by another program) or failed.
void give_up_move(const platform::DosError& cause, const std::string& failed_name, ScanResult* result) {
    abandon_move();
    if (cause.code == platform::DosErrorCode::access_denied) {
        result->pending = true;
    } else {
        keep_failed(failed_name, result);
    }
}

// Moves one file of a locked node: opens it, then either plans it into the
// batch (a packet small enough), or settles the batch and moves it on its
// own: runs its merger, then commits the move and deletes the source, or
// abandons the move; then lets the node go.
void move_file(const DirectoryPair& pair, const std::string& name, OutboundKind kind, const NodeLock& lock,
               int log_section, Batches& batches, ScanResult* result) {
    RunSettings& run = settings();
    const std::string failed_name = pair.source_dir + name;
    platform::DosError refusal;
    SourceFile source;
    source.handle.reset(
        shared_open(source.path, pair.source_dir, name, OpenMode::read_only, run.share_mode, &refusal));
    if (!source.handle.is_open()) {
        // A file gone since the search has been taken by someone else; one
        // that another program holds without sharing (a mailer sending it)
        // waits for the next run; any other refusal keeps its mail here
        // (shared_open logged why).
        if (platform::is_sharing_refusal(refusal)) {
            result->pending = true;
        } else if (!platform::is_missing(refusal)) {
            keep_failed(failed_name, result);
        }
        unlock_node(lock, result);
        return;
    }
    platform::clear_last_error();
    platform::DosError error;
    const int64_t length =
        kind == OutboundKind::packet ? platform::dos_file_length(source.handle.get(), &error) : -1;
    if (length >= 0 && length <= largest_batched_packet) {
        begin_batched_move();
        note_moved_file(source.path);
        BatchedMove move;
        move.lock = lock;
        move.failed_name = failed_name;
        move.source_path = source.path;
        move.move = current_move_id();
        move.log_section = log_section;
        const bool planned = plan_packet(source, pair.dest_dir, name, length, &move.packet);
        const platform::DosError cause = platform::last_error();
        source.handle.reset();
        if (!planned) {
            give_up_move(cause, failed_name, result);
            unlock_node(lock, result);
            return;
        }
        add_to_batch(batches, std::move(move), length, result);
        return;
    }

    settle_batches(batches, result);
    begin_move();
    if (!flags_durable({lock.dest_flag, lock.source_flag})) {
        log_message(0, "Unable to write %s", platform::shown_path(lock.dest_flag).c_str());
        source.handle.reset();
        keep_failed(failed_name, result);
        unlock_node(lock, result);
        return;
    }
    note_moved_file(source.path);
    const std::size_t failures_before = run.failed_files.size();
    const bool merged = run_merger(source, pair, name, kind);
    // A merger notes what it had to leave behind (a bundle that
    // would not go).
    if (run.failed_files.size() != failures_before) result->failed = true;
    const platform::DosError cause = platform::last_error();
    // Closed before the move deletes it.
    source.handle.reset();
    if (merged) {
        finish_move(source.path, failed_name, result);
    } else {
        give_up_move(cause, failed_name, result);
    }
    unlock_node(lock, result);
}

ScanResult scan_directory(const CopyPath& copy_path, const DirectoryPair& pair,
                          const std::string& pattern, OutboundKind kind) {
    ScanResult result;
    bool point_dir_durable = false;

    use_journal(copy_path.dest_dir);
    platform::DirectorySearch search;
    std::string name;
    platform::DosError search_error;
    const std::string search_text = pair.source_dir + pattern;
    const platform::Lookup searched = platform::dos_find_first(search_text, &search, &name, &search_error);
    if (searched == platform::Lookup::error) {
        // Whatever the directory holds stays there unseen.
        log_reason(search_error, search_text);
        log_message(0, "Unable to search %s", platform::shown_path(search_text).c_str());
        result.failed = true;
        return result;
    }
    Batches batches;
    for (bool found = searched == platform::Lookup::found; found;
         found = platform::dos_find_next(&search, &name)) {
        land_when_durable(batches, &result);
        // A signal stops the run between two files; what is left stays
        // pending for the next run. The files of the batches were on their
        // way when it came, and go.
        if (platform::signal_noted()) {
            settle_batches(batches, &result);
            result.pending = true;
            return result;
        }
        // While a batch waits, this name's lines wait behind those of the
        // files before it.
        const int log_section = holding_lines(batches) ? open_log_section() : -1;
        if (passed_over(pair, name, &result) || !address_node(copy_path, pair, name)) continue;

        working().current_node.dest_dir_label = directory_label(pair.dest_dir);
        // A node's second file (another flavour) waits until the batches
        // have let go of the node's flags.
        const std::string dest_flag = busy_flag_path(pair.dest_dir, name);
        if (batches.planning.holds_flag(dest_flag)) {
            settle_batches(batches, &result);
        } else if (batches.landing.holds_flag(dest_flag)) {
            land_batch(batches.landing, &result);
        }
        NodeLock lock;
        for (int tries = 1;; ++tries) {
            // Without its directory no file of the point can move; the rest
            // waits for a run that can make it.
            if (pair.boss && !prepare_point_directory(pair.dest_dir, &point_dir_durable)) {
                settle_batches(batches, &result);
                result.failed = true;
                return result;
            }
            lock = lock_node(pair.source_dir, pair.dest_dir, name);
            if (lock.result == LockResult::locked || !pair.boss || point_directory_present(pair.dest_dir)) break;
            // Removed again before the claim: a few more tries, then the
            // file fails with the claim's reason.
            if (tries == point_directory_tries) {
                const std::string path = pair.dest_dir.substr(0, pair.dest_dir.size() - 1);
                log_reason(platform::last_error(), dest_flag);
                log_message(0, "Unable to create %s", platform::shown_path(path).c_str());
                lock.result = LockResult::failed;
                break;
            }
        }
        if (lock.result == LockResult::busy) {
            result.pending = true;
            continue;
        }
        if (lock.result == LockResult::failed) {
            // A claim that failed on a host error (reported) is no busy node.
            keep_failed(pair.source_dir + name, &result);
            continue;
        }
        move_file(pair, name, kind, lock, log_section, batches, &result);
    }
    settle_batches(batches, &result);
    return result;
}

}  // namespace

std::string directory_label(const std::string& directory) {
    std::string text = directory;
    if (!text.empty() && text.back() == '\\') text.pop_back();
    std::string label = file_name_of(text);
    if (label.size() > 12) label.resize(12);
    return label;
}

ScanResult scan_outbound(const CopyPath& copy_path, const std::string& pattern, OutboundKind kind) {
    ScanResult result =
        scan_directory(copy_path, {copy_path.source_dir, copy_path.dest_dir, copy_path.zone, std::nullopt},
                       pattern, kind);
    // Each point directory of the outbound goes to the same-named one of the
    // destination; a source directory left empty stays, it is the tosser's.
    for (const std::string& name : point_directories(copy_path.source_dir, &result.failed)) {
        if (platform::signal_noted()) {
            result.pending = true;
            return result;
        }
        const Boss boss{hex_value(name.substr(0, 4)), hex_value(name.substr(4, 4))};
        result |= scan_directory(copy_path,
                                 {copy_path.source_dir + name + "\\", copy_path.dest_dir + name + "\\",
                                  copy_path.zone, boss},
                                 pattern, kind);
    }
    return result;
}

}  // namespace tranship
