#include "outbound/outbound_scan.h"

namespace tranship {

// Placeholder until the scan lands: nothing is moved, nothing is pending.
int16_t scan_outbound(const CopyPath&, const std::string&, OutboundKind) { return 0; }

std::string directory_label(const std::string& directory) {
    std::string text = directory;
    if (!text.empty() && text.back() == '\\') text.pop_back();
    const std::size_t start = text.find_last_of(":\\");
    std::string label = start == std::string::npos ? text : text.substr(start + 1);
    if (label.size() > 12) label.resize(12);
    return label;
}

}  // namespace tranship
