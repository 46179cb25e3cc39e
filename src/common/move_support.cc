/*
 * Merges one text into another line by line and puts the result on disk. read_merge_texts loads
 * both texts, LineMerge remembers the destination's lines and gathers the bytes to append, and
 * append_durably writes those bytes in one call at the file's old end. The change is noted before
 * the write, so a failed write or flush can be undone.
 */
#include "common/move_support.h"

#include <algorithm>

#include "common/dos_names.h"
#include "common/durable_move.h"
#include "common/file_io.h"
#include "common/path_names.h"
#include "common/run_settings.h"
#include "log/log.h"
#include "platform/durability.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/names.h"

namespace tranship {

// The returned views point into text, which must outlive them. Empty lines never come out:
// "a\r\n\r\nb" gives "a" and "b", because the search for the next start skips the whole run from 1
// to 5.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find_first_of("\r\n", start);
        if (end == std::string_view::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        if (end > start) lines.push_back(text.substr(start, end - start));
        start = text.find_first_not_of("\r\n", end);
        if (start == std::string_view::npos) break;
    }
    return lines;
}

LineMerge::LineMerge(const std::string& destination_text, LineMatch match, bool skip_sent_lines)
    : match_(match) {
    for (std::string_view line : split_lines(destination_text)) {
        // front() needs a non-empty line, which split_lines guarantees.
        if (skip_sent_lines && line.front() == '~') continue;
        lines_.insert(key(line));
    }
    // A last line without its line end would otherwise be joined to the
    // first added line.
    needs_line_end_ = !destination_text.empty() && destination_text.back() != '\n' &&
                      destination_text.back() != '\r';
}

// Insertion and lookup must both go through this key, or a line stored in one case would be missed
// in another.
std::string LineMerge::key(std::string_view line) const {
    return match_ == LineMatch::any_case ? upper_case(line) : std::string(line);
}

bool LineMerge::contains(std::string_view line) const { return lines_.count(key(line)) != 0; }

void LineMerge::add(std::string_view line) {
    // Only the first added line pays for the missing line end: destination "a" plus line "b" makes
    // added_ "\nb\n". When nothing is added, added_ stays empty.
    if (needs_line_end_) {
        needs_line_end_ = false;
        added_ += '\n';
    }
    added_.append(line);
    added_ += '\n';
    lines_.insert(key(line));
}

bool read_merge_texts(DestinationFile& dest, int16_t source, const std::string& source_path,
                      std::string* dest_text, std::string* source_text) {
    const CurrentNode& node = working().current_node;
    platform::DosError error;
    if (!read_whole_file(dest.handle.get(), dest_text, &error)) {
        log_message(0, "Unable to read %s", platform::shown_path(dest.path).c_str());
        dest.handle.reset();
        return false;
    }
    const std::string dest_name = file_name_of(dest.path);
    log_message(3, "Copy %-12s -> %-12s %3s %s", dest_name.c_str(), node.dest_dir_label.c_str(),
                dest_text->empty() ? "" : "Add", node.node_address_text.c_str());
    if (!read_whole_file(source, source_text, &error)) {
        log_message(0, "Unable to read input file %s", platform::shown_path(source_path).c_str());
        dest.handle.reset();
        return false;
    }
    return true;
}

bool make_durable(int16_t handle, const std::string& path, bool name_new) {
    platform::DosError error;
    if (!platform::dos_flush(handle, &error)) return false;
    if (name_new && !platform::dos_flush_directory_of(path, &error)) return false;
    return true;
}

bool append_durably(const DestinationFile& dest, int64_t old_length, const std::string& tail) {
    const int16_t handle = dest.handle.get();
    int change = dest.change;
    // No old bytes are saved, since writing starts at old_length and overwrites none. The noted
    // change goes into a local copy because dest is const, and the undo below needs it.
    if (!note_changed_file(handle, dest.path, old_length, {}, dest.renamed_from, &change)) return false;
    platform::DosError error;
    const bool written = platform::dos_write_at(handle, old_length, tail.data(), tail.size(), &error);
    if (written && make_durable(handle, dest.path, dest.name_new)) return true;
    // Only appended: the old length alone puts the file back.
    (void)undo_change(change, handle, Overwrite::untouched);
    return false;
}

}  // namespace tranship
