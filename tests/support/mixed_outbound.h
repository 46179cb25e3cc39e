// A small source and destination outbound that hold one of each kind of move:
// packets appended to waiting packets and written to empty destinations, a
// flavour rename, flow files whose bundles of all four archive formats join
// waiting bundles of their format or start new ones, file attaches, and
// request lists with lines the destination already holds. Every message,
// bundle entry and line is unique and listed in the inventory, so that a
// crash test can tell what is lost or duplicated.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support/conservation.h"

namespace tranship::testing {

/// Host names and contents of the files of one directory.
using DirFiles = std::map<std::string, std::string>;

struct MixedOutbound {
    std::string root;        // holds src/, dst/ and tranship.cfg
    std::string source_dir;  // root + "/src"
    std::string dest_dir;    // root + "/dst"
    DirFiles source_files;
    DirFiles dest_files;
    std::string config;  // COPY from src to dst, NOWAIT
    Inventory inventory;
};

/// Plans the fixture under a host directory; flow lines name the files by
/// their host paths, as a Linux packer writes them.
MixedOutbound plan_mixed_outbound(const std::string& root);

/// Writes the planned files (and the configuration file) to disk.
void lay_out(const MixedOutbound& fixture);

/// A FidoNet type-2 packet from net/node to 280/1 holding one message per
/// marker, each with "MARK:" and the marker in its text.
std::string packet_of(uint32_t net, uint32_t node, const std::vector<std::string>& markers);

}  // namespace tranship::testing
