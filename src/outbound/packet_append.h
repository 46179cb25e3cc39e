// Moving a mail packet: appended to the node's destination packet, or
// written whole when that holds no messages yet.
#pragma once

#include <cstdint>
#include <string>

namespace tranship {

inline constexpr int64_t packet_header_length = 58;
inline constexpr int64_t packet_terminator_length = 2;

/// Appends the packet open in working().source_handle to the node's
/// destination packet. Nonzero when the source may be deleted; 0 when it must
/// stay, and then the destination is as it was. A source that is no
/// well-formed packet, or a destination that does not end with its
/// terminator, is refused with a "Bad packet" line (packet_frame.h).
int16_t append_packet(const std::string& dest_dir, const std::string& found_name);

}  // namespace tranship
