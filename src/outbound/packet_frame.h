// The framing of a Type-2 mail packet, checked before a packet is joined:
// a tosser that finds one broken message in a packet sets the whole packet
// aside, good messages and all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tranship {

/// Checks a whole packet fed in pieces, in order, from its first byte on,
/// without holding it: the 58-byte header with packet type 2, messages that
/// each begin with message type 2 and end with the NUL of their text, and the
/// two-byte terminator as the last bytes. The names are taken up to their
/// limits (36, 36 and 72 bytes with the NUL); the date field is 20 bytes
/// whatever it holds, since tossers fill it in many ways.
struct PacketFrameCheck {
    void feed(const unsigned char* bytes, std::size_t count);
    /// True when the bytes fed make one well-formed packet; otherwise false
    /// with what is wrong, as a short text, in *reason.
    [[nodiscard]] bool finish(std::string* reason) const;
    /// Whether the bytes fed so far already cannot be a packet.
    bool broken() const { return field == Field::broken; }

    enum class Field : uint8_t {
        header, message_type, message_head, date_time, to_user, from_user, subject, text,
        after_terminator, broken,
    };
    Field field = Field::header;
    std::size_t field_bytes = 0;  // bytes of the current field seen so far
    uint16_t message_type = 0;
    uint16_t packet_type = 0;
    int64_t offset = 0;  // bytes fed so far
    std::string problem;
};

/// Checks a destination packet before anything is appended to it, reading
/// only its header and its last three bytes: packet type 2, the terminator
/// as its last two bytes and, when it holds messages, the NUL of the last
/// text before that. Empty when it may be appended to; otherwise what is
/// wrong. A read that fails gives "unreadable".
std::string check_destination_packet(int16_t handle, int64_t length);

}  // namespace tranship
