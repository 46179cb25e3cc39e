// Busy flags and the task flag: a flag file is claimed by creating a
// temporary file exclusively and renaming it to the flag's name, a rename
// that never replaces, so that of several claimants exactly one wins.
#pragma once

#include <cstdint>
#include <string>

#include "common/flag_names.h"
#include "platform/files.h"

namespace tranship {

/// How a flag claim ended.
enum class ClaimResult {
    claimed,    // the flag is open in FlagClaim::handle, at its start
    taken,      // the flag or the temporary file exists, or the rename was
                // refused; nothing of this call is left on disk
    unopened,   // the flag was put in place but did not open again; it has
                // been deleted
    failed,     // the crash journal could not record the claim, or the
                // temporary file could not be made on a host error such as
                // a full disk (reported); nothing was claimed
};

struct FlagClaim {
    ClaimResult result = ClaimResult::taken;
    platform::FileHandle handle;  // open only when claimed
};

/// Claims the flag file at flag_path.
[[nodiscard]] FlagClaim claim_flag(const std::string& flag_path);

/// How lock_node ended: locked when both flags are held by this run (and
/// closed again); otherwise no flag of the call remains and the node or the
/// error has been reported.
enum class LockResult {
    locked,
    busy,    // the node is busy on either side
    failed,  // a claim failed on a host error
};

/// What lock_node gives back. The flag paths are those tried (empty for a
/// side not reached).
struct NodeLock {
    LockResult result = LockResult::busy;
    std::string dest_flag;
    std::string source_flag;
};

/// Claims the node's busy flag in the destination directory, then in the
/// source directory (both ending in "\").
[[nodiscard]] NodeLock lock_node(const std::string& source_dir, const std::string& dest_dir,
                  const std::string& found_name);

/// Writes the Start line over the first bytes of the task flag open in
/// handle; the flag keeps the run's token after it.
void stamp_task_flag(int16_t handle, const std::string& line);

/// Deletes a flag file (or a temporary one) that this run made. A flag
/// already gone is fine; any other failure is logged at level 0 with the
/// host's reason, and false returned: the flag stays and keeps others out.
bool delete_flag(const std::string& flag_path);

/// Deletes a flag that this run claimed, as delete_flag does, and tells the
/// journal: gone, or kept for the next run to remove.
bool release_flag(const std::string& flag_path);

/// Reports a busy file the first time its name is met in the run.
void note_busy_node(const std::string& found_name);

}  // namespace tranship
