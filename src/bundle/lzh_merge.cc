#include "bundle/lzh_merge.h"

#include "bundle/merge_io.h"

namespace tranship {

namespace {

constexpr std::size_t lzh_header_read = 23;
constexpr std::size_t lzh_level_offset = 20;
// The fixed parts of the headers, up to the name length (levels 0 and 1)
// and up to the first extended header's size (level 2).
constexpr int64_t lzh_level0_minimum = 22;
constexpr int64_t lzh_level2_minimum = 26;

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

const SequentialFormat lzh_format{
    lzh_header_read,
    static_cast<int64_t>(lzh_header_read + copy_buffer_size),
    classify_lzh_header,
    "Error positioning output LZH file",
    "Bad signature found in output LZH file",
    "Error at end of input LZH file",
    "Bad signature found in input LZH file",
    {"Error at end of input LZH file", "Error writing output LZH file"},
};

}  // namespace

bool merge_lzh_bundle(platform::FileHandle& dest, platform::FileHandle& source) {
    return merge_sequential_archive(dest, source, lzh_format);
}

}  // namespace tranship
