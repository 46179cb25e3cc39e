#include "outbound/outbound_scan.h"

#include <algorithm>
#include <cstdio>

#include "log/log.h"
#include "outbound/busy_flags.h"
#include "outbound/flow_merge.h"
#include "outbound/packet_append.h"
#include "outbound/request_merge.h"
#include "outbound/shared_open.h"
#include "platform/platform.h"

namespace tranship {

namespace {

// The node address of an outbound name: "hhhh,hhhh," read with "%4x,%4x,".
// A half that stops early ends the reading and leaves what follows as the
// previous file left it, as the conversion always did. A name shorter than
// eight characters gives what it has (ABC.HUT reads as "ABC.,HUT,").
void read_node_address(const std::string& name, CurrentNode* node) {
    const std::string text =
        name.substr(0, 4) + "," + name.substr(std::min<std::size_t>(4, name.size()), 4) + ",";
    unsigned int values[2] = {static_cast<uint16_t>(node->net), static_cast<uint16_t>(node->node)};
    std::sscanf(text.c_str(), "%4x,%4x,", &values[0], &values[1]);
    node->net = static_cast<int16_t>(static_cast<uint16_t>(values[0]));
    node->node = static_cast<int16_t>(static_cast<uint16_t>(values[1]));
}

bool address_passes(const CopyPath& copy_path, const CurrentNode& node) {
    for (const AddressFilter& filter : copy_path.filters) {
        if ((filter.zone == node.zone || filter.zone == -1) &&
            (filter.net == node.net || filter.net == -1) &&
            (filter.node == node.node || filter.node == -1))
            return true;
    }
    return false;
}

int16_t run_merger(const CopyPath& copy_path, const std::string& name, OutboundKind kind) {
    switch (kind) {
        case OutboundKind::flow_file:
            return merge_flow_file(copy_path.source_dir, copy_path.dest_dir, name);
        case OutboundKind::packet:
            return append_packet(copy_path.dest_dir, name);
        case OutboundKind::request_list:
            return merge_request_file(copy_path.dest_dir, name);
    }
    return 0;
}

}  // namespace

std::string directory_label(const std::string& directory) {
    std::string text = directory;
    if (!text.empty() && text.back() == '\\') text.pop_back();
    const std::size_t start = text.find_last_of(":\\");
    std::string label = start == std::string::npos ? text : text.substr(start + 1);
    if (label.size() > 12) label.resize(12);
    return label;
}

ScanResult scan_outbound(const CopyPath& copy_path, const std::string& pattern, OutboundKind kind) {
    RunSettings& run = settings();
    WorkingValues& work = working();
    CurrentNode& node = work.current_node;
    ScanResult result;

    platform::DirectorySearch search;
    std::string name;
    platform::DosError search_error;
    const std::string search_text = copy_path.source_dir + pattern;
    const platform::Lookup searched =
        platform::dos_find_first(search_text, &search, &name, &search_error);
    if (searched == platform::Lookup::error) {
        // Whatever the directory holds stays there unseen.
        log_reason(search_error, search_text);
        log_message(0, "Unable to search %s", search_text.c_str());
        result.failed = true;
        return result;
    }
    for (bool found = searched == platform::Lookup::found; found;
         found = platform::dos_find_next(&search, &name)) {
        // A signal stops the run between two files; what is left stays
        // pending for the next run.
        if (platform::signal_noted()) {
            result.pending = true;
            return result;
        }

        const std::size_t dot = name.rfind('.');
        if (run.no_out && dot != std::string::npos && dot + 1 < name.size() && name[dot + 1] == 'O')
            continue;
        // A file whose move failed is not tried again in this run: the
        // failure is logged once, and a WAIT does not spin on it.
        if (std::find(run.failed_files.begin(), run.failed_files.end(), copy_path.source_dir + name) !=
            run.failed_files.end()) {
            result.failed = true;
            continue;
        }

        node.zone = copy_path.zone;
        read_node_address(name, &node);
        char address[64];
        std::snprintf(address, sizeof address, "%d:%d/%d", node.zone, node.net, node.node);
        node.node_address_text = address;
        if (node.node_address_text.size() > 21) node.node_address_text.resize(21);

        if (run.only_listed_addresses && !copy_path.filters.empty() &&
            !address_passes(copy_path, node)) {
            log_message(5, "Skip %-12s -> %-12s     %s", name.c_str(),
                        directory_label(copy_path.source_dir).c_str(),
                        node.node_address_text.c_str());
            continue;
        }

        node.dest_dir_label = directory_label(copy_path.dest_dir);
        work.dest_flag_path = busy_flag_path(copy_path.dest_dir, name);
        if (lock_node(copy_path.source_dir, copy_path.dest_dir, name) != 0) {
            result.pending = true;
            continue;
        }

        const auto keep_failed = [&] {
            run.failed_files.push_back(copy_path.source_dir + name);
            result.failed = true;
        };
        const int16_t handle =
            shared_open(work.source_path, copy_path.source_dir, name, OpenMode::read_only, run.share_mode);
        if (handle < 0) {
            // A file gone since the search has been taken by someone else;
            // any other refusal keeps its mail here (shared_open logged why).
            if (!platform::is_missing(platform::last_error())) keep_failed();
        } else {
            work.source_handle.reset(handle);
            platform::clear_last_error();
            const std::size_t failures_before = run.failed_files.size();
            const int16_t merged = run_merger(copy_path, name, kind);
            // A merger notes what it had to leave behind (a bundle that
            // would not go).
            if (run.failed_files.size() != failures_before) result.failed = true;
            const platform::DosError cause = platform::last_error();
            work.source_handle.reset();
            platform::DosError error;
            if (merged != 0) {
                // Left in place, the moved mail would go out twice.
                if (!platform::dos_delete(work.source_path, &error) && !platform::is_missing(error)) {
                    log_reason(error, work.source_path);
                    log_message(0, "Unable to delete %s", work.source_path.c_str());
                    keep_failed();
                }
            } else if (cause.code == platform::DosErrorCode::access_denied) {
                result.pending = true;
            } else {
                keep_failed();
            }
        }

        // A flag left behind keeps the mailer away from the node.
        if (!delete_flag(work.dest_flag_path)) result.failed = true;
        if (!delete_flag(work.source_flag_path)) result.failed = true;
    }
    return result;
}

}  // namespace tranship
