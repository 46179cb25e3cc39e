/*
 * Adds to a destination list the source lines it lacks. The destination is looked up, noted if it
 * is new, opened and read whole together with the source; the lines are compared in memory, and
 * only the added text is then written. A failure at any step returns false.
 */
#include "outbound/request_merge.h"

#include "common/durable_move.h"
#include "common/move_support.h"
#include "common/run_settings.h"
#include "common/shared_open.h"
#include "log/log.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/names.h"

namespace tranship {

bool merge_request_file(const SourceFile& source, const std::string& dest_dir, const std::string& found_name) {
    const RunSettings& run = settings();
    DestinationFile dest;
    dest.path = dest_dir + found_name;

    platform::FileStatus status;
    platform::DosError error;
    // A list that cannot be looked up is not opened: taken for new, it
    // would be deleted after a failed merge.
    const platform::Lookup lookup = platform::dos_lookup(dest.path, &status, &error);
    if (lookup == platform::Lookup::error) {
        log_reason(error, dest.path);
        log_message(0, "Unable to open output file %s", platform::shown_path(dest.path).c_str());
        return false;
    }
    const bool existed = lookup == platform::Lookup::found;
    // Noted before the open that may create the file, so that a failed open or read has a change
    // to undo.
    if (!existed && !note_new_file(dest.path, &dest.change)) {
        log_message(0, "Unable to open output file %s", platform::shown_path(dest.path).c_str());
        return false;
    }
    dest.handle.reset(shared_open(dest.path, dest_dir, found_name, OpenMode::read_write_create, run.share_mode));
    if (!dest.handle.is_open()) {
        log_message(0, "Unable to open output file %s", platform::shown_path(dest.path).c_str());
        (void)undo_change(dest.change, -1, Overwrite::untouched);
        return false;
    }
    dest.name_new = !existed;

    std::string dest_text;
    std::string source_text;
    // Nothing has been written yet, so a failed read is undone as untouched.
    if (!read_merge_texts(dest, source.handle.get(), source.path, &dest_text, &source_text)) {
        (void)undo_change(dest.change, -1, Overwrite::untouched);
        return false;
    }

    LineMerge merge(dest_text, LineMatch::any_case);
    for (std::string_view line : split_lines(source_text)) {
        if (!merge.contains(line)) merge.add(line);
    }
    // Called even when no line was added; the size passed is that of the destination text as read
    // above.
    const bool ok = append_durably(dest, static_cast<int64_t>(dest_text.size()), merge.added());
    // Closed on success and failure alike, before the result is reported.
    dest.handle.reset();
    if (!ok) {
        log_message(0, "Unable to write %s", platform::shown_path(dest.path).c_str());
        return false;
    }
    return true;
}

}  // namespace tranship
