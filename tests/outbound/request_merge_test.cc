/*
 * Checks how merge_request_file adds the lines of an opened source list to the list of the same
 * name in the destination directory. The tests put lists on the two sides of an OutboundPair, open
 * the source under its DOS name, merge, and read the destination back byte for byte. The later
 * tests run the merge with failing host calls and expect the full merge or the destination as it
 * was before.
 */
#include "outbound/request_merge.h"

#include <gtest/gtest.h>

#include "outbound/outbound_fixture.h"
#include "support/fault_plan.h"
#include "support/fault_sweep.h"

namespace tranship {
namespace {

using testing::OutboundPair;

struct MergeCase {
    const char* name;
    const char* dest;     // nullptr: no destination list
    const char* source;
    // Old bytes stay as they are and added lines end in a bare \n whatever the source used:
    // "FILES.ZIP\r\n" and "files\r\n" give "FILES.ZIP\r\nfiles\n". An old last line without an end
    // is closed first, so "one" and "two\n" do not run together.
    const char* result;
    // "Add" stands in the line when the destination list already held something, even if no line
    // was new; a missing or an empty list is logged without it.
    const char* copy_line;
};

TEST(MergeRequestFile, AddsLinesTheDestinationLacksKeepingTheirCase) {
    const MergeCase cases[] = {
        {"new list", nullptr, "Files\r\nNodelist.Zip\r\n", "Files\nNodelist.Zip\n",
         "Copy 00010002.REQ -> DST              2:1/2"},
        {"part of a longer line is a request of its own", "FILES.ZIP\r\n", "files\r\n", "FILES.ZIP\r\nfiles\n",
         "Copy 00010002.REQ -> DST          Add 2:1/2"},
        {"the same whole line in any case is there already", "FILES.ZIP !secret\r\n", "files.zip !SECRET\r\n",
         "FILES.ZIP !secret\r\n", "Copy 00010002.REQ -> DST          Add 2:1/2"},
        {"repeated source line added once", "", "A\nb\nA\nB\n", "A\nb\n",
         "Copy 00010002.REQ -> DST              2:1/2"},
        {"old lines keep their case", "Old.Zip\r\n", "new.arj\n", "Old.Zip\r\nnew.arj\n",
         "Copy 00010002.REQ -> DST          Add 2:1/2"},
        {"last line without line end", "one", "two\n", "one\ntwo\n",
         "Copy 00010002.REQ -> DST          Add 2:1/2"},
        {"nothing new", "one\n", "ONE\r\n", "one\n", "Copy 00010002.REQ -> DST          Add 2:1/2"},
    };
    for (const MergeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh pair for each row, because the log is compared whole and must hold just this
        // row's line.
        OutboundPair out;
        if (c.dest) out.dest().write("dst/00010002.req", c.dest);
        out.source().write("src/00010002.req", c.source);
        ASSERT_TRUE(out.open_source("00010002.REQ"));
        EXPECT_TRUE(merge_request_file(out.source_file(), OutboundPair::dest_dir(), "00010002.REQ"));
        EXPECT_EQ(c.result, out.dest().read("dst/00010002.req"));
        EXPECT_EQ(std::vector<std::string>{c.copy_line}, out.log().texts());
    }
}

TEST(MergeRequestFile, EmptySourceMayGoAndLeavesTheDestinationAsItWas) {
    OutboundPair out;
    out.dest().write("dst/00010002.req", "keep\n");
    out.source().write("src/00010002.req", "");
    ASSERT_TRUE(out.open_source("00010002.REQ"));
    EXPECT_TRUE(merge_request_file(out.source_file(), OutboundPair::dest_dir(), "00010002.REQ"));
    EXPECT_EQ("keep\n", out.dest().read("dst/00010002.req"));
}

TEST(MergeRequestFile, MergesA100KilobyteListWithoutLosingALine) {
    OutboundPair out;
    std::string source;
    std::string expected = "FIRST.ZIP\r\n";
    // The number makes every line different, so none is dropped as a repeat and expected gains one
    // line for each line of source.
    for (int i = 0; source.size() < 100 * 1024; ++i) {
        const std::string line = "file" + std::to_string(i) + ".zip";
        source += line + "\r\n";
        expected += line + "\n";
    }
    out.dest().write("dst/00010002.req", "FIRST.ZIP\r\n");
    out.source().write("src/00010002.req", source);
    ASSERT_TRUE(out.open_source("00010002.REQ"));
    EXPECT_TRUE(merge_request_file(out.source_file(), OutboundPair::dest_dir(), "00010002.REQ"));
    EXPECT_EQ(expected, out.dest().read("dst/00010002.req"));
}

TEST(MergeRequestFile, FailedMergeLeavesNoNewListBehind) {
    for (testing::HostCallKind kind : {testing::HostCallKind::read, testing::HostCallKind::write}) {
        OutboundPair out;
        out.source().write("src/00010002.req", "files\n");
        ASSERT_TRUE(out.open_source("00010002.REQ"));
        testing::FaultPlan plan;
        plan.kind = kind;
        plan.fail_at = 1;
        // From the first call of the kind on they all fail, so a retry cannot rescue the merge.
        plan.persistent = true;
        bool result;
        {
            testing::ScopedFaults faults(plan);
            result = merge_request_file(out.source_file(), OutboundPair::dest_dir(), "00010002.REQ");
        }
        EXPECT_FALSE(result);
        // There was no list before, so neither a partial list nor a temporary file may remain.
        EXPECT_EQ(std::vector<std::string>{}, out.dest().list("dst"));
    }
}

TEST(MergeRequestFile, NoHostFaultLosesALineOrTearsTheDestination) {
    const std::string dest = "old.zip\r\n";
    const std::string source = "a.zip\r\nb.zip\r\n";
    const std::string merged = "old.zip\r\na.zip\nb.zip\n";
    testing::SweepOptions options;
    options.kinds = {testing::HostCallKind::data, testing::HostCallKind::status,
                     testing::HostCallKind::directory, testing::HostCallKind::any};
    options.modes = testing::FaultModes::once;
    testing::run_fault_sweep<OutboundPair>(
        options,
        [&](OutboundPair& out) {
            out.dest().write("dst/00010002.req", dest);
            out.source().write("src/00010002.req", source);
            ASSERT_TRUE(out.open_source("00010002.REQ"));
        },
        [](OutboundPair& out) { return merge_request_file(out.source_file(), OutboundPair::dest_dir(), "00010002.REQ"); },
        [&](OutboundPair& out, bool result, const testing::SweepRun& run) {
            out.close_source();
            EXPECT_EQ(result ? merged : dest, out.dest().read("dst/00010002.req"));
            // Without this a merge that gave up every time would pass, since the line above
            // accepts false with the old list.
            if (run.clean()) {
                EXPECT_TRUE(result);
            }
        });
}

}  // namespace
}  // namespace tranship
