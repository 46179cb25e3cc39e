// The one way files are opened by handle: with the run's sharing mode, a
// retry in compatibility mode, and one log line with the reason on failure.
#pragma once

#include <cstdint>
#include <string>

#include "platform/errors.h"
#include "platform/files.h"

namespace tranship {

using platform::OpenMode;
using platform::ShareMode;

/// Opens directory + name (no separator added); path receives the full path.
/// Returns the handle, or a negative value after logging "%s %s", with the
/// reason also in *error when given.
[[nodiscard]] int16_t shared_open(std::string& path, const std::string& directory,
                                  const std::string& name, OpenMode mode, ShareMode share_mode,
                                  platform::DosError* error = nullptr);

/// Opens the full path held in path.
[[nodiscard]] int16_t shared_open(const std::string& path, OpenMode mode, ShareMode share_mode,
                                  platform::DosError* error = nullptr);

/// Logs a failed host call at level 0 as a failed open is logged: "%s %s",
/// the host's reason and the path.
void log_reason(const platform::DosError& error, const std::string& path);

}  // namespace tranship
