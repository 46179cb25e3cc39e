#include "outbound/busy_flags.h"

#include <algorithm>
#include <cstdio>

#include "control/run_settings.h"
#include "log/log.h"
#include "outbound/path_names.h"
#include "outbound/shared_open.h"
#include "platform/platform.h"

namespace tranship {

std::string busy_flag_path(const std::string& directory, const std::string& found_name) {
    return directory + found_name.substr(0, find_extension(found_name)) + ".BSY";
}

int16_t claim_flag(const std::string& flag_path) {
    RunSettings& run = settings();
    WorkingValues& work = working();

    platform::FileStatus status;
    platform::DosError error;
    const platform::Lookup lookup = platform::dos_lookup(flag_path, &status, &error);
    if (lookup == platform::Lookup::found) return -1;
    if (lookup == platform::Lookup::error) {
        // A flag that cannot be looked up may well be there: not free.
        log_reason(error, flag_path);
        return -1;
    }

    work.temp_flag_path = join_path(split_path(flag_path).directory, "TRANSHIP", run.task_extension);
    log_message(15, "Create: %s", work.temp_flag_path.c_str());
    // Exclusive creation: of two claimants with the same task extension in
    // one directory, only one gets past this point.
    work.source_handle.reset(
        shared_open(work.temp_flag_path, OpenMode::write_create_new, run.share_mode));
    if (!work.source_handle.is_open()) return -1;

    if (run.task_number != 0) {
        char contents[8];
        std::snprintf(contents, sizeof contents, "%02x\n", static_cast<unsigned>(run.task_number & 0xff));
        // Two digits, the line feed and the terminating zero, as other
        // programs that read task flags expect.
        (void)platform::dos_write(work.source_handle.get(), contents, 4, &error);
    }
    work.source_handle.reset();

    log_message(15, "Rename: %s", flag_path.c_str());
    if (!platform::dos_rename(work.temp_flag_path, flag_path, &error)) {
        // A temporary file left behind fails every later claim here.
        delete_flag(work.temp_flag_path);
        return -1;
    }

    work.source_handle.reset(shared_open(flag_path, OpenMode::read_write_create, run.share_mode));
    if (work.source_handle.is_open()) return 0;
    // A flag that this run cannot use must not keep the node (or the task)
    // locked for everyone else.
    delete_flag(flag_path);
    return 1;
}

bool delete_flag(const std::string& flag_path) {
    platform::DosError error;
    if (platform::dos_delete(flag_path, &error) || platform::is_missing(error)) return true;
    log_reason(error, flag_path);
    log_message(0, "Unable to delete %s", flag_path.c_str());
    return false;
}

int16_t lock_node(const std::string& source_dir, const std::string& dest_dir,
                  const std::string& found_name) {
    WorkingValues& work = working();

    work.dest_flag_path = busy_flag_path(dest_dir, found_name);
    log_message(15, "Busy 1: %s", work.dest_flag_path.c_str());
    if (claim_flag(work.dest_flag_path) != 0) return note_busy_node(found_name);
    work.source_handle.reset();

    work.source_flag_path = busy_flag_path(source_dir, found_name);
    log_message(15, "Busy 2: %s", work.source_flag_path.c_str());
    if (claim_flag(work.source_flag_path) != 0) {
        (void)delete_flag(work.dest_flag_path);
        return note_busy_node(found_name);
    }
    work.source_handle.reset();
    return 0;
}

int16_t note_busy_node(const std::string& found_name) {
    std::vector<std::string>& busy = settings().busy_nodes;
    if (std::find(busy.begin(), busy.end(), found_name) != busy.end()) return -1;
    busy.insert(busy.begin(), found_name);
    const CurrentNode& node = working().current_node;
    log_message(1, "Busy %-12s -> %-12s     %s", found_name.c_str(), node.dest_dir_label.c_str(),
                node.node_address_text.c_str());
    return -1;
}

}  // namespace tranship
