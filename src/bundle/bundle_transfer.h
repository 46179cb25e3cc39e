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
/// ending in "\"). On `moved` the bundle's contents are on disk in the file
/// that working().bundle_path names. work_area is lent to the ZIP merge.
/// Both bundle files are closed before it returns.
[[nodiscard]] TransferResult transfer_bundle(const std::string& source_bundle_path,
                                             const std::string& dest_dir,
                                             std::vector<unsigned char>& work_area);

/// Whether a source of source_size bytes joining a current bundle of
/// current_size bytes begins a new bundle: once the joined size reaches
/// max_size, unless one part is below low_limit while the total stays below
/// high_limit. A fresh name (1) or an empty bundle (0) is never left. The
/// sum is taken in 64 bits, so bundles past 2 GiB cannot wrap it.
bool starts_new_bundle(int64_t source_size, int64_t current_size, int32_t max_size,
                       int32_t low_limit, int32_t high_limit);

}  // namespace tranship
