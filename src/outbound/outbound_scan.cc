#include "outbound/outbound_scan.h"

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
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
#include "outbound/packet_append.h"
#include "outbound/request_merge.h"
#include "outbound/testing.h"
#include "platform/console.h"
#include "platform/durability.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/names.h"

namespace tranship {

namespace {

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

int16_t run_merger(const DirectoryPair& pair, const std::string& name, OutboundKind kind) {
    switch (kind) {
        case OutboundKind::flow_file:
            return merge_flow_file(pair.source_dir, pair.dest_dir, name);
        case OutboundKind::packet:
            return append_packet(pair.dest_dir, name);
        case OutboundKind::request_list:
            return merge_request_file(pair.dest_dir, name);
    }
    return 0;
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

// A file left where it is after a failure: not tried again in this run, so
// that the failure is logged once and a WAIT does not spin on it.
void keep_failed(const std::string& source_path, ScanResult* result) {
    settings().failed_files.push_back(source_path);
    result->failed = true;
}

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

// Packets of many nodes are moved in batches: each node's file is planned
// and noted with its flags held, and then one flush makes the notes of the
// whole batch durable, the files are written, one barrier makes them all
// durable, one flush the commits, and the sources and flags go node by node
// in scan order. A flush costs about as much for a hundred files as for one,
// so the batch pays for three where one node at a time paid for four each.
// Measured with the program on 10,000 nodes (ext4): 64 nodes a batch took
// 4.9 s appending and 4.4 s into an empty outbound, 128 took 4.8 s and 4.4 s,
// 256 took 4.7 s and 3.9 s; 128 keeps the files that wait open for the
// barrier (one each, two batches' worth at most) well inside the usual
// limit of 1024 descriptors. The time bound keeps a slow disk or a large
// directory from holding a node's flags for long (a batch of 128 plans in
// some 50 ms), the byte bound caps what a batch holds in memory.
constexpr std::size_t batch_nodes = 128;
constexpr auto batch_time = std::chrono::milliseconds(250);
constexpr int64_t batch_bytes = int64_t{4} << 20;
std::size_t most_batched_nodes = batch_nodes;

struct BatchedMove {
    NodeLock lock;
    std::string failed_name;  // the name to keep as failed: source directory + found name
    std::string source_path;
    uint64_t move = 0;
    int log_section = -1;  // -1, or one released since: its lines went out before it
    PlannedPacket packet;
    bool written = false;
};

struct Batch {
    std::vector<BatchedMove> moves;
    std::set<std::string> flags;  // its nodes' destination flags, upper case
    std::chrono::steady_clock::time_point started;
    int64_t bytes = 0;
    bool launched = false;  // written, and its barrier under way
    platform::PendingBarrier barrier;
    int sections_end = -1;  // the log sections numbered below are its own or earlier ones

    bool holds_flag(const std::string& flag) const { return flags.count(upper_case(flag)) != 0; }
    bool full() const {
        return moves.size() >= most_batched_nodes || bytes >= batch_bytes ||
               std::chrono::steady_clock::now() - started >= batch_time;
    }
};

// While one batch's barrier runs, the scan plans the next: the disk works
// while this thread does. The batch lands (commits, lets its sources and
// flags go) at the first node boundary after its barrier ended, and no
// later than when the next batch is full, so a node's flags are held for
// its batch and that batch's barrier, as without the overlap.
struct Batches {
    Batch planning;
    Batch landing;
    bool just_launched = false;  // landing was launched at this node: it lands at the next one at the soonest
};

// Whether a file's lines must wait behind those a batch holds back.
bool holding_lines(const Batches& batches) {
    return !batches.planning.moves.empty() || batches.landing.launched;
}

void enter(const BatchedMove& move) {
    use_log_section(move.log_section);
    select_move(move.move);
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

// Makes the batch's notes durable with one flush, writes its files, and
// starts the barrier that makes them durable.
void launch_batch(Batch& batch, ScanResult* result) {
    if (batch.moves.empty()) return;
    enter(batch.moves.front());
    std::vector<std::string> flags;
    for (const BatchedMove& move : batch.moves) {
        flags.push_back(move.lock.dest_flag);
        flags.push_back(move.lock.source_flag);
    }
    bool noted = journal_flush() && flags_durable(flags);
    // New files are made first, and their journaled inodes made durable by
    // one more flush before their first byte.
    bool created = false;
    for (BatchedMove& move : batch.moves) {
        enter(move);
        created = created || move.packet.destination.create;
        move.written = noted && create_planned_packet(move.packet);
    }
    enter(batch.moves.front());
    noted = noted && (!created || journal_flush());
    std::vector<int16_t> handles;
    std::vector<std::string> new_names;
    for (BatchedMove& move : batch.moves) {
        enter(move);
        move.written = noted && move.written && write_planned_packet(move.packet);
        if (!move.written) {
            abandon_move();
            keep_failed(move.failed_name, result);
            continue;
        }
        handles.push_back(move.packet.destination.handle.get());
        if (move.packet.destination.name_new) new_names.push_back(move.packet.destination.path);
    }
    batch.barrier = platform::dos_barrier_start(std::move(handles), std::move(new_names));
    batch.launched = true;
    batch.sections_end = next_log_section();
}

// Waits for the batch's barrier, commits the batch, and lets its sources
// and flags go. A failure fails the moves it touches the way it fails a
// move of its own: undone, logged in the node's place, and kept as failed.
void land_batch(Batch& batch, ScanResult* result) {
    if (!batch.launched) return;
    platform::DosError error;
    const bool durable = batch.barrier.finish(&error);
    for (BatchedMove& move : batch.moves) {
        if (!move.written) continue;
        enter(move);
        if (!durable) {
            log_message(0, "Unable to write %s", platform::shown_path(move.packet.destination.path).c_str());
            (void)undo_change(move.packet.change, move.packet.destination.handle.get(), Overwrite::complete);
            abandon_move();
            keep_failed(move.failed_name, result);
            move.written = false;
        }
        // The data is on disk already; a failing close cannot take it back.
        move.packet.destination.handle.reset();
    }
    // The commits of the batch are made durable by one flush.
    bool committed = true;
    for (BatchedMove& move : batch.moves) {
        if (!move.written) continue;
        enter(move);
        if (move_left_unresolved()) {
            keep_failed(move.failed_name, result);
            move.written = false;
            continue;
        }
        add_move_source(move.source_path);
        if (!commit_move()) committed = false;
    }
    committed = committed && journal_flush();
    for (BatchedMove& move : batch.moves) {
        if (!move.written) continue;
        enter(move);
        if (!committed) {
            leave_move_in_doubt();
            keep_failed(move.failed_name, result);
        } else if (!delete_move_sources()) {
            keep_failed(move.failed_name, result);
        }
    }
    std::vector<uint64_t> ids;
    for (const BatchedMove& move : batch.moves) {
        enter(move);
        unlock_node(move.lock, result);
        ids.push_back(move.move);
    }
    end_batch(ids);
    release_log_sections(batch.sections_end);
    batch = Batch{};
}

// A full batch: the one before lands (waiting for its barrier if need be),
// this one is launched and lands later.
void launch_full_batch(Batches& batches, ScanResult* result) {
    land_batch(batches.landing, result);
    launch_batch(batches.planning, result);
    std::swap(batches.landing, batches.planning);
    batches.just_launched = true;
}

// At a node boundary: the batch whose barrier has ended lands.
void land_when_durable(Batches& batches, ScanResult* result) {
    if (batches.just_launched) {
        batches.just_launched = false;
        return;
    }
    if (batches.landing.launched && batches.landing.barrier.done()) land_batch(batches.landing, result);
}

// Every batch moved and landed, before what must come after them.
void settle_batches(Batches& batches, ScanResult* result) {
    land_batch(batches.landing, result);
    launch_batch(batches.planning, result);
    land_batch(batches.planning, result);
    batches.just_launched = false;
}

// Moves one file of a locked node: opens it, then either plans it into the
// batch (a packet small enough), or settles the batch and moves it on its
// own: runs its merger, then commits the move and deletes the source, or
// abandons the move; then lets the node go.
void move_file(const DirectoryPair& pair, const std::string& name, OutboundKind kind, const NodeLock& lock,
               int log_section, Batches& batches, ScanResult* result) {
    RunSettings& run = settings();
    WorkingValues& work = working();
    const std::string failed_name = pair.source_dir + name;
    const int16_t handle =
        shared_open(work.source_path, pair.source_dir, name, OpenMode::read_only, run.share_mode);
    if (handle < 0) {
        // A file gone since the search has been taken by someone else;
        // any other refusal keeps its mail here (shared_open logged why).
        if (!platform::is_missing(platform::last_error())) keep_failed(failed_name, result);
        unlock_node(lock, result);
        return;
    }
    work.source_handle.reset(handle);
    platform::clear_last_error();
    platform::DosError error;
    const int64_t length = kind == OutboundKind::packet ? platform::dos_file_length(handle, &error) : -1;
    if (length >= 0 && length <= largest_batched_packet) {
        begin_batched_move();
        note_moved_file(work.source_path);
        BatchedMove move;
        move.lock = lock;
        move.failed_name = failed_name;
        move.source_path = work.source_path;
        move.move = current_move_id();
        move.log_section = log_section;
        const int16_t planned = plan_packet(pair.dest_dir, name, length, &move.packet);
        const platform::DosError cause = platform::last_error();
        work.source_handle.reset();
        if (planned == 0) {
            give_up_move(cause, failed_name, result);
            unlock_node(lock, result);
            return;
        }
        Batch& batch = batches.planning;
        if (batch.moves.empty()) batch.started = std::chrono::steady_clock::now();
        batch.bytes += length;
        batch.flags.insert(upper_case(move.lock.dest_flag));
        batch.moves.push_back(std::move(move));
        if (batch.full()) launch_full_batch(batches, result);
        return;
    }

    settle_batches(batches, result);
    begin_move();
    if (!flags_durable({lock.dest_flag, lock.source_flag})) {
        log_message(0, "Unable to write %s", platform::shown_path(lock.dest_flag).c_str());
        work.source_handle.reset();
        keep_failed(failed_name, result);
        unlock_node(lock, result);
        return;
    }
    note_moved_file(work.source_path);
    const std::size_t failures_before = run.failed_files.size();
    const int16_t merged = run_merger(pair, name, kind);
    // A merger notes what it had to leave behind (a bundle that
    // would not go).
    if (run.failed_files.size() != failures_before) result->failed = true;
    const platform::DosError cause = platform::last_error();
    work.source_handle.reset();
    if (merged != 0) {
        finish_move(work.source_path, failed_name, result);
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
            if (lock.result == 0 || !pair.boss || point_directory_present(pair.dest_dir)) break;
            // Removed again before the claim: a few more tries, then the
            // file fails with the claim's reason.
            if (tries == point_directory_tries) {
                const std::string path = pair.dest_dir.substr(0, pair.dest_dir.size() - 1);
                log_reason(platform::last_error(), dest_flag);
                log_message(0, "Unable to create %s", platform::shown_path(path).c_str());
                lock.result = 1;
                break;
            }
        }
        if (lock.result < 0) {
            result.pending = true;
            continue;
        }
        if (lock.result > 0) {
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

void set_batch_nodes(std::size_t nodes) { most_batched_nodes = nodes == 0 ? batch_nodes : nodes; }

std::string directory_label(const std::string& directory) {
    std::string text = directory;
    if (!text.empty() && text.back() == '\\') text.pop_back();
    const std::size_t start = text.find_last_of(":\\");
    std::string label = start == std::string::npos ? text : text.substr(start + 1);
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
