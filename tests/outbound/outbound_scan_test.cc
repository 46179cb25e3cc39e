#include "outbound/outbound_scan.h"

#include <gtest/gtest.h>

#include "outbound/outbound_fixture.h"
#include "support/fault_plan.h"

namespace tranship {
namespace {

using testing::OutboundPair;

std::string packet(char tag) { return std::string(58, tag) + "message" + std::string(2, '\0'); }

CopyPath copy_path(int16_t zone) {
    CopyPath path;
    path.zone = zone;
    path.source_dir = OutboundPair::source_dir();
    path.dest_dir = OutboundPair::dest_dir();
    return path;
}

TEST(ScanOutbound, MovesPacketsAndRemovesBothBusyFlags) {
    OutboundPair out;
    out.source().write("src/0001fffe.hut", packet('a'));
    out.source().write("src/00010003.cut", packet('b'));
    EXPECT_EQ(0, scan_outbound(copy_path(2), "????????.?UT", OutboundKind::packet));
    EXPECT_EQ((std::vector<std::string>{}), out.source().list("src"));
    EXPECT_EQ((std::vector<std::string>{"00010003.cut", "0001fffe.hut"}), out.dest().list("dst"));
    EXPECT_EQ((std::vector<std::string>{"Copy 00010003.CUT -> DST              2:1/3",
                                        "Copy 0001FFFE.HUT -> DST              2:1/-2"}),
              out.log().texts());
}

TEST(ScanOutbound, NoOutPassesOverNormalPacketsSilently) {
    OutboundPair out;
    settings().no_out = true;
    out.source().write("src/00010002.out", packet('a'));
    out.source().write("src/00010002.hut", packet('b'));
    EXPECT_EQ(0, scan_outbound(copy_path(2), "????????.?UT", OutboundKind::packet));
    EXPECT_EQ((std::vector<std::string>{"00010002.out"}), out.source().list("src"));
    EXPECT_EQ(std::vector<std::string>{"Copy 00010002.HUT -> DST              2:1/2"},
              out.log().texts());
}

TEST(ScanOutbound, ReadsTheNodeAddressTheWayTheConversionStops) {
    OutboundPair out;
    out.source().write("src/00010002.hut", packet('a'));
    out.source().write("src/00g10003.hut", packet('b'));  // net stops at G: node kept
    out.source().write("src/zz010004.hut", packet('c'));  // nothing read: net and node kept
    EXPECT_EQ(0, scan_outbound(copy_path(2), "????????.?UT", OutboundKind::packet));
    EXPECT_EQ((std::vector<std::string>{"Copy 00010002.HUT -> DST              2:1/2",
                                        "Copy 00G10003.HUT -> DST              2:0/2",
                                        "Copy ZZ010004.HUT -> DST              2:0/2"}),
              out.log().texts());
}

TEST(ScanOutbound, AddressFilterSkipsUnlistedNodesOnlyUnderSlashA) {
    for (bool listed_only : {false, true}) {
        OutboundPair out;
        settings().only_listed_addresses = listed_only;
        out.source().write("src/00010002.hut", packet('a'));
        CopyPath path = copy_path(3);
        path.filters.push_back({2, -1, -1});
        EXPECT_EQ(0, scan_outbound(path, "????????.?UT", OutboundKind::packet));
        if (listed_only) {
            EXPECT_EQ(std::vector<std::string>{"Skip 00010002.HUT -> SRC              3:1/2"},
                      out.log().texts());
            EXPECT_TRUE(out.source().exists("src/00010002.hut"));
        } else {
            EXPECT_FALSE(out.source().exists("src/00010002.hut"));
        }
    }
    OutboundPair out;
    settings().only_listed_addresses = true;
    out.source().write("src/00010002.hut", packet('a'));
    EXPECT_EQ(0, scan_outbound(copy_path(3), "????????.?UT", OutboundKind::packet));
    EXPECT_FALSE(out.source().exists("src/00010002.hut"));  // no entries: every node passes
}

TEST(ScanOutbound, BusyNodeStaysPendingWhileOthersMove) {
    OutboundPair out;
    out.dest().write("dst/00010002.bsy", "");  // a Linux mailer's lower-case flag
    out.source().write("src/00010002.hut", packet('a'));
    out.source().write("src/00010003.hut", packet('b'));
    EXPECT_EQ(-1, scan_outbound(copy_path(2), "????????.?UT", OutboundKind::packet));
    EXPECT_EQ((std::vector<std::string>{"00010002.hut"}), out.source().list("src"));
    EXPECT_EQ((std::vector<std::string>{"00010002.bsy", "00010003.hut"}), out.dest().list("dst"));
    EXPECT_EQ("Busy 00010002.HUT -> DST              2:1/2", out.log().texts().at(0));
}

TEST(ScanOutbound, FailedMergeKeepsTheSourceAndIsPendingOnlyForAccessDenied) {
    {
        OutboundPair out;  // the destination list is a directory: access denied
        out.dest().make_dir("dst/00010002.req");
        out.source().write("src/00010002.req", "x\n");
        EXPECT_EQ(-1, scan_outbound(copy_path(2), "????????.REQ", OutboundKind::request_list));
        EXPECT_TRUE(out.source().exists("src/00010002.req"));
    }
    {
        OutboundPair out;
        out.source().write("src/00010002.req", "x\n");
        testing::FaultPlan plan;
        plan.kind = testing::HostCallKind::write;
        plan.fail_at = 1;
        plan.persistent = true;
        int16_t result;
        {
            testing::ScopedFaults faults(plan);
            result = scan_outbound(copy_path(2), "????????.REQ", OutboundKind::request_list);
        }
        EXPECT_EQ(0, result);
        EXPECT_EQ("x\n", out.source().read("src/00010002.req"));
        EXPECT_EQ((std::vector<std::string>{"00010002.req"}), out.source().list("src"));
    }
}

TEST(DirectoryLabel, IsTheLastComponentCutAt12Characters) {
    EXPECT_EQ("OUT", directory_label("C:\\MAIL\\OUT\\"));
    EXPECT_EQ("OUT", directory_label("OUT\\"));
    EXPECT_EQ("", directory_label("C:\\"));
    EXPECT_EQ("OUTBOUND", directory_label("C:\\MAIL\\OUTBOUND\\"));
    EXPECT_EQ("AVERYLONGDIR", directory_label("\\VAR\\AVERYLONGDIRECTORY\\"));
}

}  // namespace
}  // namespace tranship
