// The size fields of every archive walker, read as they must be: unsigned.
// A size that runs past the end of the file, one with its top bit set, and
// the one that a signed read would turn into a step of nothing (the walk
// would stand on its header for ever) are refused at once, in either role,
// with nothing written.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <unistd.h>

#include "bundle/archive_builders.h"
#include "bundle/merge_fixture.h"

namespace tranship {
namespace {

using testing::le32;
using testing::patched;

// An archive whose first entry's size fields stand at the offsets given
// (ZIP keeps the size in the local and the central header: both change,
// so that they still agree) and whose header before the data is
// header_length bytes.
struct SizedArchive {
    ArchiveKind kind;
    std::string dest;    // the destination with that entry
    std::string source;  // the source with that entry
    std::vector<std::size_t> dest_fields;
    std::vector<std::size_t> source_fields;
    uint32_t header_length;
    std::string dest_refusal;
    std::string source_refusal;
};

std::vector<SizedArchive> archives() {
    using namespace testing;
    const std::string arc = arc_entry("C.PKT", "charlie", 9) + arc_end();
    const std::string lzh = lzh_entry("c.pkt", "charlie") + lzh_end();
    const std::string arj_entry = arj_file("C.PKT", "charlie");
    const std::string arj_main_header = arj_main("BUNDLE.ARJ");
    const std::string arj = arj_main_header + arj_entry + arj_end();
    // The ARJ entry's basic header changes, so its CRC is made anew below.
    const std::string zip = zip_archive({{"c.pkt", "charlie"}});
    const std::size_t zip_central = zip_local({"c.pkt", "charlie"}).size();
    const std::size_t arj_size = arj_main_header.size() + 4 + 12;
    return {
        {ArchiveKind::arc, arc, arc, {15}, {15}, 29, "Error advancing output ARC file",
         "Error at end of input ARC file"},
        {ArchiveKind::lzh, lzh, lzh, {7}, {7}, static_cast<uint32_t>(2 + lzh[0]),
         "Error positioning output LZH file", "Error at end of input LZH file"},
        {ArchiveKind::arj, arj, arj, {arj_size}, {arj_size},
         static_cast<uint32_t>(arj_entry.size() - 7), "ARJ header start error in C:\\DEST.ARJ",
         "Error reading input file data."},
        {ArchiveKind::zip, zip, zip, {18, zip_central + 20}, {18, zip_central + 20}, 35,
         "Error postitioning output ZIP file", "Error at end of input ZIP file"},
    };
}

// The archive with its first entry's size set to size in every field.
std::string with_size(const SizedArchive& archive, const std::string& bytes,
                      const std::vector<std::size_t>& fields, uint32_t size) {
    std::string changed = bytes;
    for (std::size_t field : fields) changed = patched(changed, field, le32(size));
    if (archive.kind == ArchiveKind::arj) {
        // The entry's basic header CRC, so that only the size is wrong.
        const std::size_t entry = testing::arj_main("BUNDLE.ARJ").size();
        const std::size_t basic = static_cast<unsigned char>(changed[entry + 2]) |
                                  (static_cast<unsigned char>(changed[entry + 3]) << 8);
        changed = patched(changed, entry + 4 + basic,
                          le32(testing::crc_of(changed.substr(entry + 4, basic))));
    }
    return changed;
}

// Runs the merge in a child that the alarm ends: a walk that never ends
// fails the test instead of hanging it. The child's exit code says whether
// the merge was refused with the one message and nothing written.
void expect_refused_at_once(ArchiveKind kind, const std::string& dest, const std::string& source,
                            const std::string& message) {
    EXPECT_EXIT(
        {
            alarm(10);
            const testing::MergeOutcome outcome = testing::merge_bytes(kind, dest, source);
            const bool refused = !outcome.merged && outcome.dest == dest &&
                                 outcome.messages == std::vector<std::string>{message};
            if (!refused) {
                fprintf(stderr, "merged %d, %zu messages%s%s\n", outcome.merged,
                        outcome.messages.size(), outcome.messages.empty() ? "" : ", first: ",
                        outcome.messages.empty() ? "" : outcome.messages[0].c_str());
            }
            _exit(refused ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(ArchiveSizeFields, SizesPastTheEndOrWithTheTopBitSetAreRefusedAtOnce) {
    for (const SizedArchive& archive : archives()) {
        const uint32_t data_room = static_cast<uint32_t>(archive.source.size()) - archive.header_length;
        const struct {
            const char* what;
            uint32_t size;
        } sizes[] = {
            {"one byte past the end", data_room + 1},
            {"the top bit set", 0x80000000u},
            {"the top bit set and more", 0xFFFFFFF0u},
            // Read signed, the entry would be 0 bytes long.
            {"minus the header's length", 0u - archive.header_length},
        };
        for (const auto& size : sizes) {
            SCOPED_TRACE(std::string(testing::merge_dest_name(archive.kind)) + ", " + size.what);
            expect_refused_at_once(archive.kind,
                                   with_size(archive, archive.dest, archive.dest_fields, size.size),
                                   archive.source, archive.dest_refusal);
            expect_refused_at_once(archive.kind, archive.dest,
                                   with_size(archive, archive.source, archive.source_fields, size.size),
                                   archive.source_refusal);
        }
        // The sizes as they were merge: the table changes only the size.
        SCOPED_TRACE(testing::merge_dest_name(archive.kind));
        EXPECT_TRUE(testing::merge_bytes(archive.kind, archive.dest, archive.source).merged);
    }
}

}  // namespace
}  // namespace tranship
