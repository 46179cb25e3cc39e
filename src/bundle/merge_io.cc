#include "bundle/merge_io.h"

#include <algorithm>

#include "common/durable_move.h"
#include "common/run_settings.h"
#include "log/log.h"
#include "platform/durability.h"
#include "platform/errors.h"
#include "platform/files.h"

namespace tranship {

namespace {

using platform::DosError;

// Entry data moves in blocks far larger than the 16 KB of DOS: on this host
// small blocks cost more system calls than the copy itself, and one block
// per merge keeps memory bounded whatever the archive's size.
constexpr std::size_t bulk_block_size = std::size_t{1} << 20;

enum class Failure { none, source, dest };

// Copies count bytes of the source at source_offset to the destination at
// dest_offset through block.
Failure copy_range(int16_t dest, int64_t dest_offset, int16_t source, int64_t source_offset,
                   int64_t count, std::vector<unsigned char>& block) {
    if (count <= 0) return Failure::none;
    const std::size_t wanted_block =
        static_cast<std::size_t>(std::min<int64_t>(count, static_cast<int64_t>(bulk_block_size)));
    if (block.size() < wanted_block) block.resize(wanted_block);
    DosError error;
    while (count > 0) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<int64_t>(count, static_cast<int64_t>(block.size())));
        if (platform::dos_read_at(source, source_offset, block.data(), want, &error) != static_cast<int64_t>(want))
            return Failure::source;
        if (!platform::dos_write_at(dest, dest_offset, block.data(), want, &error)) return Failure::dest;
        source_offset += static_cast<int64_t>(want);
        dest_offset += static_cast<int64_t>(want);
        count -= static_cast<int64_t>(want);
    }
    return Failure::none;
}

// Writes the part of the pieces that lands in [from, to) of the destination.
Failure write_pieces(int16_t dest, int16_t source, const MergePlan& plan, int64_t from,
                     int64_t to, std::vector<unsigned char>& block) {
    int64_t position = plan.append_position;
    for (const MergePiece& piece : plan.pieces) {
        const int64_t begin = std::max(position, from);
        const int64_t end = std::min(position + piece.length, to);
        if (begin < end) {
            const int64_t skip = begin - position;
            if (piece.bytes) {
                DosError error;
                if (!platform::dos_write_at(dest, begin, piece.bytes + skip, static_cast<std::size_t>(end - begin),
                                            &error))
                    return Failure::dest;
            } else {
                const Failure failure =
                    copy_range(dest, begin, source, piece.source_offset + skip, end - begin, block);
                if (failure != Failure::none) return failure;
            }
        }
        position += piece.length;
    }
    return Failure::none;
}

// Collects the new bytes of [from, to) in memory, for the one write that
// replaces old bytes.
bool gather_pieces(int16_t source, const MergePlan& plan, int64_t from, int64_t to,
                   std::vector<unsigned char>* bytes) {
    bytes->assign(static_cast<std::size_t>(to - from), 0);
    int64_t position = plan.append_position;
    for (const MergePiece& piece : plan.pieces) {
        const int64_t begin = std::max(position, from);
        const int64_t end = std::min(position + piece.length, to);
        if (begin < end) {
            const int64_t skip = begin - position;
            unsigned char* target = bytes->data() + (begin - from);
            const std::size_t count = static_cast<std::size_t>(end - begin);
            if (piece.bytes) {
                std::copy_n(piece.bytes + skip, count, target);
            } else {
                DosError error;
                if (platform::dos_read_at(source, piece.source_offset + skip, target, count, &error) !=
                    static_cast<int64_t>(count))
                    return false;
            }
        }
        position += piece.length;
    }
    return true;
}

}  // namespace

CopyBuffer& copy_buffer() {
    static CopyBuffer buffer{};
    return buffer;
}

int64_t MergePlan::end() const {
    int64_t end = append_position;
    for (const MergePiece& piece : pieces) end += piece.length;
    return end;
}

bool write_merge(DestinationFile& bundle, int16_t source, const MergePlan& plan,
                 const MergeMessages& messages) {
    const int16_t dest = bundle.handle.get();
    const int64_t start = plan.append_position;
    const int64_t end = plan.end();
    // Below split the merge replaces old bytes; from split on it only adds.
    const int64_t split = std::clamp(plan.old_length, start, end);
    const int64_t keep_end =
        std::max(start, plan.cut_behind ? plan.old_length : std::min(plan.old_length, end));

    // The bytes that replace old ones go in one write, so that a write
    // refused for good leaves the old ones whole; more than a block of them
    // (a long tail behind an end marker) are streamed instead, never held.
    const bool stream_replacing = split - start > static_cast<int64_t>(bulk_block_size);
    std::vector<unsigned char> replacing;
    if (!stream_replacing && !gather_pieces(source, plan, start, split, &replacing)) {
        log_message(0, "%s", messages.source_read);
        return false;
    }
    // The old bytes that the merge replaces are journaled (and kept for an
    // undo) before anything is written.
    std::vector<ByteRange> overwritten{ByteRange{start, keep_end - start}};
    if (!plan.patch.empty())
        overwritten.push_back(ByteRange{plan.patch_offset, static_cast<int64_t>(plan.patch.size())});
    int change = bundle.change;
    if (!note_changed_file(dest, bundle.path, plan.old_length, overwritten, "", &change)) {
        log_message(0, "%s", messages.dest_write);
        return false;
    }
    bundle.change = change;

    Overwrite overwrite = Overwrite::untouched;
    std::vector<unsigned char> block;
    Failure failure = write_pieces(dest, source, plan, split, end, block);
    DosError error;
    if (failure == Failure::none && !plan.patch.empty()) {
        overwrite = Overwrite::started;
        if (!platform::dos_write_at(dest, plan.patch_offset, plan.patch.data(), plan.patch.size(), &error))
            failure = Failure::dest;
    }
    if (failure == Failure::none && !replacing.empty()) {
        overwrite = Overwrite::started;
        if (!platform::dos_write_at(dest, start, replacing.data(), replacing.size(), &error))
            failure = Failure::dest;
    }
    if (failure == Failure::none && stream_replacing) {
        overwrite = Overwrite::started;
        failure = write_pieces(dest, source, plan, start, split, block);
    }
    if (failure == Failure::none && plan.cut_behind && end < plan.old_length) {
        overwrite = Overwrite::started;
        if (!platform::dos_set_length(dest, end, &error)) failure = Failure::dest;
    }
    if (failure == Failure::none) overwrite = Overwrite::complete;
    if (failure == Failure::none && !platform::dos_flush(dest, &error)) failure = Failure::dest;
    if (failure == Failure::none) return true;

    log_message(0, "%s", failure == Failure::source ? messages.source_read : messages.dest_write);
    (void)undo_change(change, dest, overwrite);
    return false;
}

bool close_merge_files(DestinationFile& bundle, platform::FileHandle& source, bool written,
                       const MergeMessages& messages) {
    DosError error;
    // The source was only read: a failed close cannot cost it anything.
    (void)source.close(&error);
    if (bundle.handle.close(&error)) return written;
    // The merged archive was flushed, but a close that fails must not report
    // it: the source bundle keeps its line and would go out a second time.
    // The descriptor is gone; the undo opens the file again by its name.
    if (written) {
        log_message(0, "%s", messages.dest_write);
        (void)undo_change(bundle.change, -1, Overwrite::complete);
    }
    return false;
}

namespace {

// The name a receiver unpacking into one directory gives the entry.
std::string folded_name(const std::string& stored) {
    const std::size_t cut = stored.find_last_of("/\\\xFF");
    std::string name = cut == std::string::npos ? stored : stored.substr(cut + 1);
    for (char& c : name) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return name;
}

}  // namespace

std::string first_shared_name(const std::vector<std::string>& dest_names,
                              const std::vector<std::string>& source_names) {
    std::vector<std::string> held;
    held.reserve(dest_names.size());
    for (const std::string& name : dest_names) held.push_back(folded_name(name));
    // A directory entry names no file that could be overwritten.
    std::erase(held, std::string{});
    std::sort(held.begin(), held.end());
    for (const std::string& name : source_names) {
        const std::string folded = folded_name(name);
        if (!folded.empty() && std::binary_search(held.begin(), held.end(), folded)) return name;
    }
    return {};
}

namespace {

// What a walk over one archive's entries reports, and how.
struct WalkTexts {
    bool end_marker_required;  // the source's must be there; a destination may lack one
    const char* read_error;
    const char* bad_signature;
};

// Walks the entries from the start to the end marker (or, where none is
// required, the end of the file); *position is where the marker stands.
bool walk_entries(int16_t handle, const SequentialFormat& format, int64_t length,
                  const WalkTexts& texts, int64_t* position, std::vector<std::string>* names) {
    unsigned char* header = copy_buffer().data();
    *position = 0;
    names->clear();
    for (;;) {
        DosError error;
        const int64_t read = platform::dos_read_at(handle, *position, header, format.header_read, &error);
        if (read < 0 || (read == 0 && texts.end_marker_required)) {
            log_message(0, "%s", texts.read_error);
            return false;
        }
        if (read == 0) return true;  // no end marker: the source's entries go behind the last entry
        const Record record = format.classify(header, static_cast<std::size_t>(read));
        if (record.kind == RecordKind::end_marker) return true;
        if (record.kind == RecordKind::bad_signature) {
            log_message(0, "%s", texts.bad_signature);
            return false;
        }
        // A read past the end finds nothing, so an entry that runs past the end of
        // the file is caught here, not by the seek.
        const int64_t start = *position;
        if (record.kind == RecordKind::truncated || !step_over(position, record.length, length)) {
            log_message(0, "%s", texts.read_error);
            return false;
        }
        std::string name;
        if (!format.read_header(handle, start, &name)) {
            log_message(0, "%s", texts.bad_signature);
            return false;
        }
        names->push_back(std::move(name));
    }
}

// Walks the destination's entries to the offset where the source's go.
bool find_append_position(int16_t dest, const SequentialFormat& format, int64_t length,
                          int64_t* append_position, std::vector<std::string>* names) {
    return walk_entries(dest, format, length,
                        {false, format.dest_advance_error, format.dest_bad_signature}, append_position,
                        names);
}

// Checks the source from its first header to its end marker; *copy_length is
// what gets copied: the entries, the end marker and what comes along.
bool measure_source(int16_t source, const SequentialFormat& format, int64_t* copy_length,
                    std::vector<std::string>* names) {
    const int64_t length = length_of(source);
    if (length < 0) {
        log_message(0, "%s", format.source_end_error);
        return false;
    }
    int64_t position = 0;
    if (!walk_entries(source, format, length,
                      {true, format.source_end_error, format.source_bad_signature}, &position,
                      names))
        return false;
    *copy_length = position + std::min(length - position, format.trailer_limit);
    return true;
}

}  // namespace

bool merge_sequential_archive(DestinationFile& dest, platform::FileHandle& source,
                              const SequentialFormat& format, std::string* shared_name) {
    MergePlan plan;
    int64_t copy_length = 0;
    plan.old_length = length_of(dest.handle.get());
    std::vector<std::string> dest_names;
    std::vector<std::string> source_names;
    bool written = false;
    if (plan.old_length < 0) {
        log_message(0, "%s", format.dest_advance_error);
    } else if (find_append_position(dest.handle.get(), format, plan.old_length, &plan.append_position,
                                    &dest_names) &&
               measure_source(source.get(), format, &copy_length, &source_names)) {
        if (shared_name) *shared_name = first_shared_name(dest_names, source_names);
        if (shared_name && !shared_name->empty()) {
            return close_merge_files(dest, source, false, format.write_messages);
        }
        plan.pieces.push_back(MergePiece{0, copy_length, nullptr});
        written = write_merge(dest, source.get(), plan, format.write_messages);
    }
    return close_merge_files(dest, source, written, format.write_messages);
}

}  // namespace tranship
