/*
 * Merges small ARC archives built in memory and compares the destination, byte for byte, with what
 * it should hold afterwards. The constants are whole entries and an end marker, so an archive is
 * written as a sum such as a + b + end, and so is the expected result. Tables of good and damaged
 * archives go to shared helpers; the other tests merge once and look at the outcome or at the log
 * of host calls. New entries start where the destination's end marker was, and a refused merge
 * must leave the destination unchanged.
 */
#include "bundle/arc_merge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bundle/archive_builders.h"
#include "bundle/merge_fixture.h"

namespace tranship {
namespace {

using testing::arc_end;
using testing::arc_entry;
using testing::le32;
using testing::MergeCase;
using testing::patched;

const std::string a = arc_entry("A.PKT", "alpha packet", 2);
const std::string b = arc_entry("B.PKT", "bravo bravo bravo", 8);
const std::string c = arc_entry("C.PKT", "charlie", 9);
// Method 1 has no field for the original size, so this entry is 25 + 18 = 43 bytes. Stepping over
// it with a 29-byte header would land 4 bytes behind the next marker.
const std::string old_stored = arc_entry("OLD.PKT", "stored the old way", 1);
const std::string end = arc_end();

const char* const bad_output = "Bad signature found in output ARC file";
const char* const advancing = "Error advancing output ARC file";
const char* const bad_input = "Bad signature found in input ARC file";
const char* const input_end = "Error at end of input ARC file";

TEST(ArcMerge, AppendsTheSourceEntriesAtTheEndMarker) {
    // Longer than what may come along, so that the limit shows: 29 + 16384 = 16413 bytes are
    // expected from the end marker on, the 2 of the marker and 16411 of these.
    const std::string trailer(20000, 'x');
    // A case gives its name, the destination, the source, whether the merge succeeds, the messages
    // and the destination afterwards. The first new entry overwrites the old end marker, and the
    // source's own marker closes the result.
    testing::expect_merge_cases(ArchiveKind::arc, {
        {"two entries and an end marker, then one more", a + b + end, c + end, true, {},
         a + b + c + end},
        {"a destination without end marker gets the entries behind its last", a, c + end, true,
         {}, a + c + end},
        {"a destination that is only an end marker", end, c + end, true, {}, c + end},
        {"a source that is only an end marker", a + end, end, true, {}, a + end},
        {"method 1 entries have 25-byte headers", old_stored + a + end, old_stored + c + end,
         true, {}, old_stored + a + old_stored + c + end},
        {"a few bytes behind the source's end marker come along", a + end, c + end + "note",
         true, {}, a + c + end + "note"},
        {"29 bytes and one 16 KB block from the end marker on, no more", a + end,
         c + end + trailer, true, {}, a + c + (end + trailer).substr(0, 29 + 16384)},
        {"the destination is not shortened", a + end + std::string(40, 'j'), end, true, {},
         a + end + std::string(40, 'j')},
    });
}

TEST(ArcMerge, RefusesDamagedArchivesWithoutWritingAnything) {
    const std::string a_cut = a.substr(0, a.size() - 3);
    // The source has to be checked to its end before the first write, or the good entries in front
    // of a bad one would already be in the destination. Offset 0 of an entry is the marker, 1 the
    // method and 15 the packed size; 0xFFFFFFF0 there is -16 when read as signed, a step
    // backwards.
    testing::expect_merge_cases(ArchiveKind::arc, {
        {"a destination method of 0x80", a + patched(b, 1, "\x80") + end, c + end, false,
         {bad_output}, a + patched(b, 1, "\x80") + end},
        {"a destination header without marker", a + patched(b, 0, "\x1B") + end, c + end, false,
         {bad_output}, a + patched(b, 0, "\x1B") + end},
        {"a destination entry that runs past the end of the file", a + a_cut, c + end, false,
         {advancing}, a + a_cut},
        {"a destination header cut short", a + b.substr(0, 20), c + end, false, {advancing},
         a + b.substr(0, 20)},
        {"a destination that ends in a lone marker byte", a + "\x1A", c + end, false,
         {advancing}, a + "\x1A"},
        {"a source that ends without end marker", a + end, c, false, {input_end}, a + end},
        {"an empty source", a + end, "", false, {input_end}, a + end},
        {"a source entry that runs past the end of the file", a + end, b + a_cut, false,
         {input_end}, a + end},
        {"a source whose size is negative", a + end, patched(c, 15, le32(0xFFFFFFF0)) + end,
         false, {input_end}, a + end},
        {"a source header cut short", a + end, c + b.substr(0, 28), false, {input_end},
         a + end},
        {"a bad source header behind good entries", a + end, b + c + patched(c, 1, "\x90") + end,
         false, {bad_input}, a + end},
        {"a source that is not ARC", a + end, "PK\x03\x04", false, {bad_input}, a + end},
        // arc stops at a method it does not know, and every entry behind it
        // would be lost to it.
        {"a destination method of 10", a + patched(b, 1, "\x0A") + end, c + end, false,
         {bad_output}, a + patched(b, 1, "\x0A") + end},
        {"a source method of 30", a + end, c + patched(b, 1, "\x1E") + end, false, {bad_input},
         a + end},
    });
}

TEST(ArcMerge, MovesEntriesLargerThanOneCopyBlock) {
    std::string big(3 * 1024 * 1024 + 17, '\0');
    // Neighbouring 4 KB pieces differ (byte 0 is 0, byte 4096 is 1), so two of them that change
    // places show in the comparison.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
    const std::string large = arc_entry("BIG.PKT", big, 2);
    const testing::MergeOutcome outcome =
        testing::merge_bytes(ArchiveKind::arc, a + end, large + c + end);
    EXPECT_TRUE(outcome.merged);
    EXPECT_EQ(a + large + c + end, outcome.dest);
}

TEST(ArcMerge, SkipsTheDestinationEntriesWithoutReadingThem) {
    // 200 MB of entry data as a hole in a sparse file: reading it would take
    // hundreds of reads, skipping it a few.
    testing::TempDrive drive('C');
    const int64_t data_length = 200ll * 1024 * 1024;
    // Empty data gives the bare 29-byte header; only its packed size is then raised to 209715200.
    // The CRC stays that of no data, as the merger is expected to step over the data.
    std::string header = arc_entry("HUGE.PKT", "", 2);
    header.replace(15, 4, le32(static_cast<uint32_t>(data_length)));
    drive.write("DEST.ARC", header);
    std::filesystem::resize_file(drive.host("DEST.ARC"), header.size() + data_length);
    {
        // Append mode keeps the header and the hole in front of the end marker. The inner block
        // closes the stream, so the marker is in the file before the merge opens it.
        std::ofstream out(drive.host("DEST.ARC"), std::ios::binary | std::ios::app);
        out << end;
    }
    drive.write("SOURCE.ARC", c + end);
    testing::FaultPlan plan;  // counts only
    const testing::MergeOutcome outcome =
        testing::merge_files_on(drive, ArchiveKind::arc, &plan, nullptr, false);
    EXPECT_TRUE(outcome.merged);
    // Even in blocks of 1 MB the hole alone would take 200 reads.
    EXPECT_LT(std::count(plan.call_log.begin(), plan.call_log.end(), testing::call_names.read), 20);
    // 29 + 209715200 + 36 + 2: the old end marker is overwritten, so one marker counts.
    EXPECT_EQ(static_cast<int64_t>(header.size()) + data_length + static_cast<int64_t>(c.size()) + 2,
              static_cast<int64_t>(std::filesystem::file_size(drive.host("DEST.ARC"))));
}

TEST(ArcMerge, FlushesTheDestinationBeforeClosingBothFiles) {
    testing::FaultPlan plan;  // counts only
    const testing::MergeOutcome outcome =
        testing::merge_bytes(ArchiveKind::arc, a + end, c + end, &plan);
    ASSERT_TRUE(outcome.merged);
    // Has to stop the test when it fails, since end() - 3 would point before the start of a
    // shorter log.
    ASSERT_GE(plan.call_log.size(), 3u);
    const std::vector<std::string> last(plan.call_log.end() - 3, plan.call_log.end());
    using testing::call_names;
    EXPECT_EQ((std::vector<std::string>{call_names.flush, call_names.close, call_names.close}), last);
}

TEST(ArcMerge, DamagedArchivesNeverCrashOrTearTheDestination) {
    // Small entries: each byte of a header gets its turn.
    testing::expect_damage_handled(ArchiveKind::arc,
                                   arc_entry("O", "1", 1) + arc_entry("A", "2", 8) + end,
                                   arc_entry("C", "3", 9) + arc_entry("P", "4", 1) + end);
}

// The last argument is the finished merge. In the second call the 38 bytes of c and its marker
// cover the 6 of the old marker and the junk.
TEST(ArcMerge, NoHostFaultTearsTheDestination) {
    testing::expect_no_torn_destination(ArchiveKind::arc, a + b + end, c + old_stored + end,
                                        a + b + c + old_stored + end);
    // Junk behind the end marker that the merge partly overwrites.
    testing::expect_no_torn_destination(ArchiveKind::arc, a + end + "junk", c + end,
                                        a + c + end);
}

}  // namespace
}  // namespace tranship
