#include "control/driver.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "common/run_settings.h"
#include "log/log.h"
#include "outbound/outbound_fixture.h"
#include "outbound/outbound_scan.h"
#include "platform/clock.h"
#include "platform/host_calls.h"
#include "platform/run_identity.h"
#include "support/fault_plan.h"
#include "support/fault_sweep.h"
#include "support/log_capture.h"
#include "support/samples.h"
#include "support/scoped_host_calls.h"
#include "support/temp_drive.h"

namespace tranship {
namespace {

using testing::LogCapture;
using testing::TempDrive;

/// A scan double: records its calls and answers -1 (pending) for the first
/// busy_passes passes, 0 after them.
struct ScanScript {
    static inline std::vector<std::string> calls;
    static inline int busy_passes = 0;
    static inline int raise_in_pass = 0;  // a signal arrives during this pass; 0 never
    static inline int failed_pass = 0;    // a move fails in this pass; 0 never

    static int pass() { return static_cast<int>(calls.size() / 3); }

    static ScanResult scan(const CopyPath& path, const std::string& pattern, OutboundKind kind) {
        const int this_pass = pass() + 1;
        calls.push_back(path.source_dir + " " + pattern + " " + std::to_string(static_cast<int>(kind)));
        if (raise_in_pass == this_pass && calls.size() % 3 == 1) raise(SIGTERM);
        return {.pending = this_pass <= busy_passes, .failed = this_pass == failed_pass};
    }
};

/// Installs the scan double for the life of the object.
struct ScriptedScan {
    explicit ScriptedScan(int busy_passes) {
        ScanScript::calls.clear();
        ScanScript::busy_passes = busy_passes;
        ScanScript::raise_in_pass = 0;
        ScanScript::failed_pass = 0;
        set_scan_function(&ScanScript::scan);
    }
    ~ScriptedScan() { set_scan_function(nullptr); }
};

void add_copy_path(const std::string& source, const std::string& dest) {
    CopyPath path;
    path.zone = 2;
    path.source_dir = source;
    path.dest_dir = dest;
    settings().copy_paths.push_back(path);
}

/// Runs start_up with the arguments (the program's own path first).
int16_t start_with(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "tranship");
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    return start_up(static_cast<int>(arguments.size()), argv.data());
}

TEST(RunPasses, EveryKindOfEachCopyPathInStatementOrder) {
    LogCapture log;
    ScriptedScan scan(0);
    add_copy_path("C:\\A\\", "D:\\X\\");
    add_copy_path("C:\\B\\", "D:\\Y\\");
    EXPECT_EQ(0, run_passes());
    EXPECT_EQ((std::vector<std::string>{"C:\\A\\ ????????.?LO 0", "C:\\A\\ ????????.?UT 1",
                                        "C:\\A\\ ????????.REQ 2", "C:\\B\\ ????????.?LO 0",
                                        "C:\\B\\ ????????.?UT 1", "C:\\B\\ ????????.REQ 2"}),
              ScanScript::calls);
    EXPECT_TRUE(log.lines().empty());
}

TEST(RunPasses, NowaitEndsAfterOnePass) {
    LogCapture log;
    ScriptedScan scan(1000);
    add_copy_path("C:\\A\\", "D:\\X\\");
    settings().wait_mode = 0;
    EXPECT_EQ(-1, run_passes());
    EXPECT_EQ(3u, ScanScript::calls.size());
    EXPECT_EQ(std::vector<std::string>{"Mail is still pending.  NOWAIT was specified."}, log.texts());
    ASSERT_FALSE(log.lines().empty()) << "no pending line";
    EXPECT_EQ('!', log.lines()[0].front());
}

// A failed move is not waited for, but it is never reported as success:
// whatever ends the passes, the run ends 4, and its End line follows "Mail
// could not be moved.".
TEST(RunPasses, AFailedMoveEndsTheRunWithFour) {
    struct Row {
        int busy_passes;
        int failed_pass;
        int16_t wait_mode;
        std::vector<std::string> lines;
        std::size_t scans;
    };
    const std::string not_moved = "Mail could not be moved.  See the errors above.";
    const std::string end = std::string("End ") + version_string + ", Errorlevel 4";
    const Row rows[] = {
        {0, 1, -1, {not_moved, end}, 3},
        {0, 1, 0, {not_moved, end}, 3},
        {1, 1, 0, {"Mail is still pending.  NOWAIT was specified.", not_moved, end}, 3},
        {1, 1, -1, {"Waiting for busy nodes.  Any key aborts.", not_moved, end}, 6},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.busy_passes) + " busy passes, wait mode " + std::to_string(row.wait_mode));
        LogCapture log;
        ScriptedScan scan(row.busy_passes);
        ScanScript::failed_pass = row.failed_pass;
        add_copy_path("C:\\A\\", "D:\\X\\");
        settings().wait_mode = row.wait_mode;
        EXPECT_EQ(4, shut_down(run_passes()));
        EXPECT_EQ(row.lines, log.texts());
        ASSERT_GE(log.lines().size(), 2u) << "no line before the End line";
        EXPECT_EQ('!', log.lines()[log.lines().size() - 2].front());
        EXPECT_EQ(row.scans, ScanScript::calls.size());
    }
}

TEST(ExitCodes, TheWeightierOutcomeWins) {
    // A failed move, then configuration faults, then mail pending.
    EXPECT_EQ(4, weightier_exit_code(-1, 4));
    EXPECT_EQ(4, weightier_exit_code(4, 3));
    EXPECT_EQ(3, weightier_exit_code(-1, 3));
    EXPECT_EQ(3, weightier_exit_code(3, 0));
    EXPECT_EQ(-1, weightier_exit_code(0, -1));
    EXPECT_EQ(3, weightier_exit_code(2, 3));
    EXPECT_EQ(0, weightier_exit_code(0, 0));
}

/// A clock that only the pauses move: each pause is one second.
struct PausedClock {
    static inline time_t now = 1000000000;
    static time_t read() { return now; }
    static int pause(const struct timespec* duration, struct timespec*) {
        now += duration->tv_sec;
        return 0;
    }
    testing::ScopedHostCalls fakes;
    PausedClock() {
        fakes.set(&platform::HostCalls::now, read).set(&platform::HostCalls::nanosleep, pause);
    }
};

// On a clock that only the pauses move, every wait cycle is exactly one
// pause: the passes, the deadline and the expired line's time are exact.
TEST(RunPasses, WaitCyclesOnAPausedClock) {
    const std::string waiting = "Waiting for busy nodes.  Any key aborts.";
    const std::string expired = "Wait time expired.  Mail is still pending.";
    struct Case {
        const char* name;
        int busy_passes;
        int32_t wait_seconds;  // 0: no limit
        int16_t result;
        int passes;  // the first cycle never tests the deadline
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"waits until the mail moves", 2, 0, 0, 3, {waiting}},
        {"a one-second limit", 1000, 1, -1, 2, {waiting, expired}},
        {"a thirty-second limit", 1000, 30, -1, 31, {waiting, expired}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        PausedClock clock;
        ScriptedScan scan(c.busy_passes);
        add_copy_path("C:\\A\\", "D:\\X\\");
        settings().multitasker_present = true;
        settings().wait_seconds = c.wait_seconds;
        const time_t waiting_time = PausedClock::now;
        EXPECT_EQ(c.result, run_passes());
        EXPECT_EQ(c.passes, ScanScript::pass());
        EXPECT_EQ(c.lines, log.texts());
        ASSERT_FALSE(log.lines().empty()) << "no Waiting line";
        EXPECT_EQ(' ', log.lines().front().front());
        EXPECT_FALSE(settings().first_wait);
        // One pause between two passes.
        EXPECT_EQ(waiting_time + c.passes - 1, PausedClock::now);
        if (c.wait_seconds > 0) {
            // The deadline is the Waiting line's time plus the limit.
            EXPECT_EQ(waiting_time + c.wait_seconds, settings().wait_deadline);
            EXPECT_EQ(settings().wait_deadline, today().last_stamp);
        }
    }
}

// The signal handlers stay installed in the process that runs the program,
// so these runs happen in a child process of their own.
// Runs the whole program on C:\TRANSHIP.CFG in this (child) process, with a
// scan that stays pending and a SIGTERM raised in the given pass; returns
// the exit code, or 100 when the run did not end in that pass.
int run_with_signal_in_pass(int pass) {
    reset_run_state();
    reset_log_state();
    ScanScript::calls.clear();
    ScanScript::busy_passes = 1000;
    ScanScript::raise_in_pass = pass;
    ScanScript::failed_pass = 0;
    set_scan_function(&ScanScript::scan);
    std::string program = "tranship";
    std::string config = "C:\\TRANSHIP.CFG";
    char* argv[] = {program.data(), config.data(), nullptr};
    const int code = run_program(2, argv);
    return ScanScript::pass() == pass ? code & 0xff : 100;
}

void make_outbounds(const TempDrive& c, const std::string& config) {
    c.make_dir("in");
    c.make_dir("out");
    c.make_dir("flags");
    c.write("tranship.cfg", config);
}

TEST(RunProgramDeathTest, SignalWhileWaitingEndsLikeAKey) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDrive c('C');
    make_outbounds(c, "TASK 3\nFLAGS c:\\flags\nCOPY 2 c:\\in c:\\out\n");
    const auto run = [&] {
        const int code = run_with_signal_in_pass(3);
        // The task flag is gone with the run.
        const bool flag_gone = !testing::host_file_exists(c.host("flags/task.03"));
        std::filesystem::remove_all(c.host_dir());  // no destructor runs in this process
        std::exit(flag_gone ? code : 101);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(255),
                "Waiting for busy nodes.  Any key aborts.\n"
                ".*Program interrupted.  Mail is still pending.\n"
                ".*End Tranship " TRANSHIP_VERSION ", Errorlevel -1\n");
}

TEST(RunProgramDeathTest, SignalDuringTheFirstPassIsNotDiscardedAsTypedAhead) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDrive c('C');
    make_outbounds(c, "COPY 2 c:\\in c:\\out\n");
    const auto run = [&] {
        const int code = run_with_signal_in_pass(1);
        std::filesystem::remove_all(c.host_dir());  // no destructor runs in this process
        std::exit(code);
    };
    // The pass stops at the signal; the run ends before it would wait.
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(255),
                "Start Tranship " TRANSHIP_VERSION "\n"
                "[^\n]*Program interrupted.  Mail is still pending.\n");
}

TEST(RunProgramDeathTest, SignalDuringANowaitPassEndsAsInterrupted) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDrive c('C');
    make_outbounds(c, "NOWAIT\nCOPY 2 c:\\in c:\\out\n");
    const auto run = [&] {
        const int code = run_with_signal_in_pass(1);
        std::filesystem::remove_all(c.host_dir());  // no destructor runs in this process
        std::exit(code);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(255),
                "Program interrupted.  Mail is still pending.\n"
                ".*End Tranship " TRANSHIP_VERSION ", Errorlevel -1\n");
}

TEST(StartUp, TaskFlagHoldsTheStartLineWhileTheRunLasts) {
    LogCapture log;
    TempDrive c('C');
    c.make_dir("flags");
    c.make_dir("in");
    c.make_dir("out");
    c.write("tranship.cfg", "TASK 10\nFLAGS c:\\flags\nCOPY 2 c:\\in c:\\out\n");
    ASSERT_EQ(0, start_with({"c:\\tranship.cfg"}));
    EXPECT_EQ("C:\\FLAGS\\TASK.0a", working().task_flag_path);
    EXPECT_EQ(".0a", settings().task_extension);
    // The line, then the run's token, by which the next run knows the flag
    // as this run's should this one die.
    const std::string flag = c.read("flags/task.0a");
    EXPECT_EQ(message_line() + "tranship-run " + platform::this_run().token + "\n", flag);
    EXPECT_EQ("Start Tranship " TRANSHIP_VERSION "\n", flag.substr(23, flag.find('\n') - 22));
    ASSERT_FALSE(flag.empty()) << "empty task flag";
    EXPECT_EQ(' ', flag.front());
    EXPECT_TRUE(settings().multitasker_present);

    shut_down(0);
    EXPECT_FALSE(c.exists("flags/task.0a"));
    EXPECT_TRUE(c.list("flags").empty());
    ASSERT_FALSE(log.texts().empty()) << "no End line";
    EXPECT_EQ("End Tranship " TRANSHIP_VERSION ", Errorlevel 0", log.texts().back());
    EXPECT_TRUE(working().task_flag_path.empty());
    EXPECT_TRUE(settings().copy_paths.empty());
}

TEST(StartUp, TaskHeldByAnotherRun) {
    LogCapture log;
    TempDrive c('C');
    c.write("flags/TASK.0a", "other run\n");
    c.write("tranship.cfg", "TASK 10\nFLAGS c:\\flags\n");
    EXPECT_EQ(1, start_with({"c:\\tranship.cfg"}));
    EXPECT_TRUE(working().task_flag_path.empty());
    shut_down(1);
    EXPECT_EQ("other run\n", c.read("flags/TASK.0a"));
    EXPECT_FALSE(log.has("Start Tranship " TRANSHIP_VERSION));
    ASSERT_FALSE(log.texts().empty()) << "no End line";
    EXPECT_EQ("End Tranship " TRANSHIP_VERSION ", Errorlevel 1", log.texts().back());
}

TEST(StartUp, NoTaskFlagWithoutTaskOrDirectory) {
    struct Case {
        const char* config;
        const char* extension;
    };
    const Case cases[] = {
        {"FLAGS c:\\flags\n", ".00"},  // task 0: no flag, even with FLAGS
        {"TASK 5\n", ".05"},           // no FLAGS: no flag, but the extension is set
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.config);
        LogCapture log;
        TempDrive c('C');
        c.make_dir("flags");
        c.write("tranship.cfg", k.config);
        EXPECT_EQ(2, start_with({"c:\\tranship.cfg"}));
        EXPECT_TRUE(working().task_flag_path.empty());
        EXPECT_EQ(k.extension, settings().task_extension);
        EXPECT_TRUE(c.list("flags").empty());
        shut_down(2);
    }
}

// Without a name on the command line: tranship.cfg in the working
// directory, else the system's; a name given is the only one tried.
TEST(StartUp, TheSystemConfigurationWhenNoneIsNamedOrHere) {
    LogCapture log;
    TempDrive c('C');
    c.write("etc/ftn/tranship.cfg", "NOWAIT\n");
    set_system_configuration("C:\\ETC\\FTN\\TRANSHIP.CFG");
    EXPECT_EQ(2, start_with({}));
    EXPECT_EQ("C:\\ETC\\FTN\\TRANSHIP.CFG", settings().config_file_name);
    EXPECT_EQ(0, settings().wait_mode);
    shut_down(2);

    reset_run_state();
    log.clear();
    EXPECT_EQ(3, start_with({"c:\\etc\\none.cfg"}));
    const std::vector<std::string> texts = log.texts();
    ASSERT_EQ(2u, texts.size());  // the banner first
    EXPECT_EQ("Config file c:\\etc\\none.cfg does not exist.", texts[1]);
    EXPECT_EQ(-1, settings().wait_mode);  // the system's configuration was not read
    shut_down(3);
    set_system_configuration(nullptr);
}

TEST(StartUp, ConfigurationLinesReachTheParserInPieces) {
    LogCapture log;
    TempDrive c('C');
    // 16,383 characters are one piece, so the line feed after them is a
    // line of its own; a longer line is cut every 16,383 characters.
    const std::string exact(16383, 'x');
    const std::string longer(16383 * 2 + 5, 'y');
    c.write("tranship.cfg", exact + "\n" + longer + "\nNOWAIT");
    EXPECT_EQ(2, start_with({"c:\\tranship.cfg"}));
    int x_lines = 0;
    int y_lines = 0;
    for (const std::string& text : log.texts()) {
        if (text.rfind("Unknown statement: x", 0) == 0) ++x_lines;
        if (text.rfind("Unknown statement: y", 0) == 0) ++y_lines;
    }
    EXPECT_EQ(1, x_lines);
    EXPECT_EQ(3, y_lines);
    EXPECT_EQ(0, settings().wait_mode);  // the last line, without a line feed
}

TEST(StartUp, ConfigurationThatCannotBeReadEndsTheStart) {
    LogCapture log;
    TempDrive c('C');
    c.make_dir("in");
    c.make_dir("out");
    c.write("tranship.cfg", "COPY 2 c:\\in c:\\out\n");
    testing::FaultPlan plan;
    plan.kind = testing::HostCallKind::read;
    plan.fail_at = 1;
    plan.error = EIO;
    int16_t code;
    {
        testing::ScopedFaults faults(plan);
        code = start_with({"c:\\tranship.cfg"});
    }
    EXPECT_EQ(3, code);
    const std::vector<std::string> texts = log.texts();
    ASSERT_EQ(3u, texts.size());  // after the banner
    EXPECT_EQ((std::vector<std::string>{"input/output error C:\\TRANSHIP.CFG",
                                        "Unable to read configuration file: C:\\TRANSHIP.CFG"}),
              std::vector<std::string>(texts.begin() + 1, texts.end()));
    EXPECT_FALSE(log.has("Start Tranship (beta Apr 23 1994)"));
    shut_down(code);
}

TEST(ShutDown, TaskFlagThatCannotBeDeletedEndsTheRunWithFour) {
    LogCapture log;
    TempDrive c('C');
    c.make_dir("flags");
    c.make_dir("in");
    c.make_dir("out");
    c.write("tranship.cfg", "TASK 10\nFLAGS c:\\flags\nCOPY 2 c:\\in c:\\out\n");
    ASSERT_EQ(0, start_with({"c:\\tranship.cfg"}));
    testing::FaultPlan plan;
    plan.kind = testing::HostCallKind::remove;
    plan.fail_at = 1;
    plan.error = EROFS;
    int16_t code;
    {
        testing::ScopedFaults faults(plan);
        code = shut_down(0);
    }
    EXPECT_EQ(4, code);
    const std::vector<std::string> texts = log.texts();
    ASSERT_GE(texts.size(), 5u);
    EXPECT_EQ((std::vector<std::string>{"access error C:\\FLAGS\\TASK.0a", "Unable to delete C:\\FLAGS\\TASK.0a"}),
              std::vector<std::string>(texts.end() - 5, texts.end() - 3));
    // The journal keeps the flag on record, so the next run removes it.
    EXPECT_EQ(0u, texts[texts.size() - 3].rfind("Journal C:\\OUT\\TS", 0)) << texts[texts.size() - 3];
    EXPECT_EQ("Mail could not be moved.  See the errors above.", texts[texts.size() - 2]);
    EXPECT_EQ(std::string("End ") + version_string + ", Errorlevel 4", texts.back());
    EXPECT_TRUE(c.exists("flags/task.0a"));
}

// A small mixed run (a flow file with its bundle, packets, a request list)
// with every host call that touches files failing in turn, once and for
// good: whenever mail or a flag is left in the source, the run does not end
// 0; when it ends 0, the source is empty.
TEST(RunPasses, MailLeftBehindByAHostFaultNeverEndsTheRunWithZero) {
    const std::string zip = "PK\x03\x04 not a real zip, copied whole";
    const std::string packet = testing::mail_packet('p', 1);
    testing::SweepOptions options;
    options.errors = {ENOSPC};
    testing::run_fault_sweep<testing::QuickOutbounds>(
        options,
        [&](testing::QuickOutbounds& scene) {
            const testing::OutboundPair& out = scene.out;
            set_scan_function(nullptr);
            out.source().write("src/00010002.flo", "#C:\\SRC\\0001FFFE.MO1\r\n^/home/file.txt\r\n");
            out.source().write("src/0001fffe.mo1", zip);
            out.source().write("src/00010002.hut", packet);
            out.source().write("src/00010003.req", "files\n");
            out.dest().write("dst/00010002.hut", packet);
            Today& now = today();
            now.set = true;
            now.today_entry = 1;
            now.new_bundle_day = 1;
            now.start_of_today = platform::clock_now() - 3600;
            add_copy_path(testing::OutboundPair::source_dir(), testing::OutboundPair::dest_dir());
            settings().wait_mode = 0;
        },
        [](testing::QuickOutbounds&) { return run_passes(); },
        [](testing::QuickOutbounds& scene, int16_t code, const testing::SweepRun& run) {
            const testing::OutboundPair& out = scene.out;
            const std::vector<std::string> left = out.source().list("src");
            if (!left.empty()) {
                // 4, or -1 where the fault made a flag look taken.
                EXPECT_TRUE(code == 4 || code == -1) << code << " " << left.front();
            }
            if (code == 0) {
                EXPECT_TRUE(left.empty());
            }
            if (code != 0) {
                const std::vector<std::string> lines = out.log().lines();
                EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                                        [](const std::string& line) { return !line.empty() && line.front() == '!'; }));
            }
            if (run.clean()) {
                EXPECT_EQ(0, code);
            }
        });
}

}  // namespace
}  // namespace tranship
