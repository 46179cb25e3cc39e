#include "outbound/packet_batch.h"

#include <chrono>
#include <utility>

#include "common/durable_move.h"
#include "common/move_journal.h"
#include "log/log.h"
#include "outbound/node_moves.h"
#include "outbound/testing.h"
#include "platform/errors.h"
#include "platform/names.h"

namespace tranship::scan {

namespace {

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

void enter(const BatchedMove& move) {
    use_log_section(move.log_section);
    select_move(move.move);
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

// A full batch: the one before lands (waiting for its barrier if need be),
// this one is launched and lands later.
void launch_full_batch(Batches& batches, ScanResult* result) {
    land_batch(batches.landing, result);
    launch_batch(batches.planning, result);
    std::swap(batches.landing, batches.planning);
    batches.just_launched = true;
}

}  // namespace

bool Batch::full() const {
        return moves.size() >= most_batched_nodes || bytes >= batch_bytes ||
               std::chrono::steady_clock::now() - started >= batch_time;
}

// Whether a file's lines must wait behind those a batch holds back.
bool holding_lines(const Batches& batches) {
    return !batches.planning.moves.empty() || batches.landing.launched;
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

void add_to_batch(Batches& batches, BatchedMove move, int64_t length, ScanResult* result) {
    Batch& batch = batches.planning;
    if (batch.moves.empty()) batch.started = std::chrono::steady_clock::now();
    batch.bytes += length;
    batch.flags.insert(upper_case(move.lock.dest_flag));
    batch.moves.push_back(std::move(move));
    if (batch.full()) launch_full_batch(batches, result);
}

}  // namespace tranship::scan

namespace tranship {

void set_batch_nodes(std::size_t nodes) { scan::most_batched_nodes = nodes == 0 ? scan::batch_nodes : nodes; }

}  // namespace tranship
