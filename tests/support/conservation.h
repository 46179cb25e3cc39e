// The conservation check of a crash test: after a run (or after a killed run
// and the run that recovers from it) every message, bundle entry, flow line
// and request line that was queued must be reachable exactly once, in the
// destination outbound or still waiting in the source, and nothing of the
// run's own bookkeeping may be left behind.
#pragma once

#include <string>
#include <vector>

namespace tranship::testing {

/// The journal files that a run keeps in each destination outbound while it
/// moves mail; none may outlive a finished run. Lower case, "*" any text.
inline constexpr const char* journal_pattern = "ts*.j[nr][lc]";

/// A line that belongs to one node's flow file or request list.
struct NodeLine {
    std::string node;  // the eight hexadecimal digits of the node's file names
    std::string line;  // the whole line, prefix character included
};

/// Everything that a fixture queued, on either side.
struct Inventory {
    std::vector<std::string> messages;        // the marker text of each packed message
    std::vector<std::string> bundle_entries;  // entry names, unique over all bundles
    std::vector<NodeLine> flow_lines;         // plain lines: file attaches
    std::vector<NodeLine> request_lines;
};

/// What a tosser gets out of a packet.
struct PacketWalk {
    bool whole = true;  // header, messages and terminator, and nothing cut
    std::string fault;
    std::vector<std::string> markers;   // of the messages before the terminator
    int messages_after_terminator = 0;  // a tosser never sees these
};

/// Walks a type-2 packet: 58-byte header, packed messages, 00 00.
PacketWalk walk_packet(const std::string& bytes);

/// The entries of an archive, read the way its format is read: the central
/// directory for ZIP, the chain of headers for ARJ, LZH and ARC.
struct ArchiveWalk {
    bool whole = true;  // every header and its data in the file, the end record present
    std::string fault;
    std::vector<std::string> entries;
};

ArchiveWalk walk_archive(const std::string& bytes);

/// The findings, each a short text naming the item and the file.
struct ConservationReport {
    std::vector<std::string> lost;        // items reachable nowhere
    std::vector<std::string> duplicated;  // items reachable more than once
    std::vector<std::string> torn;        // packets and archives that are not whole
    std::vector<std::string> leftovers;   // busy flags, temporary files, journals, strays

    bool ok() const { return lost.empty() && duplicated.empty() && torn.empty() && leftovers.empty(); }
    /// One line: "lost: ...; dup: ...; torn: ...; left: ...".
    std::string summary() const;
};

/// Checks the two outbound directories (host paths) against the inventory.
ConservationReport check_conservation(const std::string& source_dir, const std::string& dest_dir,
                                      const Inventory& inventory);

}  // namespace tranship::testing
