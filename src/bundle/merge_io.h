// What the four archive mergers share: checked reads of the two bundle files,
// and the one way a merge is written, made durable, and undone.
//
// A merger first walks both archives reading headers only and works out a
// MergePlan: every byte it will write, with the source checked from its first
// header to its end. Nothing is written before that walk has succeeded.
// write_merge then writes the bytes that land behind the destination's old
// end first, and the bytes that replace old ones (the end marker, the old ZIP
// directory, whatever lay behind an end marker) last, then flushes; a failed
// write before those is undone by the old length alone, a later one with
// the old bytes, which the journal holds. ARJ's raised main header is
// written just before the bytes that replace old ones.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/file_io.h"
#include "common/move_support.h"
#include "platform/files.h"

namespace tranship {

inline constexpr std::size_t copy_buffer_size = 16384;
using CopyBuffer = std::array<unsigned char, copy_buffer_size>;

/// The bundle code's shared 16,384-byte buffer: format detection, the plain
/// copy and the archive headers pass through it.
CopyBuffer& copy_buffer();

inline uint16_t get_le16(const unsigned char* bytes) {
    return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
}
inline uint32_t get_le32(const unsigned char* bytes) {
    return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
           (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}
inline void put_le16(unsigned char* bytes, uint16_t value) {
    bytes[0] = static_cast<unsigned char>(value);
    bytes[1] = static_cast<unsigned char>(value >> 8);
}
inline void put_le32(unsigned char* bytes, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
}

/// Moves *position over a record of length bytes when the record moves the
/// walk forward and ends at or before limit; false (position unchanged)
/// otherwise. Every walker steps through this, so a size field that reads
/// as negative or runs past the file is refused at once and no walk can
/// stand still or go back.
[[nodiscard]] inline bool step_over(int64_t* position, int64_t length, int64_t limit) {
    if (length <= 0 || length > limit - *position) return false;
    *position += length;
    return true;
}

/// A stretch of what a merge writes: bytes of the source file, or bytes held
/// in memory.
struct MergePiece {
    int64_t source_offset = 0;
    int64_t length = 0;
    const unsigned char* bytes = nullptr;  // when set, these bytes instead of the source's
};

/// Everything a merge writes into the destination.
struct MergePlan {
    int64_t old_length = 0;       // the destination's length before the merge
    int64_t append_position = 0;  // where the pieces go, one behind the other
    std::vector<MergePiece> pieces;
    bool cut_behind = false;      // shorten the destination to the end of the pieces
    /// Bytes rewritten in front of the append position (ARJ's main header).
    int64_t patch_offset = 0;
    std::vector<unsigned char> patch;
    std::vector<unsigned char> patch_original;

    int64_t end() const;  // the end of the last piece
};

/// The messages of one format for failures while writing.
struct MergeMessages {
    const char* source_read;  // a read of the source failed or came up short
    const char* dest_write;   // a write, seek, cut or flush of the destination failed
};

/// Writes the plan into the destination bundle as a change of the current
/// move (bundle.change once it is noted), and makes it durable (flush). On
/// a failure puts the destination back as it was, logs one message and
/// returns false.
[[nodiscard]] bool write_merge(DestinationFile& bundle, int16_t source, const MergePlan& plan,
                               const MergeMessages& messages);

/// Closes the source, then the destination, and gives the merge's result:
/// true only when it was written and the destination closed cleanly.
[[nodiscard]] bool close_merge_files(DestinationFile& bundle, platform::FileHandle& source,
                                     bool written, const MergeMessages& messages);


/// The first stored name of source_names that names the same file as one of
/// dest_names for a receiver that unpacks both into one directory with
/// overwrite: the last path component, case folded (DOS and Windows
/// receivers, and unzip -L, fold case; hpt's unzip -j drops paths). Empty
/// when there is none. A join that would make it two entries loses one.
std::string first_shared_name(const std::vector<std::string>& dest_names,
                              const std::vector<std::string>& source_names);

/// What the bytes at a header position turned out to be.
enum class RecordKind { entry, end_marker, bad_signature, truncated };
struct Record {
    RecordKind kind = RecordKind::truncated;
    int64_t length = 0;  // of an entry: its header and its data
};

/// An archive of entries one behind the other, closed by an end marker (ARC
/// and LZH), with the texts of its failures.
struct SequentialFormat {
    std::size_t header_read;  // bytes one header read asks for
    int64_t trailer_limit;    // bytes from the source's end marker on that come along
    /// Tells a header from the got (1 or more) bytes read at its position.
    Record (*classify)(const unsigned char* header, std::size_t got);
    /// Whether the whole header of the entry at position (which lies in the
    /// file) is sound as a reader checks it; a reader stops at one that is
    /// not, and nothing behind it could be reached. *name gets the entry's
    /// stored name.
    bool (*read_header)(int16_t handle, int64_t position, std::string* name);
    const char* dest_advance_error;
    const char* dest_bad_signature;
    const char* source_end_error;
    const char* source_bad_signature;
    MergeMessages write_messages;
};

/// Appends the source's entries, its end marker and what the format lets
/// come along behind it at the destination's end marker (or behind its last
/// entry when it has none); closes both files. Given shared_name, a source
/// entry name that the destination holds (first_shared_name) is refused:
/// nothing is written, *shared_name gets it and the result is false (not
/// logged).
[[nodiscard]] bool merge_sequential_archive(DestinationFile& dest,
                                            platform::FileHandle& source,
                                            const SequentialFormat& format,
                                            std::string* shared_name = nullptr);

}  // namespace tranship
