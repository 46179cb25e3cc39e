// The ZIP format as the merger reads it: the records' signatures and sizes,
// the Zip64 values, and the reading of one archive (its end records, its
// central directory and the local entries in front of it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "bundle/merge_io.h"

namespace tranship::zip {

constexpr uint32_t local_signature = 0x04034B50;
constexpr uint32_t central_signature = 0x02014B50;
constexpr uint32_t end_signature = 0x06054B50;
constexpr uint32_t zip64_end_signature = 0x06064B50;
constexpr uint32_t zip64_locator_signature = 0x07064B50;
constexpr uint32_t descriptor_signature = 0x08074B50;
constexpr std::size_t local_header_size = 30;
constexpr std::size_t central_header_size = 46;
constexpr std::size_t end_record_size = 22;
constexpr std::size_t zip64_end_size = 56;
constexpr std::size_t zip64_locator_size = 20;
constexpr uint16_t zip64_extra_id = 0x0001;
constexpr uint16_t data_descriptor_flag = 0x0008;

/// Values that send a reader to the Zip64 records.
constexpr uint32_t zip64_marker32 = 0xFFFFFFFF;
constexpr uint16_t zip64_marker16 = 0xFFFF;
/// Zip64 values are taken only below this: offsets and sizes stay far from
/// the top of int64_t whatever is added to them.
constexpr uint64_t zip64_value_limit = uint64_t{1} << 62;

/// The messages that one side's faults are logged with.
struct SideMessages {
    const char* truncated;
    const char* bad_signature;
    const char* no_directory;  // the entries end without a central directory
    const char* disagreement;  // a local header that its central header does not describe
    const char* zip64;         // Zip64 records that are damaged or of a kind not read
};

inline uint64_t get_le64(const unsigned char* bytes) {
    return get_le32(bytes) | (uint64_t{get_le32(bytes + 4)} << 32);
}
inline void put_le64(unsigned char* bytes, uint64_t value) {
    put_le32(bytes, static_cast<uint32_t>(value));
    put_le32(bytes + 4, static_cast<uint32_t>(value >> 32));
}

/// The Zip64 extra field of a header, read value by value: each 32-bit field
/// that holds the marker is given, in the order of the fields, by the next
/// 8 bytes of it.
struct Zip64Field {
    const unsigned char* data = nullptr;  // none in the header's extra fields
    std::size_t length = 0;
    std::size_t used = 0;

    // Replaces a marked *value by the field's next value; false when the
    // field has none left or the value is past what is taken.
    bool widen(uint64_t* value) {
        if (*value != zip64_marker32) return true;
        if (!data || length - used < 8) return false;
        *value = get_le64(data + used);
        used += 8;
        return *value < zip64_value_limit;
    }
};

/// What a central header says about its entry, Zip64 values read.
struct CentralEntry {
    int64_t local_offset = 0;
    uint64_t packed_size = 0;
    uint64_t size = 0;
    uint32_t crc = 0;
    uint16_t flags = 0;
    uint16_t method = 0;
    std::size_t header_at = 0;  // of the header, in its directory
    std::size_t offset_at = 0;  // of the stored local offset, in its directory
    bool wide_offset = false;   // stored in 8 bytes, in the Zip64 extra field
};

/// One archive's central directory, as found in its tail (everything from
/// its first central header to the end of the file).
struct Directory {
    std::size_t headers_length = 0;  // the central headers; the end records follow them
    uint64_t entries = 0;
    std::vector<CentralEntry> central;  // by local offset
};

/// Whether a header's extra fields each lie within its extra area, as
/// readers check them: one that overruns it makes libarchive give up the
/// whole archive, merged entries too. Up to 3 bytes behind the last field
/// are padding.
bool extra_fields_sound(const unsigned char* extra, std::size_t extra_length);

/// The Zip64 field among sound extra fields.
Zip64Field find_zip64_field(const unsigned char* extra, std::size_t extra_length);

/// Walks the local entries from the start to the central directory at
/// directory_offset. With a directory (its headers at headers), each local
/// entry must be the one its central header describes, and each central
/// header must have its entry, in the same order; without one the walk only
/// tells a cut archive from one without a directory.
bool walk_local_entries(int16_t handle, int64_t directory_offset, const Directory* directory,
                        const unsigned char* headers, const SideMessages& messages);

/// Reads one archive: its end records, its central directory (into area from
/// area_offset on, which grows to hold the file from the directory on and
/// extra bytes more) and the local entries in front of it, each checked
/// against its central header.
bool read_archive(int16_t handle, int64_t length, const SideMessages& messages,
                  std::vector<unsigned char>& area, std::size_t area_offset, std::size_t extra,
                  int64_t* directory_offset, Directory* directory);

}  // namespace tranship::zip
