/*
 * Spells flag and anchor names as strings; what task_extension() returns goes into both the task
 * flag's path and the temporary one, tying them to one task.
 */
#include "common/flag_names.h"

#include <cstdio>

#include "common/path_names.h"

namespace tranship {

std::string task_extension(int16_t task_number) {
    char extension[8];
    // The mask keeps two digits: -1 gives ".ff", and tasks 1 and 257 both give ".01".
    std::snprintf(extension, sizeof extension, ".%02x", static_cast<unsigned>(task_number & 0xff));
    return extension;
}

std::string task_flag_path(const std::string& flag_dir, const std::string& task_extension) {
    return join_path(flag_dir, "TASK", task_extension);
}

std::string temporary_flag_path(const std::string& directory, const std::string& task_extension) {
    return join_path(directory, "TRANSHIP", task_extension);
}

std::string busy_flag_path(const std::string& directory, const std::string& found_name) {
    // Nothing is put between the two, so directory must bring its final "\".
    return directory + with_extension(found_name, ".BSY");
}

std::string call_flag_path(const std::string& directory, const std::string& found_name) {
    return directory + with_extension(found_name, ".CSY");
}

std::string busy_flag_pattern(const std::string& directory) { return directory + "*.BSY"; }

std::string anchor_name(const std::string& journal_name) { return with_extension(journal_name, anchor_extension); }

}  // namespace tranship
