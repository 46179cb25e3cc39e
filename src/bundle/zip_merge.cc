#include "bundle/zip_merge.h"

#include <algorithm>
#include <cstdint>

#include "bundle/merge_io.h"
#include "bundle/zip_format.h"
#include "log/log.h"

namespace tranship::zip {

namespace {

const char* const dest_position_error = "Error postitioning output ZIP file";
const char* const dest_bad_signature = "Bad signature found in output ZIP file";
const char* const source_end_error = "Error at end of input ZIP file";
const char* const source_bad_signature = "Bad signature found in input ZIP file";
const char* const zip64_needed = "Merged ZIP file would need Zip64 offsets";
const MergeMessages zip_write_messages{source_end_error, "Error writing output ZIP file"};

const SideMessages dest_messages{dest_position_error, dest_bad_signature, dest_bad_signature,
                                 "Local and central headers differ in output ZIP file",
                                 "Unusable Zip64 records in output ZIP file"};
const SideMessages source_messages{source_end_error, source_bad_signature, source_end_error,
                                   "Local and central headers differ in input ZIP file",
                                   "Unusable Zip64 records in input ZIP file"};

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

}  // namespace tranship::zip

namespace tranship {

bool merge_zip_bundle(DestinationFile& dest, platform::FileHandle& source,
                      std::vector<unsigned char>& work_area, std::string* shared_name) {
    MergePlan plan;
    if (shared_name) shared_name->clear();
    const bool written =
        zip::plan_zip_merge(dest.handle.get(), source.get(), work_area, &plan, shared_name) &&
        write_merge(dest, source.get(), plan, zip::zip_write_messages);
    return close_merge_files(dest, source, written, zip::zip_write_messages);
}

}  // namespace tranship
