#include "outbound/flow_merge.h"

#include <algorithm>
#include <vector>

#include "bundle/bundle_names.h"
#include "bundle/bundle_transfer.h"
#include "common/dos_names.h"
#include "common/durable_move.h"
#include "common/move_support.h"
#include "common/path_names.h"
#include "common/point_dirs.h"
#include "common/run_settings.h"
#include "common/shared_open.h"
#include "log/log.h"
#include "outbound/flavour.h"
#include "platform/errors.h"
#include "platform/names.h"

namespace tranship {

namespace {

// A mailer removes what a "#" line lists once it has sent it (by cutting it
// to nothing) and what a "^" line lists (by deleting it): tossers list their
// bundles either way.
bool removed_after_sending(std::string_view line) {
    return !line.empty() && (line.front() == '#' || line.front() == '^');
}

// Takes "XXXXXXXX<extension>\" (eight hex digits) off the front of rest.
bool take_directory(std::string_view* rest, std::string_view extension) {
    const std::size_t length = 8 + extension.size() + 1;
    if (rest->size() < length || !is_hex_text(std::string(rest->substr(0, 8))) ||
        rest->substr(8, extension.size()) != extension || (*rest)[length - 1] != '\\')
        return false;
    rest->remove_prefix(length);
    return true;
}

// Where a tosser keeps the bundles of the node (or point) whose flow file
// lies in source_dir: beside the flow file, or in a separate-bundle
// directory there ("NNNNnnnn.SEP"). directory is a DOS text.
bool is_bundle_place(const std::string& directory, const std::string& source_dir) {
    if (directory.compare(0, source_dir.size(), source_dir) != 0) return false;
    std::string_view rest(directory);
    rest.remove_prefix(source_dir.size());
    (void)take_directory(&rest, ".SEP");
    return rest.empty();
}

bool is_bundle_line(std::string_view line, const PathParts& parts, const std::string& source_dir) {
    if (!removed_after_sending(line)) return false;
    if (!is_bundle_place(dos_path_text(parts.directory), source_dir)) return false;
    if (parts.extension.size() < 3) return false;
    return day_code_of(parts.extension.substr(1, 2)) >= 0;
}

// Whether a line of the destination lists the path already, to be sent
// and removed or sent as it is.
bool lists(const LineMerge& merge, const std::string& path) {
    return merge.contains(path) || merge.contains("#" + path) || merge.contains("^" + path);
}

// What became of a line that lists a source bundle.
enum class BundleLine {
    settled,      // the bundle moved and is listed where it went, or was listed twice, or was missing
    kept,         // the bundle did not move: its line stays as it was
    host_failed,  // the bundle moved but its host path is not known (logged)
};

struct MovedBundles {
    std::vector<std::string> paths;
    std::vector<std::string> keys;  // their DOS path texts
};

// Moves the bundle that a line lists (rest: the line after its "#" or "^")
// and lists it where it went, with the line's own prefix.
BundleLine move_listed_bundle(char action, const std::string& rest, const std::string& dest_dir,
                              std::vector<unsigned char>& work_area, LineMerge& merge,
                              MovedBundles* moved) {
    // A bundle listed twice has moved with its first line.
    const std::string key = dos_path_text(rest);
    if (std::find(moved->keys.begin(), moved->keys.end(), key) != moved->keys.end())
        return BundleLine::settled;
    std::string bundle_path;
    const TransferResult result = transfer_bundle(rest, dest_dir, work_area, &bundle_path);
    if (result == TransferResult::moved) {
        moved->paths.push_back(rest);
        moved->keys.push_back(key);
        // The mailer opens the line's path on the host.
        std::string host_path;
        platform::DosError error;
        if (!platform::host_path_of(bundle_path, &host_path, &error)) {
            log_reason(error, bundle_path);
            return BundleLine::host_failed;
        }
        if (!lists(merge, host_path)) merge.add(action + host_path);
        return BundleLine::settled;
    }
    if (result == TransferResult::missing) return BundleLine::settled;
    // A bundle that could not be moved keeps its line, so that the mailer
    // still sends it from where it lies; but it did not move, and the run
    // must not say that everything did.
    settings().failed_files.push_back(rest);
    return BundleLine::kept;
}

}  // namespace

bool merge_flow_file(const SourceFile& source, const std::string& source_dir, const std::string& dest_dir,
                     const std::string& found_name) {
    const CurrentNode& node = working().current_node;
    DestinationFile dest = open_destination(dest_dir, found_name);
    if (!dest.handle.is_open()) {
        log_message(0, "Unable to open %s", platform::shown_path(dest.path).c_str());
        if (dest.change >= 0) (void)undo_change(dest.change, -1, Overwrite::untouched);
        return false;
    }

    std::string dest_text;
    std::string source_text;
    if (!read_merge_texts(dest, source.handle.get(), source.path, &dest_text, &source_text)) {
        (void)undo_change(dest.change, -1, Overwrite::untouched);
        return false;
    }
    // The bundles' changes join the move; dest.change keeps the flow file's
    // own across them.
    const std::string dest_name = file_name_of(dest.path);

    std::vector<unsigned char> work_area;
    MovedBundles moved;
    LineMerge merge(dest_text, LineMatch::exact, true);

    for (std::string_view line : split_lines(source_text)) {
        const std::string rest(line.substr(1));
        const PathParts parts = split_path(rest);
        if (is_bundle_line(line, parts, source_dir)) {
            const BundleLine listed = move_listed_bundle(line.front(), rest, dest_dir, work_area, merge, &moved);
            if (listed == BundleLine::host_failed) {
                // A line the mailer cannot open would strand the mail:
                // nothing is listed and every source stays.
                log_message(0, "Unable to write %s", platform::shown_path(dest.path).c_str());
                // The scan undoes the move: the bundles and the flow file.
                return false;
            }
            if (listed == BundleLine::settled) continue;
        }
        if (merge.contains(line)) continue;
        merge.add(line);
        const std::string shown = upper_case(join_path("", parts.name, parts.extension).substr(1));
        log_message(4, "     %-12s -> %-12s     %s", shown.c_str(), dest_name.c_str(),
                    node.node_address_text.c_str());
    }

    const bool written = append_durably(dest, static_cast<int64_t>(dest_text.size()), merge.added());
    dest.handle.reset();
    if (!written) {
        // The scan undoes the whole move, the bundles' merges with it.
        log_message(0, "Unable to write %s", platform::shown_path(dest.path).c_str());
        return false;
    }
    // The source bundles go with the flow file once the move commits: only
    // then is the flow file that lists their mail on disk.
    for (const std::string& bundle : moved.paths) add_move_source(bundle);
    return true;
}

}  // namespace tranship
