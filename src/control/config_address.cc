// ADDRESS entries: the filters of the newest copy path.
#include "control/config_file.h"

#include <cstdint>
#include <string>
#include <vector>

#include "common/dos_names.h"
#include "common/run_settings.h"
#include "control/config_statements.h"
#include "log/log.h"
#include "platform/names.h"

namespace tranship {

namespace {

using config::is_number_within;
using config::largest_address_part;
using config::number_of;

/// The value of one part of an address: its number, or -1 (any) when the
/// number is 0 and the part is "*..." or the word ALL.
int16_t address_part(const std::string& part) {
    const int16_t value = number_of(part);
    if (value != 0) return value;
    std::string word = part;
    word = upper_case(word);
    if (!part.empty() && part.front() == '*') return -1;
    if (word == "ALL") return -1;
    return 0;
}

/// Whether an address part is what it is read as: a number from 0 to 32767
/// as written, "*" or ALL. "x" would be read as 0 and 70000 as 4464.
bool address_part_as_written(const std::string& part) {
    std::string word = part;
    word = upper_case(word);
    return part == "*" || word == "ALL" || is_number_within(part, 0, largest_address_part);
}

}  // namespace

void parse_address(const std::string& token, const std::string& written) {
    const std::string& shown = written.empty() ? token : written;
    std::vector<CopyPath>& paths = settings().copy_paths;
    if (paths.empty()) {
        // No copy path to attach to, nor a zone to default to.
        log_message(0, "Illegal ADDRESS %s without COPY statement", shown.c_str());
        return;
    }
    CopyPath& path = paths.back();

    // The parts as written, to test and show: "x" is read as 0.
    std::vector<std::string> parts;
    const auto part_of = [&](std::size_t from, std::size_t to) {
        parts.push_back(shown.substr(from, to == std::string::npos ? std::string::npos : to - from));
        return address_part(token.substr(from, to == std::string::npos ? std::string::npos : to - from));
    };
    int16_t zone = path.zone;
    std::size_t rest = 0;
    const std::size_t colon = token.find(':');
    if (colon != std::string::npos) {
        zone = part_of(0, colon);
        rest = colon + 1;
    }
    int16_t net = 0;
    const std::size_t slash = token.find('/', rest);
    if (slash != std::string::npos) {
        net = part_of(rest, slash);
        rest = slash + 1;
    }
    // A point part (280/107.1, 280/107.*) picks points of the node; without
    // one the entry takes the node and all its points.
    int16_t point = -1;
    const std::size_t dot = token.find('.', rest);
    if (dot != std::string::npos && dot + 1 < token.size()) point = part_of(dot + 1, std::string::npos);
    const int16_t node = part_of(rest, dot);
    // 2:280/x would let 2:280/0 through, 5:abc be shown as 5:0/0.
    for (const std::string& part : parts) {
        if (part.empty() || address_part_as_written(part)) continue;
        log_message(0, "Illegal ADDRESS %s: %s is not a number from 0 to 32767, * or ALL", shown.c_str(),
                    part.c_str());
        return;
    }

    if (zone != 0 && net != 0) {
        path.filters.insert(path.filters.begin(), AddressFilter{zone, net, node, point});
        return;
    }
    if (path.filters.empty()) {
        log_message(0, "Illegal ADDRESS %d:%d/%d following PATH %d %s %s", zone, net, node, path.zone,
                    platform::shown_path(path.source_dir).c_str(), platform::shown_path(path.dest_dir).c_str());
    } else {
        const AddressFilter& newest = path.filters.front();
        log_message(0, "Illegal ADDRESS %d:%d/%d following %d:%d/%d.", zone, net, node, newest.zone,
                    newest.net, newest.node);
    }
}

}  // namespace tranship
