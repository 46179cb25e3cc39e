// The LZH merger on a destination and a source taken from one input.
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    tranship::fuzz::check_archive_merge(tranship::ArchiveKind::lzh, data, size);
    return 0;
}
