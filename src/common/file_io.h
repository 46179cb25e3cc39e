// What the movers ask of a file they hold open beside its reads and writes,
// which go through platform::dos_read_at and dos_write_at at offsets that
// the callers carry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

#include "platform/errors.h"

namespace tranship {

/// The file's length, or -1.
[[nodiscard]] int64_t length_of(int16_t handle);

/// Reads the file from its start to its end, or its first limit bytes; the
/// file position stays. False, with the reason in *error, when a read fails.
[[nodiscard]] bool read_whole_file(int16_t handle, std::string* text, platform::DosError* error,
                                   std::size_t limit = std::numeric_limits<std::size_t>::max());

}  // namespace tranship
