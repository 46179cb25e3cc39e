#include "bundle/zip_merge.h"

#include <algorithm>
#include <cstdint>

#include "bundle/merge_io.h"
#include "log/log.h"

namespace tranship {

namespace {

constexpr uint32_t local_signature = 0x04034B50;
constexpr uint32_t central_signature = 0x02014B50;
constexpr uint32_t end_signature = 0x06054B50;
constexpr uint32_t zip64_locator_signature = 0x07064B50;
constexpr uint32_t descriptor_signature = 0x08074B50;
constexpr std::size_t local_header_size = 30;
constexpr std::size_t central_header_size = 46;
constexpr std::size_t end_record_size = 22;
constexpr std::size_t zip64_locator_size = 20;
constexpr uint16_t data_descriptor_flag = 0x0008;
// Values that send a reader to the Zip64 records; a merged archive must not
// need them, since its offsets, sizes and counts are written in 32 and 16 bits.
constexpr uint32_t zip64_marker32 = 0xFFFFFFFF;
constexpr uint16_t zip64_marker16 = 0xFFFF;

const char* const dest_position_error = "Error postitioning output ZIP file";
const char* const dest_bad_signature = "Bad signature found in output ZIP file";
const char* const source_end_error = "Error at end of input ZIP file";
const char* const source_bad_signature = "Bad signature found in input ZIP file";
const MergeMessages zip_write_messages{source_end_error, "Error writing output ZIP file"};

struct SideMessages {
    const char* truncated;
    const char* bad_signature;
    const char* no_directory;  // the entries end without a central directory
};
const SideMessages dest_messages{dest_position_error, dest_bad_signature, dest_bad_signature};
const SideMessages source_messages{source_end_error, source_bad_signature, source_end_error};

// What a central header says about its entry.
struct CentralEntry {
    uint32_t local_offset = 0;
    uint32_t crc = 0;
    uint32_t packed_size = 0;
    uint32_t size = 0;
};

bool by_offset(const CentralEntry& entry, int64_t offset) { return entry.local_offset < offset; }

// The data descriptor behind an entry's data, as central says it must read:
// 16 bytes with its signature, 12 without. 0 when the bytes are neither.
std::size_t descriptor_length(const unsigned char* bytes, std::size_t got, const CentralEntry& central) {
    const auto matches = [&](const unsigned char* fields) {
        return get_le32(fields) == central.crc && get_le32(fields + 4) == central.packed_size &&
               get_le32(fields + 8) == central.size;
    };
    if (got >= 16 && get_le32(bytes) == descriptor_signature && matches(bytes + 4)) return 16;
    if (got >= 12 && matches(bytes)) return 12;
    return 0;
}

// The length of the data descriptor behind an entry that ends at
// entry_end; 0 when it cannot be read or is none (logged).
std::size_t read_descriptor_length(int16_t handle, int64_t entry_end, int64_t directory_offset,
                                   const CentralEntry& central, const SideMessages& messages) {
    unsigned char bytes[16];
    std::size_t got = 0;
    const int64_t room = std::min<int64_t>(16, directory_offset - entry_end);
    if (!read_at(handle, entry_end, bytes, static_cast<std::size_t>(room), &got)) {
        log_message(0, "%s", messages.truncated);
        return 0;
    }
    const std::size_t length = descriptor_length(bytes, got, central);
    if (length == 0) log_message(0, "%s", messages.bad_signature);
    return length;
}

// Walks the local entries from the start to the central directory at
// directory_offset; *entry_offsets gets each local header's offset. An entry
// with a data descriptor takes its sizes from its central header.
bool walk_local_entries(int16_t handle, int64_t directory_offset,
                        const std::vector<CentralEntry>& central, const SideMessages& messages,
                        std::vector<int64_t>* entry_offsets) {
    unsigned char* header = copy_buffer().data();
    int64_t position = 0;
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
        // No Zip64 sizes: the merged archive could not describe them.
        uint32_t packed_size = get_le32(header + 18);
        if (packed_size == zip64_marker32 || get_le32(header + 22) == zip64_marker32) {
            log_message(0, "%s", messages.bad_signature);
            return false;
        }
        const bool descriptor = (get_le16(header + 6) & data_descriptor_flag) != 0;
        const auto entry = std::lower_bound(central.begin(), central.end(), position, by_offset);
        const bool has_central = entry != central.end() && entry->local_offset == position;
        if (descriptor) {
            if (!has_central) {
                log_message(0, "%s", messages.bad_signature);
                return false;
            }
            packed_size = entry->packed_size;
        }
        int64_t entry_length = static_cast<int64_t>(local_header_size) + get_le16(header + 26) +
                               get_le16(header + 28) + packed_size;
        if (entry_length > directory_offset - position) {
            log_message(0, "%s", messages.truncated);
            return false;
        }
        if (descriptor) {
            const std::size_t length =
                read_descriptor_length(handle, position + entry_length, directory_offset, *entry, messages);
            if (length == 0) return false;
            entry_length += static_cast<int64_t>(length);
        }
        entry_offsets->push_back(position);
        position += entry_length;
    }
    return true;
}

// Where one archive's central directory and end record are.
struct EndRecord {
    int64_t directory_offset = 0;
    int64_t offset = 0;  // of the end record itself
};

bool is_zip64_end(const unsigned char* record) {
    return get_le16(record + 8) == zip64_marker16 || get_le16(record + 10) == zip64_marker16 ||
           get_le32(record + 12) == zip64_marker32 || get_le32(record + 16) == zip64_marker32;
}

enum class EndSearch { found, missing, refused };

// Finds the end record among the last bytes of the file: backwards from the
// last place a whole record fits. A comment may hold the signature, so a
// candidate counts only when the directory it describes ends where it
// begins. Logs why it refuses, not that it found none.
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
        if (get_le32(record) != end_signature) continue;
        const bool zip64_locator = at >= zip64_locator_size &&
                                   get_le32(record - zip64_locator_size) == zip64_locator_signature;
        if (is_zip64_end(record) || zip64_locator) {
            log_message(0, "%s", messages.bad_signature);
            return EndSearch::refused;
        }
        const int64_t offset = window_offset + static_cast<int64_t>(at);
        if (get_le16(record + 4) == 0 && get_le16(record + 6) == 0 &&
            get_le16(record + 8) == get_le16(record + 10) &&
            int64_t{get_le32(record + 16)} + get_le32(record + 12) == offset &&
            end_record_size + get_le16(record + 20) <= window - at) {
            end->offset = offset;
            end->directory_offset = get_le32(record + 16);
            return EndSearch::found;
        }
    }
    return EndSearch::missing;
}

// One archive's central directory and end record, as found in its tail
// (everything from its first central header to the end of the file).
struct Directory {
    std::size_t headers_length = 0;  // the central headers; the end record follows them
    uint16_t entries = 0;
    std::vector<CentralEntry> central;  // by local offset
};

// Reads the central headers in tail (tail_length bytes from the directory
// on, the end record at headers_length), checking them and their count.
bool read_directory(const unsigned char* tail, std::size_t headers_length,
                    const SideMessages& messages, Directory* directory) {
    directory->headers_length = headers_length;
    directory->entries = get_le16(tail + headers_length + 10);
    std::size_t position = 0;
    while (position < headers_length) {
        const unsigned char* header = tail + position;
        if (headers_length - position < central_header_size || get_le32(header) != central_signature) {
            log_message(0, "%s", messages.bad_signature);
            return false;
        }
        const std::size_t header_length = central_header_size + get_le16(header + 28) +
                                          get_le16(header + 30) + get_le16(header + 32);
        const CentralEntry entry{get_le32(header + 42), get_le32(header + 16), get_le32(header + 20),
                                 get_le32(header + 24)};
        const bool zip64 = entry.packed_size == zip64_marker32 || entry.size == zip64_marker32 ||
                           get_le16(header + 34) == zip64_marker16 ||
                           entry.local_offset == zip64_marker32;
        if (header_length > headers_length - position || zip64) {
            log_message(0, "%s", messages.bad_signature);
            return false;
        }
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

// Each central header must point at a local header that the walk found.
bool directory_points_at_entries(const Directory& directory, const std::vector<int64_t>& entry_offsets,
                                 const SideMessages& messages) {
    for (const CentralEntry& entry : directory.central) {
        if (!std::binary_search(entry_offsets.begin(), entry_offsets.end(), int64_t{entry.local_offset})) {
            log_message(0, "%s", messages.bad_signature);
            return false;
        }
    }
    return true;
}

// Reads one archive: its end record, its central directory (into area from
// area_offset on, which grows to hold it and extra bytes more) and the
// local entries in front of it.
bool read_archive(int16_t handle, int64_t length, const SideMessages& messages,
                  std::vector<unsigned char>& area, std::size_t area_offset, std::size_t extra,
                  int64_t* directory_offset, Directory* directory) {
    EndRecord end;
    std::vector<int64_t> entry_offsets;
    switch (find_end_record(handle, length, messages, &end)) {
    case EndSearch::found: break;
    case EndSearch::refused: return false;
    case EndSearch::missing:
        // Walking the entries tells a cut archive from one without a
        // directory, and names what stands where the next entry should.
        if (walk_local_entries(handle, length, {}, messages, &entry_offsets))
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
    if (!read_directory(area.data() + area_offset,
                        static_cast<std::size_t>(end.offset - end.directory_offset), messages,
                        directory) ||
        !walk_local_entries(handle, end.directory_offset, directory->central, messages,
                            &entry_offsets) ||
        !directory_points_at_entries(*directory, entry_offsets, messages))
        return false;
    *directory_offset = end.directory_offset;
    return true;
}

// Moves the local-header offsets of the central headers in headers (of
// headers_length bytes) on by shift: the source's entries go behind the
// destination's.
void shift_local_offsets(unsigned char* headers, std::size_t headers_length, int64_t shift) {
    for (std::size_t position = 0; position < headers_length;) {
        unsigned char* header = headers + position;
        put_le32(header + 42, static_cast<uint32_t>(get_le32(header + 42) + shift));
        position += central_header_size + get_le16(header + 28) + get_le16(header + 30) +
                    get_le16(header + 32);
    }
}

// The merged end record: the destination's (at dest_end), with the merged
// counts and places and no comment.
void write_end_record(const unsigned char* dest_end, uint32_t entries, int64_t directory_length,
                      int64_t directory_offset, unsigned char* end_record) {
    std::copy_n(dest_end, end_record_size, end_record);
    put_le16(end_record + 8, static_cast<uint16_t>(entries));
    put_le16(end_record + 10, static_cast<uint16_t>(entries));
    put_le32(end_record + 12, static_cast<uint32_t>(directory_length));
    put_le32(end_record + 16, static_cast<uint32_t>(directory_offset));
    put_le16(end_record + 20, 0);
}

// Works out the merged archive: the source's local entries at the offset of
// the destination's directory, then both directories, then one end record.
bool plan_zip_merge(int16_t dest, int16_t source, std::vector<unsigned char>& work_area,
                    MergePlan* plan) {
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
    if (!read_archive(source, source_length, source_messages, work_area, dest_tail, end_record_size,
                      &source_directory, &source_dir))
        return false;
    const std::size_t source_tail = static_cast<std::size_t>(source_length - source_directory);
    unsigned char* const area = work_area.data();
    unsigned char* const source_area = area + dest_tail;

    // Everything of the merged archive must fit the 32-bit offsets and the
    // 16-bit counts; 0xFFFF and 0xFFFFFFFF would send readers to Zip64
    // records that are not there.
    const int64_t shift = dest_directory;
    const int64_t directory_offset = dest_directory + source_directory;
    const int64_t directory_length =
        static_cast<int64_t>(dest_dir.headers_length + source_dir.headers_length);
    const uint32_t entries = uint32_t{dest_dir.entries} + source_dir.entries;
    if (directory_offset >= zip64_marker32 || directory_length >= zip64_marker32 ||
        entries >= zip64_marker16) {
        log_message(0, "%s", dest_position_error);
        return false;
    }

    shift_local_offsets(source_area, source_dir.headers_length, shift);
    unsigned char* const end_record = area + dest_tail + source_tail;
    write_end_record(area + dest_dir.headers_length, entries, directory_length, directory_offset,
                     end_record);

    plan->append_position = dest_directory;
    plan->pieces = {
        MergePiece{0, source_directory, nullptr},
        MergePiece{0, static_cast<int64_t>(dest_dir.headers_length), area},
        MergePiece{0, static_cast<int64_t>(source_dir.headers_length), source_area},
        MergePiece{0, static_cast<int64_t>(end_record_size), end_record},
    };
    // Cut behind the new end record, so nothing of an old comment is left.
    plan->cut_behind = true;
    return true;
}

}  // namespace

bool merge_zip_bundle(platform::FileHandle& dest, platform::FileHandle& source,
                      std::vector<unsigned char>& work_area) {
    MergePlan plan;
    const bool written =
        plan_zip_merge(dest.get(), source.get(), work_area, &plan) &&
        write_merge(dest.get(), source.get(), plan, zip_write_messages);
    return close_merge_files(dest, source, written, zip_write_messages);
}

}  // namespace tranship
