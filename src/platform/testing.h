// Hooks into the platform layer for tests, benchmarks and fuzz targets only;
// the program never includes this header (scripts/test checks that).
#pragma once

#include <cstdint>
#include <string>

#include "platform/errors.h"

namespace tranship::platform {

/// The drive table: a drive letter names a host directory ("" unmaps it).
/// It starts empty, and a path on an unmapped drive names nothing; tests map
/// letters so that paths written with C:\ and D:\ name temporary
/// directories. The program itself names host paths and maps no drive.
void map_drive(char letter, const std::string& host_directory);

/// Forgets every directory name index, for a test or benchmark that changes
/// directories behind the program's back within one timestamp tick.
void forget_name_indexes();

/// Sets a file's modification time, so that a test can date a file beyond
/// what the host's own clock gives it.
[[nodiscard]] bool dos_set_modified(const std::string& path, int64_t modified, DosError* error);

/// How dos_barrier makes a batch durable: the program's way (a syncfs of
/// each file system where that is known to be durable and little else waits
/// to be written, else the files' flushes issued at once), or always one of
/// the two, for the benchmarks' comparison and the tests. Returns the kind
/// in force before.
enum class BarrierKind { adaptive, file_flushes, file_system_sync };
BarrierKind set_barrier_kind(BarrierKind kind);

}  // namespace tranship::platform
