#include "bundle/arj_merge.h"

#include <algorithm>

#include "bundle/merge_io.h"
#include "common/crc32.h"
#include "log/log.h"
#include "platform/files.h"
#include "platform/names.h"

namespace tranship {

namespace {

constexpr std::size_t basic_header_limit = 2600;
constexpr std::size_t extended_header_limit = 0x7FFF;
// A basic header too short to hold the compressed size (basic offset 12)
// is no header of an entry or archive.
constexpr std::size_t basic_header_minimum = 16;
constexpr unsigned char end_of_archive[4] = {0x60, 0xEA, 0x00, 0x00};
const MergeMessages arj_write_messages{"Error reading input file data.",
                                       "Error writing output file data."};

bool is_file_with_data(const std::vector<unsigned char>& block) {
    return block[10] == 0 || block[10] == 1;
}

// An archive's first header is its main header; a reader takes whatever
// stands there for one, so an entry there would be lost to it.
bool is_main_header(const std::vector<unsigned char>& block) { return block[10] == 2; }

struct Versions {
    unsigned char version = 0;
    unsigned char minimum = 0;
    void track(const std::vector<unsigned char>& block) {
        version = std::max(version, block[5]);
        minimum = std::max(minimum, block[6]);
    }
};

}  // namespace

int64_t read_arj_header(platform::FileHandle& file, int64_t offset, const std::string& file_name,
                        std::vector<unsigned char>& block) {
    // Reads the next count bytes of the block behind those read so far.
    const auto read_more = [&](std::size_t count) {
        const std::size_t old_size = block.size();
        block.resize(old_size + count);
        platform::DosError error;
        return platform::dos_read_at(file.get(), offset + static_cast<int64_t>(old_size), block.data() + old_size,
                                     count, &error) == static_cast<int64_t>(count);
    };
    block.clear();
    if (!read_more(4)) {
        log_message(0, "ARJ header start error in %s", platform::shown_path(file_name).c_str());
        return -1;
    }
    const std::size_t basic_size = get_le16(block.data() + 2);
    if (block[0] != 0x60 || block[1] != 0xEA || basic_size > basic_header_limit) return -1;
    if (basic_size == 0) return 0;
    if (basic_size < basic_header_minimum) return -1;
    // The basic header, its CRC and the first extended header's size.
    // A header whose CRC does not match is damaged: arj itself stops there,
    // so nothing behind it, merged entries included, could be reached.
    if (!read_more(basic_size + 6) ||
        crc32(block.data() + 4, basic_size) != get_le32(block.data() + 4 + basic_size)) {
        log_message(0, "ARJ header error in %s", platform::shown_path(file_name).c_str());
        return -1;
    }
    // Each extended header, its CRC and the next one's size, until a size
    // of 0; the block may outgrow the 16 KB copy buffer and grows with it.
    for (;;) {
        const std::size_t extended_size = get_le16(block.data() + block.size() - 2);
        if (extended_size == 0) break;
        // Sizes are unsigned; one past 32 KB is more than any archiver
        // writes, and readers that take it as signed stop at it, so the
        // header is damaged for them.
        if (extended_size > extended_header_limit) {
            log_message(0, "ARJ ext header error in %s", platform::shown_path(file_name).c_str());
            return -1;
        }
        const std::size_t more = extended_size + 4 + 2;
        const std::size_t old_size = block.size();
        if (!read_more(more) ||
            crc32(block.data() + old_size, extended_size) != get_le32(block.data() + old_size + extended_size)) {
            log_message(0, "ARJ ext header error in %s", platform::shown_path(file_name).c_str());
            return -1;
        }
    }
    return static_cast<int64_t>(block.size());
}

namespace {

// The stored name of a header block: it follows the basic header's fixed
// part (first_hdr_size long) and ends at a 0 byte.
std::string stored_name(const std::vector<unsigned char>& block) {
    const std::size_t basic_end = 4 + std::size_t{get_le16(block.data() + 2)};
    const std::size_t start = std::min<std::size_t>(4 + std::size_t{block[4]}, basic_end);
    const auto end = std::find(block.begin() + static_cast<std::ptrdiff_t>(start),
                               block.begin() + static_cast<std::ptrdiff_t>(basic_end), 0);
    return std::string(block.begin() + static_cast<std::ptrdiff_t>(start), end);
}

// The length of a header block and the entry data behind it.
int64_t entry_length(const std::vector<unsigned char>& block, int64_t block_length) {
    // The compressed size is unsigned: one with its top bit set is far past
    // the end of any bundle, not a step back.
    return block_length + (is_file_with_data(block) ? int64_t{get_le32(block.data() + 16)} : 0);
}

// Walks the destination's headers to its end-of-archive header. A
// destination that ends without one, right behind a sound entry, ends
// there: its entries were all read and checked, and the merge's own
// end-of-archive header goes behind them.
bool walk_destination(platform::FileHandle& dest, const std::string& dest_path, int64_t length,
                      MergePlan* plan, Versions* versions, std::vector<unsigned char>* main_header,
                      std::vector<std::string>* names) {
    std::vector<unsigned char> block;
    int64_t position = 0;
    // The main header is read even from an empty file: no reader takes an
    // archive without one.
    while (position == 0 || position < length) {
        const int64_t block_length = read_arj_header(dest, position, dest_path, block);
        if (block_length < 0) return false;
        if (block_length == 0) break;
        if (position == 0 && !is_main_header(block)) {
            log_message(0, "ARJ header error in %s", platform::shown_path(dest_path).c_str());
            return false;
        }
        versions->track(block);
        if (position == 0) *main_header = block;
        if (position != 0 && is_file_with_data(block)) names->push_back(stored_name(block));
        // The data is not read on the way: it is checked against the length.
        if (!step_over(&position, entry_length(block, block_length), length)) {
            log_message(0, "ARJ header start error in %s", platform::shown_path(dest_path).c_str());
            return false;
        }
    }
    plan->append_position = position;
    return true;
}

// Walks the source's headers to its end-of-archive header; its file entries,
// header and data, become the pieces of the plan.
bool walk_source(platform::FileHandle& source, const std::string& source_path, MergePlan* plan,
                 Versions* versions, std::vector<unsigned char>* main_header,
                 std::vector<std::string>* names) {
    const int64_t length = length_of(source.get());
    if (length < 0) {
        log_message(0, "ARJ header start error in %s", platform::shown_path(source_path).c_str());
        return false;
    }
    std::vector<unsigned char> block;
    int64_t position = 0;
    for (;;) {
        const int64_t block_length = read_arj_header(source, position, source_path, block);
        if (block_length < 0) return false;
        if (block_length == 0) break;
        if (position == 0 && !is_main_header(block)) {
            log_message(0, "ARJ header error in %s", platform::shown_path(source_path).c_str());
            return false;
        }
        versions->track(block);
        const int64_t start = position;
        if (!step_over(&position, entry_length(block, block_length), length)) {
            log_message(0, "%s", arj_write_messages.source_read);
            return false;
        }
        if (!is_file_with_data(block)) {
            if (start == 0) *main_header = block;
            continue;
        }
        names->push_back(stored_name(block));
        MergePiece* last = plan->pieces.empty() ? nullptr : &plan->pieces.back();
        if (last && last->source_offset + last->length == start) {
            last->length += position - start;
        } else {
            plan->pieces.push_back(MergePiece{start, position - start, nullptr});
        }
    }
    plan->pieces.push_back(MergePiece{0, sizeof end_of_archive, end_of_archive});
    return true;
}

// Sets a header block's versions and computes its basic header CRC anew.
void raise_versions(std::vector<unsigned char>& block, const Versions& versions) {
    const std::size_t basic_size = get_le16(block.data() + 2);
    block[5] = versions.version;
    block[6] = versions.minimum;
    put_le32(block.data() + 4 + basic_size, crc32(block.data() + 4, basic_size));
}

// The destination's main header with the higher versions of both archives
// and its basic header CRC computed anew; only the basic header and its CRC
// change.
void plan_version_raise(const std::vector<unsigned char>& main_header, const Versions& dest,
                        const Versions& source, MergePlan* plan) {
    if (dest.version >= source.version && dest.minimum >= source.minimum) return;
    const std::size_t basic_size = get_le16(main_header.data() + 2);
    plan->patch_original.assign(main_header.begin(), main_header.begin() + 4 + basic_size + 4);
    plan->patch = plan->patch_original;
    raise_versions(plan->patch, Versions{std::max(dest.version, source.version),
                                         std::max(dest.minimum, source.minimum)});
    plan->patch_offset = 0;
}

}  // namespace

bool merge_arj_bundle(DestinationFile& dest, platform::FileHandle& source, const std::string& source_path,
                      std::string* shared_name) {
    MergePlan plan;
    Versions dest_versions;
    Versions source_versions;
    std::vector<unsigned char> main_header;
    std::vector<unsigned char> source_main_header;
    std::vector<std::string> dest_names;
    std::vector<std::string> source_names;
    plan.old_length = length_of(dest.handle.get());
    bool written = false;
    if (plan.old_length < 0) {
        log_message(0, "ARJ header start error in %s", platform::shown_path(dest.path).c_str());
    } else if (walk_destination(dest.handle, dest.path, plan.old_length, &plan, &dest_versions,
                                &main_header, &dest_names) &&
               walk_source(source, source_path, &plan, &source_versions, &source_main_header,
                           &source_names)) {
        if (shared_name) *shared_name = first_shared_name(dest_names, source_names);
        if (shared_name && !shared_name->empty()) {
            return close_merge_files(dest, source, false, arj_write_messages);
        }
        if (!main_header.empty()) {
            plan_version_raise(main_header, dest_versions, source_versions, &plan);
        } else if (!source_main_header.empty()) {
            // A destination that is only an end-of-archive header has no
            // main header, and no reader takes entries without one.
            raise_versions(source_main_header, source_versions);
            plan.pieces.insert(plan.pieces.begin(),
                               MergePiece{0, static_cast<int64_t>(source_main_header.size()),
                                          source_main_header.data()});
        }
        written = write_merge(dest, source.get(), plan, arj_write_messages);
    }
    return close_merge_files(dest, source, written, arj_write_messages);
}

}  // namespace tranship
