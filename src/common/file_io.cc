/*
 * Measures an open file, or reads it into memory block by block at offsets taken from the text's
 * own size.
 */
#include "common/file_io.h"

#include <algorithm>

#include "platform/files.h"

namespace tranship {

int64_t length_of(int16_t handle) {
    platform::DosError error;
    return platform::dos_file_length(handle, &error);
}

bool read_whole_file(int16_t handle, std::string* text, platform::DosError* error, std::size_t limit) {
    // Blocks small enough that a short file costs no large buffer to fill.
    constexpr std::size_t block = std::size_t{1} << 16;
    text->clear();
    for (;;) {
        const std::size_t done = text->size();
        const std::size_t want = std::min(block, limit - done);
        if (want == 0) return true;
        text->resize(done + want);
        const int64_t got =
            platform::dos_read_at(handle, static_cast<int64_t>(done), text->data() + done, want, error);
        // When a read fails, got is negative and the text keeps only the earlier blocks.
        text->resize(done + static_cast<std::size_t>(std::max<int64_t>(got, 0)));
        if (got < 0) return false;
        // A file of exactly 65536 bytes needs a second read, which returns 0.
        if (static_cast<std::size_t>(got) < want) return true;
    }
}

}  // namespace tranship
