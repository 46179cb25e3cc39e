#include "bundle/zip_format.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "bundle/merge_io.h"
#include "log/log.h"

namespace tranship::zip {

namespace {

// Where one archive's central directory and end record are.
struct EndRecord {
    int64_t directory_offset = 0;
    int64_t directory_length = 0;
    uint64_t entries = 0;
};

enum class EndSearch { found, missing, refused };

bool has_zip64_marker(const unsigned char* record) {
    return get_le16(record + 8) == zip64_marker16 || get_le16(record + 10) == zip64_marker16 ||
           get_le32(record + 12) == zip64_marker32 || get_le32(record + 16) == zip64_marker32;
}

// Reads the Zip64 end record that the locator in front of the end record at
// end_offset points at. The end record's fields must each hold the marker
// or the Zip64 record's value, and the Zip64 record must stand between the
// directory and the locator; so every reader finds the same directory.
bool read_zip64_end(int16_t handle, const unsigned char* locator, const unsigned char* record,
                    int64_t end_offset, EndRecord* end) {
    const uint64_t zip64_offset = get_le64(locator + 8);
    const int64_t locator_offset = end_offset - static_cast<int64_t>(zip64_locator_size);
    if (get_le32(locator + 4) != 0 || get_le32(locator + 16) > 1 ||
        zip64_offset > static_cast<uint64_t>(locator_offset) ||
        locator_offset - static_cast<int64_t>(zip64_offset) < static_cast<int64_t>(zip64_end_size))
        return false;
    unsigned char bytes[zip64_end_size];
    platform::DosError error;
    if (platform::dos_read_at(handle, static_cast<int64_t>(zip64_offset), bytes, sizeof bytes, &error) !=
        static_cast<int64_t>(sizeof bytes))
        return false;
    const uint64_t record_size = get_le64(bytes + 4);
    const uint64_t entries = get_le64(bytes + 32);
    const uint64_t directory_length = get_le64(bytes + 40);
    const uint64_t directory_offset = get_le64(bytes + 48);
    const auto agrees = [](uint64_t narrow, uint64_t marker, uint64_t wide) {
        return narrow == marker || narrow == wide;
    };
    if (get_le32(bytes) != zip64_end_signature ||
        record_size != static_cast<uint64_t>(locator_offset) - zip64_offset - 12 ||
        get_le32(bytes + 16) != 0 || get_le32(bytes + 20) != 0 || get_le64(bytes + 24) != entries ||
        directory_length > zip64_offset || directory_offset != zip64_offset - directory_length ||
        !agrees(get_le16(record + 8), zip64_marker16, entries) ||
        !agrees(get_le16(record + 10), zip64_marker16, entries) ||
        !agrees(get_le32(record + 12), zip64_marker32, directory_length) ||
        !agrees(get_le32(record + 16), zip64_marker32, directory_offset))
        return false;
    end->directory_offset = static_cast<int64_t>(directory_offset);
    end->directory_length = static_cast<int64_t>(directory_length);
    end->entries = entries;
    return true;
}

// Finds the end record among the last bytes of the file: backwards from the
// last place a whole record fits. A comment may hold the signature, so a
// candidate counts only when the directory it describes ends where it
// begins (or, with Zip64 records, where they begin). Logs why it refuses,
// not that it found none.
EndSearch find_end_record(int16_t handle, int64_t length, const SideMessages& messages,
                          EndRecord* end) {
    const std::size_t window = static_cast<std::size_t>(
        std::min<int64_t>(length, static_cast<int64_t>(end_record_size + 0xFFFF + zip64_locator_size)));
    const int64_t window_offset = length - static_cast<int64_t>(window);
    std::vector<unsigned char> bytes(window);
    platform::DosError error;
    if (platform::dos_read_at(handle, window_offset, bytes.data(), window, &error) != static_cast<int64_t>(window)) {
        log_message(0, "%s", messages.truncated);
        return EndSearch::refused;
    }
    for (std::size_t at = window >= end_record_size ? window - end_record_size + 1 : 0; at-- > 0;) {
        const unsigned char* record = bytes.data() + at;
        // A comment that runs past the end of the file is no end record's.
        if (get_le32(record) != end_signature || end_record_size + get_le16(record + 20) > window - at)
            continue;
        const int64_t offset = window_offset + static_cast<int64_t>(at);
        const bool zip64_locator = at >= zip64_locator_size &&
                                   get_le32(record - zip64_locator_size) == zip64_locator_signature;
        if (zip64_locator) {
            if (get_le16(record + 4) != 0 || get_le16(record + 6) != 0 ||
                get_le16(record + 8) != get_le16(record + 10) ||
                !read_zip64_end(handle, record - zip64_locator_size, record, offset, end)) {
                log_message(0, "%s", messages.zip64);
                return EndSearch::refused;
            }
            return EndSearch::found;
        }
        if (has_zip64_marker(record)) {
            // Zip64 values without the records that hold them.
            log_message(0, "%s", messages.zip64);
            return EndSearch::refused;
        }
        if (get_le16(record + 4) == 0 && get_le16(record + 6) == 0 &&
            get_le16(record + 8) == get_le16(record + 10) &&
            int64_t{get_le32(record + 16)} + get_le32(record + 12) == offset) {
            end->directory_offset = get_le32(record + 16);
            end->directory_length = get_le32(record + 12);
            end->entries = get_le16(record + 10);
            return EndSearch::found;
        }
    }
    return EndSearch::missing;
}

// Reads the central headers (headers_length bytes at headers), checking
// them and their count, and their Zip64 values.
bool read_directory(const unsigned char* headers, std::size_t headers_length, uint64_t entries,
                    const SideMessages& messages, Directory* directory) {
    directory->headers_length = headers_length;
    directory->entries = entries;
    std::size_t position = 0;
    while (position < headers_length) {
        const unsigned char* header = headers + position;
        if (headers_length - position < central_header_size || get_le32(header) != central_signature) {
            log_message(0, "%s", messages.bad_signature);
            return false;
        }
        const std::size_t name_length = get_le16(header + 28);
        const std::size_t extra_length = get_le16(header + 30);
        const std::size_t header_length =
            central_header_size + name_length + extra_length + get_le16(header + 32);
        if (header_length > headers_length - position ||
            !extra_fields_sound(header + central_header_size + name_length, extra_length)) {
            log_message(0, "%s", messages.bad_signature);
            return false;
        }
        CentralEntry entry;
        entry.crc = get_le32(header + 16);
        entry.flags = get_le16(header + 8);
        entry.method = get_le16(header + 10);
        entry.header_at = position;
        entry.offset_at = position + 42;
        uint64_t packed_size = get_le32(header + 20);
        uint64_t size = get_le32(header + 24);
        uint64_t local_offset = get_le32(header + 42);
        Zip64Field field = find_zip64_field(header + central_header_size + name_length, extra_length);
        const bool ok = field.widen(&size) && field.widen(&packed_size);
        if (ok && local_offset == zip64_marker32) {
            entry.wide_offset = true;
            entry.offset_at = static_cast<std::size_t>(field.data - headers) + field.used;
        }
        // An entry on another disk: this archive spans disks.
        if (!ok || !field.widen(&local_offset) || get_le16(header + 34) == zip64_marker16) {
            log_message(0, "%s", messages.zip64);
            return false;
        }
        entry.packed_size = packed_size;
        entry.size = size;
        entry.local_offset = static_cast<int64_t>(local_offset);
        directory->central.push_back(entry);
        position += header_length;
    }
    if (directory->central.size() != directory->entries) {
        log_message(0, "%s", messages.bad_signature);
        return false;
    }
    std::sort(directory->central.begin(), directory->central.end(),
              [](const CentralEntry& x, const CentralEntry& y) { return x.local_offset < y.local_offset; });
    return true;
}

}  // namespace

// Reads one archive: its end records, its central directory (into area from
// area_offset on, which grows to hold the file from the directory on and
// extra bytes more) and the local entries in front of it, each checked
// against its central header.
bool read_archive(int16_t handle, int64_t length, const SideMessages& messages,
                  std::vector<unsigned char>& area, std::size_t area_offset, std::size_t extra,
                  int64_t* directory_offset, Directory* directory) {
    EndRecord end;
    switch (find_end_record(handle, length, messages, &end)) {
    case EndSearch::found: break;
    case EndSearch::refused: return false;
    case EndSearch::missing:
        // Walking the entries tells a cut archive from one without a
        // directory, and names what stands where the next entry should.
        if (walk_local_entries(handle, length, nullptr, nullptr, messages))
            log_message(0, "%s", messages.no_directory);
        return false;
    }
    const std::size_t tail_length = static_cast<std::size_t>(length - end.directory_offset);
    if (area.size() < area_offset + tail_length + extra) area.resize(area_offset + tail_length + extra);
    platform::DosError error;
    if (platform::dos_read_at(handle, end.directory_offset, area.data() + area_offset, tail_length, &error) !=
        static_cast<int64_t>(tail_length)) {
        log_message(0, "%s", messages.truncated);
        return false;
    }
    const unsigned char* headers = area.data() + area_offset;
    if (!read_directory(headers, static_cast<std::size_t>(end.directory_length), end.entries,
                        messages, directory) ||
        !walk_local_entries(handle, end.directory_offset, directory, headers, messages))
        return false;
    *directory_offset = end.directory_offset;
    return true;
}

}  // namespace tranship::zip
