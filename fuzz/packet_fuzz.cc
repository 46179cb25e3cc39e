// The packet append on a destination and a source packet taken from one
// input, and the frame check fed in pieces.
#include <cstring>

#include "common/run_settings.h"
#include "common/shared_open.h"
#include "fuzz_support.h"
#include "outbound/packet_append.h"
#include "outbound/packet_frame.h"
#include "platform/files.h"

namespace {

using namespace tranship;

// The check's verdict on the bytes fed in pieces whose sizes come from seed.
bool well_formed(const std::string& bytes, uint8_t seed, std::string* reason) {
    PacketFrameCheck check;
    // Both size formulas end in + 1, so a piece is never empty and the loop always moves on. Seed
    // 0 gives pieces of 1, 8, 11 and so on, up to 23 bytes.
    std::size_t piece = seed % 17 + 1;
    for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t count = std::min(piece, bytes.size() - at);
        check.feed(reinterpret_cast<const unsigned char*>(bytes.data()) + at, count);
        at += count;
        piece = (piece * 7 + seed) % 23 + 1;
    }
    // Empty input reaches this with no feed at all, while the caller's own check gets one feed of
    // zero bytes; the two must still agree.
    return check.finish(reason);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    using tranship::fuzz::require;
    fuzz::begin_input();
    const fuzz::SplitInput input = fuzz::split_input(data, size);
    const std::string& dest = input.first;
    const std::string& source = input.second;

    std::string piece_reason;
    std::string whole_reason;
    PacketFrameCheck check;
    check.feed(reinterpret_cast<const unsigned char*>(source.data()), source.size());
    const bool whole = check.finish(&whole_reason);
    // The seed is the first byte behind the two length bytes, so it is also packet content;
    // shorter input uses 0 and data[2] is not read.
    const bool pieces = well_formed(source, size > 2 ? data[2] : 0, &piece_reason);
    require(whole == pieces && whole_reason == piece_reason, "the check finds the same in any pieces");

    // An empty destination stands for none: the append creates it.
    const bool had_dest = !dest.empty();
    if (had_dest) fuzz::write_file('D', "00010002.out", dest);
    fuzz::write_file('C', "00010002.out", source);
    WorkingValues& work = working();
    work.current_node.node_address_text = "2:1/2";
    SourceFile source_file;
    source_file.handle.reset(shared_open(source_file.path, "C:\\", "00010002.OUT", OpenMode::read_only,
                                         ShareMode::compatibility));
    require(source_file.handle.is_open(), "the source opens");
    const bool result = append_packet(source_file, "D:\\", "00010002.OUT");
    source_file.handle.reset();

    bool exists = false;
    const std::string after = fuzz::read_file('D', "00010002.out", &exists);
    require(fuzz::read_file('C', "00010002.out") == source, "the source is never written");
    if (!result) {
        // A missing file and an empty one both read as "", so exists is what catches a refusal
        // that leaves a new empty file behind.
        require(exists == had_dest && after == dest, "a refused append leaves the destination as it was");
        return 0;
    }
    // This holds one way only: a well-formed source may still be refused.
    require(whole, "only a well-formed packet is appended");
    if (dest.size() > 58) {
        // At 60 bytes the two zeros follow the 58-byte header directly. A longer destination needs
        // a third zero before them, the end of its last message.
        const bool framed = dest[18] == 2 && dest[19] == 0 && dest[dest.size() - 1] == 0 &&
                            dest[dest.size() - 2] == 0 && (dest.size() == 60 || dest[dest.size() - 3] == 0);
        require(framed, "only a destination that ends with its terminator is appended to");
        // A destination of 100 bytes and a source of 80 give 98 + 22 = 120.
        require(after == dest.substr(0, dest.size() - 2) + source.substr(58),
                "the source's messages replace the destination's terminator");
    } else {
        // With no destination the larger size is the source's, so the created file must equal the
        // source exactly.
        require(after.compare(0, source.size(), source) == 0 && after.size() == std::max(dest.size(), source.size()),
                "a destination without messages is written over");
    }
    return 0;
}
