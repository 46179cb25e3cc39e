#include "common/file_io.h"

#include "platform/errors.h"
#include "platform/files.h"

namespace tranship {

bool seek_to(int16_t handle, int64_t offset) {
    platform::DosError error;
    return platform::dos_seek(handle, offset, platform::SeekOrigin::start, &error) == offset;
}

int64_t length_of(int16_t handle) {
    platform::DosError error;
    return platform::dos_file_length(handle, &error);
}

bool read_here(int16_t handle, unsigned char* buffer, std::size_t count, std::size_t* got) {
    // dos_read already reads on until count bytes or the end of the file.
    platform::DosError error;
    const int64_t n = platform::dos_read(handle, buffer, count, &error);
    *got = n > 0 ? static_cast<std::size_t>(n) : 0;
    return n >= 0;
}

bool read_at(int16_t handle, int64_t offset, unsigned char* buffer, std::size_t count,
             std::size_t* got) {
    *got = 0;
    if (!seek_to(handle, offset)) return false;
    return read_here(handle, buffer, count, got);
}

bool write_at(int16_t handle, int64_t offset, const void* bytes, std::size_t count) {
    if (count == 0) return true;
    if (!seek_to(handle, offset)) return false;
    platform::DosError error;
    return platform::dos_write(handle, bytes, count, &error) == static_cast<int64_t>(count);
}

}  // namespace tranship
