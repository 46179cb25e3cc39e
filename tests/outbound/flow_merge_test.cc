/*
 * Checks how merge_flow_file carries the lines of a source flow file on drive C: into the
 * destination one on D:, along with the bundles those lines name. A scene fills both drives, opens
 * the source through the fixture, then runs the merge inside as_one_move, which commits and
 * deletes sources on success and undoes the move on failure. Only after that are the flow file,
 * bundles and log compared. The day values behind today() are shared state that decides fresh
 * bundle names, so scenes expecting such a name set them before merging. The closing tests make
 * host calls fail under the same merge.
 */
#include "outbound/flow_merge.h"

#include <gtest/gtest.h>

#include <map>

#include "bundle/archive_builders.h"
#include "log/log.h"
#include "outbound/outbound_fixture.h"
#include "support/fault_plan.h"
#include "support/fault_sweep.h"
#include "support/samples.h"

namespace tranship {
namespace {

using testing::OutboundPair;
using testing::monday_midnight;

// One merge of plain lines: the two flow files before it, and the destination file and log texts
// after it. Both are compared whole, so an extra log line or a changed line end fails the case.
struct FlowCase {
    const char* name;
    const char* dest;  // nullptr: no destination flow file
    const char* source;
    const char* result;
    std::vector<std::string> log;
};

// Lines already in the destination keep their bytes, line ends included, while added lines end in
// a bare LF whatever the source used. A line counts as a duplicate only when it matches in case
// and in its action character, unlike the names in a request list.
TEST(MergeFlowFile, AddsPlainLinesTheDestinationLacksKeepingTheirCase) {
    // In the second case only "^/home/files/a.zip" is left out, being the same in both files.
    // "^/home/files/report.txt" differs from the listed line in case, and "/files/report.txt" is
    // merely the start of "/files/report.txt.bak", so both are added. The log shows names in
    // capitals, but the file keeps them as the source spelt them. "Add" appears only where the
    // destination already had content: the third case starts from an empty file and logs a plain
    // Copy.
    const FlowCase cases[] = {
        {"new flow file",
         nullptr,
         "^/home/files/Report.TXT\r\n/home/files/a.zip\r\n",
         "^/home/files/Report.TXT\n/home/files/a.zip\n",
         {"Copy 00010002.FLO -> DST              2:1/2",
          "     REPORT.TXT   -> 00010002.FLO     2:1/2", "     A.ZIP        -> 00010002.FLO     2:1/2"}},
        {"only the same whole line is left out",
         "^/HOME/FILES/REPORT.TXT\r\n/files/report.txt.bak\r\n/files/readme.txt\r\n^/home/files/a.zip\r\n",
         "^/home/files/report.txt\r\n/files/report.txt\n/files/ReadMe.txt\n^/home/files/a.zip\r\n",
         "^/HOME/FILES/REPORT.TXT\r\n/files/report.txt.bak\r\n/files/readme.txt\r\n^/home/files/a.zip\r\n"
         "^/home/files/report.txt\n/files/report.txt\n/files/ReadMe.txt\n",
         {"Copy 00010002.FLO -> DST          Add 2:1/2", "     REPORT.TXT   -> 00010002.FLO     2:1/2",
          "     REPORT.TXT   -> 00010002.FLO     2:1/2", "     README.TXT   -> 00010002.FLO     2:1/2"}},
        {"other directories, and files that are no bundles, are plain lines",
         "",
         "#C:\\OTHER\\0001FFFE.MO3\r\n^C:\\SRC\\IN\\0001FFFE.MO3\r\n#C:\\SRC\\0001FFFE.PKT\r\n"
         "^C:\\SRC\\0001FFFF.SEP\\X\\0001FFFE.MO3\r\n",
         "#C:\\OTHER\\0001FFFE.MO3\n^C:\\SRC\\IN\\0001FFFE.MO3\n#C:\\SRC\\0001FFFE.PKT\n"
         "^C:\\SRC\\0001FFFF.SEP\\X\\0001FFFE.MO3\n",
         {"Copy 00010002.FLO -> DST              2:1/2", "     0001FFFE.MO3 -> 00010002.FLO     2:1/2",
          "     0001FFFE.MO3 -> 00010002.FLO     2:1/2", "     0001FFFE.PKT -> 00010002.FLO     2:1/2",
          "     0001FFFE.MO3 -> 00010002.FLO     2:1/2"}},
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
        // A null dest creates no file at all, while "" creates an empty one, so the two starting
        // points stay distinct.
        if (c.dest) out.dest().write("dst/00010002.flo", c.dest);
        out.source().write("src/00010002.flo", c.source);
        // The file lies on the drive in lower case and is asked for in capitals, so the open also
        // depends on names being matched without regard to case. The merger works on this open
        // handle, hence the ASSERT.
        ASSERT_TRUE(out.open_source("00010002.FLO"));
        EXPECT_TRUE(testing::as_one_move([&] { return merge_flow_file(out.source_file(), OutboundPair::source_dir(), OutboundPair::dest_dir(), "00010002.FLO"); }));
        EXPECT_EQ(c.result, out.dest().read("dst/00010002.flo"));
        EXPECT_EQ(c.log, out.log().texts());
    }
}

// A line that names a bundle in the source directory is dropped when no such file is there, for
// keeping it would leave the mailer a path to nothing. The merge still reports success, as it does
// for a source without any lines.
TEST(MergeFlowFile, MissingBundleIsDroppedAndAnEmptySourceMayGo) {
    OutboundPair out;
    out.dest().write("dst/00010002.flo", "keep\n");
    out.source().write("src/00010002.flo", "#C:\\SRC\\0001FFFE.MO3\n");
    ASSERT_TRUE(out.open_source("00010002.FLO"));
    EXPECT_TRUE(testing::as_one_move([&] { return merge_flow_file(out.source_file(), OutboundPair::source_dir(), OutboundPair::dest_dir(), "00010002.FLO"); }));
    EXPECT_EQ("keep\n", out.dest().read("dst/00010002.flo"));
    // open_source opens the new file before it lets go of the old handle, so closing here keeps
    // the two scenes from overlapping.
    out.close_source();

    out.source().write("src/00010003.flo", "");
    ASSERT_TRUE(out.open_source("00010003.FLO"));
    EXPECT_TRUE(testing::as_one_move([&] { return merge_flow_file(out.source_file(), OutboundPair::source_dir(), OutboundPair::dest_dir(), "00010003.FLO"); }));
    EXPECT_EQ("", out.dest().read("dst/00010003.flo"));
}

// The first two lines name one file, once in capitals with backslashes and once in lower case with
// slashes. The bundle must therefore move once and be listed once, and the second line must not be
// taken for a missing bundle.
TEST(MergeFlowFile, TransferredBundleIsListedByItsHostPathAndItsSourceDeleted) {
    OutboundPair out;
    log_message(5, "Start");  // fixes the run's today, as the driver's Start line does
    out.source().write("src/0001fffe.mo3", "not an archive");
    out.source().write("src/00010002.flo",
                       "#C:\\SRC\\0001FFFE.MO3\r\n#c:/src/0001fffe.mo3\r\n/home/x.txt\r\n");
    ASSERT_TRUE(out.open_source("00010002.FLO"));
    EXPECT_TRUE(testing::as_one_move([&] { return merge_flow_file(out.source_file(), OutboundPair::source_dir(), OutboundPair::dest_dir(), "00010002.FLO"); }));
    EXPECT_FALSE(out.source().exists("src/0001fffe.mo3"));
    // Indexed by today_entry, which counts from Sunday as 0. On a Monday the entry is 1 and the
    // expected name becomes "0001fffe.mo0": the day code of the run, not the MO3 of the source,
    // followed by the first counter.
    const char* days[] = {"su", "mo", "tu", "we", "th", "fr", "sa"};
    const std::string bundle = std::string("0001fffe.") + days[today().today_entry] + "0";
    EXPECT_EQ("not an archive", out.dest().read("dst/" + bundle));
    // The "#" action survives, but the path is now the host path of the destination copy, since
    // the old C: path names a file that is gone.
    EXPECT_EQ("#" + out.dest().host("dst/" + bundle) + "\n/home/x.txt\n",
              out.dest().read("dst/00010002.flo"));
}

TEST(MergeFlowFile, LongFlowFileIsMergedWithoutLosingALine) {
    OutboundPair out;
    std::string source;
    std::string expected;
    // Each number is used once, so no line can be dropped as a duplicate and a missing one must be
    // a loss. The loop passes 102400 bytes after 3570 lines, 26 bytes for the shortest and 29 for
    // the longest, so line ends fall at shifting offsets.
    for (int i = 0; source.size() < 100 * 1024; ++i) {
        const std::string line = "^/home/files/attach" + std::to_string(i) + ".txt";
        source += line + "\r\n";
        expected += line + "\n";
    }
    out.source().write("src/00010002.flo", source);
    ASSERT_TRUE(out.open_source("00010002.FLO"));
    EXPECT_TRUE(testing::as_one_move([&] { return merge_flow_file(out.source_file(), OutboundPair::source_dir(), OutboundPair::dest_dir(), "00010002.FLO"); }));
    EXPECT_EQ(expected, out.dest().read("dst/00010002.flo"));
}

// Node 2:1/2 on a Monday: the destination holds the current ZIP bundle
// 0001fffe.mo1, written this morning.
struct BundleFlow {
    OutboundPair out;
    const int64_t midnight = monday_midnight();
    const std::string current = testing::zip_archive({{"A.PKT", "alpha"}});

    // Sets the shared day values directly so that the scene does not depend on the real date.
    // Entry 1 is Monday, which makes "mo" the code for fresh names, and 9 * 3600 seconds past
    // midnight dates the existing bundle at 09:00 of that same day.
    BundleFlow() {
        Today& now = today();
        now.set = true;
        now.today_entry = 1;
        now.new_bundle_day = 1;
        now.start_of_today = midnight;
        out.dest().write("dst/0001fffe.mo1", current);
        out.dest().set_mtime("dst/0001fffe.mo1", midnight + 9 * 3600);
    }
    // Writes the flow file, opens it and merges it as one move. A source that cannot be opened
    // gives 0, the same as a failed merge, so callers check for a nonzero result. The source
    // handle stays open afterwards.
    int16_t merge(const std::string& flow) {
        out.source().write("src/00010002.flo", flow);
        if (!out.open_source("00010002.FLO")) return 0;
        return testing::as_one_move([&] { return merge_flow_file(out.source_file(), OutboundPair::source_dir(), OutboundPair::dest_dir(), "00010002.FLO"); });
    }
    // Takes a snapshot of one directory, from bare file name to content, so that a check can look
    // for mail without knowing which name its bundle was given.
    std::map<std::string, std::string> files(const testing::TempDrive& drive, const char* dir) const {
        std::map<std::string, std::string> all;
        for (const std::string& name : drive.list(dir)) all[name] = drive.read(std::string(dir) + "/" + name);
        return all;
    }
};

TEST(MergeFlowFile, BundlesOfOneFormatJoinOneBundleListedOnce) {
    BundleFlow flow;
    flow.out.source().write("src/0001fffe.mox", testing::zip_archive({{"B.PKT", "bravo"}}));
    flow.out.source().write("src/0001fffe.su4", testing::zip_archive({{"C.PKT", "charlie"}}));
    flow.out.source().write("src/0001fffe.tz5", "tz bundle");
    // The counter is not examined; TZ is a day code, but a TZ bundle only
    // joins TZ bundles, so it takes the fresh name of today.
    EXPECT_NE(0, flow.merge("#C:\\SRC\\0001FFFE.MOX\r\n#C:\\SRC\\0001FFFE.SU4\r\n"
                            "#C:\\SRC\\0001FFFE.TZ5\r\n"));
    // The bundles are gone but the source flow file is still there: neither the merge nor
    // as_one_move removes it.
    EXPECT_EQ(std::vector<std::string>{"00010002.flo"}, flow.out.source().list("src"));
    // Byte equality also fixes the order of members: those already in the bundle come first, then
    // the joined ones in the order of their flow lines.
    EXPECT_EQ(testing::zip_archive({{"A.PKT", "alpha"}, {"B.PKT", "bravo"}, {"C.PKT", "charlie"}}),
              flow.out.dest().read("dst/0001fffe.mo1"));
    EXPECT_EQ("tz bundle", flow.out.dest().read("dst/0001fffe.mo0"));
    // Two source lines ended in mo1, yet it gets a single line. It is listed although no
    // destination flow file existed before, since otherwise the mailer would not learn of the mail
    // added to it.
    EXPECT_EQ("#" + flow.out.dest().host("dst/0001fffe.mo1") + "\n#" +
                  flow.out.dest().host("dst/0001fffe.mo0") + "\n",
              flow.out.dest().read("dst/00010002.flo"));
}

// Tossers of today list their bundles with "^" (delete after sending) and
// may keep them in a directory of their own per node ("NNNNnnnn.SEP"): such
// bundles join the node's bundles beside its destination flow file, so that
// the mailer never sends two bundles of one name; the listing line keeps its
// action, and a line already listing the destination bundle stays alone.
TEST(MergeFlowFile, CaretAndSeparateDirectoryBundlesJoinAsHashOnesDo) {
    BundleFlow flow;
    // Built from the host path, as the merger writes it, but with CRLF, so the test also shows
    // that the line is recognised despite its line end and is left as it was.
    const std::string listed = "#" + flow.out.dest().host("dst/0001fffe.mo1") + "\r\n";
    flow.out.dest().write("dst/00010002.flo", listed);
    flow.out.source().write("src/0001fffe.mo2", testing::zip_archive({{"B.PKT", "bravo"}}));
    flow.out.source().write("src/00010002.SEP/0001fffe.mo3", testing::zip_archive({{"C.PKT", "charlie"}}));
    flow.out.source().write("src/00010002.SEP/5fee1234.mo0", "timestamp-named bundle");
    EXPECT_NE(0, flow.merge("^C:\\SRC\\0001FFFE.MO2\r\n^C:\\SRC\\00010002.SEP\\0001FFFE.MO3\n"
                            "^c:/src/00010002.sep/5fee1234.mo0\n"));
    EXPECT_EQ(testing::zip_archive({{"A.PKT", "alpha"}, {"B.PKT", "bravo"}, {"C.PKT", "charlie"}}),
              flow.out.dest().read("dst/0001fffe.mo1"));
    EXPECT_EQ("timestamp-named bundle", flow.out.dest().read("dst/5fee1234.mo0"));
    // Two of the three bundles joined mo1, whose old "#" line already covers them, so their "^"
    // lines add nothing. Only the third bundle needs a line, and that keeps its own "^".
    EXPECT_EQ(listed + "^" + flow.out.dest().host("dst/5fee1234.mo0") + "\n",
              flow.out.dest().read("dst/00010002.flo"));
    // The separate directory stays, emptied, as the tosser made it.
    EXPECT_EQ((std::vector<std::string>{"00010002.SEP", "00010002.flo"}), flow.out.source().list("src"));
    EXPECT_EQ(std::vector<std::string>{}, flow.out.source().list("src/00010002.SEP"));
}

TEST(MergeFlowFile, ABundleThatCannotMoveKeepsItsLine) {
    BundleFlow flow;
    // A ZIP local file header has 30 fixed bytes, so 20 bytes stop inside the first one, before
    // any member name or data.
    const std::string damaged = testing::zip_archive({{"B.PKT", "bravo"}}).substr(0, 20);
    flow.out.source().write("src/0001fffe.mo3", damaged);
    // One unusable bundle does not fail the merge. Its line goes across still naming the C: path,
    // where the untouched file remains, so the flow file goes on pointing at real mail.
    EXPECT_NE(0, flow.merge("#C:\\SRC\\0001FFFE.MO3\r\n"));
    EXPECT_EQ(damaged, flow.out.source().read("src/0001fffe.mo3"));
    EXPECT_EQ(flow.current, flow.out.dest().read("dst/0001fffe.mo1"));
    EXPECT_EQ("#C:\\SRC\\0001FFFE.MO3\n", flow.out.dest().read("dst/00010002.flo"));
}

// Every host call failing in turn: a merge that reports success has every
// bundle either listed where it now lies or still in the source beside its
// kept line; one that reports failure leaves the destination flow file and
// every source bundle as they were.
TEST(MergeFlowFile, NoHostFaultLosesABundle) {
    // Ends in CRLF on purpose: the checks below then notice if the old line is rewritten rather
    // than kept.
    const std::string old_flow = "^/home/old.txt\r\n";
    // The ZIP can join the current mo1 bundle while the other format has to be copied under a name
    // of its own, so one sweep takes faults through both ways of moving.
    const std::string zip_b = testing::zip_archive({{"B.PKT", "bravo"}});
    const std::string arj_c = "\x60\xEA not a real arj, copied whole";
    testing::SweepOptions options;
    options.kinds = {testing::HostCallKind::data, testing::HostCallKind::status,
                     testing::HostCallKind::directory, testing::HostCallKind::cwd, testing::HostCallKind::any};
    options.errors = {ENOSPC};
    // The three callbacks prepare a scene, run the merge and judge the outcome. Opening the source
    // belongs to the first, which leaves the second with nothing but the move itself.
    testing::run_fault_sweep<BundleFlow>(
        options,
        [&](BundleFlow& flow) {
            flow.out.dest().write("dst/00010002.flo", old_flow);
            flow.out.source().write("src/0001fffe.su3", zip_b);
            flow.out.source().write("src/0001fffe.tu4", arj_c);
            flow.out.source().write("src/00010002.flo",
                                    "#C:\\SRC\\0001FFFE.SU3\r\n#C:\\SRC\\0001FFFE.TU4\r\n");
            ASSERT_TRUE(flow.out.open_source("00010002.FLO"));
        },
        [&](BundleFlow& flow) {
            return testing::as_one_move([&] {
                return merge_flow_file(flow.out.source_file(), OutboundPair::source_dir(), OutboundPair::dest_dir(),
                                       "00010002.FLO");
            });
        },
        [&](BundleFlow& flow, bool result, const testing::SweepRun& run) {
            flow.out.close_source();
            std::string dest_flow = flow.out.dest().read("dst/00010002.flo");
            // as_one_move has already tried to undo a failed merge. A change can remain only if
            // the undoing failed too, which takes a fault that persists; a single failure would
            // have let the later calls through.
            if (!result && testing::settle_unresolved_move()) {
                // Undone, as the next run's recovery would, once calls work.
                EXPECT_TRUE(run.persistent);
                // Read again because the undo may just have put the old flow file back.
                dest_flow = flow.out.dest().read("dst/00010002.flo");
            }
            if (!result) {
                EXPECT_EQ(old_flow, dest_flow);
                EXPECT_EQ(zip_b, flow.out.source().read("src/0001fffe.su3"));
                EXPECT_EQ(arj_c, flow.out.source().read("src/0001fffe.tu4"));
                // A merge may report failure only in a run where something went wrong.
                EXPECT_FALSE(run.clean());
                return;
            }
            struct Bundle {
                const char* host_name;
                const char* line;
                // The ZIP is rewritten when it joins, so only its message text can be searched
                // for; the other bundle is copied whole, so all its bytes can.
                std::string mail;  // what a destination bundle holds of it
            };
            for (const Bundle& bundle : {Bundle{"0001fffe.su3", "#C:\\SRC\\0001FFFE.SU3\n", "bravo"},
                                         Bundle{"0001fffe.tu4", "#C:\\SRC\\0001FFFE.TU4\n", arj_c}}) {
                SCOPED_TRACE(bundle.host_name);
                // Both halves are needed: a file without its line would never be sent, and a line
                // without its file would name nothing.
                const bool kept = flow.out.source().exists(std::string("src/") + bundle.host_name) &&
                                  dest_flow.find(bundle.line) != std::string::npos;
                // Or its mail lies in a destination bundle that the
                // flow file lists (a failed delete may leave the source).
                bool listed = false;
                for (const auto& [dest_name, bytes] : flow.files(flow.out.dest(), "dst")) {
                    // The "#" and the newline tie the match to a whole line, so a path that merely
                    // begins the same way does not count.
                    if (dest_flow.find("#" + flow.out.dest().host("dst/" + dest_name) + "\n") !=
                            std::string::npos &&
                        bytes.find(bundle.mail) != std::string::npos)
                        listed = true;
                }
                EXPECT_TRUE(kept || listed);
            }
            // With a start position of 0, rfind can match only at the very beginning, so this says
            // that the old content still opens the file, unchanged.
            EXPECT_EQ(0u, dest_flow.rfind(old_flow, 0));
        });
}

}  // namespace
}  // namespace tranship

namespace tranship {
namespace {

// The destination has no flow file at first, so one that the merge creates before it fails must be
// taken away again. Left behind, it would be an empty or partial list for the mailer.
TEST(MergeFlowFile, FailedMergeLeavesNoNewFlowFileBehind) {
    for (testing::HostCallKind kind : {testing::HostCallKind::read, testing::HostCallKind::write}) {
        testing::OutboundPair out;
        out.source().write("src/00010002.clo", "/home/files/a.txt\n");
        ASSERT_TRUE(out.open_source("00010002.CLO"));
        testing::FaultPlan plan;
        plan.kind = kind;
        plan.fail_at = 1;
        // The fault stays on while as_one_move undoes the move, so the cleanup has to manage
        // without the failing kind of call.
        plan.persistent = true;
        bool result;
        {
            // The faults end with this block, so the directory listing below runs on working calls
            // again.
            testing::ScopedFaults faults(plan);
            result = testing::as_one_move([&] { return merge_flow_file(out.source_file(), testing::OutboundPair::source_dir(), testing::OutboundPair::dest_dir(),
                                     "00010002.CLO"); });
        }
        EXPECT_FALSE(result);
        EXPECT_EQ(std::vector<std::string>{}, out.dest().list("dst"));
    }
}

}  // namespace
}  // namespace tranship
