#include "bundle/zip_format.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "bundle/merge_io.h"
#include "log/log.h"

namespace tranship::zip {

namespace {

// A local header's flags must be its central header's: a reader that
// streams the archive goes by the local ones, and 7-Zip gives an entry
// whose two differ as empty. Only deflate's compression option (bits 1
// and 2) may differ, as 7-Zip allows.
constexpr uint16_t deflate_method = 8;
constexpr uint16_t deflate_option_flags = 0x0006;
uint16_t compared_flags(uint16_t method) {
    return method == deflate_method ? static_cast<uint16_t>(~deflate_option_flags) : uint16_t{0xFFFF};
}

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
    const int64_t room = std::min<int64_t>(sizeof bytes, directory_offset - entry_end);
    platform::DosError error;
    const int64_t got = platform::dos_read_at(handle, entry_end, bytes, static_cast<std::size_t>(room), &error);
    if (got < 0) {
        log_message(0, "%s", messages.truncated);
        return 0;
    }
    const std::size_t length = descriptor_length(bytes, static_cast<std::size_t>(got), central, wide);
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

}  // namespace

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
        platform::DosError error;
        const int64_t read = platform::dos_read_at(handle, position, header, local_header_size, &error);
        if (read < 0) {
            log_message(0, "%s", messages.truncated);
            return false;
        }
        const auto got = static_cast<std::size_t>(read);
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
        if (platform::dos_read_at(handle, position + static_cast<int64_t>(local_header_size),
                                  name_and_extra.data(), name_and_extra.size(),
                                  &error) != static_cast<int64_t>(name_and_extra.size())) {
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

}  // namespace tranship::zip
