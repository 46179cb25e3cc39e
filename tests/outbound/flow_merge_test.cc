#include "outbound/flow_merge.h"

#include <gtest/gtest.h>

#include "log/log.h"
#include "outbound/outbound_fixture.h"
#include "support/fault_plan.h"

namespace tranship {
namespace {

using testing::OutboundPair;

struct FlowCase {
    const char* name;
    const char* dest;  // nullptr: no destination flow file
    const char* source;
    const char* result;
    std::vector<std::string> log;
};

TEST(MergeFlowFile, AddsPlainLinesTheDestinationLacksKeepingTheirCase) {
    const FlowCase cases[] = {
        {"new flow file",
         nullptr,
         "^/home/files/Report.TXT\r\n/home/files/a.zip\r\n",
         "^/home/files/Report.TXT\n/home/files/a.zip\n",
         {"Copy 00010002.FLO -> DST              2:1/2",
          "     REPORT.TXT   -> 00010002.FLO     2:1/2", "     A.ZIP        -> 00010002.FLO     2:1/2"}},
        {"duplicates in any case are left out",
         "^/HOME/FILES/REPORT.TXT\r\n",
         "^/home/files/report.txt\r\n",
         "^/HOME/FILES/REPORT.TXT\r\n",
         {"Copy 00010002.FLO -> DST          Add 2:1/2"}},
        {"other directory and prefix are plain lines",
         "",
         "#C:\\OTHER\\0001FFFE.MO3\r\n^C:\\SRC\\0001FFFE.MO3\r\n#C:\\SRC\\0001FFFE.PKT\r\n",
         "#C:\\OTHER\\0001FFFE.MO3\n^C:\\SRC\\0001FFFE.MO3\n#C:\\SRC\\0001FFFE.PKT\n",
         {"Copy 00010002.FLO -> DST              2:1/2", "     0001FFFE.MO3 -> 00010002.FLO     2:1/2",
          "     0001FFFE.MO3 -> 00010002.FLO     2:1/2", "     0001FFFE.PKT -> 00010002.FLO     2:1/2"}},
        {"a line the mailer marked as sent does not stop a new one",
         "~/home/files/a.zip\n",
         "/home/files/a.zip\n",
         "~/home/files/a.zip\n/home/files/a.zip\n",
         {"Copy 00010002.FLO -> DST          Add 2:1/2", "     A.ZIP        -> 00010002.FLO     2:1/2"}},
        {"last line without line end", "/a/b.txt", "/a/c.txt\n", "/a/b.txt\n/a/c.txt\n",
         {"Copy 00010002.FLO -> DST          Add 2:1/2", "     C.TXT        -> 00010002.FLO     2:1/2"}},
    };
    for (const FlowCase& c : cases) {
        SCOPED_TRACE(c.name);
        OutboundPair out;
        if (c.dest) out.dest().write("dst/00010002.flo", c.dest);
        out.source().write("src/00010002.flo", c.source);
        ASSERT_TRUE(out.open_source("00010002.FLO"));
        EXPECT_NE(0, merge_flow_file(OutboundPair::source_dir(), OutboundPair::dest_dir(), "00010002.FLO"));
        EXPECT_EQ(c.result, out.dest().read("dst/00010002.flo"));
        EXPECT_EQ(c.log, out.log().texts());
    }
}

TEST(MergeFlowFile, MissingBundleIsDroppedAndAnEmptySourceMayGo) {
    OutboundPair out;
    out.dest().write("dst/00010002.flo", "keep\n");
    out.source().write("src/00010002.flo", "#C:\\SRC\\0001FFFE.MO3\n");
    ASSERT_TRUE(out.open_source("00010002.FLO"));
    EXPECT_NE(0, merge_flow_file(OutboundPair::source_dir(), OutboundPair::dest_dir(), "00010002.FLO"));
    EXPECT_EQ("keep\n", out.dest().read("dst/00010002.flo"));
    working().source_handle.reset();

    out.source().write("src/00010003.flo", "");
    ASSERT_TRUE(out.open_source("00010003.FLO"));
    EXPECT_NE(0, merge_flow_file(OutboundPair::source_dir(), OutboundPair::dest_dir(), "00010003.FLO"));
    EXPECT_EQ("", out.dest().read("dst/00010003.flo"));
}

TEST(MergeFlowFile, TransferredBundleIsListedByItsHostPathAndItsSourceDeleted) {
    OutboundPair out;
    log_message(5, "Start");  // fixes the run's today, as the driver's Start line does
    out.source().write("src/0001fffe.mo3", "not an archive");
    out.source().write("src/00010002.flo",
                       "#C:\\SRC\\0001FFFE.MO3\r\n#c:/src/0001fffe.mo3\r\n/home/x.txt\r\n");
    ASSERT_TRUE(out.open_source("00010002.FLO"));
    EXPECT_NE(0, merge_flow_file(OutboundPair::source_dir(), OutboundPair::dest_dir(), "00010002.FLO"));
    EXPECT_FALSE(out.source().exists("src/0001fffe.mo3"));
    const char* days[] = {"su", "mo", "tu", "we", "th", "fr", "sa"};
    const std::string bundle = std::string("0001fffe.") + days[today().today_entry] + "0";
    EXPECT_EQ("not an archive", out.dest().read("dst/" + bundle));
    EXPECT_EQ("#" + out.dest().host("dst/" + bundle) + "\n/home/x.txt\n",
              out.dest().read("dst/00010002.flo"));
}

TEST(MergeFlowFile, LongFlowFileIsMergedWithoutLosingALine) {
    OutboundPair out;
    std::string source;
    std::string expected;
    for (int i = 0; source.size() < 100 * 1024; ++i) {
        const std::string line = "^/home/files/attach" + std::to_string(i) + ".txt";
        source += line + "\r\n";
        expected += line + "\n";
    }
    out.source().write("src/00010002.flo", source);
    ASSERT_TRUE(out.open_source("00010002.FLO"));
    EXPECT_NE(0, merge_flow_file(OutboundPair::source_dir(), OutboundPair::dest_dir(), "00010002.FLO"));
    EXPECT_EQ(expected, out.dest().read("dst/00010002.flo"));
}

}  // namespace
}  // namespace tranship
