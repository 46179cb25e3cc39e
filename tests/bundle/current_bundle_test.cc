/*
 * Checks which existing bundle of a node is chosen as the current one, and which empty bundles are
 * deleted on the way. MondayOutbound fixes the day and gives each file a chosen size and time; the
 * tests then call select_current_bundle or sweep_empty_bundles and compare the record, the files
 * left and the log. The choice ranks files written today by time, with ties going to the later day
 * and then the higher counter, and it puts an older file with today's code before other old ones.
 * The sweep applies the same choice to the directories listed in the global settings.
 */
#include "bundle/current_bundle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/run_settings.h"
#include "log/log.h"
#include "support/log_capture.h"
#include "support/samples.h"
#include "support/temp_drive.h"

namespace tranship {
namespace {

using testing::monday_midnight;

constexpr int64_t hour = 3600;
constexpr int64_t day = 24 * hour;

// A destination outbound D:\DST\ on a Monday, with the debug lines shown.
struct MondayOutbound {
    testing::LogCapture log;
    testing::TempDrive drive{'D'};
    const int64_t midnight = monday_midnight();

    MondayOutbound() {
        drive.make_dir("dst");
        log_settings().level = 16;
        // Fixed by hand so that the results do not depend on the real date. start_of_today is the
        // border between files of today and older ones, and entry 1 makes MO the code of today.
        Today& now = today();
        now.set = true;
        now.today_entry = 1;
        now.new_bundle_day = 1;
        now.start_of_today = midnight;
    }

    // A bundle of size bytes, last written at the given time.
    void bundle(const std::string& name, std::size_t size, int64_t written) const {
        drive.write("dst/" + name, std::string(size, 'b'));
        // Has to follow the write, which would otherwise leave the present time on the file.
        drive.set_mtime("dst/" + name, written);
    }

    std::vector<std::string> files() const { return drive.list("dst"); }
};

std::string line(const char* tag, const std::string& name, int64_t time, long size) {
    return std::string(tag) + " D:\\DST\\" + name + " " + format_date_time(time) + " " +
           std::to_string(size);
}

// What the last choice filled in.
CurrentBundle& chosen() {
    // One record serves the whole file, so a field that select_current_bundle did not fill in
    // would still show the value of an earlier choice.
    static CurrentBundle bundle;
    return bundle;
}

TEST(SelectCurrentBundle, ProposesAFreshNameOfTodayWhenTheNodeHasNone) {
    for (const char* proposed : {"D:\\DST\\0001FFFE.SU3", "D:\\DST\\0001FFFE.TZ1"}) {
        SCOPED_TRACE(proposed);
        MondayOutbound out;
        // The last digit of the name belongs to another node, so this file must not be taken even
        // though it was written today.
        out.bundle("0001fffd.mo1", 10, out.midnight + hour);  // another node's
        select_current_bundle(proposed, &chosen());
        EXPECT_EQ("D:\\DST\\0001FFFE.MO0", chosen().name);
        EXPECT_EQ(0, chosen().time);
        // A fresh name gets size 1, so it cannot be mistaken for an existing empty bundle, whose
        // size is 0. Day -1 says that no file was found.
        EXPECT_EQ(1, chosen().size);
        EXPECT_EQ(-1, chosen().day);
        EXPECT_EQ(std::vector<std::string>{line("Stat", "0001FFFE.MO0", 0, 1)}, out.log.texts());
    }
}

TEST(SelectCurrentBundle, PrefersTheNewestBundleOfTodayAndDeletesOldEmptyOnes) {
    struct Case {
        const char* what;
        std::size_t yesterday_size;
    };
    for (const Case& c : {Case{"empty bundle of yesterday", 0}, Case{"bundle of yesterday", 7}}) {
        SCOPED_TRACE(c.what);
        MondayOutbound out;
        const int64_t written = out.midnight + 9 * hour;
        out.bundle("0001fffe.mo3", 5, written);
        // Two hours before midnight is Sunday evening, so SU7 loses to MO3. At size 0 it is
        // deleted and logged as OldZ ahead of the Stat line; at size 7 it stays and leaves no
        // line.
        out.bundle("0001fffe.su7", c.yesterday_size, out.midnight - 2 * hour);
        select_current_bundle("D:\\DST\\0001FFFE.TU1", &chosen());
        EXPECT_EQ("D:\\DST\\0001FFFE.MO3", chosen().name);
        EXPECT_EQ(written, chosen().time);
        EXPECT_EQ(5, chosen().size);
        EXPECT_EQ(1, chosen().day);
        std::vector<std::string> expected;
        if (c.yesterday_size == 0) {
            expected.push_back(line("OldZ", "0001FFFE.SU7", out.midnight - 2 * hour, 0));
            EXPECT_EQ(std::vector<std::string>{"0001fffe.mo3"}, out.files());
        } else {
            EXPECT_EQ((std::vector<std::string>{"0001fffe.mo3", "0001fffe.su7"}), out.files());
        }
        expected.push_back(line("Stat", "0001FFFE.MO3", written, 5));
        EXPECT_EQ(expected, out.log.texts());
    }
}

TEST(SelectCurrentBundle, BreaksATieOfTimesByTheHigherCounter) {
    MondayOutbound out;
    const int64_t written = out.midnight + 9 * hour;
    // The sizes equal the counters, so the size in the record shows that it was filled in from the
    // same file as the name.
    out.bundle("0001fffe.mo4", 4, written);
    out.bundle("0001fffe.mo3", 3, written);
    select_current_bundle("D:\\DST\\0001FFFE.MO0", &chosen());
    EXPECT_EQ("D:\\DST\\0001FFFE.MO4", chosen().name);
    EXPECT_EQ(4, chosen().size);
}

// Files of one time, met in the search's order (sorted by name): the later
// day wins, Sunday counts as after Saturday, and an empty bundle that loses
// its place is deleted.
TEST(SelectCurrentBundle, ATieOfTimesGoesByDayThenCounter) {
    struct Case {
        const char* first;   // found first
        const char* second;
        std::size_t first_size;
        const char* chosen;
        std::vector<std::string> left;
    };
    // Tuesday beats Monday although 1 is below 7. Sunday is entry 0 but ranks above Saturday's 6.
    // With size 0, SA5 is found first, then loses to SU2 and is deleted. Wednesday, found after
    // Saturday, does not replace it. On one day the counter Z ranks above 9.
    const Case cases[] = {
        {"0001fffe.mo7", "0001fffe.tu1", 5, "0001FFFE.TU1", {"0001fffe.mo7", "0001fffe.tu1"}},
        {"0001fffe.sa5", "0001fffe.su2", 5, "0001FFFE.SU2", {"0001fffe.sa5", "0001fffe.su2"}},
        {"0001fffe.sa5", "0001fffe.su2", 0, "0001FFFE.SU2", {"0001fffe.su2"}},
        {"0001fffe.sa1", "0001fffe.we4", 5, "0001FFFE.SA1", {"0001fffe.sa1", "0001fffe.we4"}},
        {"0001fffe.mo9", "0001fffe.moz", 5, "0001FFFE.MOZ", {"0001fffe.mo9", "0001fffe.moz"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.first) + " then " + c.second);
        MondayOutbound out;
        const int64_t written = out.midnight + 9 * hour;
        out.bundle(c.first, c.first_size, written);
        out.bundle(c.second, 6, written);
        select_current_bundle("D:\\DST\\0001FFFE.MO1", &chosen());
        EXPECT_EQ(std::string("D:\\DST\\") + c.chosen, chosen().name);
        EXPECT_EQ(c.left, out.files());
    }
}

TEST(SelectCurrentBundle, TakesTodaysCodeWrittenAWeekAgoOverOlderDays) {
    MondayOutbound out;
    // Last Monday at ten: the code is today's, but the time is far before start_of_today.
    const int64_t week_ago = out.midnight - 7 * day + 10 * hour;
    out.bundle("0001fffe.mo2", 20, week_ago);
    out.bundle("0001fffe.su5", 30, out.midnight - 3 * hour);      // newer, but of yesterday
    out.bundle("0001fffe.tu1", 40, out.midnight - 6 * day);
    select_current_bundle("D:\\DST\\0001FFFE.SU5", &chosen());
    // No file was written today, so the code decides: MO2 wins over SU5, which is only three hours
    // older than midnight. None of the three is empty, so all of them stay.
    EXPECT_EQ("D:\\DST\\0001FFFE.MO2", chosen().name);
    EXPECT_EQ(week_ago, chosen().time);
    EXPECT_EQ(3u, out.files().size());
}

TEST(SelectCurrentBundle, ATodayFileOfAnyCodeCountsByItsTime) {
    MondayOutbound out;
    out.bundle("0001fffe.mo1", 10, out.midnight + 8 * hour);
    out.bundle("0001fffe.fr6", 10, out.midnight + 9 * hour);  // written today
    select_current_bundle("D:\\DST\\0001FFFE.MO1", &chosen());
    EXPECT_EQ("D:\\DST\\0001FFFE.FR6", chosen().name);
    // The day comes from the FR code, entry 5, not from the Monday on which the file was written.
    EXPECT_EQ(5, chosen().day);
}

TEST(SelectCurrentBundle, ATzProposalConsidersOnlyTzBundles) {
    MondayOutbound out;
    out.bundle("0001fffe.tz3", 10, out.midnight + 8 * hour);
    out.bundle("0001fffe.mo5", 10, out.midnight + 9 * hour);
    out.bundle("0001fffe.tz4", 0, out.midnight - day);  // empty, passed over: deleted
    select_current_bundle("D:\\DST\\0001FFFE.TZ1", &chosen());
    // MO5 is an hour newer but does not count for a TZ proposal. TZ has entry 7 in the day table,
    // after the seven weekdays.
    EXPECT_EQ("D:\\DST\\0001FFFE.TZ3", chosen().name);
    EXPECT_EQ(7, chosen().day);
    EXPECT_EQ((std::vector<std::string>{"0001fffe.mo5", "0001fffe.tz3"}), out.files());

    out.log.clear();
    // With a weekday proposal the same directory gives MO5, as TZ3 belongs to the other family.
    select_current_bundle("D:\\DST\\0001FFFE.MO1", &chosen());
    EXPECT_EQ("D:\\DST\\0001FFFE.MO5", chosen().name);
}

TEST(SelectCurrentBundle, OfTwoEmptyBundlesOfTodayKeepsTheChosenOne) {
    MondayOutbound out;
    out.bundle("0001fffe.mo1", 0, out.midnight + 8 * hour);
    out.bundle("0001fffe.mo2", 0, out.midnight + 9 * hour);
    select_current_bundle("D:\\DST\\0001FFFE.MO1", &chosen());
    // MO2 is newer and wins. MO1 is deleted when it loses its place, even though it is of today,
    // while the chosen file stays although it is empty too; a caller has to be ready for size 0.
    EXPECT_EQ("D:\\DST\\0001FFFE.MO2", chosen().name);
    EXPECT_EQ(0, chosen().size);
    EXPECT_EQ(std::vector<std::string>{"0001fffe.mo2"}, out.files());
    EXPECT_EQ((std::vector<std::string>{line("OldZ", "0001FFFE.MO1", out.midnight + 8 * hour, 0),
                                        line("Stat", "0001FFFE.MO2", out.midnight + 9 * hour, 0)}),
              out.log.texts());
}

TEST(SelectCurrentBundle, PassesOverFilesThatAreNoBundles) {
    MondayOutbound out;
    out.bundle("0001fffe.mo", 10, out.midnight + 9 * hour);    // no counter
    out.bundle("0001fffe.flo", 10, out.midnight + 9 * hour);   // no day code
    out.bundle("0001fffe.out", 0, out.midnight - day);         // empty, but no bundle
    select_current_bundle("D:\\DST\\0001FFFE.MO1", &chosen());
    // None of the three names has both a day code and a counter, so the node counts as having no
    // bundle. The empty .out file must not be deleted either, as the rule for empty files covers
    // bundles alone.
    EXPECT_EQ("D:\\DST\\0001FFFE.MO0", chosen().name);
    EXPECT_EQ(3u, out.files().size());
}

TEST(SelectCurrentBundle, APathWithoutExtensionLeavesTheRecordCleared) {
    MondayOutbound out;
    out.bundle("0001fffe.mo1", 10, out.midnight + 9 * hour);
    // Put there so that an early return that left the record as it was would be noticed.
    chosen().name = "left over";
    // The only dot is in the directory name, so the bundle has no extension. The record then has
    // size 0, unlike the 1 of a fresh name, and an empty name that a caller can test for.
    select_current_bundle("D:\\DST.X\\0001FFFE", &chosen());
    EXPECT_EQ("", chosen().name);
    EXPECT_EQ(0, chosen().size);
    EXPECT_EQ(-1, chosen().day);
    EXPECT_TRUE(out.log.texts().empty());
}

TEST(SweepEmptyBundles, RemovesEmptyBundlesOfEarlierDaysOnly) {
    MondayOutbound out;
    CopyPath copy;
    copy.zone = 2;
    copy.source_dir = "C:\\SRC\\";
    copy.dest_dir = "D:\\DST\\";
    // The sweep takes its directories from the destinations of these paths, so the path has to be
    // added before the call.
    settings().copy_paths.push_back(copy);
    // Node 1: today's code, empty, written a week ago; met while sweeping
    // Sunday's entry for the node's other bundle.
    out.bundle("00000001.mo1", 0, out.midnight - 7 * day);
    out.bundle("00000001.su2", 9, out.midnight - 5 * hour);
    // Node 2: an empty bundle of Tuesday last week.
    out.bundle("00000002.tu3", 0, out.midnight - 6 * day);
    // Node 3: old, but not empty.
    out.bundle("00000003.fr1", 9, out.midnight - 3 * day);
    // Node 4: empty, but of today.
    out.bundle("00000004.mo1", 0, out.midnight + hour);
    // Node 5: TZ bundles are not swept.
    out.bundle("00000005.tz4", 0, out.midnight - 2 * day);

    sweep_empty_bundles();

    EXPECT_EQ((std::vector<std::string>{"00000001.su2", "00000003.fr1", "00000004.mo1",
                                        "00000005.tz4"}),
              out.files());
    const std::vector<std::string> texts = out.log.texts();
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ("Look D:\\DST\\????????.SU?", texts.front());
    // The sweep goes through the day codes from Sunday on. The SU pattern finds node 1's SU2, but
    // the current bundle of that node is MO1, which has today's code. It is empty and a week old,
    // so it is removed, while SU2 with its 9 bytes stays.
    const std::vector<std::string> expected_sunday = {
        "Look D:\\DST\\????????.SU?",
        "Find D:\\DST\\00000001.SU2",
        line("Stat", "00000001.MO1", out.midnight - 7 * day, 0),
        line("Got ", "00000001.MO1", out.midnight - 7 * day, 0),
        line("OldZ", "00000001.MO1", out.midnight - 7 * day, 0),
        "Look D:\\DST\\????????.MO?",
    };
    // Guards the iterator arithmetic below, which would run past the end of a shorter log. Only
    // the first lines are compared; those for the other day codes are left open.
    ASSERT_GE(texts.size(), expected_sunday.size());
    EXPECT_EQ(expected_sunday, std::vector<std::string>(texts.begin(),
                                                        texts.begin() + expected_sunday.size()));
}

TEST(SweepEmptyBundles, AlsoSweepsThePointDirectoriesThatExist) {
    MondayOutbound out;
    CopyPath copy;
    copy.zone = 2;
    copy.source_dir = "C:\\SRC\\";
    copy.dest_dir = "D:\\DST\\";
    settings().copy_paths.push_back(copy);
    // The extension is accepted in upper and lower case. Within such a directory the same rules
    // hold: the old empty TU3 goes, FR1 stays for its data and today's MO1 stays for its time.
    out.bundle("0118006B.PNT/00000001.tu3", 0, out.midnight - 6 * day);  // old and empty
    out.bundle("0118006B.PNT/00000001.fr1", 9, out.midnight - 3 * day);
    out.bundle("0118006c.pnt/00000002.mo1", 0, out.midnight + hour);     // today's
    out.bundle("other.dir/00000001.tu3", 0, out.midnight - 6 * day);    // no point directory

    sweep_empty_bundles();

    EXPECT_EQ((std::vector<std::string>{"00000001.fr1"}), out.drive.list("dst/0118006B.PNT"));
    EXPECT_EQ((std::vector<std::string>{"00000002.mo1"}), out.drive.list("dst/0118006c.pnt"));
    // An old empty bundle survives here because the directory does not end in .PNT and so is never
    // entered.
    EXPECT_EQ((std::vector<std::string>{"00000001.tu3"}), out.drive.list("dst/other.dir"));
}

}  // namespace
}  // namespace tranship
