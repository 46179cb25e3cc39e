#include "bundle/arc_merge.h"

#include <algorithm>

#include "bundle/merge_io.h"
#include "platform/files.h"

namespace tranship {

namespace {

constexpr std::size_t arc_header_size = 29;
// Method 1, the oldest stored entries, has no uncompressed size field.
constexpr std::size_t arc_old_header_size = 25;
// The methods that arc and its readers know. One they do not know stops
// them, and every entry behind it, merged ones too, would be lost to them.
constexpr unsigned char arc_last_method = 9;

Record classify_arc_header(const unsigned char* header, std::size_t got) {
    if (header[0] != 0x1A) return {RecordKind::bad_signature, 0};
    if (got < 2) return {RecordKind::truncated, 0};
    const unsigned char method = header[1];
    if (method == 0) return {RecordKind::end_marker, 0};
    if (method > arc_last_method) return {RecordKind::bad_signature, 0};
    const std::size_t header_size = method == 1 ? arc_old_header_size : arc_header_size;
    if (got < header_size) return {RecordKind::truncated, 0};
    // Taken unsigned: a "negative" size is far past the end of any bundle.
    return {RecordKind::entry, static_cast<int64_t>(header_size) + get_le32(header + 15)};
}

constexpr std::size_t arc_name_offset = 2;
constexpr std::size_t arc_name_size = 13;

// An ARC header holds nothing more to check than its classify has; its
// name is at most 12 characters and a 0 byte.
bool read_arc_header(int16_t handle, int64_t position, std::string* name) {
    unsigned char stored[arc_name_size];
    platform::DosError error;
    if (platform::dos_read_at(handle, position + static_cast<int64_t>(arc_name_offset), stored, arc_name_size,
                              &error) != static_cast<int64_t>(arc_name_size))
        return false;
    const unsigned char* const begin = stored;
    const unsigned char* const end = std::find(begin, begin + arc_name_size, 0);
    name->assign(begin, end);
    return true;
}

const SequentialFormat arc_format{
    arc_header_size,
    static_cast<int64_t>(arc_header_size + copy_buffer_size),
    classify_arc_header,
    read_arc_header,
    "Error advancing output ARC file",
    "Bad signature found in output ARC file",
    "Error at end of input ARC file",
    "Bad signature found in input ARC file",
    {"Error at end of input ARC file", "Error writing output ARC file"},
};

}  // namespace

bool merge_arc_bundle(DestinationFile& dest, platform::FileHandle& source,
                      std::string* shared_name) {
    return merge_sequential_archive(dest, source, arc_format, shared_name);
}

}  // namespace tranship
