// The names of the files that flag claims make: busy and call flags beside
// a node's mail, the task flag, the claims' temporary files and the run's
// anchors. The claims make them and recovery sweeps them up after a run
// that died; both spell them here.
#pragma once

#include <cstdint>
#include <string>

namespace tranship {

/// The extension of a task's own files: "." and the task number's low byte
/// as two lower-case hexadecimal digits (".00" without a task number).
std::string task_extension(int16_t task_number);

/// The task flag in the flag directory (ending in "\"): "TASK" with the
/// task's extension.
std::string task_flag_path(const std::string& flag_dir, const std::string& task_extension);

/// The temporary file a claim makes in directory (ending in "\") before
/// it renames it to the flag's name: "TRANSHIP" with the task's extension.
std::string temporary_flag_path(const std::string& directory, const std::string& task_extension);

/// The busy flag path of a found node file: directory + name with its
/// extension replaced by ".BSY".
std::string busy_flag_path(const std::string& directory, const std::string& found_name);

/// The call flag that a mailer calling the node sets beside its busy flag:
/// the name with ".CSY".
std::string call_flag_path(const std::string& directory, const std::string& found_name);

/// Every busy flag of a directory (ending in "\"), as a search pattern.
std::string busy_flag_pattern(const std::string& directory);

/// The extension of a run's anchors, the files its busy flags are links of
/// (move_journal.h): an anchor has its journal's name with this extension.
inline constexpr const char* anchor_extension = ".FLG";

/// The anchor's name beside the journal of that name.
std::string anchor_name(const std::string& journal_name);

}  // namespace tranship
