/*
 * Merges ARJ archives built in memory and compares the destination's bytes and the logged messages
 * with the expected ones. Archives are sums of a main header, entries and an end-of-archive
 * header, so a case shows which blocks are kept, copied, changed or refused. Besides appending
 * entries, the merger has to raise the version bytes in the destination's main header, which makes
 * a second place in old bytes that it writes to. One test calls read_arj_header() directly to pin
 * down its return values; the last ones make host calls fail and check what is left in the
 * destination.
 */
#include "bundle/arj_merge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bundle/archive_builders.h"
#include "bundle/merge_fixture.h"
#include "platform/errors.h"
#include "platform/files.h"

namespace tranship {
namespace {

using testing::arj_basic;
using testing::arj_block;
using testing::arj_end;
using testing::arj_file;
using testing::arj_main;
using testing::ArjVersions;
using testing::le16;
using testing::le32;
using testing::patched;

// Both main headers carry the default versions 11 and 1, so merging one into the other changes no
// version. The names differ, which shows in the result whose main header was kept.
const std::string main_header = arj_main("DEST.ARJ");
const std::string source_main = arj_main("SOURCE.ARJ");
const std::string a = arj_file("A.PKT", "alpha packet");
const std::string b = arj_file("B.PKT", "bravo bravo bravo");
const std::string c = arj_file("C.PKT", "charlie");
const std::string end = arj_end();
// As arj -2o writes them: an extended header, its CRC, then the size word 0.
const std::string with_extended = arj_file("X.PKT", "extended", {}, {std::string("O\0\x04root", 7)});
// The block is 364 bytes and the data 20. Two extended headers of 5 and 300 bytes make a reader
// follow the chain of size words, and 300 needs both bytes of its word.
const std::string with_chain =
    arj_file("Y.PKT", "two extended headers", {}, {"first", std::string(300, 's')});
// File type 3 and no data: a complete block with a matching CRC that the merger still leaves out.
const std::string directory = arj_block(arj_basic(3, "SUBDIR", "", {}));

// The messages name the archive by its DOS path, so a case also checks which of the two files was
// blamed.
const std::string dest_start = "ARJ header start error in C:\\DEST.ARJ";
const std::string source_start = "ARJ header start error in C:\\SOURCE.ARJ";
const std::string source_error = "ARJ header error in C:\\SOURCE.ARJ";
const std::string source_ext_error = "ARJ ext header error in C:\\SOURCE.ARJ";
const std::string data_error = "Error reading input file data.";

TEST(ArjMerge, AppendsTheSourceFileEntriesAtTheEndOfArchiveHeader) {
    const std::string big_extended =
        arj_file("BIG.PKT", "data behind a 20 KB header", {}, {std::string(20000, 'e')});
    // The result normally keeps the destination's main header and drops the source's; the new
    // entries start where the old end-of-archive header was. A destination that ends exactly
    // behind its last entry is accepted, and the entries go to its end.
    testing::expect_merge_cases(ArchiveKind::arj, {
        {"entries a and b, then c", main_header + a + b + end, source_main + c + end, true, {},
         main_header + a + b + c + end},
        {"a source of only a main header", main_header + a + end, source_main + end, true, {},
         main_header + a + end},
        {"extended headers with the size word 0 behind them", main_header + with_extended + end,
         source_main + with_chain + with_extended + end, true, {},
         main_header + with_extended + with_chain + with_extended + end},
        {"a header block larger than the copy buffer", main_header + a + end,
         source_main + big_extended + end, true, {}, main_header + a + big_extended + end},
        {"directories and other blocks without data are not copied", main_header + a + end,
         source_main + directory + c + end, true, {}, main_header + a + c + end},
        {"nothing behind the source's end header comes along", main_header + end,
         source_main + c + end + "trailing", true, {}, main_header + c + end},
        // Every entry is there and sound: it ends behind the last one.
        {"a destination without end-of-archive header", main_header + a + b,
         source_main + c + end, true, {}, main_header + a + b + c + end},
        {"the destination is not shortened", main_header + a + end + std::string(30, 'j'),
         source_main + end, true, {}, main_header + a + end + std::string(30, 'j')},
        // No reader takes an archive without a main header: the source's
        // comes along, raised to the newest version of the source's blocks.
        {"a destination of only an end-of-archive header", end,
         source_main + arj_file("N.PKT", "newer", ArjVersions{51, 3}) + end, true, {},
         arj_main("SOURCE.ARJ", ArjVersions{51, 3}) + arj_file("N.PKT", "newer", ArjVersions{51, 3}) +
             end},
    });
}

// The two version bytes rise separately, each to the highest value found: {11, 1} with an entry of
// {11, 10} becomes {11, 10}. The source's main header counts too, even without entries, and
// nothing is lowered. The expected headers come from arj_main(), so a CRC left over from the old
// version bytes would not match. Their length stays the same, so the entries behind them need not
// move.
TEST(ArjMerge, RaisesTheMainHeaderVersionsWithAFreshCrc) {
    const std::string newer = arj_file("N.PKT", "newer", ArjVersions{51, 1});
    const std::string needs_more = arj_file("M.PKT", "needs more", ArjVersions{11, 10});
    testing::expect_merge_cases(ArchiveKind::arj, {
        {"a newer archiver version", main_header + a + end, source_main + newer + end, true, {},
         arj_main("DEST.ARJ", ArjVersions{51, 1}) + a + newer + end},
        {"a higher minimum version", main_header + a + end, source_main + needs_more + end,
         true, {}, arj_main("DEST.ARJ", ArjVersions{11, 10}) + a + needs_more + end},
        {"a newer source main header alone", main_header + a + end,
         arj_main("SOURCE.ARJ", ArjVersions{60, 2}) + end, true, {},
         arj_main("DEST.ARJ", ArjVersions{60, 2}) + a + end},
        {"an older source leaves the main header alone",
         arj_main("DEST.ARJ", ArjVersions{51, 2}) + a + end, source_main + c + end, true, {},
         arj_main("DEST.ARJ", ArjVersions{51, 2}) + a + c + end},
    });
}

// The entry with its first extended header's size word set to 0x8004.
std::string high_bit_size(const std::string& entry) {
    // The size is little-endian. Without the casts a byte above 0x7F could be negative where char
    // is signed and spoil the sum.
    const std::size_t basic_size = static_cast<unsigned char>(entry[2]) | (static_cast<unsigned char>(entry[3]) << 8);
    // The word follows the id and size (4 bytes), the basic header and its CRC (4). In c it is at
    // 4 + 37 + 4 = 45 and was the closing 0. 0x8004 is 32772, but -32764 when read as signed.
    return patched(entry, 4 + basic_size + 4, le16(0x8004));
}

TEST(ArjMerge, RefusesDamagedArchivesWithoutWritingAnything) {
    const std::string a_cut = a.substr(0, a.size() - 3);
    const std::string wrong_id = patched(c, 1, "\xEB");
    // One more than the 2600 bytes the format allows for a basic header.
    const std::string too_big = patched(c, 2, le16(2601));
    // Takes off the 20 bytes of data and 290 more: the last size word, the CRC and 284 bytes of
    // the second extended header, of which 16 remain.
    const std::string ext_cut = with_chain.substr(0, with_chain.size() - 20 - 290);
    // The destination must come out as it went in, also when good source entries precede the bad
    // one. It may lack its end-of-archive header, but not end in half of one or in a cut entry;
    // the source may not lack its own. Offset 30 of an entry is byte 26 of its basic header, which
    // neither a size nor the name uses, so only the CRC can give that damage away.
    testing::expect_merge_cases(ArchiveKind::arj, {
        {"an empty destination", "", source_main + c + end, false, {dest_start}, ""},
        {"a destination cut inside its end-of-archive header", main_header + a + end.substr(0, 2),
         source_main + c + end, false, {dest_start}, main_header + a + end.substr(0, 2)},
        {"a destination without end-of-archive header whose last entry is cut",
         main_header + a + b.substr(0, b.size() - 1), source_main + c + end, false, {dest_start},
         main_header + a + b.substr(0, b.size() - 1)},
        {"a destination entry that runs past the end of the file", main_header + a_cut,
         source_main + c + end, false, {dest_start}, main_header + a_cut},
        {"a destination header with a wrong id", main_header + wrong_id + end,
         source_main + c + end, false, {}, main_header + wrong_id + end},
        {"a source entry whose data ends early", main_header + end, source_main + c + a_cut,
         false, {data_error}, main_header + end},
        {"a source entry whose data ends early behind good ones", main_header + end,
         source_main + c + b + a_cut, false, {data_error}, main_header + end},
        {"a source without end-of-archive header", main_header + end, source_main + c, false,
         {source_start}, main_header + end},
        {"a source header with a wrong id", main_header + end, source_main + c + wrong_id + end,
         false, {}, main_header + end},
        {"a source basic header size of 2601", main_header + end, source_main + too_big + end,
         false, {}, main_header + end},
        {"a source basic header cut short", main_header + end, source_main + c.substr(0, 20),
         false, {source_error}, main_header + end},
        {"a source extended header cut short", main_header + end, source_main + ext_cut, false,
         {source_ext_error}, main_header + end},
        {"a source whose final size word is missing", main_header + end,
         source_main + with_extended.substr(0, with_extended.size() - 8 - 2), false,
         {source_ext_error}, main_header + end},
        {"an empty source", main_header + end, "", false, {source_start}, main_header + end},
        {"a source header whose CRC does not match", main_header + end,
         source_main + patched(c, 30, "z") + end, false, {source_error}, main_header + end},
        {"an extended header whose CRC does not match", main_header + end,
         source_main + patched(with_extended, with_extended.size() - 8 - 2 - 4 - 1, "x") + end,
         false, {source_ext_error}, main_header + end},
        // Readers take the first header for the main header, whatever it
        // is: an entry there would be lost.
        {"a source without main header", arj_end(), c + end, false, {source_error}, arj_end()},
        {"a destination without main header", a + end, source_main + c + end, false,
         {"ARJ header error in C:\\DEST.ARJ"}, a + end},
        // A size read as signed would be "no extended header", and the
        // merged archive would be one that arj and 7-Zip reject whole.
        {"a source extended header size with its high bit set", main_header + end,
         source_main + high_bit_size(c) + end, false, {source_ext_error}, main_header + end},
        {"a destination extended header size with its high bit set",
         main_header + high_bit_size(a) + end, source_main + c + end, false,
         {"ARJ ext header error in C:\\DEST.ARJ"}, main_header + high_bit_size(a) + end},
        {"a destination header whose CRC does not match", main_header + patched(a, 30, "z") + end,
         source_main + c + end, false, {"ARJ header error in C:\\DEST.ARJ"},
         main_header + patched(a, 30, "z") + end},
    });
}

TEST(ArjMerge, ReadsHeaderBlocksWithTheirExtendedHeaders) {
    struct Case {
        const char* what;
        std::string bytes;
        int64_t length;
        std::vector<std::string> messages;
    };
    const std::string basic_c = arj_basic(0, "C.PKT", "charlie", {});
    // The length counts the block from its id to the size word 0, without the data: c has a basic
    // header of 37 bytes and gives 4 + 37 + 6 = 47, with_extended gives 60. 0 stands for the
    // end-of-archive header and -1 for a failure, which is not logged here when the basic header
    // is too short.
    const Case cases[] = {
        {"a block without extended header", c, static_cast<int64_t>(4 + basic_c.size() + 6), {}},
        {"an extended header and the size word 0", with_extended,
         static_cast<int64_t>(with_extended.size() - 8), {}},
        {"the end-of-archive header", end, 0, {}},
        {"three bytes", end.substr(0, 3), -1, {"ARJ header start error in C:\\BLOCK.ARJ"}},
        {"a basic header too short for an entry", arj_block(std::string(15, '\x01')), -1, {}},
    };
    // Inside the loop c is the case and hides the entry c that the table was built from.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing::TempDrive drive('C');
        // A new capture for each case, so that messages of an earlier one do not count.
        testing::LogCapture log;
        drive.write("BLOCK.ARJ", c.bytes);
        platform::DosError error;
        platform::FileHandle file(platform::dos_open(drive.dos("BLOCK.ARJ"),
                                                     platform::OpenMode::read_only,
                                                     platform::ShareMode::deny_none, &error));
        std::vector<unsigned char> block;
        EXPECT_EQ(c.length, read_arj_header(file, 0, drive.dos("BLOCK.ARJ"), block));
        EXPECT_EQ(c.messages, log.texts());
        // A length of -1 would turn into a huge size in the cast, and substr() would then take the
        // whole input; 0 leaves no block to compare.
        if (c.length > 0) {
            EXPECT_EQ(c.bytes.substr(0, static_cast<std::size_t>(c.length)),
                      std::string(block.begin(), block.end()));
        }
    }
}

// The extended header in the source gives its size word and CRC a turn as well. The archives are
// just 91 and 144 bytes long.
TEST(ArjMerge, DamagedArchivesNeverCrashOrTearTheDestination) {
    // Small entries: each byte of a header gets its turn.
    testing::expect_damage_handled(
        ArchiveKind::arj, arj_main("D") + arj_file("A", "1") + end,
        arj_main("S") + arj_file("X", "2", {}, {"ext"}) + arj_file("C", "3") + end);
}

TEST(ArjMerge, SkipsTheDestinationEntriesWithoutReadingThem) {
    // 200 MB of entry data as a hole in a sparse file.
    testing::TempDrive drive('C');
    const uint32_t data_length = 200u * 1024 * 1024;
    std::string basic = arj_basic(0, "HUGE.PKT", "", {});
    // Packed and original size are at offsets 12 and 16. They are set before arj_block() computes
    // the header's CRC; changed afterwards, they would make the header fail its check and the
    // merge would be refused.
    basic.replace(12, 8, le32(data_length) + le32(data_length));
    const std::string head = main_header + arj_block(basic);
    drive.write("DEST.ARJ", head);
    std::filesystem::resize_file(drive.host("DEST.ARJ"), head.size() + data_length);
    {
        // Appends behind the hole, and closes the file before the merge reads it.
        std::ofstream out(drive.host("DEST.ARJ"), std::ios::binary | std::ios::app);
        out << end;
    }
    drive.write("SOURCE.ARJ", source_main + c + end);
    testing::FaultPlan plan;  // counts only
    const testing::MergeOutcome outcome =
        testing::merge_files_on(drive, ArchiveKind::arj, &plan, nullptr, false);
    EXPECT_TRUE(outcome.merged);
    EXPECT_TRUE(outcome.messages.empty());
    // Reading the hole in blocks of 16 KB would take 12800 reads.
    EXPECT_LT(std::count(plan.call_log.begin(), plan.call_log.end(), testing::call_names.read), 30);
}

TEST(ArjMerge, NoHostFaultTearsTheDestination) {
    // The versions are equal on both sides, so the main header stays as it is and the new bytes
    // all go to the end of the entries.
    testing::expect_no_torn_destination(ArchiveKind::arj, main_header + a + b + end,
                                        source_main + with_extended + c + end,
                                        main_header + a + b + with_extended + c + end);
}

TEST(ArjMerge, NoHostFaultTearsTheDestinationWhenTheVersionRises) {
    const std::string newer = arj_file("N.PKT", "newer", ArjVersions{51, 1});
    // As long as main_header, with a CRC that fits the new versions, so the old entries behind it
    // can still be read. That makes raised + a + end, the last argument, a sound archive and an
    // accepted outcome besides the untouched and the merged one.
    const std::string raised = arj_main("DEST.ARJ", ArjVersions{51, 1});
    // The main header and the end-of-archive header are two writes into old
    // bytes. When writes fail for good between them, the raised main header
    // cannot be written back: the old entries stay, under raised versions.
    testing::expect_no_torn_destination(ArchiveKind::arj, main_header + a + end,
                                        source_main + newer + end, raised + a + newer + end,
                                        raised + a + end);
}

}  // namespace
}  // namespace tranship
