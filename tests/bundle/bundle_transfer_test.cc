/*
 * Runs transfer_bundle against real files on two temporary drives and compares the result, the
 * files on both sides and the log lines with what is expected. A BundleOutbound sets up the drives
 * and a Monday as the current day; a test then places a source and perhaps a destination bundle,
 * calls transfer and reads back bundle_path, the files and the log. The outcomes covered are a
 * plain copy to a fresh name, a merge into the current bundle, a move to a later name after a
 * clash, and a failure that keeps the source. The day state and the size limits live in global
 * settings, so they have to be set before the transfer they are meant for. The last test repeats
 * five of these scenes with host calls failing.
 */
#include "bundle/bundle_transfer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "bundle/archive_builders.h"
#include "bundle/bundle_copy.h"
#include "bundle/current_bundle.h"
#include "common/run_settings.h"
#include "log/log.h"
#include "outbound/outbound_fixture.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "support/fault_plan.h"
#include "support/fault_sweep.h"
#include "support/samples.h"

namespace tranship {
namespace {

using testing::arc_end;
using testing::arc_entry;
using testing::arj_end;
using testing::arj_file;
using testing::arj_main;
using testing::lzh_end;
using testing::lzh_entry;
using testing::monday_midnight;
using testing::zip_archive;

constexpr int64_t hour = 3600;
constexpr int64_t day = 24 * hour;

// The A archives serve as the destination and the B archives as the source. Their entry names
// differ, so two of one format can be merged, while a pair of different formats makes a clash.
const std::string zip_a = zip_archive({{"A.PKT", "alpha packet"}});
const std::string zip_b = zip_archive({{"B.PKT", "bravo packet"}});
const std::string arj_a = arj_main() + arj_file("A.PKT", "alpha packet") + arj_end();
const std::string arj_b = arj_main() + arj_file("B.PKT", "bravo packet") + arj_end();
const std::string arc_a = arc_entry("A.PKT", "alpha packet") + arc_end();
const std::string arc_b = arc_entry("B.PKT", "bravo packet") + arc_end();
const std::string lzh_a = lzh_entry("A.PKT", "alpha packet") + lzh_end();
const std::string lzh_b = lzh_entry("B.PKT", "bravo packet") + lzh_end();

// Node 2:1/2's outbounds C:\SRC\ and D:\DST\ on a Monday, with every debug
// line shown.
struct BundleOutbound {
    testing::OutboundPair pair;
    const int64_t midnight = monday_midnight();
    // Handed to transfer_bundle by each transfer of this fixture, so two transfers in one test
    // share the same buffer.
    std::vector<unsigned char> work_area;
    std::string bundle_path;  // the transfer's destination bundle

    BundleOutbound() {
        log_settings().level = 16;
        // The day comes from these global values, so the names expected below hold on whatever
        // date the tests run. Entry 1 is Monday, as Sunday is entry 0. new_bundle_day starts equal
        // to today_entry and moves on when a clash runs past the last counter of a day.
        Today& now = today();
        now.set = true;
        now.today_entry = 1;
        now.new_bundle_day = 1;
        now.start_of_today = midnight;
    }

    void source(const std::string& host_name, const std::string& bytes) const {
        pair.source().write("src/" + host_name, bytes);
    }
    std::string source_bytes(const std::string& host_name) const {
        return pair.source().read("src/" + host_name);
    }
    bool has_source(const std::string& host_name) const {
        return pair.source().exists("src/" + host_name);
    }
    // The time is set after the write, because writing the file would stamp it with the present
    // time. The choice of the current bundle depends on this time.
    void dest(const std::string& host_name, const std::string& bytes, int64_t written) const {
        pair.dest().write("dst/" + host_name, bytes);
        pair.dest().set_mtime("dst/" + host_name, written);
    }
    std::string dest_bytes(const std::string& host_name) const {
        return pair.dest().read("dst/" + host_name);
    }
    /// Every destination file with its bytes.
    std::map<std::string, std::string> dest_files() const {
        // Comparing the whole map with an expected one catches a stray or deleted file as well as
        // wrong bytes.
        std::map<std::string, std::string> files;
        for (const std::string& name : pair.dest().list("dst")) files[name] = dest_bytes(name);
        return files;
    }
    // bundle_path is filled in by the call itself, so it tells which bundle was used only for the
    // latest transfer.
    TransferResult transfer(const std::string& name, const std::string& dest_dir = "D:\\DST\\") {
        return transfer_bundle("C:\\SRC\\" + name, dest_dir, work_area, &bundle_path);
    }
    std::vector<std::string> texts() const { return pair.log().texts(); }
    bool logged(const std::string& text) const { return pair.log().has(text); }
};

// The tag has to be four characters wide to match the log, which is why "Got " is passed with a
// trailing space.
std::string stat_line(const char* tag, const std::string& path, int64_t time, long size) {
    return std::string(tag) + " " + path + " " + format_date_time(time) + " " +
           std::to_string(size);
}

// The level-4 line of a merge ("Zip") or of the plain copy ("").
std::string moved_line(const std::string& dest_name, const char* how) {
    // The widths must equal those of the log line: an 8.3 name such as 0001FFFE.MO0 fills its 12
    // columns exactly, "DST" is padded to 12, and an empty how still takes its three columns.
    char text[128];
    std::snprintf(text, sizeof text, "     %-12s -> %-12s %3s %s", dest_name.c_str(), "DST", how,
                  "2:1/2");
    return text;
}

TEST(StartsNewBundle, FollowsTheLimitsOfMaxsize) {
    // 100 kilobytes give a maximum of 100 * 1024 = 102400, a low limit of an eighth of that,
    // 12800, and a high limit of five quarters, 128000.
    const BundleLimits limits = bundle_limits_from_kilobytes(100);
    ASSERT_EQ(102400, limits.max_size);
    ASSERT_EQ(12800, limits.low_limit);
    ASSERT_EQ(128000, limits.high_limit);
    constexpr int32_t largest = std::numeric_limits<int32_t>::max();
    struct Case {
        const char* what;
        int64_t current;
        int64_t source;
        bool limited;  // MAXSIZE 100, else the default limits
        bool starts;
    };
    // 100000 + 10000 passes the maximum, but the source is under 12800 and the total under 128000,
    // so it joins. With 20000 both parts reach the low limit and a new bundle starts. 5000 +
    // 130000 reaches the high limit, where a small part no longer helps. 12800 + 89600 is exactly
    // 102400 and starts one; 12799 + 89601 has the same total, but its current part is one byte
    // too small. Sizes 1 and 0 stay even at 200000.
    const Case cases[] = {
        {"a small source joins below the high limit", 100000, 10000, true, false},
        {"both parts large", 100000, 20000, true, true},
        {"a small current bundle takes a large source", 5000, 100000, true, false},
        {"the total reaches the high limit", 5000, 130000, true, true},
        {"the total exactly at the limit", 12800, 89600, true, true},
        {"one byte below the low limit", 12799, 89601, true, false},
        {"a fresh name is never left", 1, 200000, true, false},
        {"an empty bundle is never left", 0, 200000, true, false},
        {"default limits: no new bundle for size", 100000, 2000000000, false, false},
        {"default limits: a joined size past 2 GiB begins a new one", 2147483000, 1000, false,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.limited) {
            // The function takes the source size first, while the table lists the current size
            // first.
            EXPECT_EQ(c.starts, starts_new_bundle(c.source, c.current, limits.max_size,
                                                  limits.low_limit, limits.high_limit));
        } else {
            // With a low limit of 0 and both other limits at 2147483647, the total alone decides:
            // 100000 + 2000000000 stays below it, 2147483000 + 1000 = 2147484000 does not. The
            // 64-bit sizes hold such a sum without overflow.
            EXPECT_EQ(c.starts, starts_new_bundle(c.source, c.current, largest, 0, largest));
        }
    }
}

TEST(TransferBundle, AMissingOrEmptySourceIsDeletedAndReported) {
    for (bool exists : {false, true}) {
        SCOPED_TRACE(exists ? "empty source" : "no source");
        BundleOutbound out;
        if (exists) out.source("0001fffe.mo3", "");
        EXPECT_EQ(TransferResult::missing, out.transfer("0001fffe.mo3"));
        // This is the whole log, so the transfer ends before any line about a destination bundle
        // is written.
        EXPECT_EQ(std::vector<std::string>{"Miss C:\\SRC\\0001fffe.mo3"}, out.texts());
        EXPECT_FALSE(out.has_source("0001fffe.mo3"));
        EXPECT_TRUE(out.dest_files().empty());
    }
}

TEST(TransferBundle, CopiesIntoAFreshNameOfTodayAndMakesItDurable) {
    BundleOutbound out;
    const std::string bytes = "bundle bytes";
    out.source("0001fffe.tu7", bytes);
    // The name changes from TU7 to MO0 because the node has no bundle at the destination and today
    // is Monday; the day and counter of the source play no part.
    testing::FaultPlan recorder;  // no faults: only the call log
    TransferResult result;
    {
        // The inner scope limits the recording to the transfer, so that reading the files back
        // below adds nothing to the call log.
        testing::ScopedFaults faults(recorder);
        result = out.transfer("0001fffe.tu7");
    }
    EXPECT_EQ(TransferResult::moved, result);
    EXPECT_EQ("D:\\DST\\0001FFFE.MO0", out.bundle_path);
    EXPECT_EQ((std::map<std::string, std::string>{{"0001fffe.mo0", bytes}}), out.dest_files());
    EXPECT_EQ(bytes, out.source_bytes("0001fffe.tu7"));  // the caller deletes it
    // A fresh name is recorded with time 0 and size 1, which is where the 1 in "1 + 12" comes
    // from; 12 is the length of the source.
    EXPECT_EQ((std::vector<std::string>{
                  "Find D:\\DST\\0001FFFE.TU7",
                  stat_line("Stat", "D:\\DST\\0001FFFE.MO0", 0, 1),
                  stat_line("Got ", "D:\\DST\\0001FFFE.MO0", 0, 1),
                  "File D:\\DST\\0001FFFE.MO0 1 + 12",
                  moved_line("0001FFFE.MO0", ""),
              }),
              out.texts());
    // The new name is on disk before any data, the data before the return.
    // (Windows has no flush of a directory: there a file's flush makes its name durable.)
    using testing::call_names;
    const std::vector<std::string>& calls = recorder.call_log;
    // (pwrite: the POSIX layer writes at offsets.)
    const auto is_write = [](const std::string& call) { return call == call_names.write || call == "pwrite"; };
    // The first write is sought from the front and the last one from the back, so the ranges
    // searched below are the calls before any data and the calls after all of it.
    const auto first_write = std::find_if(calls.begin(), calls.end(), is_write);
    const auto last_write = std::find_if(calls.rbegin(), calls.rend(), is_write);
    ASSERT_NE(calls.end(), first_write);
    // The name is null on a platform without a directory flush. Elsewhere, find returning its end,
    // first_write, would mean that no directory flush came before the data.
    if (call_names.flush_directory) {
        EXPECT_NE(first_write, std::find(calls.begin(), first_write, call_names.flush_directory));
    }
    // Both iterators run backwards, so the range from rbegin to last_write holds the calls made
    // after the last write, and a flush must be among them.
    EXPECT_NE(calls.rbegin(), last_write);
    EXPECT_NE(last_write, std::find(calls.rbegin(), last_write, call_names.flush));
}

TEST(TransferBundle, MovesOnFromAnEmptyAFullOrAnOutOfRangeBundle) {
    struct File {
        const char* name;
        std::size_t size;
    };
    struct Case {
        const char* what;
        File current;
        bool limited;
        std::vector<std::string> lines;  // the level-13 and level-12 lines
        const char* taken;               // the host name the bundle lands in
    };
    // The source is 20000 bytes and the top counter is 9. The empty MO2 is deleted and the name
    // moves to MO3. MOB is past the top, so it moves to TU0 and the old file stays. In the third
    // case both steps move the name: the deletion leads from MOB to TU0, and the counter step logs
    // TU0 and goes on to TU1. In the last, 100000 + 20000 = 120000 exceeds 102400 with both parts
    // above 12800, so MO2 is taken.
    const Case cases[] = {
        {"an empty current bundle is deleted",
         {"0001fffe.mo2", 0},
         false,
         {"Zero D:\\DST\\0001FFFE.MO2", "File D:\\DST\\0001FFFE.MO3 0 + 20000"},
         "0001fffe.mo3"},
        {"a counter past the top",
         {"0001fffe.mob", 10},
         false,
         {"Name D:\\DST\\0001FFFE.MOB", "File D:\\DST\\0001FFFE.TU0 0 + 20000"},
         "0001fffe.tu0"},
        {"an empty bundle with a counter past the top moves twice",
         {"0001fffe.mob", 0},
         false,
         {"Zero D:\\DST\\0001FFFE.MOB", "Name D:\\DST\\0001FFFE.TU0",
          "File D:\\DST\\0001FFFE.TU1 0 + 20000"},
         "0001fffe.tu1"},
        {"a bundle that would grow too large",
         {"0001fffe.mo1", 100000},
         true,
         {"Big  D:\\DST\\0001FFFE.MO1 120000 (100000 + 20000)",
          "File D:\\DST\\0001FFFE.MO2 0 + 20000"},
         "0001fffe.mo2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BundleOutbound out;
        // The other cases run without these limits, so there the size alone does not cause a
        // change of name.
        if (c.limited) {
            const BundleLimits limits = bundle_limits_from_kilobytes(100);
            settings().max_bundle_size = limits.max_size;
            settings().bundle_low_limit = limits.low_limit;
            settings().bundle_high_limit = limits.high_limit;
        }
        const std::string current(c.current.size, 'c');
        out.dest(c.current.name, current, out.midnight + 9 * hour);
        const std::string bytes(20000, 's');
        out.source("0001fffe.mo5", bytes);
        EXPECT_EQ(TransferResult::moved, out.transfer("0001fffe.mo5"));

        std::map<std::string, std::string> expected{{c.taken, bytes}};
        // A current bundle with data must survive unchanged beside the new one; an empty one must
        // be gone from the directory.
        if (c.current.size > 0) expected[c.current.name] = current;
        EXPECT_EQ(expected, out.dest_files());
        std::vector<std::string> lines;
        // Keeps just the lines that tell why a name was left and where the bundle went; rfind with
        // position 0 tests for a prefix.
        for (const std::string& text : out.texts()) {
            if (text.rfind("Zero", 0) == 0 || text.rfind("Name", 0) == 0 ||
                text.rfind("Big", 0) == 0 || text.rfind("File", 0) == 0)
                lines.push_back(text);
        }
        EXPECT_EQ(c.lines, lines);
    }
}

TEST(TransferBundle, JoinsTheCurrentBundleOfTheSameFormat) {
    struct Case {
        const char* how;
        std::string dest;
        std::string source;
        std::string merged;
    };
    // The merged archive holds the destination's entries first, then the source's, and a single
    // end mark. It is compared byte for byte, so the builders must lay out an archive just as the
    // merge does.
    const Case cases[] = {
        {"Arj", arj_a, arj_b,
         arj_main() + arj_file("A.PKT", "alpha packet") + arj_file("B.PKT", "bravo packet") +
             arj_end()},
        {"Zip", zip_a, zip_b, zip_archive({{"A.PKT", "alpha packet"}, {"B.PKT", "bravo packet"}})},
        {"Lzh", lzh_a, lzh_b,
         lzh_entry("A.PKT", "alpha packet") + lzh_entry("B.PKT", "bravo packet") + lzh_end()},
        {"Arc", arc_a, arc_b,
         arc_entry("A.PKT", "alpha packet") + arc_entry("B.PKT", "bravo packet") + arc_end()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        BundleOutbound out;
        out.dest("0001fffe.mo1", c.dest, out.midnight + 9 * hour);
        // A Sunday name joins Monday's MO1: the current bundle is chosen by node and time, not by
        // the name of the source.
        out.source("0001fffe.su4", c.source);
        EXPECT_EQ(TransferResult::moved, out.transfer("0001fffe.su4"));
        EXPECT_EQ("D:\\DST\\0001FFFE.MO1", out.bundle_path);
        EXPECT_EQ((std::map<std::string, std::string>{{"0001fffe.mo1", c.merged}}),
                  out.dest_files());
        EXPECT_EQ(c.source, out.source_bytes("0001fffe.su4"));
        const std::vector<std::string> texts = out.texts();
        ASSERT_FALSE(texts.empty());
        EXPECT_EQ(moved_line("0001FFFE.MO1", c.how), texts.back());
        // A merge must not be followed by a plain copy as well, which would send the packets
        // twice.
        EXPECT_FALSE(out.logged(moved_line("0001FFFE.MO1", "")));
    }
}

TEST(TransferBundle, AFailedMergeLeavesBothBundlesAsTheyWere) {
    BundleOutbound out;
    // Cutting 10 bytes leaves the start of the ZIP intact but its closing record incomplete. The
    // format is still recognised, so the transfer tries a merge and does not treat the source as a
    // clash.
    const std::string damaged = zip_b.substr(0, zip_b.size() - 10);
    out.dest("0001fffe.mo1", zip_a, out.midnight + 9 * hour);
    out.source("0001fffe.mo7", damaged);
    EXPECT_EQ(TransferResult::failed, out.transfer("0001fffe.mo7"));
    EXPECT_EQ((std::map<std::string, std::string>{{"0001fffe.mo1", zip_a}}), out.dest_files());
    EXPECT_EQ(damaged, out.source_bytes("0001fffe.mo7"));
    // The line is logged although the merge fails, so its presence does not prove that a bundle
    // was moved; the result does.
    EXPECT_TRUE(out.logged(moved_line("0001FFFE.MO1", "Zip")));
}

TEST(TransferBundle, AFormatClashCopiesTheBundleWholeUnderTheNextName) {
    struct Case {
        const char* what;
        const char* dest_name;
        std::string dest;
        const char* source_name;
        std::string source;
        const char* taken;
        int16_t new_bundle_day;  // afterwards
    };
    // MO3 has a free counter after it, so the day stays 1. After MO9 the name takes the day
    // following new_bundle_day, 1 to 2, which gives TU0 and leaves 2 behind. TZ9 wraps to TZ0 and
    // leaves the day alone. Two files of unknown format clash too, since there is no way to join
    // them.
    const Case cases[] = {
        {"ARJ into ZIP", "0001fffe.mo3", zip_a, "0001fffe.tu7", arj_b, "0001fffe.mo4", 1},
        {"ZIP into ARC", "0001fffe.mo3", arc_a, "0001fffe.tu7", zip_b, "0001fffe.mo4", 1},
        {"two files of no archive format", "0001fffe.mo3", "plain text", "0001fffe.tu7",
         "more text", "0001fffe.mo4", 1},
        {"the last counter goes on with the day after today", "0001fffe.mo9", zip_a,
         "0001fffe.tu7", arj_b, "0001fffe.tu0", 2},
        {"TZ stays TZ", "0001fffe.tz9", zip_a, "0001fffe.tz1", arj_b, "0001fffe.tz0", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BundleOutbound out;
        out.dest(c.dest_name, c.dest, out.midnight + 9 * hour);
        out.source(c.source_name, c.source);
        EXPECT_EQ(TransferResult::moved, out.transfer(c.source_name));
        // The clashing bundle keeps its bytes and the source arrives whole under the new name;
        // nothing is split between the two.
        EXPECT_EQ((std::map<std::string, std::string>{{c.dest_name, c.dest}, {c.taken, c.source}}),
                  out.dest_files());
        EXPECT_EQ(c.new_bundle_day, today().new_bundle_day);

        std::string clashed = c.dest_name;
        std::string taken = c.taken;
        std::string source_name = c.source_name;
        // The files on the host are in lower case, while the log lines and bundle_path carry
        // upper-case DOS names, so the expected names are converted before the comparison.
        for (std::string* name : {&clashed, &taken, &source_name}) {
            std::transform(name->begin(), name->end(), name->begin(), ::toupper);
        }
        EXPECT_EQ("D:\\DST\\" + taken, out.bundle_path);
        const std::vector<std::string> texts = out.texts();
        ASSERT_GE(texts.size(), 2u);
        const std::string oops =
            "Oops " + source_name + " <> " + clashed + " 2:1/2 different compression.";
        // The clash is reported just before the copy it leads to, so the two lines are checked
        // from the end of the log.
        EXPECT_EQ(oops, texts[texts.size() - 2]);
        EXPECT_EQ(moved_line(taken, ""), texts.back());
    }
}

// Two crashmail runs within one second name their packets alike; a receiver
// that unpacks with overwrite (unzip -o, case folded) would keep one of them.
TEST(TransferBundle, AnEntryNameTheBundleHoldsTakesTheNextName) {
    struct Case {
        const char* what;
        std::string dest;
        std::string source;
    };
    // The repeated name differs in case or in folder, so the comparison has to ignore both. In
    // most cases it is the second entry on each side, which a check of the first entry alone would
    // let through.
    const Case cases[] = {
        {"ARJ", arj_main() + arj_file("A.PKT", "alpha") + arj_file("37069400.PKT", "first") + arj_end(),
         arj_main() + arj_file("C.PKT", "charlie") + arj_file("37069400.pkt", "second") + arj_end()},
        {"ZIP", zip_archive({{"A.PKT", "alpha"}, {"37069400.PKT", "first"}}),
         zip_archive({{"C.PKT", "charlie"}, {"37069400.pkt", "second"}})},
        {"ZIP, the same name in another folder", zip_archive({{"37069400.pkt", "first"}}),
         zip_archive({{"out/37069400.PKT", "second"}})},
        {"LZH, a level 2 name", lzh_entry("A.PKT", "alpha") + lzh_entry("37069400.PKT", "first") + lzh_end(),
         lzh_entry("C.PKT", "charlie", 2) + lzh_entry("37069400.pkt", "second", 2) + lzh_end()},
        {"ARC", arc_entry("A.PKT", "alpha") + arc_entry("37069400.PKT", "first") + arc_end(),
         arc_entry("C.PKT", "charlie") + arc_entry("37069400.pkt", "second") + arc_end()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BundleOutbound out;
        out.dest("0001fffe.mo1", c.dest, out.midnight + 9 * hour);
        out.source("0001fffe.su4", c.source);
        EXPECT_EQ(TransferResult::moved, out.transfer("0001fffe.su4"));
        EXPECT_EQ("D:\\DST\\0001FFFE.MO2", out.bundle_path);
        // The whole source goes to MO2, including C.PKT, which would have fitted into MO1. The old
        // bundle must not have received any part of it.
        EXPECT_EQ((std::map<std::string, std::string>{{"0001fffe.mo1", c.dest}, {"0001fffe.mo2", c.source}}),
                  out.dest_files());
        const std::vector<std::string> texts = out.texts();
        ASSERT_GE(texts.size(), 2u);
        // Only the start of the line is compared: the tag and the bundle that already holds the
        // name.
        EXPECT_EQ(0u, texts[texts.size() - 2].rfind("Same D:\\DST\\0001FFFE.MO1 ", 0));
        EXPECT_EQ(moved_line("0001FFFE.MO2", ""), texts.back());
    }
}

TEST(TransferBundle, EachDayClashOfARunTakesTheDayAfterThePrevious) {
    BundleOutbound out;
    out.dest("0001fffe.mo9", zip_a, out.midnight + 9 * hour);
    out.dest("0001fffd.mo9", zip_a, out.midnight + 9 * hour);
    out.source("0001fffe.mo7", arj_b);
    out.source("0001fffd.mo7", arj_b);
    // This clash raises the shared new_bundle_day from 1 to 2 and takes TU0. The next one, for
    // another node, starts from 2 and takes WE0 although its own TU0 is free, so the order of the
    // two transfers matters.
    EXPECT_EQ(TransferResult::moved, out.transfer("0001fffe.mo7"));
    EXPECT_EQ("D:\\DST\\0001FFFE.TU0", out.bundle_path);
    EXPECT_EQ(TransferResult::moved, out.transfer("0001fffd.mo7"));
    EXPECT_EQ("D:\\DST\\0001FFFD.WE0", out.bundle_path);
}

TEST(TransferBundle, AClashPassesOverNamesThatHoldData) {
    BundleOutbound out;
    out.dest("0001fffe.mo3", zip_a, out.midnight + 9 * hour);
    // MO4 is an hour older than MO3, so MO3 is the current bundle and the search for a free name
    // starts there. It finds data in MO4 and goes on to MO5.
    out.dest("0001fffe.mo4", "older bundle", out.midnight + 8 * hour);
    out.source("0001fffe.mo7", arj_b);
    EXPECT_EQ(TransferResult::moved, out.transfer("0001fffe.mo7"));
    EXPECT_EQ("D:\\DST\\0001FFFE.MO5", out.bundle_path);
    EXPECT_EQ((std::map<std::string, std::string>{{"0001fffe.mo3", zip_a},
                                                  {"0001fffe.mo4", "older bundle"},
                                                  {"0001fffe.mo5", arj_b}}),
              out.dest_files());
}

TEST(TransferBundle, AClashWithNoFreeNameLeavesEverythingAsItWas) {
    BundleOutbound out;
    // Seven day codes with ten counters each fill all 70 names the search can try under top
    // counter 9. They are two days old, so that none of them competes to be the current bundle.
    for (const char* code : {"su", "mo", "tu", "we", "th", "fr", "sa"}) {
        for (char counter = '0'; counter <= '9'; ++counter) {
            const std::string name = std::string("0001fffe.") + code + counter;
            out.dest(name, "full " + name, out.midnight - 2 * day);
        }
    }
    // Overwrites one of the 70 with a ZIP of today, which makes it the current bundle and the ARJ
    // source a clash.
    out.dest("0001fffe.mo3", zip_a, out.midnight + 9 * hour);
    out.source("0001fffe.mo7", arj_b);
    const std::map<std::string, std::string> before = out.dest_files();
    EXPECT_EQ(TransferResult::failed, out.transfer("0001fffe.mo7"));
    EXPECT_EQ(before, out.dest_files());
    EXPECT_EQ(arj_b, out.source_bytes("0001fffe.mo7"));
    ASSERT_FALSE(out.texts().empty()) << "no line for the failed transfer";
    // The line names the bundle the search started from, not the last name it tried.
    EXPECT_EQ("No free bundle name after D:\\DST\\0001FFFE.MO3", out.texts().back());
}

TEST(TransferBundle, FillsAnEmptyDestinationFileWhateverTheFormat) {
    BundleOutbound out;
    // A TZ bundle finds no TZ bundle of the node; the fresh name of today
    // exists, empty.
    out.dest("0001fffe.mo0", "", out.midnight - day);
    // The record of a fresh name says size 1, but the file that is opened turns out to be empty.
    // It holds no format to clash with, so it is filled and no further name is taken.
    out.source("0001fffe.tz1", zip_b);
    EXPECT_EQ(TransferResult::moved, out.transfer("0001fffe.tz1"));
    EXPECT_EQ((std::map<std::string, std::string>{{"0001fffe.mo0", zip_b}}), out.dest_files());
    ASSERT_FALSE(out.texts().empty()) << "no line for the move";
    // The empty method column shows a plain copy, not a ZIP merge, although the source is a ZIP.
    EXPECT_EQ(moved_line("0001FFFE.MO0", ""), out.texts().back());
}

TEST(TransferBundle, ADestinationThatCannotBeOpenedKeepsTheSource) {
    BundleOutbound out;
    out.source("0001fffe.mo1", zip_b);
    // The fixture makes no GONE directory, so a name can be chosen but the file cannot be created.
    EXPECT_EQ(TransferResult::failed, out.transfer("0001fffe.mo1", "D:\\GONE\\"));
    ASSERT_FALSE(out.texts().empty()) << "no line for the failed open";
    EXPECT_EQ("Error opening D:\\GONE\\0001FFFE.MO0", out.texts().back());
    EXPECT_EQ(zip_b, out.source_bytes("0001fffe.mo1"));
}

TEST(CopyWholeFile, NeverWritesOverData) {
    testing::LogCapture log;
    testing::TempDrive drive('D');
    drive.write("old", "old data");
    // Longer than the old data, so that even a partial overwrite or an append would show.
    drive.write("new", "new data, longer");
    platform::DosError error;
    DestinationFile dest;
    dest.path = "D:\\OLD";
    // Opening with read_write_create must keep the contents of an existing file: the old data is
    // still expected at the end.
    dest.handle.reset(platform::dos_open(dest.path, OpenMode::read_write_create, ShareMode::compatibility, &error));
    platform::FileHandle source(platform::dos_open("D:\\NEW", OpenMode::read_only,
                                                   ShareMode::compatibility, &error));
    EXPECT_EQ(CopyOutcome::write_failed, copy_whole(dest, source));
    // copy_whole closes both handles on failure too, so the caller must not use them after the
    // call.
    EXPECT_FALSE(dest.handle.is_open());
    EXPECT_FALSE(source.is_open());
    EXPECT_EQ("old data", drive.read("old"));
}

// Every point at which a host call can fail, once or for good: the
// transfer says moved only with the bundle in place, and otherwise leaves
// the source whole and the destination as it was.
TEST(TransferBundle, NoHostFaultLosesTheBundleOrTearsTheDestination) {
    struct Scene {
        const char* what;
        const char* dest_name;  // empty: no destination bundle
        std::string dest;
        const char* source_name;
        std::string source;
    };
    // The first scene has no destination file at all, while the last has one that exists and is
    // empty; prepare tells them apart by the name, not by the bytes.
    const Scene scenes[] = {
        {"a copy to a fresh name", "", "", "0001fffe.mo1", std::string(300000, 'p')},
        {"a ZIP merge", "0001fffe.mo1", zip_a, "0001fffe.mo5", zip_b},
        {"an ARJ merge", "0001fffe.mo1", arj_a, "0001fffe.mo5", arj_b},
        {"a clash and a copy", "0001fffe.mo1", zip_a, "0001fffe.mo5", arj_b},
        {"a copy into an empty file", "0001fffe.mo0", "", "0001fffe.tz5", zip_b},
    };
    for (const Scene& scene : scenes) {
        SCOPED_TRACE(scene.what);
        // Used for the fault-free run and for the runs of the sweep, so that they all start from
        // the same files.
        auto prepare = [&](BundleOutbound& out) {
            if (*scene.dest_name) out.dest(scene.dest_name, scene.dest, out.midnight + 9 * hour);
            out.source(scene.source_name, scene.source);
        };
        // The fault-free run supplies the two end states that the sweep measures against: the
        // destination before the transfer and after a complete one.
        std::map<std::string, std::string> before;
        std::map<std::string, std::string> moved;
        {
            BundleOutbound out;
            prepare(out);
            before = out.dest_files();
            ASSERT_EQ(TransferResult::moved, out.transfer(scene.source_name));
            moved = out.dest_files();
        }
        testing::SweepOptions options;
        options.kinds = {testing::HostCallKind::data, testing::HostCallKind::status,
                         testing::HostCallKind::directory, testing::HostCallKind::any};
        options.errors = {ENOSPC};
        testing::run_fault_sweep<BundleOutbound>(
            options, prepare, [&](BundleOutbound& out) { return out.transfer(scene.source_name); },
            [&](BundleOutbound& out, TransferResult result, const testing::SweepRun& run) {
                // The source exists and has data, so a failing call must not make it look missing:
                // that result goes with a deleted source.
                EXPECT_NE(TransferResult::missing, result);
                EXPECT_EQ(scene.source, out.source_bytes(scene.source_name));
                std::map<std::string, std::string> now = out.dest_files();
                // The order of the conditions matters. settle_unresolved_move acts on the files,
                // so it may run only after a transfer that did not report success and left the
                // destination changed.
                if (result != TransferResult::moved && now != before && testing::settle_unresolved_move()) {
                    // Nothing could take it back, not even a cut; what the
                    // move kept for the crash journal does, calls working.
                    EXPECT_TRUE(run.persistent);
                    // Settling may have changed the directory, so it is read again. New names may
                    // remain if they are empty; they are then dropped, and the rest must equal the
                    // state before.
                    now = out.dest_files();
                    for (const auto& [name, bytes] : now) EXPECT_TRUE(before.count(name) || bytes.empty()) << name;
                    std::erase_if(now, [&](const auto& entry) { return !before.count(entry.first); });
                    EXPECT_EQ(before, now);
                } else if (result == TransferResult::moved) {
                    EXPECT_EQ(moved, now);
                } else if (!run.persistent) {
                    // After a single fault the later calls work again, so the transfer has to undo
                    // its changes completely.
                    EXPECT_EQ(before, now);
                } else {
                    // With every later call failing, nothing can be undone
                    // that needs a write: an old bundle may stay merged (the
                    // source stays too), a new name may stay behind empty.
                    for (const auto& [name, bytes] : now) {
                        SCOPED_TRACE(name);
                        const auto old = before.find(name);
                        if (old == before.end()) {
                            EXPECT_EQ("", bytes);
                        } else {
                            // An old bundle must be either untouched or fully merged, never in
                            // between. The lookup in moved would insert an absent name, but in
                            // these scenes each old name is also there after the move.
                            EXPECT_TRUE(bytes == old->second || bytes == moved[name]);
                        }
                    }
                }
                // A run without a fault has to succeed. Without this check, a transfer that always
                // failed and changed nothing would pass.
                if (run.clean()) {
                    EXPECT_EQ(TransferResult::moved, result);
                }
            });
    }
}

}  // namespace
}  // namespace tranship
