/*
 * Walks a packet as a state machine: feed() hands the unread bytes to the step for the current
 * field, and that step returns how many it used, so a field may be split over several calls. What
 * must survive between calls is kept in the PacketFrameCheck: field_bytes restarts with each
 * field, while offset keeps counting through the packet. The broken state is final; later bytes
 * are ignored and finish() reports the stored problem. check_destination_packet() shares the
 * constants but not the walk, and reads the two ends of an open file instead.
 */
#include "outbound/packet_frame.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "outbound/packet_append.h"
#include "platform/errors.h"
#include "platform/files.h"

namespace tranship {

namespace {

using Field = PacketFrameCheck::Field;

constexpr std::size_t packet_type_offset = 18;
constexpr uint16_t packet_type_2 = 2;
constexpr uint16_t message_type_2 = 2;
// Behind the message type: nodes, nets, attribute and cost, 16 bits each.
constexpr std::size_t message_head_length = 12;
constexpr std::size_t date_time_length = 20;

// The longest a NUL-terminated field may be, its NUL included; 0 for none.
std::size_t field_limit(Field field) {
    switch (field) {
    case Field::to_user:
    case Field::from_user: return 36;
    case Field::subject: return 72;
    default: return 0;
    }
}

// The field that follows a NUL-terminated one.
Field after_text(Field field) {
    // The text takes the default: behind its NUL comes the type of another message or the
    // terminator.
    switch (field) {
    case Field::to_user: return Field::from_user;
    case Field::from_user: return Field::subject;
    case Field::subject: return Field::text;
    default: return Field::message_type;
    }
}

std::string at_offset(const char* what, int64_t offset) {
    return std::string(what) + " at offset " + std::to_string(offset);
}

void next_field(PacketFrameCheck& check, Field to) {
    check.field = to;
    check.field_bytes = 0;
}

void mark_broken(PacketFrameCheck& check, std::string why) {
    check.field = Field::broken;
    check.problem = std::move(why);
}

// Each of the following takes what it can of the current field from the
// `available` bytes at `bytes` and returns how many it took.

std::size_t take_header(PacketFrameCheck& check, const unsigned char* bytes, std::size_t available) {
    // Stops at the header's end even if the piece goes on: with 50 of the 58 bytes seen, at most 8
    // are taken.
    const std::size_t take = std::min<std::size_t>(available, packet_header_length - check.field_bytes);
    for (std::size_t i = 0; i < take; ++i) {
        // The position in the header, not in this piece: when a piece ends after byte 18, the next
        // one starts with at = 19 and still adds the high half.
        const std::size_t at = check.field_bytes + i;
        if (at == packet_type_offset) check.packet_type = bytes[i];
        if (at == packet_type_offset + 1) check.packet_type |= static_cast<uint16_t>(bytes[i] << 8);
    }
    check.offset += static_cast<int64_t>(take);
    check.field_bytes += take;
    if (check.field_bytes == packet_header_length) {
        // Judged only once the header is whole, so a shorter input is reported as cut short, not
        // as a wrong type.
        if (check.packet_type != packet_type_2) {
            mark_broken(check, "not a type-2 packet");
        } else {
            next_field(check, Field::message_type);
        }
    }
    return take;
}

std::size_t take_message_type(PacketFrameCheck& check, const unsigned char* bytes) {
    // Low byte first. The plain assignment also clears the previous message's type, which the |=
    // for the high byte relies on.
    if (check.field_bytes == 0) {
        check.message_type = *bytes;
    } else {
        check.message_type |= static_cast<uint16_t>(*bytes << 8);
    }
    ++check.offset;
    if (++check.field_bytes < 2) return 1;
    if (check.message_type == message_type_2) {
        next_field(check, Field::message_head);
    } else if (check.message_type == 0) {
        next_field(check, Field::after_terminator);
    } else {
        // offset is already past both bytes: a bad type right behind the header is read up to 60
        // and reported at 58.
        mark_broken(check, at_offset("bad message type", check.offset - 2));
    }
    return 1;
}

// The message head and the date: fixed lengths, whatever they hold.
std::size_t take_fixed(PacketFrameCheck& check, std::size_t available) {
    const bool head = check.field == Field::message_head;
    const std::size_t length = head ? message_head_length : date_time_length;
    const std::size_t take = std::min<std::size_t>(available, length - check.field_bytes);
    check.offset += static_cast<int64_t>(take);
    check.field_bytes += take;
    if (check.field_bytes == length) next_field(check, head ? Field::date_time : Field::to_user);
    return take;
}

// The names, the subject and the text: up to their NUL, within their limit.
std::size_t take_text(PacketFrameCheck& check, const unsigned char* bytes, std::size_t available) {
    const std::size_t limit = field_limit(check.field);
    std::size_t window = available;
    // Never looks past the limit: with 30 bytes of a 36-byte name seen, only the next 6 are
    // searched for the NUL.
    if (limit != 0) window = std::min(window, limit - check.field_bytes);
    const void* nul = std::memchr(bytes, 0, window);
    const std::size_t take =
        nul ? static_cast<std::size_t>(static_cast<const unsigned char*>(nul) - bytes) + 1 : window;
    check.offset += static_cast<int64_t>(take);
    check.field_bytes += take;
    if (nul) {
        // Must follow the counting above, since it sets field_bytes back to 0.
        next_field(check, after_text(check.field));
    } else if (limit != 0 && check.field_bytes == limit) {
        // A NUL as the 36th byte of a name still passes; 36 bytes without one do not. The offset
        // given is where the field began.
        mark_broken(check, at_offset("overlong name", check.offset - static_cast<int64_t>(check.field_bytes)));
    }
    return take;
}

}  // namespace

void PacketFrameCheck::feed(const unsigned char* bytes, std::size_t count) {
    const unsigned char* const end = bytes + count;
    // Ends because each step either uses at least one byte or marks the check broken.
    while (bytes < end && field != Field::broken) {
        const std::size_t available = static_cast<std::size_t>(end - bytes);
        switch (field) {
        case Field::header: bytes += take_header(*this, bytes, available); break;
        case Field::message_type: bytes += take_message_type(*this, bytes); break;
        case Field::message_head:
        case Field::date_time: bytes += take_fixed(*this, available); break;
        case Field::to_user:
        case Field::from_user:
        case Field::subject:
        case Field::text: bytes += take_text(*this, bytes, available); break;
        // Uses no byte, so the offset reported is that of the first surplus one.
        case Field::after_terminator: mark_broken(*this, at_offset("data behind the terminator", offset)); break;
        case Field::broken: break;
        }
    }
}

bool PacketFrameCheck::finish(std::string* reason) const {
    switch (field) {
    // *reason is left as it was on success.
    case Field::after_terminator: return true;
    case Field::broken: *reason = problem; break;
    case Field::header: *reason = "cut short in its header"; break;
    case Field::message_type:
        *reason = field_bytes == 0 ? "no terminator" : "cut short at its end";
        break;
    default: *reason = "cut short in a message"; break;
    }
    return false;
}

std::string check_destination_packet(int16_t handle, int64_t length) {
    // A short read counts as a failure too; the error's details are dropped.
    const auto read_exactly_at = [handle](int64_t at, unsigned char* bytes, std::size_t count) {
        platform::DosError error;
        return platform::dos_read_at(handle, at, bytes, count, &error) == static_cast<int64_t>(count);
    };
    unsigned char header[packet_header_length];
    if (length < packet_header_length || !read_exactly_at(0, header, sizeof header)) return "unreadable";
    if ((header[packet_type_offset] | (header[packet_type_offset + 1] << 8)) != packet_type_2)
        return "not a type-2 packet";
    // A bare header may be appended to, although finish() would call the same bytes "no
    // terminator".
    if (length == packet_header_length) return "";
    if (length < packet_header_length + packet_terminator_length) return "no terminator";
    // Messages end with the NUL of their text; a header and a terminator
    // alone hold none.
    const std::size_t tail_length = length == packet_header_length + packet_terminator_length ? 2 : 3;
    unsigned char tail[3];
    if (!read_exactly_at(length - static_cast<int64_t>(tail_length), tail, tail_length)) return "unreadable";
    for (std::size_t i = 0; i < tail_length; ++i) {
        if (tail[i] != 0) return "no terminator";
    }
    return "";
}

}  // namespace tranship
