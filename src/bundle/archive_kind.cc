/*
 * Matches leading bytes against fixed signatures, checking the length before each access, and owns
 * the one static buffer that callers share by reference.
 */
#include "bundle/archive_kind.h"

namespace tranship {

ArchiveKind detect_archive_kind(const unsigned char* bytes, std::size_t length) {
    if (length >= 2 && bytes[0] == 0x60 && bytes[1] == 0xEA) return ArchiveKind::arj;
    if (length >= 4 && bytes[0] == 'P' && bytes[1] == 'K' && bytes[2] == 0x03 && bytes[3] == 0x04)
        return ArchiveKind::zip;
    if (length >= 7 && bytes[2] == '-' && bytes[3] == 'l' && bytes[4] == 'h' && bytes[6] == '-')
        return ArchiveKind::lzh;
    // Tested last, so an LZH file whose first byte happens to be 0x1A still counts as LZH.
    if (length >= 1 && bytes[0] == 0x1A) return ArchiveKind::arc;
    return ArchiveKind::none;
}

CopyBuffer& copy_buffer() {
    static CopyBuffer buffer{};
    return buffer;
}

}  // namespace tranship
