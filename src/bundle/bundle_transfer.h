// Moving one mail bundle into the destination outbound directory: which
// bundle it goes to, whether a new one is begun, and whether it joins the
// current bundle as an archive or is copied whole.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tranship {

/// How a transfer ended. Only `moved` lets the caller delete the source
/// bundle; `missing` means there was nothing to move (the source did not
/// exist or was empty, and is gone), so a flow line that lists it can go;
/// `failed` leaves the source bundle where it was and the destination as it
/// was, so the line listing it should stay.
enum class TransferResult { moved, missing, failed };

/// Moves one source bundle into the destination directory (upper case,
/// ending in "\"). *bundle_path gets the destination bundle chosen last
/// (empty when none was); on `moved` the source's contents are on disk in
/// that file. work_area is lent to the ZIP merge. Both bundle files are
/// closed before it returns.
[[nodiscard]] TransferResult transfer_bundle(const std::string& source_path, const std::string& dest_dir,
                                             std::vector<unsigned char>& work_area, std::string* bundle_path);

}  // namespace tranship
