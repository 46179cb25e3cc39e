// The CRC-32 of ZIP and ARJ (ISO 3309, reflected polynomial 0xEDB88320).
#pragma once

#include <cstddef>
#include <cstdint>

namespace tranship {

/// The CRC-32 of length bytes; pass an earlier result as crc to continue it
/// over further bytes.
uint32_t crc32(const unsigned char* bytes, std::size_t length, uint32_t crc = 0);

}  // namespace tranship
