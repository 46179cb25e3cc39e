// Joining two ARJ archives in place: the source's file entries go where the
// destination's end-of-archive header was, and the destination's main header
// is raised to the newest archiver versions of both.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/move_support.h"
#include "platform/files.h"

namespace tranship {

/// Reads one header block at offset into block (resized to it): id, basic
/// header, its CRC, and every extended header with its CRC up to the size
/// word 0 that ends them; the CRCs must match. Returns the block's length,
/// 0 at the end-of-archive header, -1 on failure (logged with file_name,
/// except for a block that is no header).
[[nodiscard]] int64_t read_arj_header(platform::FileHandle& file, int64_t offset, const std::string& file_name,
                                      std::vector<unsigned char>& block);

/// Appends the source archive's file entries and an end-of-archive header to
/// the destination archive. True when the merged archive is on disk; on false
/// the destination is as it was. The paths name the files in messages.
/// Closes the source, then the destination. Given shared_name, a source
/// entry name that the destination holds is refused: nothing is written,
/// *shared_name gets it and the result is false (not logged).
[[nodiscard]] bool merge_arj_bundle(DestinationFile& dest, platform::FileHandle& source,
                                    const std::string& source_path,
                                    std::string* shared_name = nullptr);

}  // namespace tranship
