// Recognising a bundle's archive format from its first bytes, and the one
// buffer that the bundle code shares.
#pragma once

#include <array>
#include <cstddef>

namespace tranship {

enum class ArchiveKind { none, arc, lzh, zip, arj };

/// How many leading bytes the format tests look at.
inline constexpr std::size_t archive_kind_bytes = 30;

/// The kind of archive that starts with these bytes (length of them, usually
/// the first 30 of the file). A test that needs more bytes than there are
/// does not pass.
ArchiveKind detect_archive_kind(const unsigned char* bytes, std::size_t length);

inline constexpr std::size_t copy_buffer_size = 16384;
using CopyBuffer = std::array<unsigned char, copy_buffer_size>;

/// The bundle code's shared 16,384-byte buffer: format detection, the plain
/// copy and the archive headers pass through it.
CopyBuffer& copy_buffer();

}  // namespace tranship
