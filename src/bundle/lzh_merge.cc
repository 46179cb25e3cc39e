#include "bundle/lzh_merge.h"

#include <algorithm>
#include <vector>

#include "bundle/merge_io.h"
#include "platform/files.h"

namespace tranship {

namespace {

constexpr std::size_t lzh_header_read = 23;
constexpr std::size_t lzh_level_offset = 20;
// The fixed parts of the headers, up to the name length (levels 0 and 1)
// and up to the first extended header's size (level 2).
constexpr int64_t lzh_level0_minimum = 22;
constexpr int64_t lzh_level2_minimum = 26;
constexpr std::size_t lzh_name_length_offset = 21;
constexpr unsigned char lzh_file_name_header = 0x01;

Record classify_lzh_header(const unsigned char* header, std::size_t got) {
    if (header[0] == 0) return {RecordKind::end_marker, 0};
    if (got >= 7 &&
        (header[2] != '-' || header[3] != 'l' || header[4] != 'h' || header[6] != '-'))
        return {RecordKind::bad_signature, 0};
    if (got <= lzh_level_offset) return {RecordKind::truncated, 0};
    int64_t header_length = 0;
    switch (header[lzh_level_offset]) {
    case 0:
    case 1:  // level 1's packed size counts its extended headers
        header_length = 2 + header[0];
        if (header_length < lzh_level0_minimum) return {RecordKind::bad_signature, 0};
        break;
    case 2:  // the whole header's size, extended headers included
        header_length = get_le16(header);
        if (header_length < lzh_level2_minimum) return {RecordKind::bad_signature, 0};
        break;
    default:
        return {RecordKind::bad_signature, 0};
    }
    // Taken unsigned: a "negative" size is far past the end of any bundle.
    return {RecordKind::entry, header_length + get_le32(header + 7)};
}

// The CRC-16 of LHA's header CRC (reflected, polynomial 0xA001).
uint16_t lha_crc16(const unsigned char* bytes, std::size_t count) {
    uint16_t crc = 0;
    for (std::size_t i = 0; i < count; ++i) {
        crc ^= bytes[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
    }
    return crc;
}

// Reads the header of the entry at position, with the extended headers of
// level 1 (which lie in front of its data), and checks it as lhasa does:
// the checksum of the base header (levels 0 and 1), a chain of extended
// headers that ends within the entry (level 2: at the header's end), and
// the CRC of the whole header in the common extended header where there is
// one (levels 1 and 2). The name is the base header's, or the file name
// extended header's when there is one (level 2 has only that).
bool read_lzh_header(int16_t handle, int64_t position, std::string* name) {
    unsigned char* fixed = copy_buffer().data();
    platform::DosError error;
    if (platform::dos_read_at(handle, position, fixed, lzh_header_read, &error) !=
        static_cast<int64_t>(lzh_header_read))
        return false;
    const unsigned char level = fixed[lzh_level_offset];
    const std::size_t base_length = level == 2 ? get_le16(fixed) : std::size_t{2} + fixed[0];
    // Level 1 counts its extended headers in the packed size.
    const std::size_t limit = level == 1 ? base_length + get_le32(fixed + 7) : base_length;
    std::vector<unsigned char> header(base_length);
    if (platform::dos_read_at(handle, position, header.data(), header.size(), &error) !=
        static_cast<int64_t>(header.size()))
        return false;
    name->clear();
    if (level < 2) {
        unsigned char sum = 0;
        for (std::size_t i = 2; i < base_length; ++i) sum = static_cast<unsigned char>(sum + header[i]);
        if (sum != header[1]) return false;
        const std::size_t name_length = header[lzh_name_length_offset];
        if (name_length > base_length - lzh_name_length_offset - 1) return false;
        name->assign(header.begin() + lzh_name_length_offset + 1,
                     header.begin() + lzh_name_length_offset + 1 + name_length);
        if (level == 0) return true;
    }
    // Each extended header: its type, its data and the size of the next.
    std::size_t at = level == 2 ? lzh_level2_minimum : base_length;
    std::size_t next = get_le16(header.data() + at - 2);
    std::size_t crc_at = 0;
    while (next != 0) {
        if (next < 3 || next > limit - at) return false;
        if (at + next > header.size()) {
            header.resize(at + next);
            if (platform::dos_read_at(handle, position + static_cast<int64_t>(at), header.data() + at, next,
                                      &error) != static_cast<int64_t>(next))
                return false;
        }
        if (header[at] == 0 && next >= 5 && crc_at == 0) crc_at = at + 1;
        if (header[at] == lzh_file_name_header) name->assign(header.begin() + at + 1, header.begin() + at + next - 2);
        at += next;
        next = get_le16(header.data() + at - 2);
    }
    // Level 2's chain fills its header, but for the one byte of padding
    // that LHA adds when the header's length would end in a 0 byte.
    if (level == 2 && at != base_length && at + 1 != base_length) return false;
    if (crc_at == 0) return true;
    const uint16_t stored = get_le16(header.data() + crc_at);
    header.resize(std::max(at, base_length));
    put_le16(header.data() + crc_at, 0);
    return lha_crc16(header.data(), header.size()) == stored;
}

const SequentialFormat lzh_format{
    lzh_header_read,
    static_cast<int64_t>(lzh_header_read + copy_buffer_size),
    classify_lzh_header,
    read_lzh_header,
    "Error positioning output LZH file",
    "Bad signature found in output LZH file",
    "Error at end of input LZH file",
    "Bad signature found in input LZH file",
    {"Error at end of input LZH file", "Error writing output LZH file"},
};

}  // namespace

bool merge_lzh_bundle(DestinationFile& dest, platform::FileHandle& source,
                      std::string* shared_name) {
    return merge_sequential_archive(dest, source, lzh_format, shared_name);
}

}  // namespace tranship
