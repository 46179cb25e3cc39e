#include "outbound/request_merge.h"

#include "common/durable_move.h"
#include "common/move_support.h"
#include "common/run_settings.h"
#include "common/shared_open.h"
#include "log/log.h"
#include "platform/platform.h"

namespace tranship {

int16_t merge_request_file(const std::string& dest_dir, const std::string& found_name) {
    RunSettings& run = settings();
    WorkingValues& work = working();

    platform::FileStatus status;
    platform::DosError error;
    // A list that cannot be looked up is not opened: taken for new, it
    // would be deleted after a failed merge.
    const platform::Lookup lookup = platform::dos_lookup(dest_dir + found_name, &status, &error);
    if (lookup == platform::Lookup::error) {
        work.dest_path = dest_dir + found_name;
        log_reason(error, work.dest_path);
        log_message(0, "Unable to open output file %s", work.dest_path.c_str());
        return 0;
    }
    const bool existed = lookup == platform::Lookup::found;
    work.dest_change = -1;
    work.dest_renamed_from.clear();
    if (!existed && !note_new_file(dest_dir + found_name, &work.dest_change)) {
        log_message(0, "Unable to open output file %s", (dest_dir + found_name).c_str());
        return 0;
    }
    const int16_t handle =
        shared_open(work.dest_path, dest_dir, found_name, OpenMode::read_write_create, run.share_mode);
    if (handle < 0) {
        log_message(0, "Unable to open output file %s", work.dest_path.c_str());
        (void)undo_change(work.dest_change, -1, Overwrite::untouched);
        return 0;
    }
    work.dest_handle.reset(handle);
    work.dest_name_new = !existed;

    std::string dest_text;
    std::string source_text;
    if (!read_merge_texts(&dest_text, &source_text)) {
        (void)undo_change(work.dest_change, -1, Overwrite::untouched);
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
