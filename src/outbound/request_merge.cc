#include "outbound/request_merge.h"

#include "control/run_settings.h"
#include "log/log.h"
#include "outbound/move_support.h"
#include "outbound/path_names.h"
#include "outbound/shared_open.h"
#include "platform/platform.h"

namespace tranship {

int16_t merge_request_file(const std::string& dest_dir, const std::string& found_name) {
    RunSettings& run = settings();
    WorkingValues& work = working();
    const CurrentNode& node = work.current_node;

    platform::FileStatus status;
    platform::DosError error;
    const bool existed = platform::dos_stat(dest_dir + found_name, &status, &error);
    const int16_t handle =
        shared_open(work.dest_path, dest_dir, found_name, OpenMode::read_write_create, run.share_mode);
    if (handle < 0) {
        log_message(0, "Unable to open output file %s", work.dest_path.c_str());
        return 0;
    }
    work.dest_handle.reset(handle);
    work.dest_name_new = !existed;

    // The old list is read whole; a list that cannot be read is never written
    // over, since the write-back would lose its lines.
    std::string dest_text;
    if (!read_to_end(handle, &dest_text)) {
        log_message(0, "Unable to read %s", work.dest_path.c_str());
        work.dest_handle.reset();
        return 0;
    }
    const std::string dest_name = work.dest_path.substr(find_file_name(work.dest_path));
    log_message(3, "Copy %-12s -> %-12s %3s %s", dest_name.c_str(), node.dest_dir_label.c_str(),
                dest_text.empty() ? "" : "Add", node.node_address_text.c_str());

    std::string source_text;
    if (!read_to_end(work.source_handle.get(), &source_text)) {
        log_message(0, "Unable to read input file %s", work.source_path.c_str());
        work.dest_handle.reset();
        return 0;
    }

    LineMerge merge(dest_text);
    for (std::string_view line : split_lines(source_text)) {
        if (!merge.contains(line)) merge.add(line);
    }
    const bool ok = append_durably(handle, static_cast<int64_t>(dest_text.size()), merge.added(),
                                   work.dest_path, work.dest_name_new);
    work.dest_handle.reset();
    if (!ok) {
        log_message(0, "Unable to write %s", work.dest_path.c_str());
        return 0;
    }
    return -1;
}

}  // namespace tranship
