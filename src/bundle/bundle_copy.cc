#include "bundle/bundle_copy.h"

#include <algorithm>
#include <vector>

#include "common/durable_move.h"
#include "common/run_settings.h"
#include "platform/durability.h"
#include "platform/errors.h"
#include "platform/files.h"

namespace tranship {

using platform::DosError;
using platform::FileHandle;

namespace {

// The plain copy moves far larger blocks than DOS's 16 KB: on this host the
// small blocks would cost more in system calls than the copy itself. One
// block per copy keeps memory bounded whatever the bundle's size.
constexpr std::size_t copy_block_size = std::size_t{1} << 20;

CopyOutcome copy_contents(int16_t dest, int16_t source) {
    DosError error;
    const int64_t source_length = platform::dos_file_length(source, &error);
    if (source_length < 0) return CopyOutcome::read_failed;
    // The block is only as large as the bundle needs, up to its limit; the
    // loop still reads until the source ends, in case it grew.
    std::vector<unsigned char> block(static_cast<std::size_t>(
        std::clamp<int64_t>(source_length, 1, static_cast<int64_t>(copy_block_size))));
    // Both files from their start: the copy overwrites the destination from
    // offset 0.
    for (int64_t offset = 0;;) {
        const int64_t got = platform::dos_read_at(source, offset, block.data(), block.size(), &error);
        if (got < 0) return CopyOutcome::read_failed;
        if (got == 0) break;
        if (!platform::dos_write_at(dest, offset, block.data(), static_cast<std::size_t>(got), &error))
            return CopyOutcome::write_failed;
        offset += got;
    }
    if (!platform::dos_flush(dest, &error)) return CopyOutcome::write_failed;
    return CopyOutcome::copied;
}

}  // namespace

CopyOutcome copy_whole(DestinationFile& dest, FileHandle& source) {
    DosError error;
    int change = dest.change;
    if (platform::dos_file_length(dest.handle.get(), &error) != 0 ||
        !note_changed_file(dest.handle.get(), dest.path, 0, {}, "", &change)) {
        source.reset();
        dest.handle.reset();
        return CopyOutcome::write_failed;
    }
    const CopyOutcome outcome = copy_contents(dest.handle.get(), source.get());
    source.reset();
    if (outcome != CopyOutcome::copied) {
        (void)undo_change(change, dest.handle.get(), Overwrite::untouched);
        dest.handle.reset();
        return outcome;
    }
    // The flush above has put the data on disk; a close cannot take it back.
    DosError ignored;
    (void)dest.handle.close(&ignored);
    return outcome;
}

}  // namespace tranship
