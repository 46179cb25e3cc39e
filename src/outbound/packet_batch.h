// Packets of many nodes moved in batches: planned with their flags held,
// written behind one flush of their notes, made durable by one barrier
// and committed by one flush, while the scan plans the next batch.
#pragma once

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "common/dos_names.h"
#include "outbound/busy_flags.h"
#include "outbound/outbound_scan.h"
#include "outbound/packet_append.h"
#include "platform/durability.h"

namespace tranship::scan {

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
    // Whether the batch is to be launched: as many nodes, bytes or time as one takes.
    bool full() const;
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

/// Whether a file's lines must wait behind those a batch holds back.
bool holding_lines(const Batches& batches);

/// Waits for the batch's barrier, commits the batch, and lets its sources
/// and flags go. A failure fails the moves it touches the way it fails a
/// move of its own: undone, logged in the node's place, and kept as failed.
void land_batch(Batch& batch, ScanResult* result);

/// At a node boundary: the batch whose barrier has ended lands.
void land_when_durable(Batches& batches, ScanResult* result);

/// Every batch moved and landed, before what must come after them.
void settle_batches(Batches& batches, ScanResult* result);

/// Plans a move into the batch being planned, and launches that batch when
/// it is full.
void add_to_batch(Batches& batches, BatchedMove move, int64_t length, ScanResult* result);

}  // namespace tranship::scan
