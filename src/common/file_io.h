// Reads and writes at a place in a file: what every mover and the crash
// journal do with a file they hold open.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tranship {

/// Sets the file position; false unless it is now offset.
[[nodiscard]] bool seek_to(int16_t handle, int64_t offset);

/// The file's length, or -1.
[[nodiscard]] int64_t length_of(int16_t handle);

/// Reads up to count bytes at offset; *got receives how many arrived, fewer
/// only at the end of the file. False when a call fails.
[[nodiscard]] bool read_at(int16_t handle, int64_t offset, unsigned char* buffer,
                           std::size_t count, std::size_t* got);

/// Reads up to count bytes at the file position, as read_at.
[[nodiscard]] bool read_here(int16_t handle, unsigned char* buffer, std::size_t count,
                             std::size_t* got);

/// Writes count bytes at offset; false unless every one went.
[[nodiscard]] bool write_at(int16_t handle, int64_t offset, const void* bytes, std::size_t count);

}  // namespace tranship
