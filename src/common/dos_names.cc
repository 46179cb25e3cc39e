#include "common/dos_names.h"

#include <algorithm>

namespace tranship {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

std::string dos_path_text(std::string_view path) {
    std::string text = upper_case(path);
    std::replace(text.begin(), text.end(), '/', '\\');
    return text;
}

int16_t day_code_of(std::string_view text, int16_t first, int16_t last) {
    if (text.size() < 2) return -1;
    for (int16_t i = first; i <= last; ++i) {
        const char* entry = day_table[static_cast<std::size_t>(i)];
        // Only two letters count: "mo3" gives 1, whatever follows them.
        if (upper_char(text[0]) == entry[0] && upper_char(text[1]) == entry[1]) return i;
    }
    return -1;
}

// After "9" comes "A", skipping the punctuation between them in ASCII; the limit is above_top's to
// test.
char advance_counter(char counter) { return counter == '9' ? 'A' : static_cast<char>(counter + 1); }

bool above_top(char counter, char top_counter) {
    // A byte of 0x80 or more counts as negative, so it ranks below "0".
    return static_cast<signed char>(counter) > static_cast<signed char>(top_counter);
}

bool has_signature(ArchiveKind kind, const unsigned char* bytes, std::size_t length) {
    switch (kind) {
        case ArchiveKind::arj:
            return length >= 2 && bytes[0] == 0x60 && bytes[1] == 0xEA;
        case ArchiveKind::zip:
            return length >= 4 && bytes[0] == 'P' && bytes[1] == 'K' && bytes[2] == 0x03 &&
                   bytes[3] == 0x04;
        case ArchiveKind::lzh:
            return length >= 7 && bytes[2] == '-' && bytes[3] == 'l' && bytes[4] == 'h' &&
                   bytes[6] == '-';
        case ArchiveKind::arc:
            return length >= 1 && bytes[0] == 0x1A;
        case ArchiveKind::none:
            return false;
    }
    return false;
}

ArchiveKind detect_archive_kind(const unsigned char* bytes, std::size_t length) {
    // The order decides overlaps: 0x1A first with "-lh5-" from the third byte passes both the LZH
    // and ARC tests, and LZH wins.
    for (ArchiveKind kind : {ArchiveKind::arj, ArchiveKind::zip, ArchiveKind::lzh, ArchiveKind::arc}) {
        if (has_signature(kind, bytes, length)) return kind;
    }
    return ArchiveKind::none;
}

}  // namespace tranship
