/*
 * Computes the CRC-32 a byte at a time from a table built at compile time.
 */
#include "common/crc32.h"

#include <array>

namespace tranship {

namespace {

constexpr std::array<uint32_t, 256> make_crc_table() {
    std::array<uint32_t, 256> table{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t value = n;
        for (int bit = 0; bit < 8; ++bit) value = (value & 1) ? 0xEDB88320u ^ (value >> 1) : value >> 1;
        table[n] = value;
    }
    return table;
}

constexpr std::array<uint32_t, 256> crc_table = make_crc_table();

}  // namespace

uint32_t crc32(const unsigned char* bytes, std::size_t length, uint32_t crc) {
    // Undoes the inversion that ended an earlier call, so chained calls match one run; a crc of 0
    // starts from 0xFFFFFFFF.
    crc = ~crc;
    for (std::size_t i = 0; i < length; ++i) crc = crc_table[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

}  // namespace tranship
