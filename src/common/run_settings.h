// The one record of everything that the command line and the configuration
// file choose, with the run's lists, and the per-run working values that
// several parts of the program share.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/files.h"

namespace tranship {

/// One accepted ADDRESS entry; -1 means any. An entry without a point part
/// has point -1: it takes the node (point 0) and all its points.
struct AddressFilter {
    int16_t zone = -1;
    int16_t net = -1;
    int16_t node = -1;
    int16_t point = -1;
};

/// One accepted COPY statement. Directories are upper case, use "\" and end
/// in "\".
struct CopyPath {
    int16_t zone = 0;
    std::string source_dir;
    std::string dest_dir;
    std::vector<AddressFilter> filters;  // newest entry first
};

inline constexpr int32_t default_max_bundle_size = 2147483647;

struct RunSettings {
    std::string config_file_name = "TRANSHIP.CFG";
    bool config_file_named = false;     // on the command line: no other file is tried
    bool config_file_refused = false;   // ... and it could not be read: no run
    std::string config_file_shown;      // the name as the command line wrote it
    bool check_only = false;  // --check: read the configuration, report, move nothing
    std::string log_file_name;  // of the accepted LOG statement
    int16_t wait_mode = -1;  // -1 WAIT, 0 NOWAIT
    bool wait_mode_set = false;
    int32_t wait_seconds = 0;
    platform::ShareMode share_mode = platform::ShareMode::compatibility;
    bool share_mode_set = false;
    int16_t task_number = 0;
    std::string task_extension = ".00";
    std::string flag_dir;
    int32_t max_bundle_size = default_max_bundle_size;
    int32_t bundle_low_limit = 0;
    int32_t bundle_high_limit = default_max_bundle_size;
    bool only_listed_addresses = false;
    bool no_out = false;
    bool rename_flavours = true;
    char top_bundle_char = '9';
    bool multitasker_present = false;
    bool first_wait = true;
    int64_t wait_deadline = 0;
    std::vector<CopyPath> copy_paths;        // statement order
    std::vector<std::string> busy_nodes;     // names already reported busy
    std::vector<std::string> failed_files;   // source paths that a failure kept: not tried again
};

/// The node whose file is being moved.
struct CurrentNode {
    int16_t zone = 0;
    int16_t net = 0;
    int16_t node = 0;
    int16_t point = 0;              // 0: the node itself
    std::string node_address_text;  // "%d:%d/%d", at most 21 characters; "%d:%d/%d.%d" for a point
    std::string dest_dir_label;     // at most 12 characters
};

/// Per-run working values, each written by the part that owns it.
struct WorkingValues {
    CurrentNode current_node;
    std::string task_flag_path;
};

RunSettings& settings();
WorkingValues& working();

/// Puts the record, the log's settings and the working values back to their
/// defaults (the start of a run, and every test).
void reset_run_state();

/// What the run's flag files hold: with a task number, its two lower-case
/// hexadecimal digits, a line feed and the terminating zero, as other
/// programs that read task flags expect; without one, nothing.
std::string flag_contents();

/// Bundle size limits from K kilobytes, in 32-bit arithmetic: K * 1024, an
/// eighth of it, and a quarter above it.
struct BundleLimits {
    int32_t max_size;
    int32_t low_limit;
    int32_t high_limit;
};
BundleLimits bundle_limits_from_kilobytes(int32_t kilobytes);

/// Makes the limits the run's and logs them as the MAXSIZE line.
void apply_bundle_limits(const BundleLimits& limits);

/// The decimal conversion of statements and switches: leading white space,
/// an optional sign, digits up to the first other character, no digits give
/// 0, 32-bit wrap-around.
int32_t parse_decimal(const char* text);

}  // namespace tranship
