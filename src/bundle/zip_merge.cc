#include "bundle/zip_merge.h"

#include <algorithm>
#include <cstdint>

#include "bundle/archive_kind.h"
#include "bundle/merge_io.h"
#include "log/log.h"

namespace tranship {

namespace {

constexpr uint32_t local_signature = 0x04034B50;
constexpr uint32_t central_signature = 0x02014B50;
constexpr uint32_t end_signature = 0x06054B50;
constexpr uint32_t zip64_locator_signature = 0x07064B50;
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

// Walks the local entries from the start to the first central header, whose
// offset lands in *directory_offset; *entry_offsets gets each local header's.
bool walk_local_entries(int16_t handle, int64_t length, const SideMessages& messages,
                        int64_t* directory_offset, std::vector<int64_t>* entry_offsets) {
    unsigned char* header = copy_buffer().data();
    int64_t position = 0;
    for (;;) {
        std::size_t got = 0;
        if (!read_at(handle, position, header, local_header_size, &got)) {
            log_message(0, "%s", messages.truncated);
            return false;
        }
        if (got < 4) {
            log_message(0, "%s", messages.no_directory);
            return false;
        }
        const uint32_t signature = get_le32(header);
        if (signature == central_signature) {
            *directory_offset = position;
            return true;
        }
        if (signature != local_signature) {
            log_message(0, "%s", messages.bad_signature);
            return false;
        }
        if (got < local_header_size) {
            log_message(0, "%s", messages.truncated);
            return false;
        }
        // The entry's length must be known from its header: no data
        // descriptor behind its data, and no Zip64 sizes.
        const uint32_t packed_size = get_le32(header + 18);
        if ((get_le16(header + 6) & data_descriptor_flag) != 0 || packed_size == zip64_marker32 ||
            get_le32(header + 22) == zip64_marker32) {
            log_message(0, "%s", messages.bad_signature);
            return false;
        }
        const int64_t entry_length = static_cast<int64_t>(local_header_size) +
                                     get_le16(header + 26) + get_le16(header + 28) + packed_size;
        if (entry_length > length - position) {
            log_message(0, "%s", messages.truncated);
            return false;
        }
        entry_offsets->push_back(position);
        position += entry_length;
    }
}

// One archive's central directory and end record, as found in its tail
// (everything from its first central header to the end of the file).
struct Directory {
    std::size_t headers_length = 0;  // the central headers; the end record follows them
    uint16_t entries = 0;
};

bool is_zip64_end(const unsigned char* record) {
    return get_le16(record + 8) == zip64_marker16 || get_le16(record + 10) == zip64_marker16 ||
           get_le32(record + 12) == zip64_marker32 || get_le32(record + 16) == zip64_marker32;
}

// Finds the end record in tail (tail_length bytes that begin at
// directory_offset of the file) and checks the central headers in front of
// it; entry_offsets, when given, are where the local headers are.
bool read_directory(const unsigned char* tail, std::size_t tail_length, int64_t directory_offset,
                    const std::vector<int64_t>& entry_offsets, const SideMessages& messages,
                    Directory* directory) {
    // Backwards from the last place a whole record fits; a comment may hold
    // the signature, so a candidate counts only when it describes this
    // directory.
    bool found = false;
    for (std::size_t at = tail_length >= end_record_size ? tail_length - end_record_size + 1 : 0;
         at-- > 0;) {
        const unsigned char* record = tail + at;
        if (get_le32(record) != end_signature) continue;
        const bool zip64_locator =
            at >= zip64_locator_size && get_le32(record - zip64_locator_size) == zip64_locator_signature;
        if (is_zip64_end(record) || zip64_locator) {
            log_message(0, "%s", messages.bad_signature);
            return false;
        }
        if (get_le16(record + 4) == 0 && get_le16(record + 6) == 0 &&
            get_le16(record + 8) == get_le16(record + 10) && get_le32(record + 12) == at &&
            get_le32(record + 16) == directory_offset &&
            end_record_size + get_le16(record + 20) <= tail_length - at) {
            directory->headers_length = at;
            directory->entries = get_le16(record + 10);
            found = true;
            break;
        }
    }
    if (!found) {
        log_message(0, "%s", messages.no_directory);
        return false;
    }
    std::size_t position = 0;
    uint32_t count = 0;
    while (position < directory->headers_length) {
        const unsigned char* header = tail + position;
        if (directory->headers_length - position < central_header_size ||
            get_le32(header) != central_signature) {
            log_message(0, "%s", messages.bad_signature);
            return false;
        }
        const std::size_t header_length = central_header_size + get_le16(header + 28) +
                                          get_le16(header + 30) + get_le16(header + 32);
        const uint32_t local_offset = get_le32(header + 42);
        const bool zip64 = get_le32(header + 20) == zip64_marker32 ||
                           get_le32(header + 24) == zip64_marker32 ||
                           get_le16(header + 34) == zip64_marker16 || local_offset == zip64_marker32;
        const bool points_at_entry =
            std::binary_search(entry_offsets.begin(), entry_offsets.end(), int64_t{local_offset});
        if (header_length > directory->headers_length - position || zip64 || !points_at_entry) {
            log_message(0, "%s", messages.bad_signature);
            return false;
        }
        position += header_length;
        ++count;
    }
    if (count != directory->entries) {
        log_message(0, "%s", messages.bad_signature);
        return false;
    }
    return true;
}

bool read_tail(int16_t handle, int64_t offset, unsigned char* bytes, std::size_t count,
               const char* message) {
    std::size_t got = 0;
    if (read_at(handle, offset, bytes, count, &got) && got == count) return true;
    log_message(0, "%s", message);
    return false;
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
    std::vector<int64_t> dest_entries;
    if (!walk_local_entries(dest, plan->old_length, dest_messages, &dest_directory, &dest_entries))
        return false;
    const std::size_t dest_tail = static_cast<std::size_t>(plan->old_length - dest_directory);
    if (work_area.size() < dest_tail) work_area.resize(dest_tail);
    if (!read_tail(dest, dest_directory, work_area.data(), dest_tail, dest_position_error))
        return false;
    Directory dest_dir;
    if (!read_directory(work_area.data(), dest_tail, dest_directory, dest_entries, dest_messages,
                        &dest_dir))
        return false;

    const int64_t source_length = length_of(source);
    if (source_length < 0) {
        log_message(0, "%s", source_end_error);
        return false;
    }
    int64_t source_directory = 0;
    std::vector<int64_t> source_entries;
    if (!walk_local_entries(source, source_length, source_messages, &source_directory,
                            &source_entries))
        return false;
    const std::size_t source_tail = static_cast<std::size_t>(source_length - source_directory);
    const std::size_t area_length = dest_tail + source_tail + end_record_size;
    if (work_area.size() < area_length) work_area.resize(area_length);
    unsigned char* const area = work_area.data();
    unsigned char* const source_area = area + dest_tail;
    if (!read_tail(source, source_directory, source_area, source_tail, source_end_error))
        return false;
    Directory source_dir;
    if (!read_directory(source_area, source_tail, source_directory, source_entries,
                        source_messages, &source_dir))
        return false;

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

    for (std::size_t position = 0; position < source_dir.headers_length;) {
        unsigned char* header = source_area + position;
        put_le32(header + 42, static_cast<uint32_t>(get_le32(header + 42) + shift));
        position += central_header_size + get_le16(header + 28) + get_le16(header + 30) +
                    get_le16(header + 32);
    }
    unsigned char* const end_record = area + dest_tail + source_tail;
    std::copy_n(area + dest_dir.headers_length, end_record_size, end_record);
    put_le16(end_record + 8, static_cast<uint16_t>(entries));
    put_le16(end_record + 10, static_cast<uint16_t>(entries));
    put_le32(end_record + 12, static_cast<uint32_t>(directory_length));
    put_le32(end_record + 16, static_cast<uint32_t>(directory_offset));
    put_le16(end_record + 20, 0);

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
