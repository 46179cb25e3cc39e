/*
 * Merges pairs of small LZH archives built in memory and checks the result, the logged messages
 * and the destination's exact bytes. The fixture writes each pair to a temporary drive, merges it
 * and reads both files back. Inputs and expected results are put together from the same entry
 * strings, so a good merge is plain concatenation with one end byte left. The last two tests go
 * beyond fixed rows and sweep over damaged bytes and failing host calls.
 */
#include "bundle/lzh_merge.h"

#include <gtest/gtest.h>

#include <string>

#include "bundle/archive_builders.h"
#include "bundle/merge_fixture.h"

namespace tranship {
namespace {

using testing::le16;
using testing::le32;
using testing::lzh_end;
using testing::lzh_entry;
using testing::patched;

const std::string a = lzh_entry("a.pkt", "alpha packet", 0, "-lh5-");
const std::string b = lzh_entry("b.pkt", "bravo bravo bravo", 0, "-lh5-");
const std::string c = lzh_entry("c.pkt", "charlie", 0);
const std::string level1 = lzh_entry("one.pkt", "level one entry", 1);
const std::string level2 = lzh_entry("two.pkt", "level two entry", 2, "-lh5-");
const std::string end = lzh_end();

// Compared exactly with the logged texts. The rows expect a "Bad signature" text where a header is
// there but unacceptable, and positioning (destination) or input_end (source) where the bytes run
// out first.
const char* const bad_output = "Bad signature found in output LZH file";
const char* const positioning = "Error positioning output LZH file";
const char* const bad_input = "Bad signature found in input LZH file";
const char* const input_end = "Error at end of input LZH file";

TEST(LzhMerge, AppendsTheSourceEntriesAtTheEndByte) {
    // Longer than the 23 + 16384 = 16407 bytes that may come along from the source's end byte on:
    // with that byte counted, 16406 of the 20000 x must arrive.
    const std::string trailer(20000, 'x');
    // A level 2 header of 256 bytes or more has a first byte that is not 0.
    const std::string long_name = lzh_entry(std::string(300, 'n'), "long name", 2);
    testing::expect_merge_cases(ArchiveKind::lzh, {
        {"two -lh5- entries and the end byte, then one more", a + b + end, c + end, true, {},
         a + b + c + end},
        {"a destination without end byte gets the entries behind its last", a + b, c + end,
         true, {}, a + b + c + end},
        {"a source that is only the end byte", a + end, end, true, {}, a + end},
        {"levels 1 and 2 in both archives", level1 + level2 + end, level2 + level1 + a + end,
         true, {}, level1 + level2 + level2 + level1 + a + end},
        {"a level 2 header longer than 255 bytes", a + end, long_name + end, true, {},
         a + long_name + end},
        {"23 bytes and one 16 KB block from the end byte on, no more", a + end,
         c + end + trailer, true, {}, a + c + (end + trailer).substr(0, 23 + 16384)},
        {"a few bytes behind the end byte come along", a + end, c + end + "xyz", true, {},
         a + c + end + "xyz"},
    });
}

// Offsets patched below: 0 is the header size, 7 the packed size, 20 the level, 22 the first name
// byte in levels 0 and 1, 24 the first extended header's size in level 2. Several source rows have
// good entries before the bad one, so a merger that left those written would fail the byte
// comparison.
TEST(LzhMerge, RefusesDamagedArchivesWithoutWritingAnything) {
    const std::string a_cut = a.substr(0, a.size() - 2);
    const std::string level3 = patched(level2, 20, "\x03");
    testing::expect_merge_cases(ArchiveKind::lzh, {
        {"a destination method -lz5-", a + patched(b, 3, "z") + end, c + end, false,
         {bad_output}, a + patched(b, 3, "z") + end},
        {"a destination header size of 1", a + patched(b, 0, "\x01") + end, c + end, false,
         {bad_output}, a + patched(b, 0, "\x01") + end},
        {"a destination entry that runs past the end of the file", a + a_cut, c + end, false,
         {positioning}, a + a_cut},
        {"a destination header cut short", a + b.substr(0, 15), c + end, false, {positioning},
         a + b.substr(0, 15)},
        {"a level 2 entry longer than the destination", a + level2.substr(0, level2.size() - 1),
         c + end, false, {positioning}, a + level2.substr(0, level2.size() - 1)},
        {"header level 3", level3 + end, c + end, false, {bad_output}, level3 + end},
        {"a level 2 header too short for its fields", patched(level2, 0, le16(20)) + end,
         c + end, false, {bad_output}, patched(level2, 0, le16(20)) + end},
        {"a source that ends in the middle of its entries", a + end, c + b, false, {input_end},
         a + end},
        {"an empty source", a + end, "", false, {input_end}, a + end},
        {"a source entry that runs past the end of the file", a + end, c + a_cut, false,
         {input_end}, a + end},
        {"a source packed size that is negative", a + end, patched(c, 7, le32(0xFFFFFF00)) + end,
         false, {input_end}, a + end},
        {"a source level 3 header behind good entries", a + end, b + c + level3 + end, false,
         {bad_input}, a + end},
        {"a source method -lz5-", a + end, c + patched(b, 3, "z") + end, false, {bad_input},
         a + end},
        // lhasa stops at a header whose checksum does not match: nothing
        // behind it could be reached.
        {"a destination header whose checksum does not match", a + patched(b, 22, "x") + end,
         c + end, false, {bad_output}, a + patched(b, 22, "x") + end},
        {"a source header whose checksum does not match", a + end, c + patched(level1, 22, "x") + end,
         false, {bad_input}, a + end},
        // The extended headers' chain ends at once: the name and the rest
        // of the level 2 header are unreachable.
        {"a level 2 chain that ends short of its header", a + end,
         c + patched(level2, 24, le16(0)) + end, false, {bad_input}, a + end},
    });
}

// Between them the archives hold levels 0, 1 and 2, so the damage reaches each header layout. The
// longest cut takes only the source's end byte and must still be refused, although a destination
// may lack its own.
TEST(LzhMerge, DamagedArchivesNeverCrashOrTearTheDestination) {
    // Small entries: each byte of a header gets its turn.
    testing::expect_damage_handled(ArchiveKind::lzh,
                                   lzh_entry("a", "1", 0) + lzh_entry("b", "2", 1) + end,
                                   lzh_entry("c", "3", 2) + lzh_entry("d", "4", 0) + end);
}

// The last argument is what a true must leave; after a false the destination must be a + b + end
// again, apart from the exceptions the fixture grants when calls fail for good.
TEST(LzhMerge, NoHostFaultTearsTheDestination) {
    testing::expect_no_torn_destination(ArchiveKind::lzh, a + b + end, level2 + c + end,
                                        a + b + level2 + c + end);
}

}  // namespace
}  // namespace tranship
