#include "outbound/outbound_scan.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <csignal>

#include "outbound/outbound_fixture.h"
#include "platform/host_calls.h"
#include "support/fault_plan.h"
#include "support/samples.h"

namespace tranship {
namespace {

using testing::OutboundPair;

std::string packet(char tag) { return testing::mail_packet(tag, 1); }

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

TEST(ScanOutbound, ReadsTheNodeAddressOfNamesShorterThanEightCharacters) {
    OutboundPair out;
    out.source().write("src/00050007.hut", packet('a'));
    out.source().write("src/0123456.hut", packet('b'));  // "0123,456.,": both halves read
    out.source().write("src/abc.hut", packet('c'));      // "ABC.,HUT,": net only, node kept
    EXPECT_EQ(0, scan_outbound(copy_path(2), "????????.?UT", OutboundKind::packet));
    EXPECT_EQ((std::vector<std::string>{"Copy 00050007.HUT -> DST              2:5/7",
                                        "Copy 0123456.HUT  -> DST              2:291/1110",
                                        "Copy ABC.HUT      -> DST              2:2748/1110"}),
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

std::vector<std::string> unlinked;
int recording_unlink(const char* path) {
    const std::string text = path;
    const std::size_t slash = text.rfind('/', text.rfind('/') - 1);
    unlinked.push_back(text.substr(slash + 1));
    return platform::real_host_calls().unlink(path);
}
int refuse_source_open(const char* path, int flags, mode_t mode) {
    if (std::string(path).find("/src/00010002.") != std::string::npos && (flags & O_ACCMODE) == O_RDONLY) {
        errno = ENOENT;
        return -1;
    }
    return platform::real_host_calls().open(path, flags, mode);
}

TEST(ScanOutbound, DeletesTheSourceThenTheDestinationFlagThenTheSourceFlag) {
    OutboundPair out;
    out.source().write("src/00010002.hut", packet('a'));
    unlinked.clear();
    platform::host_calls().unlink = recording_unlink;
    const int16_t result = scan_outbound(copy_path(2), "????????.?UT", OutboundKind::packet);
    platform::host_calls() = platform::real_host_calls();
    EXPECT_EQ(0, result);
    EXPECT_EQ((std::vector<std::string>{"src/00010002.hut", "dst/00010002.bsy", "src/00010002.bsy"}),
              unlinked);
}

TEST(ScanOutbound, SourceThatDoesNotOpenStaysUnlockedAndIsNotPending) {
    OutboundPair out;
    out.source().write("src/00010002.hut", packet('a'));
    out.source().write("src/00010003.hut", packet('b'));
    platform::host_calls().open = refuse_source_open;
    const int16_t result = scan_outbound(copy_path(2), "????????.?UT", OutboundKind::packet);
    platform::host_calls() = platform::real_host_calls();
    EXPECT_EQ(0, result);
    EXPECT_EQ((std::vector<std::string>{"00010002.hut"}), out.source().list("src"));
    EXPECT_EQ((std::vector<std::string>{"00010003.hut"}), out.dest().list("dst"));
    EXPECT_EQ((std::vector<std::string>{"no entity C:\\SRC\\00010002.HUT",
                                        "Copy 00010003.HUT -> DST              2:1/3"}),
              out.log().texts());
}

ssize_t signalling_write(int fd, const void* buffer, size_t count) {
    std::raise(SIGTERM);
    return platform::real_host_calls().write(fd, buffer, count);
}

// The signal handlers stay installed in the process that runs the scan, so
// the scan runs in a child process of its own.
TEST(ScanOutboundDeathTest, SignalEndsTheScanAfterTheFileBeingMoved) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto run = [] {
        bool ok = false;
        std::string source_dir;
        std::string dest_dir;
        {
            OutboundPair out;
            source_dir = out.source().host_dir();
            dest_dir = out.dest().host_dir();
            out.source().write("src/00010002.hut", packet('a'));
            out.source().write("src/00010003.hut", packet('b'));
            platform::install_signal_notes();
            platform::host_calls().write = signalling_write;
            const int16_t result = scan_outbound(copy_path(2), "????????.?UT", OutboundKind::packet);
            platform::host_calls() = platform::real_host_calls();
            ok = result == -1 && out.source().list("src") == std::vector<std::string>{"00010003.hut"} &&
                 out.dest().list("dst") == std::vector<std::string>{"00010002.hut"};
        }
        std::exit(ok ? 0 : 1);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
}

std::vector<std::string> seen_during_write;
std::string watched_source;
std::string watched_dest;

ssize_t watching_write(int fd, const void* buffer, size_t count) {
    for (const std::string& name : testing::list_host_dir(watched_source)) seen_during_write.push_back("src/" + name);
    for (const std::string& name : testing::list_host_dir(watched_dest)) seen_during_write.push_back("dst/" + name);
    return platform::real_host_calls().write(fd, buffer, count);
}

TEST(ScanOutbound, HoldsLowerCaseBusyFlagsOnBothSidesWhileTheNodeMoves) {
    OutboundPair out;
    out.source().write("src/00010002.hut", packet('a'));
    watched_source = out.source().host("src");
    watched_dest = out.dest().host("dst");
    seen_during_write.clear();
    platform::host_calls().write = watching_write;
    const int16_t result = scan_outbound(copy_path(2), "????????.?UT", OutboundKind::packet);
    platform::host_calls() = platform::real_host_calls();
    EXPECT_EQ(0, result);
    ASSERT_FALSE(seen_during_write.empty());
    EXPECT_NE(std::find(seen_during_write.begin(), seen_during_write.end(), "src/00010002.bsy"),
              seen_during_write.end());
    EXPECT_NE(std::find(seen_during_write.begin(), seen_during_write.end(), "dst/00010002.bsy"),
              seen_during_write.end());
    EXPECT_EQ((std::vector<std::string>{"00010002.hut"}), out.dest().list("dst"));
    EXPECT_EQ((std::vector<std::string>{}), out.source().list("src"));
}

TEST(ScanOutbound, NoHostFaultLosesMailOrTearsADestination) {
    const std::string old_packet = testing::mail_packet('o', 1);
    const std::string new_packet = testing::mail_packet('n', 1);
    const std::string merged = old_packet.substr(0, old_packet.size() - 2) + new_packet.substr(58);
    for (bool persistent : {false, true}) {
        for (int fail_at = 1;; ++fail_at) {
            SCOPED_TRACE((persistent ? "persistent fault from host call " : "fault at host call ") +
                         std::to_string(fail_at));
            OutboundPair out;
            out.dest().write("dst/00010002.hut", old_packet);
            out.source().write("src/00010002.hut", new_packet);
            out.source().write("src/00010003.cut", new_packet);
            out.source().write("src/00010003.req", "files\n");
            testing::FaultPlan plan;
            plan.fail_at = fail_at;
            plan.persistent = persistent;
            plan.error = ENOSPC;
            {
                testing::ScopedFaults faults(plan);
                (void)scan_outbound(copy_path(2), "????????.?UT", OutboundKind::packet);
                (void)scan_outbound(copy_path(2), "????????.REQ", OutboundKind::request_list);
            }
            const std::string dest_2 = out.dest().read("dst/00010002.hut");
            EXPECT_TRUE(dest_2 == old_packet || dest_2 == merged);
            if (dest_2 != merged) {
                EXPECT_EQ(new_packet, out.source().read("src/00010002.hut"));
            }
            if (out.dest().exists("dst/00010003.cut")) {
                const std::string dest_3 = out.dest().read("dst/00010003.cut");
                EXPECT_TRUE(dest_3.empty() || dest_3 == new_packet);
                if (dest_3.empty()) {
                    EXPECT_EQ(new_packet, out.source().read("src/00010003.cut"));
                }
            } else {
                EXPECT_EQ(new_packet, out.source().read("src/00010003.cut"));
            }
            const std::string request = out.dest().exists("dst/00010003.req") ? out.dest().read("dst/00010003.req") : "";
            EXPECT_TRUE(request.empty() || request == "files\n");
            if (request.empty()) {
                EXPECT_EQ("files\n", out.source().read("src/00010003.req"));
            }
            if (plan.faults == 0) break;
        }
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
