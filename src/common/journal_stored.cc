// Old bytes too many to hold in memory, kept raw in the journal behind the
// record of their change: copied in and back a block at a time.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "common/crc32.h"
#include "common/dos_names.h"
#include "common/journal_format.h"
#include "common/journal_internal.h"
#include "common/move_journal.h"
#include "platform/errors.h"
#include "platform/files.h"

namespace tranship {

namespace {

using platform::DosError;

// One block of a merge's size: a long tail takes a few dozen calls.
constexpr int64_t stored_block = int64_t{1} << 20;

// Which side failed matters to the caller: after an unreadable source the journal can go on once
// it is zeroed, while a failed write makes record_stored give the journal up.
enum class Copy { done, unreadable, unwritable };

// Copies count bytes at from_at of from to to_at of to; *crc, when given,
// is continued over them.
Copy copy_blocks(int16_t from, int64_t from_at, int16_t to, int64_t to_at, int64_t count, uint32_t* crc,
                 DosError* error) {
    // The buffer is never larger than one block. A count of 2.5 MiB is copied as 1 MiB, 1 MiB and
    // 512 KiB, all through the same buffer.
    std::vector<unsigned char> block(static_cast<std::size_t>(std::min(count, stored_block)));
    for (int64_t done = 0; done < count;) {
        const std::size_t want = static_cast<std::size_t>(std::min(count - done, stored_block));
        // A short read counts as unreadable too, so a range reaching past the end of the file is
        // never stored in part as if it were whole.
        if (platform::dos_read_at(from, from_at + done, block.data(), want, error) !=
            static_cast<int64_t>(want))
            return Copy::unreadable;
        if (crc) *crc = crc32(block.data(), want, *crc);
        if (!platform::dos_write_at(to, to_at + done, block.data(), want, error)) return Copy::unwritable;
        done += static_cast<int64_t>(want);
    }
    return Copy::done;
}

// Zeros [from, to) of the journal.
bool zero_range(int16_t journal_file, int64_t from, int64_t to, DosError* error) {
    const std::vector<unsigned char> zeros(static_cast<std::size_t>(std::min(to - from, stored_block)), 0);
    for (int64_t at = from; at < to;) {
        const std::size_t count = static_cast<std::size_t>(std::min(to - at, stored_block));
        if (!platform::dos_write_at(journal_file, at, zeros.data(), count, error)) return false;
        at += static_cast<int64_t>(count);
    }
    return true;
}

}  // namespace

namespace journal {

// The CRC is padded to eight digits so that the field's length depends on the length value alone;
// record_stored relies on this when it places the bytes before it knows their CRCs. Length 4096
// with CRC 0x1A2B gives "=4096:00001A2B".
std::string stored_field(int64_t length, uint32_t crc) {
    char field[40];
    std::snprintf(field, sizeof field, "=%" PRId64 ":%08" PRIX32, length, crc);
    return field;
}

// Reads back what stored_field wrote and takes the raw bytes at behind->at. Fields must be passed
// in the order of their ranges, since each success moves behind->at past its bytes. False alone
// means a malformed field; torn is set as well when the field is well formed but its bytes are
// missing or do not match.
bool stored_bytes_of(const std::string& field, StoredBehind* behind, std::vector<unsigned char>* bytes) {
    const std::size_t colon = field.find(':');
    // colon + 9 is the colon and exactly eight digits after it, with nothing following.
    if (field.size() < 3 || field[0] != '=' || colon == std::string::npos || colon + 9 != field.size()) return false;
    char* end = nullptr;
    const long long length = std::strtoll(field.c_str() + 1, &end, 10);
    if (end != field.c_str() + colon || length <= 0) return false;
    uint32_t crc = 0;
    for (std::size_t i = colon + 1; i < field.size(); ++i) {
        if (hex_digit(field[i]) < 0) return false;
        crc = crc * 16 + static_cast<uint32_t>(hex_digit(field[i]));
    }
    const std::string& text = *behind->text;
    const auto count = static_cast<std::size_t>(length);
    const auto* first = reinterpret_cast<const unsigned char*>(text.data()) + behind->at;
    // The size test comes first, so the CRC never runs past the end of text. Subtracting instead
    // of adding keeps a huge count from wrapping around; behind->at must not lie beyond the text.
    if (count > text.size() - behind->at || crc32(first, count) != crc) {
        behind->torn = true;
        return false;
    }
    bytes->assign(first, first + count);
    behind->at += count;
    return true;
}

StoreResult store_old_bytes(int16_t handle, int16_t journal_file, std::vector<SavedBytes>* saved,
                            int64_t* at, std::vector<uint32_t>* crcs, DosError* error) {
    const int64_t first = *at;
    crcs->clear();
    for (SavedBytes& range : *saved) {
        // Such a range has its old bytes in the record's line and adds no CRC, so crcs can be
        // shorter than *saved.
        if (range.stored_length == 0) continue;
        uint32_t crc = 0;
        const Copy copy = copy_blocks(handle, range.offset, journal_file, *at, range.stored_length, &crc, error);
        if (copy == Copy::unwritable) return StoreResult::unwritable;
        if (copy == Copy::unreadable) {
            DosError zero_error;
            // Zeroing starts at the first range, as the earlier ones have no line either, and
            // takes in the whole failed range, since some of its blocks may have been copied. With
            // first at 1000, 300 bytes stored and a range of 500 failing, 1000 to 1800 is cleared.
            // The separate zero_error leaves the read's own reason in *error.
            return zero_range(journal_file, first, *at + range.stored_length, &zero_error)
                       ? StoreResult::unreadable
                       : StoreResult::unwritable;
        }
        // Set only once the whole range is copied, and before *at moves on to the place of the
        // next one.
        range.stored_at = *at;
        *at += range.stored_length;
        crcs->push_back(crc);
    }
    return StoreResult::stored;
}

}  // namespace journal

// Puts one range back from the journal named by stored_in. A negative stored_at or an empty name
// is refused before anything is opened. A failure part way leaves the earlier blocks written;
// calling it again starts over from the first.
bool write_stored_bytes(int16_t handle, const SavedBytes& saved, const std::string& stored_in) {
    DosError error;
    if (saved.stored_at < 0 || stored_in.empty()) return false;
    platform::FileHandle journal(
        platform::dos_open(stored_in, platform::OpenMode::read_only, platform::ShareMode::compatibility, &error));
    return journal.is_open() && copy_blocks(journal.get(), saved.stored_at, handle, saved.offset, saved.stored_length,
                                            nullptr, &error) == Copy::done;
}

}  // namespace tranship
