#include "common/crc32.h"

#include <array>

namespace tranship {

namespace {

// Eight tables, so that eight bytes take one step (slicing by eight): the
// journal sums megabytes of old bytes before a merge may write, and one
// table a byte costs several times as much.
using CrcTables = std::array<std::array<uint32_t, 256>, 8>;

constexpr CrcTables make_crc_tables() {
    CrcTables tables{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t value = n;
        for (int bit = 0; bit < 8; ++bit) value = (value & 1) ? 0xEDB88320u ^ (value >> 1) : value >> 1;
        tables[0][n] = value;
    }
    for (uint32_t n = 0; n < 256; ++n) {
        for (std::size_t k = 1; k < 8; ++k)
            tables[k][n] = (tables[k - 1][n] >> 8) ^ tables[0][tables[k - 1][n] & 0xFF];
    }
    return tables;
}

constexpr CrcTables crc_tables = make_crc_tables();

}  // namespace

uint32_t crc32(const unsigned char* bytes, std::size_t length, uint32_t crc) {
    const auto& t = crc_tables;
    crc = ~crc;
    std::size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        // Assembled byte by byte: no alignment or byte order is assumed.
        const uint32_t low = crc ^ (static_cast<uint32_t>(bytes[i]) | (static_cast<uint32_t>(bytes[i + 1]) << 8) |
                                    (static_cast<uint32_t>(bytes[i + 2]) << 16) |
                                    (static_cast<uint32_t>(bytes[i + 3]) << 24));
        crc = t[7][low & 0xFF] ^ t[6][(low >> 8) & 0xFF] ^ t[5][(low >> 16) & 0xFF] ^ t[4][low >> 24] ^
              t[3][bytes[i + 4]] ^ t[2][bytes[i + 5]] ^ t[1][bytes[i + 6]] ^ t[0][bytes[i + 7]];
    }
    for (; i < length; ++i) crc = t[0][(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

}  // namespace tranship
