// Runs of the program that wait for a node held by a mailer's busy flag.
#include <gtest/gtest.h>

#include <signal.h>
#include <termios.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "support/program_run.h"
#include "support/temp_drive.h"

namespace tranship {
namespace {

using testing::BackgroundProgram;
using testing::ProgramResult;
using testing::TempDir;
using testing::host_file_exists;
using testing::read_host_file;
using testing::write_host_file;

// These tests run the program against a node whose busy flag keeps its mail from moving, and check
// how the wait ends: by NOWAIT, a time limit, a signal, a key press or the node becoming free.
// BusyNode lays out the directories and can verify that a run left them untouched. Tests that act
// during the wait start a BackgroundProgram, wait until the waiting line appears, act, and then
// collect the result. Acting earlier could reach the program before its wait began.
const std::string version = std::string("Tranship ") + TRANSHIP_VERSION;
const std::string start_line = "Start " + version;
const std::string waiting_line = "Waiting for busy nodes.  Any key aborts.";
// The file name carries the address in hexadecimal: 0118 is 280 and 0002 is 2, and the zone 2
// comes from the COPY statement. The line is compared whole, so the run of blanks counts.
const std::string busy_line = "Busy 01180002.REQ -> OUT              2:280/2";

// Used here with -1, for mail still pending. The process then reports 255, because an exit status
// keeps just the low eight bits.
std::string end_line(int code) { return "End " + version + ", Errorlevel " + std::to_string(code); }

/// in/ holds a request list for 2:280/2, whose busy flag in out/ a mailer
/// holds.
struct BusyNode {
    TempDir dir;
    // The statements go in front of FLAGS and COPY, so the text must end with a newline or its
    // last line would run into "FLAGS flags".
    BusyNode(const std::string& statements) {
        write_host_file(dir.host("in/01180002.req"), "files\n");
        // The text in the flag lets a later check tell the mailer's own file from one removed and
        // made again.
        write_host_file(dir.host("out/01180002.bsy"), "binkd\n");
        write_host_file(dir.host("flags/.keep"), "");
        write_host_file(dir.host("tranship.cfg"), statements + "FLAGS flags\nCOPY 2 in out\n");
    }
    std::vector<std::string> listing(const std::string& sub) const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir.host(sub))) {
            names.push_back(entry.path().filename().string());
        }
        // A directory is read in no particular order, so the names are sorted to compare equal
        // each time.
        std::sort(names.begin(), names.end());
        return names;
    }
    /// Nothing of the run is left: no task flag, no busy flag or temporary
    /// file of ours, the mailer's flag and the pending mail as they were.
    void expect_left_as_it_was() const {
        // Call this after the program has ended: its task flag still shows in flags/ while it
        // runs. Whole listings are compared, so any stray file fails the check.
        EXPECT_EQ(std::vector<std::string>{".keep"}, listing("flags"));
        EXPECT_EQ(std::vector<std::string>{"01180002.req"}, listing("in"));
        EXPECT_EQ(std::vector<std::string>{"01180002.bsy"}, listing("out"));
        EXPECT_EQ("binkd\n", read_host_file(dir.host("out/01180002.bsy")));
        EXPECT_EQ("files\n", read_host_file(dir.host("in/01180002.req")));
    }
};

TEST(ProgramWait, NowaitGivesOnePass) {
    BusyNode node("NOWAIT\n");
    const ProgramResult result = testing::run_tranship(node.dir.path());
    EXPECT_EQ(255, result.exit_code);
    const std::vector<std::string> texts = result.texts();
    // The five are the banner, Start, the busy line, the reason for ending and End. A second pass
    // or a wait would add to them.
    ASSERT_EQ(5u, texts.size()) << result.stderr_text;
    EXPECT_EQ(start_line, texts[1]);
    EXPECT_EQ(busy_line, texts[2]);
    EXPECT_EQ("Mail is still pending.  NOWAIT was specified.", texts[3]);
    EXPECT_EQ(end_line(-1), texts[4]);
    EXPECT_FALSE(result.has(waiting_line));
    node.expect_left_as_it_was();
}

TEST(ProgramWait, TimeLimitEndsTheWaitWithoutSpinning) {
    BusyNode node("WAIT 3\n");
    const ProgramResult result = testing::run_tranship(node.dir.path());
    EXPECT_EQ(255, result.exit_code);
    EXPECT_FALSE(result.timed_out);
    const std::vector<std::string> texts = result.texts();
    ASSERT_GE(texts.size(), 5u) << result.stderr_text;
    // The last four lines are taken from the end, which is why at least five must be there.
    EXPECT_EQ(std::vector<std::string>(texts.end() - 4, texts.end()),
              (std::vector<std::string>{busy_line, waiting_line, "Wait time expired.  Mail is still pending.",
                                        end_line(-1)}));
    // Reported busy once, though every pass found it busy.
    EXPECT_EQ(1, result.count(busy_line));
    EXPECT_GE(result.wall_seconds, 2.0);
    EXPECT_LT(result.wall_seconds, 10.0);
    // A loop that kept looking without sleeping would use nearly as much processor time as the
    // three seconds it waits; half a second allows for start-up and a few passes.
    EXPECT_LT(result.cpu_seconds, 0.5);
    node.expect_left_as_it_was();
}

TEST(ProgramWait, SignalEndsTheWaitAndReleasesTheTaskFlag) {
    for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(signal_number);
        BusyNode node("TASK 10\nWAIT\n");
        BackgroundProgram program(node.dir.path(), {});
        ASSERT_TRUE(program.wait_for_output(waiting_line)) << program.output_so_far();

        // While the run lasts its task flag holds its stamped Start line
        // and then the run's token.
        const std::string flag = read_host_file(node.dir.host("flags/task.0a"));
        // Without a newline, find gives npos, and npos + 1 wraps to 0: the line comes out empty
        // and the size check below fails.
        const std::string line = flag.substr(0, flag.find('\n') + 1);
        // The 23 characters before the text are two for the marker, 15 for a stamp such as "01 Jan
        // 00:00:00", a blank, "TSHP" and another blank.
        EXPECT_EQ(23u + start_line.size() + 1, line.size());
        EXPECT_EQ(start_line + "\n", line.substr(23));
        // The token takes 30 characters: the 13 of "tranship-run " and 17 more. It starts right
        // where the line ends.
        EXPECT_EQ(line.size() + 30, flag.size());
        EXPECT_EQ(line.size(), flag.find("tranship-run ", line.size()));
        const std::string output = program.output_so_far();
        // The console shows the same line, stamp included, so flag and output can be matched.
        EXPECT_NE(std::string::npos, output.find(line));

        program.send_signal(signal_number);
        const ProgramResult result = program.wait(std::chrono::seconds(20));
        EXPECT_FALSE(result.timed_out);
        // Zero means that the program caught the signal and ended by itself. Killed by it, it
        // could not have removed its flag or written the End line.
        EXPECT_EQ(0, result.signal);
        EXPECT_EQ(255, result.exit_code);
        const std::vector<std::string> texts = result.texts();
        ASSERT_GE(texts.size(), 2u);
        EXPECT_EQ("Program interrupted.  Mail is still pending.", texts[texts.size() - 2]);
        EXPECT_EQ(end_line(-1), texts.back());
        node.expect_left_as_it_was();
    }
}

TEST(ProgramWait, SecondRunWithTheSameTaskLeavesTheFirstAlone) {
    BusyNode node("TASK 10\nWAIT\n");
    BackgroundProgram first(node.dir.path(), {});
    ASSERT_TRUE(first.wait_for_output(waiting_line)) << first.output_so_far();
    const std::string flag = read_host_file(node.dir.host("flags/task.0a"));

    const ProgramResult second = testing::run_tranship(node.dir.path());
    // The second run stops at the flag, before any wait of its own, although its configuration
    // says WAIT.
    EXPECT_EQ(1, second.exit_code);
    EXPECT_FALSE(second.has(start_line));
    ASSERT_FALSE(second.texts().empty()) << "no End line";
    EXPECT_EQ(end_line(1), second.texts().back());
    EXPECT_EQ(flag, read_host_file(node.dir.host("flags/task.0a")));
    EXPECT_TRUE(first.running());

    // A run with another task number works beside it.
    const ProgramResult other = testing::run_tranship(node.dir.path(), {"/T11", "/N"});
    // /T11 overrides TASK 10 and /N overrides WAIT, so this run makes one pass, finds the node
    // busy and ends by itself.
    EXPECT_EQ(255, other.exit_code);
    EXPECT_TRUE(other.has(start_line));
    EXPECT_EQ(flag, read_host_file(node.dir.host("flags/task.0a")));
    EXPECT_FALSE(host_file_exists(node.dir.host("flags/task.0b")));

    // The first run has to end before the final check, because task.0a is there as long as it
    // lasts.
    first.send_signal(SIGTERM);
    EXPECT_EQ(255, first.wait(std::chrono::seconds(20)).exit_code);
    node.expect_left_as_it_was();
}

TEST(ProgramWait, KeyTypedAheadIsDiscardedAndAKeyPressEndsTheWait) {
    BusyNode node("TASK 10\nWAIT\n");
    testing::ProgramOptions options;
    options.working_dir = node.dir.path();
    options.terminal_input = true;
    options.typed_ahead = "x";  // typed before the wait began
    BackgroundProgram program(options);
    ASSERT_TRUE(program.wait_for_output(waiting_line)) << program.output_so_far();
    // Two wait cycles later it still waits.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    // Had the early "x" stayed in the terminal's input, it would have counted as a key press and
    // ended the wait by now.
    ASSERT_TRUE(program.running()) << program.output_so_far();
    // While it waits, keys are read one by one without echo.
    termios mode{};
    ASSERT_EQ(0, tcgetattr(program.terminal_fd(), &mode));
    // With ICANON set, the terminal would hold back a key until Enter, and the single "q" typed
    // below would never arrive.
    EXPECT_EQ(0u, mode.c_lflag & (ICANON | ECHO));

    program.type("q");
    const ProgramResult result = program.wait(std::chrono::seconds(20));
    EXPECT_EQ(255, result.exit_code);
    const std::vector<std::string> texts = result.texts();
    ASSERT_GE(texts.size(), 2u);
    EXPECT_EQ("Program interrupted.  Mail is still pending.", texts[texts.size() - 2]);
    EXPECT_EQ(end_line(-1), texts.back());
    node.expect_left_as_it_was();
    // The terminal is given back as it was.
    ASSERT_EQ(0, tcgetattr(program.terminal_fd(), &mode));
    // Both bits must be set again; the program had cleared them for the wait.
    EXPECT_EQ(static_cast<tcflag_t>(ICANON | ECHO), mode.c_lflag & (ICANON | ECHO));
}

TEST(ProgramWait, MailMovesOnceTheNodeIsFree) {
    BusyNode node("WAIT\n");
    BackgroundProgram program(node.dir.path(), {});
    ASSERT_TRUE(program.wait_for_output(waiting_line)) << program.output_so_far();
    // Removing the flag stands for the mailer finishing. The waiting line came first, so a pass
    // has already found the node busy and a later one must notice the change.
    std::filesystem::remove(node.dir.host("out/01180002.bsy"));
    const ProgramResult result = program.wait(std::chrono::seconds(20));
    EXPECT_EQ(0, result.exit_code) << result.stderr_text;
    ASSERT_FALSE(result.texts().empty()) << "no End line";
    EXPECT_EQ(end_line(0), result.texts().back());
    EXPECT_EQ("files\n", read_host_file(node.dir.host("out/01180002.req")));
    // The request list must be in out/ and no longer in in/: moved, not copied.
    EXPECT_FALSE(host_file_exists(node.dir.host("in/01180002.req")));
    EXPECT_EQ(std::vector<std::string>{".keep"}, node.listing("flags"));
}

}  // namespace
}  // namespace tranship
