// Crash safety of a whole run: the program is ended at every call that
// changes a file, as a kill or a power cut would end it, then run again, and
// every piece of mail must be found exactly once. The harness itself is
// checked first, on seeded faults and on a scripted sequence of calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/durability.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/names.h"
#include "platform/run_identity.h"
#include "platform/testing.h"
#include "support/conservation.h"
#include "support/crash_seam.h"
#include "support/mixed_outbound.h"
#include "support/power_loss.h"
#include "support/samples.h"
#include "support/temp_drive.h"

namespace tranship {
namespace {

using testing::ConservationReport;
using testing::DirSnapshot;
using testing::MixedOutbound;
using testing::PowerCut;
using testing::PowerLoss;
using testing::read_host_file;
using testing::SeamOptions;
using testing::SeamRun;
using testing::TempDir;
using testing::ThreadOrder;

/// The barrier a sweep's runs use: its form, and how its thread takes turns
/// with the run's own (as it starts, or when the run waits for it).
struct BarrierForm {
    platform::BarrierKind kind = platform::BarrierKind::file_flushes;
    ThreadOrder threads = ThreadOrder::at_start;
    std::size_t batch_nodes = 0;  // the most nodes in a batch; 0: the program's own
    std::string name() const {
        return std::string(kind == platform::BarrierKind::file_system_sync ? "syncfs" : "file flushes") +
               (threads == ThreadOrder::at_start ? ", thread run as it starts" : ", thread run when waited for") +
               (batch_nodes ? ", batches of " + std::to_string(batch_nodes) : "");
    }
};
using testing::write_host_file;

// The search resumes behind the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty, since with an empty replacement the
// loop would then never advance.
std::string replace_all(std::string text, const std::string& what, const std::string& with) {
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
    return text;
}

/// A fresh mixed outbound in a temporary directory.
struct Outbound {
    // The order of the members matters: dir is initialised first because the plan for fixture
    // needs its path, and the constructor body then writes the planned files to disk.
    TempDir dir;
    MixedOutbound fixture = testing::plan_mixed_outbound(dir.path());
    Outbound() { testing::lay_out(fixture); }

    SeamRun run(int cut_at = 0, const std::string& log = "", const BarrierForm& form = {}) const {
        SeamOptions options;
        options.cut_at = cut_at;
        options.log_path = log;
        options.console_path = dir.host("console.txt");
        options.thread_order = form.threads;
        testing::ProgramInChild program;
        program.working_dir = fixture.root;
        program.barrier = form.kind;
        program.batch_nodes = form.batch_nodes;
        return testing::run_under_seam(options, testing::program_task(program));
    }
    ConservationReport check() const {
        return testing::check_conservation(fixture.source_dir, fixture.dest_dir, fixture.inventory);
    }
    std::string src(const std::string& name) const { return fixture.source_dir + "/" + name; }
    std::string dst(const std::string& name) const { return fixture.dest_dir + "/" + name; }
    std::vector<std::string> dirs() const {
        return {fixture.source_dir, fixture.source_dir + "/00010002.sep", fixture.dest_dir};
    }
    /// Paths without the temporary directory, for short messages.
    std::string brief(const std::string& text) const { return replace_all(text, fixture.root + "/", ""); }
};

TEST(CrashHarness, RunToTheEndConservesEverything) {
    Outbound outbound;
    const SeamRun run = outbound.run(0, outbound.dir.host("seam.log"));
    EXPECT_FALSE(run.cut);
    EXPECT_EQ(0, run.exit_code) << read_host_file(outbound.dir.host("console.txt"));
    EXPECT_GT(run.counted_calls, 20);
    const ConservationReport report = outbound.check();
    EXPECT_TRUE(report.ok()) << report.summary();
    // Everything moved: the source is empty but for the emptied separate-
    // bundle directory, the hold files took the crash flavour, and the fresh
    // bundles took today's first names.
    EXPECT_EQ(std::vector<std::string>{"00010002.sep"}, testing::list_host_dir(outbound.fixture.source_dir));
    EXPECT_TRUE(testing::list_host_dir(outbound.fixture.source_dir + "/00010002.sep").empty());
    const std::string day = testing::today_code();
    std::vector<std::string> moved = {
        "00010002." + day + "0", "00010002.dlo", "00010002.out",          "00010002.req",
        "00010003." + day + "0", "00010003.flo", "00010004." + day + "0", "00010004.hlo",
        "0118006b." + day + "0", "0118006b.flo", "0118006b.out",          "0118006b.req",
        "01180070." + day + "0", "01180070.clo", "01180070.cut"};
    std::sort(moved.begin(), moved.end());
    EXPECT_EQ(moved, testing::list_host_dir(outbound.fixture.dest_dir));
    // Each archive format was joined entry by entry at least once.
    const std::string console = read_host_file(outbound.dir.host("console.txt"));
    for (const char* format : {" Zip ", " Arj ", " Lzh ", " Arc "})
        EXPECT_NE(std::string::npos, console.find(format)) << format << "\n" << console;
}

// Each case damages a correctly moved outbound in one way and names a piece of the complaint the
// checker must make. Without this, a checker blind to some fault would let the sweeps pass on lost
// or doubled mail.
TEST(CrashHarness, CheckerFindsSeededFaults) {
    const std::string day = testing::today_code();
    struct Case {
        const char* what;
        std::function<void(const Outbound&)> damage;
        std::string expected;  // a piece of the summary
    };
    // Keeps the first bytes of a file and drops the rest, as a write that stopped early would.
    const auto cut_to = [](const std::string& path, std::size_t keep) {
        write_host_file(path, read_host_file(path).substr(0, keep));
    };
    // Drops the given number of bytes from the end. The file must be at least that long, because
    // the subtraction is unsigned and would wrap.
    const auto cut_by = [](const std::string& path, std::size_t less) {
        const std::string bytes = read_host_file(path);
        write_host_file(path, bytes.substr(0, bytes.size() - less));
    };
    const Case cases[] = {
        {"message left out",
         [](const Outbound& o) {
             // The full packet holds d1, d2, s1 and s2 for this node; it is written again without
             // s1, so the packet stays well formed and only the inventory can reveal the loss.
             write_host_file(o.dst("0118006b.out"),
                             testing::packet_of(0x118, 0x6b, {"0118006b-d1", "0118006b-d2", "0118006b-s2"}));
         },
         "lost: msg 0118006b-s1"},
        {"message also in the source",
         [](const Outbound& o) {
             write_host_file(o.src("0118006b.out"), testing::packet_of(0x118, 0x6b, {"0118006b-s1"}));
         },
         "dup: msg 0118006b-s1 (src/0118006b.out+dst/0118006b.out)"},
        {"message after the terminator",
         [](const Outbound& o) {
             // The first packet is complete with its terminator, and the second is appended
             // without its first 58 bytes, so the s2 message follows directly behind the end. Its
             // text is in the file, yet a reader that stops at the terminator never sees it, so it
             // must be reported as lost and the file as torn.
             write_host_file(o.dst("0118006b.out"),
                             testing::packet_of(0x118, 0x6b, {"0118006b-d1", "0118006b-d2", "0118006b-s1"}) +
                                 testing::packet_of(0x118, 0x6b, {"0118006b-s2"}).substr(58));
         },
         "lost: msg 0118006b-s2; torn: dst/0118006b.out (1 messages after the terminator)"},
        {"packet cut in a message", [&](const Outbound& o) { cut_by(o.dst("0118006b.out"), 3); },
         "torn: dst/0118006b.out (message cut"},
        {"packet without terminator", [&](const Outbound& o) { cut_by(o.dst("00010002.out"), 2); },
         "torn: dst/00010002.out (no terminator)"},
        {"packet of a header only", [&](const Outbound& o) { cut_to(o.dst("01180070.cut"), 40); },
         "torn: dst/01180070.cut (header cut (40 bytes))"},
        {"ZIP without its end record", [&](const Outbound& o) { cut_by(o.dst("0118006b." + day + "0"), 1); },
         "torn: dst/0118006b." + day + "0 (no end record)"},
        {"ZIP cut in its data", [&](const Outbound& o) { cut_to(o.dst("0118006b." + day + "0"), 100); },
         "torn: dst/0118006b." + day + "0"},
        {"ARJ without its end header", [&](const Outbound& o) { cut_by(o.dst("01180070." + day + "0"), 1); },
         "torn: dst/01180070." + day + "0 (no end header)"},
        {"ARJ cut in its data", [&](const Outbound& o) { cut_to(o.dst("01180070." + day + "0"), 120); },
         "torn: dst/01180070." + day + "0"},
        {"LZH without its end mark", [&](const Outbound& o) { cut_by(o.dst("00010002." + day + "0"), 1); },
         "torn: dst/00010002." + day + "0 (no end mark)"},
        {"LZH cut in its data", [&](const Outbound& o) { cut_to(o.dst("00010002." + day + "0"), 60); },
         "torn: dst/00010002." + day + "0"},
        {"ARC without its end mark", [&](const Outbound& o) { cut_by(o.dst("00010003." + day + "0"), 1); },
         "torn: dst/00010003." + day + "0 (no end mark)"},
        {"ARC cut in its data", [&](const Outbound& o) { cut_to(o.dst("00010003." + day + "0"), 50); },
         "torn: dst/00010003." + day + "0"},
        {"bundle no flow file lists", [](const Outbound& o) { write_host_file(o.dst("00010003.flo"), ""); },
         "lost: entry ra1.pkt (in unlisted dst/00010003." + day + "0)"},
        {"bundle also listed in the source",
         [&](const Outbound& o) {
             // The bundle is copied under a second name ending in 7 and listed in a source flow
             // file. The listing is essential, since entries in an unlisted bundle are reported as
             // lost and would not count as a second copy.
             write_host_file(o.src("00010003." + day + "7"), read_host_file(o.dst("00010003." + day + "0")));
             write_host_file(o.src("00010003.flo"), "#" + o.src("00010003." + day + "7") + "\r\n");
         },
         "dup: entry ra1.pkt"},
        {"flow file gone", [](const Outbound& o) { std::remove(o.dst("01180070.clo").c_str()); },
         "lost: entry ja1.pkt (in unlisted dst/01180070." + day + "0)"},
        {"attach line gone", [](const Outbound& o) { write_host_file(o.dst("00010002.dlo"), ""); },
         "flow 00010002 ^files/c.txt"},
        {"request line twice",
         [](const Outbound& o) {
             write_host_file(o.dst("0118006b.req"), read_host_file(o.dst("0118006b.req")) + "files\n");
         },
         "dup: req 0118006b FILES (src 0, dst 2)"},
        {"busy flag left", [](const Outbound& o) { write_host_file(o.dst("0118006b.bsy"), ""); },
         "left: dst/0118006b.bsy"},
        {"temporary flag left", [](const Outbound& o) { write_host_file(o.src("tranship.00"), ""); },
         "left: src/tranship.00 (temporary)"},
        {"journal left", [](const Outbound& o) { write_host_file(o.dst("ts00beef.jnl"), "x"); },
         "left: dst/ts00beef.jnl (journal)"},
    };
    Outbound outbound;
    // One full run supplies the moved state for all cases, and its snapshot is put back before
    // each, so no case sees the damage of the one before.
    ASSERT_EQ(0, outbound.run().exit_code);
    const DirSnapshot moved = testing::snapshot_dirs(outbound.dirs());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& [dir, files] : moved) {
            // The directories are emptied first because some cases add files, such as flags,
            // journals or a second bundle, which rewriting the snapshot alone would leave in
            // place.
            std::filesystem::remove_all(dir);
            for (const auto& [name, bytes] : files) write_host_file(dir + "/" + name, bytes);
        }
        c.damage(outbound);
        const ConservationReport report = outbound.check();
        EXPECT_FALSE(report.ok());
        // A failed report is not enough: the expected text must be there, so that a case cannot
        // pass on account of some unrelated complaint.
        EXPECT_NE(std::string::npos, report.summary().find(c.expected)) << report.summary();
    }
}

// The scripted calls: durable "hello" in a, then unflushed: " world" in a,
// b created with flushed data, a renamed to c, old unlinked, keep
// overwritten; the last call (a write to b) is cut.
int scripted_calls(const std::string& dir) {
    using namespace platform;
    DosError error;
    // A short write counts as a failure too, so each step of the script either wrote all its bytes
    // or ends the script with that step's return code.
    const auto write_text = [&error](int16_t handle, const std::string& text) {
        return dos_write(handle, text.data(), text.size(), &error) == static_cast<int64_t>(text.size());
    };
    FileHandle a(dos_open(dir + "/a", OpenMode::write_create_new, ShareMode::deny_none, &error));
    // Flushing the file makes "hello" durable, and flushing its directory makes the name a
    // durable. The " world" written after both is only in memory, so a power cut may drop all or
    // part of it.
    if (!a.is_open() || !write_text(a.get(), "hello") || !dos_flush(a.get(), &error) ||
        !dos_flush_directory_of(dir + "/a", &error) || !write_text(a.get(), " world") || !a.close(&error)) {
        return 1;
    }
    // The data of b is flushed but its directory is not, so after a power cut the name may be
    // missing; where it exists, it must hold the full "bee".
    FileHandle b(dos_open(dir + "/b", OpenMode::write_create_new, ShareMode::deny_none, &error));
    if (!b.is_open() || !write_text(b.get(), "bee") || !dos_flush(b.get(), &error)) return 2;
    // No directory flush follows these two, so a power cut may undo either of them: a can come
    // back in place of c, and old can reappear.
    if (!dos_rename(dir + "/a", dir + "/c", &error) || !dos_delete(dir + "/old", &error)) return 3;
    // This mode opens the existing file without emptying it, so the single "K" lands on the first
    // byte and turns "kept" into "Kept".
    FileHandle keep(dos_open(dir + "/keep", OpenMode::read_write_create, ShareMode::deny_none, &error));
    if (!keep.is_open() || !write_text(keep.get(), "K")) return 4;
    // In an uncut run this succeeds and leaves "bee!" in b. It has to remain the last counted
    // call, because run_cut() places its cut there and checks the call's description.
    return write_text(b.get(), "!") ? 0 : 5;
}

[[maybe_unused]] const bool scripted_calls_registered = testing::register_child_body(
    "scripted calls", [](const std::vector<std::string>& words) { return scripted_calls(words.at(0)); });

/// Host name -> file system and inode (file ID) of the files of a directory.
using Inodes = std::map<std::string, std::pair<uint64_t, uint64_t>>;

Inodes inodes_of(const std::string& dir) {
    Inodes inodes;
    for (const std::string& name : testing::list_host_dir(dir)) {
        const std::string path = dir + "/" + name;
        std::error_code failed;
        platform::FileIdentity identity;
        platform::DosError error;
        if (std::filesystem::is_regular_file(path, failed) && platform::dos_path_identity(path, &identity, &error))
            inodes[name] = {identity.device, identity.inode};
    }
    return inodes;
}

struct Script {
    TempDir dir;
    std::string disk() const { return dir.host("disk"); }
    std::string log() const { return dir.host("seam.log"); }
    DirSnapshot before;
    Inodes before_cut;  // the files as the cut child found them
    Inodes killed;      // and as it left them

    Script() {
        write_host_file(dir.host("disk/old"), "old contents");
        write_host_file(dir.host("disk/keep"), "kept");
        before = testing::snapshot_dirs({disk()});
    }
    /// Runs the script, cut before its last counted call.
    void run_cut() {
        const testing::ChildTask script{"scripted calls", {disk()}};
        SeamOptions options;
        options.log_path = log();
        const SeamRun whole = testing::run_under_seam(options, script);
        ASSERT_EQ(0, whole.exit_code);
        std::filesystem::remove_all(disk());
        write_host_file(dir.host("disk/old"), "old contents");
        write_host_file(dir.host("disk/keep"), "kept");
        before_cut = inodes_of(disk());
        options.cut_at = whole.counted_calls;
        const SeamRun cut = testing::run_under_seam(options, script);
        ASSERT_TRUE(cut.cut);
        // Each host names the call in its own words, and the path with "/".
        EXPECT_EQ(0u, cut.cut_call.rfind("write ", 0)) << cut.cut_call;
        EXPECT_NE(std::string::npos, cut.cut_call.find("/disk/b (1 bytes")) << cut.cut_call;
        killed = inodes_of(disk());
    }
    PowerCut power_cut() const {
        return PowerCut(testing::read_seam_log(log()), before, dir.host("power-cut"));
    }
    std::map<std::string, std::string> files() const {
        return testing::snapshot_dirs({disk()}).begin()->second;
    }
    /// Each file that a power cut left is the inode it was: the child's, or
    /// for an unlink taken back, the one before the child.
    void expect_own_inodes() const {
        const Inodes now = inodes_of(disk());
        for (const auto& [name, inode] : now) {
            SCOPED_TRACE(name);
            if (name == "old") {
                EXPECT_EQ(before_cut.at("old"), inode);
            } else if (name == "a") {  // its rename to c was taken back
                EXPECT_EQ(killed.at("c"), inode);
            } else {
                ASSERT_EQ(1u, killed.count(name));
                EXPECT_EQ(killed.at(name), inode);
            }
        }
    }
};

TEST(CrashHarness, PowerCutKeepingEverythingIsTheCutChildsDisk) {
    Script script;
    script.run_cut();
    const auto killed = script.files();
    // This is the script's result without its last write: a was renamed to c with all its text,
    // old is gone, keep was overwritten, and b lacks the "!".
    EXPECT_EQ((std::map<std::string, std::string>{{"b", "bee"}, {"c", "hello world"}, {"keep", "Kept"}}),
              killed);
    // With nothing lost, the replay has to arrive at the killed child's disk, in contents as well
    // as in inodes; this ties the model to the real file system before any loss is simulated.
    EXPECT_EQ("nothing lost", script.power_cut().simulate(PowerLoss::nothing_lost));
    EXPECT_EQ(killed, script.files());
    EXPECT_EQ(script.killed, inodes_of(script.disk()));
}

TEST(CrashHarness, PowerCutLosingEverythingUnflushedIsTheLastFlushedState) {
    Script script;
    script.run_cut();
    const std::string account = script.power_cut().simulate(PowerLoss::all_unflushed_lost);
#ifdef _WIN32
    // A file's flush and a rename written through make every change of names
    // before them durable: b's creation and the rename stay; old's unlink,
    // after the last of them, goes.
    const std::map<std::string, std::string> flushed = {
        {"b", "bee"}, {"c", "hello"}, {"keep", "kept"}, {"old", "old contents"}};
#else
    // b's data was flushed, its name never was.
    const std::map<std::string, std::string> flushed = {{"a", "hello"}, {"keep", "kept"}, {"old", "old contents"}};
#endif
    EXPECT_EQ(flushed, script.files()) << account;
    script.expect_own_inodes();
}

TEST(CrashHarness, RandomPowerCutsLeaveOnlyStatesACutCouldLeave) {
    Script script;
    script.run_cut();
    const PowerCut power_cut = script.power_cut();
    bool renamed = false;
    bool not_renamed = false;
    bool torn = false;
    for (uint32_t seed = 1; seed <= 30; ++seed) {
        SCOPED_TRACE(seed);
        power_cut.simulate(PowerLoss::random, seed);
        auto files = script.files();
        // Exactly one of a and c, holding the flushed "hello" and perhaps
        // some of " world".
        ASSERT_EQ(1u, files.count("a") + files.count("c"));
        const std::string text = files.count("a") ? files["a"] : files["c"];
        (files.count("a") ? not_renamed : renamed) = true;
        EXPECT_EQ(0u, std::string("hello world").rfind(text, 0)) << text;
        EXPECT_GE(text.size(), 5u);
        torn = torn || (text.size() > 5 && text.size() < 11);
        if (files.count("b")) {
            EXPECT_EQ("bee", files["b"]);
        }
        if (files.count("old")) {
            EXPECT_EQ("old contents", files["old"]);
        }
        EXPECT_TRUE(files["keep"] == "kept" || files["keep"] == "Kept") << files["keep"];
        script.expect_own_inodes();
    }
#ifdef _WIN32
    // The rename is written through: no power cut takes it back.
    EXPECT_TRUE(renamed && !not_renamed && torn);
#else
    EXPECT_TRUE(renamed && not_renamed && torn);
#endif
}

TEST(CrashHarness, ReplayOfTheProgramsCallsGivesTheKilledState) {
    // The replay model must follow the real program's calls: with nothing
    // lost it rebuilds exactly what the cut child left, the same inodes
    // under the same names, however often the disk was rebuilt before.
    for (int cut : {7, 31, 64, 97}) {
        SCOPED_TRACE(cut);
        Outbound outbound;
        // Taken before the run, because the replay applies the logged calls to the state from
        // which they started.
        const DirSnapshot before = testing::snapshot_dirs(outbound.dirs());
        const SeamRun run = outbound.run(cut, outbound.dir.host("seam.log"));
        ASSERT_TRUE(run.cut) << "the run makes fewer calls than " << cut;
        const DirSnapshot killed = testing::snapshot_dirs(outbound.dirs());
        std::vector<Inodes> killed_inodes;
        // Stored in the order of dirs(), source first, so that the index used in the comparison
        // below refers to the same directory.
        for (const std::string& dir : outbound.dirs()) killed_inodes.push_back(inodes_of(dir));
        const auto expect_killed_state = [&] {
            EXPECT_EQ(killed, testing::snapshot_dirs(outbound.dirs()));
            for (std::size_t i = 0; i < killed_inodes.size(); ++i)
                EXPECT_EQ(killed_inodes[i], inodes_of(outbound.dirs()[i]));
        };
        const PowerCut power_cut(testing::read_seam_log(outbound.dir.host("seam.log")), before,
                                 outbound.dir.host("power-cut"));
        // The replay runs three times. The last one starts from a disk on which everything
        // unflushed was thrown away, so it succeeds only if the lost files are kept somewhere and
        // can be put back with their inodes.
        power_cut.simulate(PowerLoss::nothing_lost);
        expect_killed_state();
        power_cut.simulate(PowerLoss::all_unflushed_lost);
        power_cut.simulate(PowerLoss::nothing_lost);
        expect_killed_state();
    }
}

// The sweeps.

int number_from_environment(const char* name, int otherwise) {
    const char* value = std::getenv(name);
    // An unset and an empty variable both give the default. Text that does not start with a number
    // gives 0.
    return value && *value ? std::atoi(value) : otherwise;
}


struct SweepFailure {
    // The number of the call before which the run was cut. A seed of 0 marks a failure without a
    // simulated power cut, and taken_back is then empty.
    int cut;
    uint32_t seed;
    std::string call;
    std::string summary;
    std::string taken_back;
};

// Runs of cut points with the same findings are shown as one line.
std::string failure_report(const std::vector<SweepFailure>& failures, int runs, int cuts) {
    std::string text = std::to_string(failures.size()) + " of " + std::to_string(runs) + " runs failed, over " +
                       std::to_string(cuts) + " cut points:\n";
    // Limits the number of printed groups, not of failures, so one fault that shows at hundreds of
    // neighbouring cuts still takes a single line.
    constexpr int shown = 40;
    int lines = 0;
    for (std::size_t i = 0; i < failures.size() && lines < shown; ++lines) {
        std::size_t last = i;
        // The group grows while the findings are equal and the cut number repeats or rises by one.
        // Failures at cuts 5, 5, 6 and 8 with equal summaries give "5-6" and then "8"; the
        // repeated 5 comes from two seeds at one cut point.
        while (last + 1 < failures.size() && failures[last + 1].summary == failures[i].summary &&
               failures[last + 1].cut <= failures[last].cut + 1) {
            ++last;
        }
        // Seed, call and taken-back text are those of the first failure in the group, which is
        // enough to repeat it.
        const SweepFailure& first = failures[i];
        text += "  cut " + std::to_string(first.cut);
        if (failures[last].cut != first.cut) text += "-" + std::to_string(failures[last].cut);
        if (first.seed) text += " seed " + std::to_string(first.seed);
        text += " (before " + first.call + "): " + first.summary;
        if (!first.taken_back.empty()) text += " [power cut took back: " + first.taken_back + "]";
        text += "\n";
        i = last + 1;
    }
    if (lines == shown) text += "  ...\n";
    return text;
}

// Cuts the mixed run before each counted call in turn, from the first until
// the run finishes, runs the program again, and checks conservation. With
// seeds, the disk is first put into a state that a power cut could leave.
void sweep(int seeds, const BarrierForm& form) {
    SCOPED_TRACE(form.name());
    const auto started = std::chrono::steady_clock::now();
    const int only = number_from_environment("TRANSHIP_CRASH_CUT", 0);
    std::vector<SweepFailure> failures;
    int cuts = 0;
    for (int cut = only ? only : 1; cut < 5000; ++cut) {
        Outbound outbound;
        const DirSnapshot before = testing::snapshot_dirs(outbound.dirs());
        const std::string log = outbound.dir.host("seam.log");
        const SeamRun run = outbound.run(cut, log, form);
        ASSERT_FALSE(run.timed_out) << "cut " << cut;
        if (!run.cut) {
            const ConservationReport report = outbound.check();
            if (!report.ok() || run.exit_code != 0)
                failures.push_back({cut, 0, "no cut", outbound.brief(report.summary()), ""});
            break;
        }
        ++cuts;
        std::optional<PowerCut> power_cut;
        if (seeds) power_cut.emplace(testing::read_seam_log(log), before, outbound.dir.host("power-cut"));
        for (int s = 0; s < std::max(seeds, 1); ++s) {
            const uint32_t seed = seeds ? static_cast<uint32_t>(cut * 1000 + s + 1) : 0;
            std::string taken_back;
            if (seeds) taken_back = power_cut->simulate(PowerLoss::random, seed);
            const SeamRun recovery = outbound.run(0, "", form);
            ASSERT_FALSE(recovery.timed_out) << "recovery after cut " << cut;
            const ConservationReport report = outbound.check();
            if (report.ok() && recovery.exit_code == 0) continue;
            std::string summary = outbound.brief(report.summary());
            if (recovery.exit_code != 0)
                summary += "; recovery run ended with " + std::to_string(recovery.exit_code);
            failures.push_back(
                {cut, seed, outbound.brief(run.cut_call), summary, outbound.brief(taken_back)});
        }
        if (only) break;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::cout << "[ sweep    ] " << form.name() << ": " << cuts << " cut points, " << std::max(seeds, 1)
              << " run(s) each, " << seconds << " s\n";
    EXPECT_TRUE(failures.empty()) << failure_report(failures, cuts * std::max(seeds, 1) + 1, cuts);
}

// Each sweep runs the barrier in both forms and its thread in both orders
// against the run's own calls, so that cuts fall inside the barrier's
// thread, before it, and while the next batch is planned.
constexpr BarrierForm flushes_as_started{platform::BarrierKind::file_flushes, ThreadOrder::at_start};
constexpr BarrierForm flushes_when_waited{platform::BarrierKind::file_flushes, ThreadOrder::at_join};
constexpr BarrierForm syncfs_as_started{platform::BarrierKind::file_system_sync, ThreadOrder::at_start};
constexpr BarrierForm syncfs_when_waited{platform::BarrierKind::file_system_sync, ThreadOrder::at_join};

// One sweep to a test: each is long, and apart they run side by side.
TEST(CrashSweep, KillAtEveryCallWithFileFlushes) { sweep(0, flushes_as_started); }

TEST(CrashSweep, KillAtEveryCallWithSyncfs) { sweep(0, syncfs_when_waited); }

// Starting a process costs far more on Windows (and under wine, where its
// tests run) than here: one power cut at each point there, three here.
#ifdef _WIN32
constexpr int default_power_cut_seeds = 1;
#else
constexpr int default_power_cut_seeds = 3;
#endif
int power_cut_seeds() { return number_from_environment("TRANSHIP_CRASH_SEEDS", default_power_cut_seeds); }

TEST(CrashSweep, PowerLossAtEveryCallWithSyncfs) { sweep(power_cut_seeds(), syncfs_as_started); }

TEST(CrashSweep, PowerLossAtEveryCallWithFileFlushes) { sweep(power_cut_seeds(), flushes_when_waited); }

// With batches of one or two nodes, a batch is planned while the one
// before waits for its barrier, and lands in the middle of the next: every
// cut there too must leave what a crash may leave.
BarrierForm in_batches_of(std::size_t nodes, BarrierForm form) {
    form.batch_nodes = nodes;
    return form;
}

TEST(CrashSweep, KillWithBatchesOfOneInFlight) { sweep(0, in_batches_of(1, flushes_when_waited)); }

TEST(CrashSweep, KillWithBatchesOfTwoInFlight) { sweep(0, in_batches_of(2, syncfs_when_waited)); }

TEST(CrashSweep, PowerLossWithBatchesOfOneInFlight) { sweep(1, in_batches_of(1, syncfs_as_started)); }

TEST(CrashSweep, PowerLossWithBatchesOfTwoInFlight) { sweep(1, in_batches_of(2, flushes_as_started)); }

}  // namespace
}  // namespace tranship
