#include "bundle/zip_merge.h"

#include <algorithm>
#include <cstdint>

#include "bundle/merge_io.h"
#include "log/log.h"
#include "platform/files.h"

namespace tranship {

namespace {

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
// A local header's flags must be its central header's: a reader that
// streams the archive goes by the local ones, and 7-Zip gives an entry
// whose two differ as empty. Only deflate's compression option (bits 1
// and 2) may differ, as 7-Zip allows.
constexpr uint16_t deflate_method = 8;
constexpr uint16_t deflate_option_flags = 0x0006;
uint16_t compared_flags(uint16_t method) {
    return method == deflate_method ? static_cast<uint16_t>(~deflate_option_flags) : uint16_t{0xFFFF};
}
// Values that send a reader to the Zip64 records.
constexpr uint32_t zip64_marker32 = 0xFFFFFFFF;
constexpr uint16_t zip64_marker16 = 0xFFFF;
// Zip64 values are taken only below this: offsets and sizes stay far from
// the top of int64_t whatever is added to them.
constexpr uint64_t zip64_value_limit = uint64_t{1} << 62;

const char* const dest_position_error = "Error postitioning output ZIP file";
const char* const dest_bad_signature = "Bad signature found in output ZIP file";
const char* const source_end_error = "Error at end of input ZIP file";
const char* const source_bad_signature = "Bad signature found in input ZIP file";
const char* const zip64_needed = "Merged ZIP file would need Zip64 offsets";
const MergeMessages zip_write_messages{source_end_error, "Error writing output ZIP file"};

struct SideMessages {
    const char* truncated;
    const char* bad_signature;
    const char* no_directory;  // the entries end without a central directory
    const char* disagreement;  // a local header that its central header does not describe
    const char* zip64;         // Zip64 records that are damaged or of a kind not read
};
const SideMessages dest_messages{dest_position_error, dest_bad_signature, dest_bad_signature,
                                 "Local and central headers differ in output ZIP file",
                                 "Unusable Zip64 records in output ZIP file"};
const SideMessages source_messages{source_end_error, source_bad_signature, source_end_error,
                                   "Local and central headers differ in input ZIP file",
                                   "Unusable Zip64 records in input ZIP file"};

uint64_t get_le64(const unsigned char* bytes) {
    return get_le32(bytes) | (uint64_t{get_le32(bytes + 4)} << 32);
}
void put_le64(unsigned char* bytes, uint64_t value) {
    put_le32(bytes, static_cast<uint32_t>(value));
    put_le32(bytes + 4, static_cast<uint32_t>(value >> 32));
}

// The Zip64 extra field of a header, read value by value: each 32-bit field
// that holds the marker is given, in the order of the fields, by the next
// 8 bytes of it.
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

// Whether a header's extra fields each lie within its extra area, as
// readers check them: one that overruns it makes libarchive give up the
// whole archive, merged entries too. Up to 3 bytes behind the last field
// are padding.
bool extra_fields_sound(const unsigned char* extra, std::size_t extra_length) {
    for (std::size_t at = 0; extra_length - at >= 4;) {
        const std::size_t field_length = get_le16(extra + at + 2);
        if (field_length > extra_length - at - 4) return false;
        at += 4 + field_length;
    }
    return true;
}

// The Zip64 field among sound extra fields.
Zip64Field find_zip64_field(const unsigned char* extra, std::size_t extra_length) {
    for (std::size_t at = 0; extra_length - at >= 4;) {
        const std::size_t field_length = get_le16(extra + at + 2);
        if (get_le16(extra + at) == zip64_extra_id) return {extra + at + 4, field_length, 0};
        at += 4 + field_length;
    }
    return {};
}

// What a central header says about its entry, Zip64 values read.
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

// One archive's central directory, as found in its tail (everything from
// its first central header to the end of the file).
struct Directory {
    std::size_t headers_length = 0;  // the central headers; the end records follow them
    uint64_t entries = 0;
    std::vector<CentralEntry> central;  // by local offset
};

// The data descriptor behind an entry's data, as central says it must read:
// with or without its signature, sizes in 8 bytes when the local header has
// a Zip64 field (wide). 0 when the bytes are neither.
std::size_t descriptor_length(const unsigned char* bytes, std::size_t got, const CentralEntry& central,
                              bool wide) {
    const std::size_t fields = wide ? 20 : 12;
    const auto matches = [&](const unsigned char* at) {
        const uint64_t packed = wide ? get_le64(at + 4) : get_le32(at + 4);
        const uint64_t size = wide ? get_le64(at + 12) : get_le32(at + 8);
        return get_le32(at) == central.crc && packed == central.packed_size && size == central.size;
    };
    if (got >= fields + 4 && get_le32(bytes) == descriptor_signature && matches(bytes + 4)) return fields + 4;
    if (got >= fields && matches(bytes)) return fields;
    return 0;
}

// The length of the data descriptor behind an entry that ends at
// entry_end; 0 when it cannot be read or is none (logged).
std::size_t read_descriptor_length(int16_t handle, int64_t entry_end, int64_t directory_offset,
                                   const CentralEntry& central, bool wide,
                                   const SideMessages& messages) {
    unsigned char bytes[24];
    std::size_t got = 0;
    const int64_t room = std::min<int64_t>(sizeof bytes, directory_offset - entry_end);
    if (!read_at(handle, entry_end, bytes, static_cast<std::size_t>(room), &got)) {
        log_message(0, "%s", messages.truncated);
        return 0;
    }
    const std::size_t length = descriptor_length(bytes, got, central, wide);
    if (length == 0) log_message(0, "%s", messages.bad_signature);
    return length;
}

// What a local header says about its entry, Zip64 values read.
struct LocalEntry {
    uint16_t flags = 0;
    uint16_t method = 0;
    uint32_t crc = 0;
    uint64_t packed_size = 0;
    uint64_t size = 0;
    bool wide = false;  // it has a Zip64 field: a data descriptor gives 8-byte sizes
};

// Whether a local header describes the entry that its central header does,
// as a reader that streams the archive would take it: the same name,
// method and flags, and the same CRC and sizes (which, behind bit 3,
// the local header may leave 0 for the data descriptor to give).
bool local_matches_central(const LocalEntry& local, const unsigned char* local_name,
                           std::size_t name_length, const CentralEntry& central,
                           const unsigned char* central_header) {
    if (get_le16(central_header + 28) != name_length ||
        !std::equal(local_name, local_name + name_length, central_header + central_header_size) ||
        local.method != central.method ||
        ((local.flags ^ central.flags) & compared_flags(central.method)) != 0)
        return false;
    const bool later = (local.flags & data_descriptor_flag) != 0;
    const auto agrees = [later](uint64_t value, uint64_t expected) {
        return value == expected || (later && value == 0);
    };
    return agrees(local.crc, central.crc) && agrees(local.packed_size, central.packed_size) &&
           agrees(local.size, central.size);
}

// Walks the local entries from the start to the central directory at
// directory_offset. With a directory (its headers at headers), each local
// entry must be the one its central header describes, and each central
// header must have its entry, in the same order; without one the walk only
// tells a cut archive from one without a directory.
bool walk_local_entries(int16_t handle, int64_t directory_offset, const Directory* directory,
                        const unsigned char* headers, const SideMessages& messages) {
    unsigned char* header = copy_buffer().data();
    std::vector<unsigned char> name_and_extra;
    int64_t position = 0;
    std::size_t next_central = 0;
    while (position < directory_offset) {
        std::size_t got = 0;
        if (!read_at(handle, position, header, local_header_size, &got)) {
            log_message(0, "%s", messages.truncated);
            return false;
        }
        if (got >= 4 && get_le32(header) == central_signature) {
            // A directory that its end record does not describe.
            log_message(0, "%s", messages.no_directory);
            return false;
        }
        if (got >= 4 && get_le32(header) != local_signature) {
            log_message(0, "%s", messages.bad_signature);
            return false;
        }
        if (got < local_header_size) {
            log_message(0, "%s", messages.truncated);
            return false;
        }
        const std::size_t name_length = get_le16(header + 26);
        const std::size_t extra_length = get_le16(header + 28);
        LocalEntry local{get_le16(header + 6), get_le16(header + 8), get_le32(header + 14),
                         get_le32(header + 18), get_le32(header + 22), false};
        name_and_extra.resize(name_length + extra_length);
        if (!read_at(handle, position + static_cast<int64_t>(local_header_size), name_and_extra.data(),
                     name_and_extra.size(), &got) ||
            got != name_and_extra.size()) {
            log_message(0, "%s", messages.truncated);
            return false;
        }
        if (!extra_fields_sound(name_and_extra.data() + name_length, extra_length)) {
            log_message(0, "%s", messages.bad_signature);
            return false;
        }
        Zip64Field field = find_zip64_field(name_and_extra.data() + name_length, extra_length);
        local.wide = field.data != nullptr;
        // A local header gives both sizes in its Zip64 field or neither.
        if ((local.size == zip64_marker32) != (local.packed_size == zip64_marker32) ||
            !field.widen(&local.size) || !field.widen(&local.packed_size)) {
            log_message(0, "%s", messages.zip64);
            return false;
        }
        const bool descriptor = (local.flags & data_descriptor_flag) != 0;
        const CentralEntry* entry = nullptr;
        if (directory) {
            if (next_central == directory->central.size() ||
                directory->central[next_central].local_offset > position) {
                // An entry that the directory does not list.
                log_message(0, "%s", messages.disagreement);
                return false;
            }
            entry = &directory->central[next_central++];
            if (entry->local_offset < position) {
                // A central header that points into another entry.
                log_message(0, "%s", messages.bad_signature);
                return false;
            }
            if (!local_matches_central(local, name_and_extra.data(), name_length, *entry,
                                       headers + entry->header_at)) {
                log_message(0, "%s", messages.disagreement);
                return false;
            }
            local.packed_size = entry->packed_size;
        } else if (descriptor) {
            // Without the directory, nothing tells where the data ends.
            log_message(0, "%s", messages.bad_signature);
            return false;
        }
        if (!step_over(&position,
                       static_cast<int64_t>(local_header_size + name_length + extra_length) +
                           static_cast<int64_t>(local.packed_size),
                       directory_offset)) {
            log_message(0, "%s", messages.truncated);
            return false;
        }
        if (descriptor) {
            const std::size_t length =
                read_descriptor_length(handle, position, directory_offset, *entry, local.wide, messages);
            if (length == 0 || !step_over(&position, static_cast<int64_t>(length), directory_offset))
                return false;
        }
    }
    if (directory && next_central != directory->central.size()) {
        // A central header that points at no entry.
        log_message(0, "%s", messages.bad_signature);
        return false;
    }
    return true;
}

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
    std::size_t got = 0;
    if (!read_at(handle, static_cast<int64_t>(zip64_offset), bytes, sizeof bytes, &got) ||
        got != sizeof bytes)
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
    std::size_t got = 0;
    if (!read_at(handle, window_offset, bytes.data(), window, &got) || got != window) {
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
    std::size_t got = 0;
    if (!read_at(handle, end.directory_offset, area.data() + area_offset, tail_length, &got) ||
        got != tail_length) {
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

// Moves the local-header offsets of the directory's central headers (at
// headers) on by shift: the source's entries go behind the destination's.
void shift_local_offsets(unsigned char* headers, const Directory& directory, int64_t shift) {
    for (const CentralEntry& entry : directory.central) {
        unsigned char* stored = headers + entry.offset_at;
        if (entry.wide_offset) {
            put_le64(stored, static_cast<uint64_t>(entry.local_offset + shift));
        } else {
            put_le32(stored, static_cast<uint32_t>(entry.local_offset + shift));
        }
    }
}

// The merged end records: one disk, the merged counts and places, no
// comment. When a count or place does not fit the end record, a Zip64 end
// record and its locator stand in front of it with the values, and the end
// record holds the marker in that field; returns the bytes written.
std::size_t write_end_records(uint64_t entries, int64_t directory_length, int64_t directory_offset,
                              unsigned char* records) {
    const bool zip64 = entries >= zip64_marker16 || directory_length >= zip64_marker32 ||
                       directory_offset >= zip64_marker32;
    unsigned char* end_record = records;
    if (zip64) {
        unsigned char* const zip64_end = records;
        unsigned char* const locator = records + zip64_end_size;
        std::fill_n(zip64_end, zip64_end_size + zip64_locator_size, 0);
        put_le32(zip64_end, zip64_end_signature);
        put_le64(zip64_end + 4, zip64_end_size - 12);
        put_le16(zip64_end + 12, 45);  // made by and needed: version 4.5, Zip64
        put_le16(zip64_end + 14, 45);
        put_le64(zip64_end + 24, entries);
        put_le64(zip64_end + 32, entries);
        put_le64(zip64_end + 40, static_cast<uint64_t>(directory_length));
        put_le64(zip64_end + 48, static_cast<uint64_t>(directory_offset));
        put_le32(locator, zip64_locator_signature);
        put_le64(locator + 8, static_cast<uint64_t>(directory_offset + directory_length));
        put_le32(locator + 16, 1);
        end_record = locator + zip64_locator_size;
    }
    std::fill_n(end_record, end_record_size, 0);
    put_le32(end_record, end_signature);
    const uint16_t count = static_cast<uint16_t>(std::min<uint64_t>(entries, zip64_marker16));
    put_le16(end_record + 8, count);
    put_le16(end_record + 10, count);
    put_le32(end_record + 12, static_cast<uint32_t>(std::min<int64_t>(directory_length, zip64_marker32)));
    put_le32(end_record + 16, static_cast<uint32_t>(std::min<int64_t>(directory_offset, zip64_marker32)));
    return static_cast<std::size_t>(end_record + end_record_size - records);
}

// The stored names of a directory's entries (its headers at headers).
std::vector<std::string> entry_names(const unsigned char* headers, const Directory& directory) {
    std::vector<std::string> names;
    for (const CentralEntry& entry : directory.central) {
        const unsigned char* header = headers + entry.header_at;
        const unsigned char* name = header + central_header_size;
        names.emplace_back(name, name + get_le16(header + 28));
    }
    return names;
}

// Works out the merged archive: the source's local entries at the offset of
// the destination's directory, then both directories, then one end record.
// Where shared is given, a source entry name that the destination holds
// goes to it, and nothing is planned.
bool plan_zip_merge(int16_t dest, int16_t source, std::vector<unsigned char>& work_area,
                    MergePlan* plan, std::string* shared) {
    plan->old_length = length_of(dest);
    if (plan->old_length < 0) {
        log_message(0, "%s", dest_position_error);
        return false;
    }
    int64_t dest_directory = 0;
    Directory dest_dir;
    if (!read_archive(dest, plan->old_length, dest_messages, work_area, 0, 0, &dest_directory,
                      &dest_dir))
        return false;
    const std::size_t dest_tail = static_cast<std::size_t>(plan->old_length - dest_directory);

    const int64_t source_length = length_of(source);
    if (source_length < 0) {
        log_message(0, "%s", source_end_error);
        return false;
    }
    int64_t source_directory = 0;
    Directory source_dir;
    if (!read_archive(source, source_length, source_messages, work_area, dest_tail,
                      zip64_end_size + zip64_locator_size + end_record_size, &source_directory,
                      &source_dir))
        return false;
    const std::size_t source_tail = static_cast<std::size_t>(source_length - source_directory);
    unsigned char* const area = work_area.data();
    unsigned char* const source_area = area + dest_tail;
    if (shared) {
        *shared = first_shared_name(entry_names(area, dest_dir), entry_names(source_area, source_dir));
        if (!shared->empty()) return false;
    }

    // The source's entries move on by the destination's directory offset.
    // Offsets stored in 64 bits take any value; one stored in 32 bits must
    // still fit, or its central header would need a Zip64 field it lacks.
    const int64_t shift = dest_directory;
    const int64_t directory_offset = dest_directory + source_directory;
    const int64_t directory_length =
        static_cast<int64_t>(dest_dir.headers_length + source_dir.headers_length);
    const uint64_t entries = dest_dir.entries + source_dir.entries;
    for (const CentralEntry& entry : source_dir.central) {
        if (!entry.wide_offset && entry.local_offset + shift >= zip64_marker32) {
            log_message(0, "%s", zip64_needed);
            return false;
        }
    }

    shift_local_offsets(source_area, source_dir, shift);
    unsigned char* const end_records = area + dest_tail + source_tail;
    const std::size_t end_length = write_end_records(entries, directory_length, directory_offset, end_records);

    plan->append_position = dest_directory;
    plan->pieces = {
        MergePiece{0, source_directory, nullptr},
        MergePiece{0, static_cast<int64_t>(dest_dir.headers_length), area},
        MergePiece{0, static_cast<int64_t>(source_dir.headers_length), source_area},
        MergePiece{0, static_cast<int64_t>(end_length), end_records},
    };
    // Cut behind the new end record, so nothing of an old comment is left.
    plan->cut_behind = true;
    return true;
}

}  // namespace

bool merge_zip_bundle(platform::FileHandle& dest, platform::FileHandle& source,
                      std::vector<unsigned char>& work_area, std::string* shared_name) {
    MergePlan plan;
    if (shared_name) shared_name->clear();
    const bool written =
        plan_zip_merge(dest.get(), source.get(), work_area, &plan, shared_name) &&
        write_merge(dest.get(), source.get(), plan, zip_write_messages);
    return close_merge_files(dest, source, written, zip_write_messages);
}

}  // namespace tranship
