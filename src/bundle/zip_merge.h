// Joining two ZIP archives in place, with one rebuilt central directory.
#pragma once

#include <string>
#include <vector>

#include "common/move_support.h"
#include "platform/files.h"

namespace tranship {

/// Appends every entry of the source archive to the destination archive and
/// writes the two central directories behind them under one end record
/// without comment; work_area holds the directories and grows as they need.
/// True when the merged archive is on disk; on false the destination is as it
/// was. Closes the source, then the destination. Given shared_name, a source
/// entry name that the destination holds is refused: nothing is written,
/// *shared_name gets it and the result is false (not logged).
[[nodiscard]] bool merge_zip_bundle(DestinationFile& dest, platform::FileHandle& source,
                                    std::vector<unsigned char>& work_area,
                                    std::string* shared_name = nullptr);

}  // namespace tranship
