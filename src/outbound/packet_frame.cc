#include "outbound/packet_frame.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "outbound/packet_append.h"
#include "platform/platform.h"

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

}  // namespace

void PacketFrameCheck::feed(const unsigned char* bytes, std::size_t count) {
    const unsigned char* const end = bytes + count;
    const auto next = [this](Field to) {
        field = to;
        field_bytes = 0;
    };
    const auto fail = [this](std::string why) {
        field = Field::broken;
        problem = std::move(why);
    };
    while (bytes < end && field != Field::broken) {
        switch (field) {
        case Field::header: {
            const std::size_t take =
                std::min<std::size_t>(end - bytes, packet_header_length - field_bytes);
            for (std::size_t i = 0; i < take; ++i) {
                const std::size_t at = field_bytes + i;
                if (at == packet_type_offset) packet_type = bytes[i];
                if (at == packet_type_offset + 1) packet_type |= static_cast<uint16_t>(bytes[i] << 8);
            }
            bytes += take;
            offset += static_cast<int64_t>(take);
            field_bytes += take;
            if (field_bytes == packet_header_length) {
                if (packet_type != packet_type_2) {
                    fail("not a type-2 packet");
                } else {
                    next(Field::message_type);
                }
            }
            break;
        }
        case Field::message_type:
            if (field_bytes == 0) {
                message_type = *bytes;
            } else {
                message_type |= static_cast<uint16_t>(*bytes << 8);
            }
            ++bytes;
            ++offset;
            if (++field_bytes < 2) break;
            if (message_type == message_type_2) {
                next(Field::message_head);
            } else if (message_type == 0) {
                next(Field::after_terminator);
            } else {
                fail(at_offset("bad message type", offset - 2));
            }
            break;
        case Field::message_head:
        case Field::date_time: {
            const std::size_t length =
                field == Field::message_head ? message_head_length : date_time_length;
            const std::size_t take = std::min<std::size_t>(end - bytes, length - field_bytes);
            bytes += take;
            offset += static_cast<int64_t>(take);
            field_bytes += take;
            if (field_bytes == length)
                next(field == Field::message_head ? Field::date_time : Field::to_user);
            break;
        }
        case Field::to_user:
        case Field::from_user:
        case Field::subject:
        case Field::text: {
            const std::size_t limit = field_limit(field);
            std::size_t window = static_cast<std::size_t>(end - bytes);
            if (limit != 0) window = std::min(window, limit - field_bytes);
            const void* nul = std::memchr(bytes, 0, window);
            const std::size_t take =
                nul ? static_cast<std::size_t>(static_cast<const unsigned char*>(nul) - bytes) + 1
                    : window;
            bytes += take;
            offset += static_cast<int64_t>(take);
            field_bytes += take;
            if (nul) {
                next(after_text(field));
            } else if (limit != 0 && field_bytes == limit) {
                fail(at_offset("overlong name", offset - static_cast<int64_t>(field_bytes)));
            }
            break;
        }
        case Field::after_terminator:
            fail(at_offset("data behind the terminator", offset));
            break;
        case Field::broken:
            break;
        }
    }
}

bool PacketFrameCheck::finish(std::string* reason) const {
    switch (field) {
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
    const auto read_exactly_at = [handle](int64_t at, unsigned char* bytes, std::size_t count) {
        platform::DosError error;
        return platform::dos_seek(handle, at, platform::SeekOrigin::start, &error) == at &&
               platform::dos_read(handle, bytes, count, &error) == static_cast<int64_t>(count);
    };
    unsigned char header[packet_header_length];
    if (length < packet_header_length || !read_exactly_at(0, header, sizeof header)) return "unreadable";
    if ((header[packet_type_offset] | (header[packet_type_offset + 1] << 8)) != packet_type_2)
        return "not a type-2 packet";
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
