// Moving a mail packet: appended to the node's destination packet, or
// written whole when that holds no messages yet.
#pragma once

#include <cstdint>
#include <string>

#include "common/move_support.h"

namespace tranship {

inline constexpr int64_t packet_header_length = 58;
inline constexpr int64_t packet_terminator_length = 2;

/// Appends the source packet to the node's destination packet. True when
/// the source may be deleted; false when it must stay, and then the
/// destination is as it was. A source that is no well-formed packet, or a
/// destination that does not end with its terminator, is refused with a
/// "Bad packet" line (packet_frame.h).
[[nodiscard]] bool append_packet(const SourceFile& source, const std::string& dest_dir,
                                 const std::string& found_name);

/// The largest packet that a batch holds in memory until its turn to be
/// written; a larger one is appended on its own, streamed.
inline constexpr int64_t largest_batched_packet = 256 * 1024;

/// A packet move of a batch: planned and noted, its bytes not yet written.
struct PlannedPacket {
    DestinationFile destination;  // not open while the file is still to be created
    int64_t start = 0;            // where the bytes that replace old ones go
    int64_t old_length = 0;       // where the rest goes
    std::string head;             // the bytes over the old terminator (or header)
    std::string rest;
    int change = -1;
};

/// Plans what append_packet does for the source, source_length bytes long,
/// read whole and checked here, as a move of the current batch. False when
/// refused (logged), and then nothing was written.
[[nodiscard]] bool plan_packet(const SourceFile& source, const std::string& dest_dir,
                               const std::string& found_name, int64_t source_length, PlannedPacket* plan);

/// Creates a planned packet's new destination file once the batch's
/// records are durable, and journals it (made durable by the batch's next
/// journal_flush(), before its first byte). False after a failure, which
/// has been logged and undone.
[[nodiscard]] bool create_planned_packet(PlannedPacket& plan);

/// Writes a planned packet once the batch's records are durable, leaving
/// its flush to the batch's barrier. False after a failure, which has been
/// logged and undone.
[[nodiscard]] bool write_planned_packet(PlannedPacket& plan);

}  // namespace tranship
