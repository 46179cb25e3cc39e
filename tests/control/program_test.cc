// Runs of the program itself, in temporary directories.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/samples.h"
#include "support/program_run.h"
#include "support/temp_drive.h"

namespace tranship {
namespace {

using testing::ProgramResult;
using testing::TempDir;
using testing::read_host_file;
using testing::run_tranship;
using testing::write_host_file;

// Each test starts the built program as a separate process in a fresh temporary directory and
// judges it from outside: by its exit code, its console lines and the files it leaves. A test lays
// out its files through RunDir, writes a configuration, runs the program and reads the
// ProgramResult it gets back. Console lines are compared through texts(), which leaves out marker
// and time stamp, or through errors(), which keeps just the lines marked "! ". Table tests build a
// new RunDir for each case unless the cases are meant to share one. The lines before an index or
// back() are ASSERTs, since a short output would otherwise be read out of bounds.
const std::string version = std::string("Tranship ") + TRANSHIP_VERSION;
const std::string start_line = "Start " + version;

// The code is printed as a signed number, so end_line(3) gives "End Tranship <version>, Errorlevel
// 3".
std::string end_line(int code) { return "End " + version + ", Errorlevel " + std::to_string(code); }

/// The texts of the level-0 lines.
std::vector<std::string> errors(const ProgramResult& result) {
    std::vector<std::string> texts;
    for (const std::string& line : result.lines()) {
        // rfind with position 0 can match at the start of the line only, so it works as a prefix
        // test. A "! " further along in a message does not count.
        if (line.rfind("! ", 0) == 0) texts.push_back(testing::message_text(line));
    }
    return texts;
}

/// A working directory with the outbounds in/ and out/.
struct RunDir {
    TempDir dir;
    RunDir() {
        // The empty file is there to bring its directory into being. A COPY that names a directory
        // which does not exist is refused, so without these two files "COPY 2 in out" would end
        // every run with 3.
        write_host_file(dir.host("in/.keep"), "");
        write_host_file(dir.host("out/.keep"), "");
    }
    // Writing replaces the whole file, which the tests that call this twice rely on: a TASK 10
    // left over from the first text would still win over the TASK 11 of the second.
    void config(const std::string& text, const std::string& name = "tranship.cfg") const {
        write_host_file(dir.host(name), text);
    }
    // The program starts with the temporary directory as its working directory, so "in", "out",
    // "flags" and tranship.cfg resolve there and tests do not disturb each other.
    ProgramResult run(const std::vector<std::string>& arguments = {}) const {
        return run_tranship(dir.path(), arguments);
    }
    bool exists(const std::string& relative) const { return testing::host_file_exists(dir.host(relative)); }
};

// Checked before the exit code because that code means something only if the program ended by
// itself, neither stopped by the time limit nor killed by a signal. These are EXPECTs, so the
// caller goes on and still shows its own findings.
void expect_clean_end(const ProgramResult& result) {
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(0, result.signal);
}

TEST(Program, MissingConfiguration) {
    // With no tranship.cfg in the working directory the program tries this path next. A file there
    // would be read and the run would get past the error expected below.
    if (testing::host_file_exists("/etc/ftn/tranship.cfg")) GTEST_SKIP() << "/etc/ftn/tranship.cfg is installed here";
    RunDir run;
    const ProgramResult result = run.run();
    expect_clean_end(result);
    EXPECT_EQ(3, result.exit_code);
    const std::vector<std::string> lines = result.lines();
    // The three lines are the banner, the error and the End line. The count must hold before
    // lines[0] to lines[2] are read.
    ASSERT_EQ(3u, lines.size()) << result.stderr_text;
    EXPECT_EQ(version + "  Moves mail between FidoNet outbounds", lines[0]);
    EXPECT_EQ("! ", lines[1].substr(0, 2));
    EXPECT_EQ("Unable to open configuration file: tranship.cfg, nor /etc/ftn/tranship.cfg: no such file or directory",
              testing::message_text(lines[1]));
    EXPECT_EQ("  ", lines[2].substr(0, 2));
    EXPECT_EQ(end_line(3), testing::message_text(lines[2]));
    // The run gave up before its Start line, yet it still wrote an End line: an End without a
    // Start is what a run that never began looks like.
    EXPECT_FALSE(result.has(start_line));
}

// A configuration that is read without complaint but has no COPY ends with 2. NOWAIT is a valid
// statement, so nothing here raises the code to 3.
TEST(Program, ConfigurationWithoutCopy) {
    RunDir run;
    run.config("; nothing to copy\nNOWAIT\n");
    const ProgramResult result = run.run();
    expect_clean_end(result);
    EXPECT_EQ(2, result.exit_code);
    // The whole list is compared, so an extra line, such as a complaint about the comment line,
    // fails the test too.
    EXPECT_EQ((std::vector<std::string>{version + "  Moves mail between FidoNet outbounds", start_line,
                                        end_line(2)}),
              result.texts());
}

TEST(Program, CopyWithNothingPending) {
    RunDir run;
    run.config("COPY 2 in out\n");
    const ProgramResult result = run.run();
    expect_clean_end(result);
    EXPECT_EQ(0, result.exit_code);
    EXPECT_TRUE(result.has(start_line));
    ASSERT_FALSE(result.texts().empty()) << "no End line";
    EXPECT_EQ(end_line(0), result.texts().back());
    EXPECT_TRUE(errors(result).empty()) << result.stderr_text;
}

// A help request wins wherever it stands, even after other switches, an unknown switch and the
// name of a file that does not exist. The first character decides for "?", as "?anything" shows.
TEST(Program, HelpAnywhereOnTheLine) {
    const std::vector<std::vector<std::string>> argument_lists = {
        {"/?"}, {"/H"}, {"-h"}, {"?"}, {"?anything"}, {"/N", "/?", "/X", "nosuch.cfg"}, {"/W30", "/T5", "-H"},
    };
    for (const std::vector<std::string>& arguments : argument_lists) {
        SCOPED_TRACE(arguments.front() + " ... " + arguments.back());
        RunDir run;
        // Were the configuration read, its log file would appear.
        run.config("LOG run.log\nCOPY 2 in out\n");
        const ProgramResult result = run.run(arguments);
        expect_clean_end(result);
        EXPECT_EQ(0, result.exit_code);
        const std::vector<std::string> lines = result.lines();
        // The banner, 19 help lines, and the empty line after the second.
        ASSERT_EQ(21u, lines.size()) << result.stderr_text;
        // The 21 lines are the banner at 0, two help lines at 1 and 2, the empty line at 3 and the
        // other 17 help lines at 4 to 20. Adding or removing a help line moves the last index and
        // the count together.
        EXPECT_EQ(version + "  Moves mail between FidoNet outbounds", lines[0]);
        EXPECT_EQ("The command line for tranship looks like this:", lines[1]);
        EXPECT_EQ("", lines[3]);
        EXPECT_EQ("    /?   -- Same as /H.", lines[20]);
        EXPECT_FALSE(result.has(start_line));
        EXPECT_FALSE(result.has(end_line(0)));
        EXPECT_FALSE(run.exists("run.log"));
        // In the list with /X and nosuch.cfg, neither is complained about once help was asked for.
        EXPECT_TRUE(errors(result).empty());
    }
}

TEST(Program, TaskFlagIsRemovedAtTheEnd) {
    RunDir run;
    write_host_file(run.dir.host("flags/.keep"), "");
    run.config("TASK 10\nFLAGS flags\nCOPY 2 in out\n");
    const ProgramResult result = run.run();
    expect_clean_end(result);
    EXPECT_EQ(0, result.exit_code) << result.stderr_text;
    EXPECT_TRUE(result.has(start_line));
    // The extension is the task number as two hexadecimal digits, so TASK 10 gives .0a. Both names
    // must be gone: the task flag and the temporary flag.
    EXPECT_FALSE(run.exists("flags/task.0a"));
    EXPECT_FALSE(run.exists("flags/tranship.0a"));
}

TEST(Program, SecondRunWithTheSameTaskEndsWithOne) {
    RunDir run;
    const std::string first_runs_flag = "  01 Jan 00:00:00 TSHP " + start_line + "\n";
    // A file that already exists under the flag's name is enough to hold the task; no first
    // process has to be running. Its exact text is compared afterwards to show that the second run
    // did not rewrite it.
    write_host_file(run.dir.host("flags/task.0a"), first_runs_flag);
    run.config("TASK 10\nFLAGS flags\nCOPY 2 in out\n");
    const ProgramResult result = run.run();
    expect_clean_end(result);
    EXPECT_EQ(1, result.exit_code);
    EXPECT_FALSE(result.has(start_line));
    ASSERT_FALSE(result.texts().empty()) << "no End line";
    // The refused run writes no Start line but does write its End line, with the same code that
    // the process returns.
    EXPECT_EQ(end_line(1), result.texts().back());
    EXPECT_EQ(first_runs_flag, read_host_file(run.dir.host("flags/task.0a")));
    EXPECT_FALSE(run.exists("flags/tranship.0a"));

    // Another task number is not held up by it.
    run.config("TASK 11\nFLAGS flags\nCOPY 2 in out\n");
    // TASK 11 looks for task.0b, which is free, so the task.0a still lying there does not matter.
    EXPECT_EQ(0, run.run().exit_code);
    EXPECT_EQ(first_runs_flag, read_host_file(run.dir.host("flags/task.0a")));
}

// Each case gives the configuration text and the exact "! " lines it must cause, in order. Where a
// path is at fault there are two: first the cause, then the refused statement. Some cases hold two
// statements, because the second is refused only on account of the first, as with a repeated LOG
// or FLAGS.
TEST(Program, StatementRefusalsOneByOne) {
    struct Case {
        std::string line;
        std::vector<std::string> messages;
    };
    // In the ADDRESS 5 case the missing parts are filled in before the check: the zone 2 comes
    // from the COPY above it and the net becomes 0, which gives 2:0/5.
    const Case cases[] = {
        {"FROB 1", {"Unknown statement: FROB 1"}},
        {"COPY 2 in", {"Bad copy statement: COPY 2 in"}},
        {"COPY 2 nosuch out", {"Path nosuch does not exist.", "Bad copy statement: COPY 2 nosuch out"}},
        {"COPY 2 in nosuch", {"Path nosuch does not exist.", "Bad copy statement: COPY 2 in nosuch"}},
        {"COPY 2 in tranship.cfg",
         {"tranship.cfg not a directory.", "Bad copy statement: COPY 2 in tranship.cfg"}},
        {"LOG", {"Bad log statement: LOG"}},
        {"LOG nosuch/run.log", {"Bad log statement: LOG nosuch/run.log (no such file or directory)"}},
        {"LOG a.log\nLOG a.log", {"More than one log: LOG a.log"}},
        {"LOGLEVEL 7", {"Invalid log level, 6 assumed."}},
        {"FLAGS", {"Invalid flags statement: FLAGS"}},
        {"FLAGS nosuch", {"Path nosuch does not exist.", "Invalid flags statement: FLAGS nosuch"}},
        {"FLAGS in\nFLAGS out", {"More than one FlagDir: FLAGS out"}},
        {"TASK 256", {"Invalid task statement: TASK 256"}},
        {"TASK", {"Invalid task statement: TASK"}},
        {"MAXSIZE 0", {"Invalid maxsize statement: MAXSIZE 0"}},
        {"MAXSIZE", {"Invalid maxsize statement: MAXSIZE"}},
        {"ADDRESS 1:2/3", {"Illegal ADDRESS 1:2/3 without COPY statement"}},
        {"COPY 2 in out\nADDRESS 5",
         {std::string("Illegal ADDRESS 2:0/5 following PATH 2 in") + testing::host_separator + " out" +
          testing::host_separator}},
        {"COPY 2 in out\nADDRESS 2:280/1 ;local",
         {"Illegal ADDRESS ;local: ;local is not a number from 0 to 32767, * or ALL"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        RunDir run;
        run.config(c.line + "\n");
        const ProgramResult result = run.run();
        expect_clean_end(result);
        EXPECT_EQ(c.messages, errors(result)) << result.stderr_text;
        // A refusal never ends the run, but the run ends 3.
        EXPECT_TRUE(result.has(start_line));
        // Most cases have no COPY, which alone would end the run with 2. A refused statement
        // outranks that, so the code is 3 in all of them.
        EXPECT_EQ(3, result.exit_code);
        ASSERT_FALSE(result.texts().empty()) << "no End line";
        EXPECT_EQ(end_line(3), result.texts().back());
    }
}

// Refused statements do not keep the valid ones from moving the mail; the
// run ends 3 all the same, and the lines refused before the LOG statement
// reach the log file too.
TEST(Program, RefusedStatementsEndTheRunThreeAfterTheMailMoved) {
    RunDir run;
    write_host_file(run.dir.host("in/01180002.out"), testing::mail_packet('a', 1));
    // NOWIAT must stay misspelled, since the test looks for its refusal in the log. It stands
    // before LOG so that its line has to be kept until the log file opens.
    run.config("NOWIAT\nCOPY 2 in out\nLOG run.log\nWAIT -5\n");
    const ProgramResult result = run.run();
    expect_clean_end(result);
    EXPECT_EQ(3, result.exit_code);
    EXPECT_FALSE(run.exists("in/01180002.out"));
    EXPECT_TRUE(run.exists("out/01180002.out"));
    const std::string log = read_host_file(run.dir.host("run.log"));
    EXPECT_NE(std::string::npos, log.find("TSHP Unknown statement: NOWIAT\n")) << log;
    EXPECT_NE(std::string::npos, log.find("TSHP WAIT -5 is read as 0: no time limit\n")) << log;
    // The held-back line is written in its proper place, ahead of the Start line, and not added at
    // the end.
    EXPECT_LT(log.find("NOWIAT"), log.find(start_line));
    // The substring is the End line plus its newline, counted back from the end of the file, so
    // anything logged after the End line fails the comparison.
    EXPECT_EQ(end_line(3) + "\n", log.substr(log.size() - end_line(3).size() - 1));
}

// Off a terminal (cron's mail, a pipe, the journal) every console line is
// whole, reason and all.
TEST(Program, WholeConsoleLinesOffATerminal) {
    RunDir run;
    // "Unknown statement: FROB " is 24 characters, so with the 100 letters the message is 124
    // characters long, more than an 80-column line holds.
    const std::string word(100, 'Q');
    run.config("FROB " + word + "\nCOPY 2 in out\n");
    const ProgramResult result = run.run();
    EXPECT_EQ(3, result.exit_code);
    EXPECT_TRUE(result.has("Unknown statement: FROB " + word)) << result.stderr_text;
}

// A temporary flag file that no journal accounts for keeps the task; the
// claim says so once, though it is tried again after the recovery.
TEST(Program, ALeftoverTemporaryFlagIsReportedOnce) {
    RunDir run;
    // TASK 3 uses the extension .03, so this file sits exactly where the run wants its own
    // temporary flag.
    write_host_file(run.dir.host("flags/tranship.03"), "left by an old run\n");
    run.config("TASK 3\nFLAGS flags\nCOPY 2 in out\n");
    const ProgramResult result = run.run();
    expect_clean_end(result);
    // A temporary flag in the way gives 4, unlike a task flag held by another run, which gives 1.
    EXPECT_EQ(4, result.exit_code);
    const std::vector<std::string> texts = errors(result);
    // Either spelling of the name counts, because messages may show file names in capitals. The
    // count must be exactly one: none would hide the reason, two would repeat it.
    EXPECT_EQ(1, std::count_if(texts.begin(), texts.end(), [](const std::string& text) {
                  return text.find("TRANSHIP.03") != std::string::npos || text.find("tranship.03") != std::string::npos;
              })) << result.stderr_text;
    ASSERT_FALSE(texts.empty()) << result.stderr_text;
    EXPECT_EQ("Mail could not be moved.  See the errors above.", texts.back());
    // The leftover file must come through unchanged, since the run cannot tell whose it is.
    EXPECT_EQ("left by an old run\n", read_host_file(run.dir.host("flags/tranship.03")));
}

// The last /T switch wins, but among TASK statements the first valid one does: "/T7 /T255" gives
// 255, hence task.ff, while "TASK 300, TASK 5, TASK 6" gives 5. A number out of range is passed
// over, so /T300 leaves TASK 5 in force. A refused TASK statement changes the exit code to 3; the
// refused /T300 leaves it at 1.
TEST(Program, SwitchesTakePrecedenceOverStatements) {
    // Which task number a run uses shows in the flag it cannot claim.
    struct Case {
        std::vector<std::string> arguments;
        std::string statements;
        std::string held_flag;  // a flag of another run; the run must stop at it
        int exit_code = 1;      // 3 when a statement was refused on the way
    };
    const Case cases[] = {
        {{"/T300"}, "TASK 5\n", "task.05"},
        {{"/T7"}, "TASK 5\n", "task.07"},
        {{"/T0"}, "TASK 5\n", "task.05"},
        {{}, "TASK 0\nTASK 5\n", "task.05", 3},
        {{}, "TASK 300\nTASK 5\nTASK 6\n", "task.05", 3},
        {{"/T7", "/T255"}, "TASK 5\n", "task.ff"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.statements + " with " + c.held_flag);
        RunDir run;
        // A run that settled on another number would find its flag free and end without code 1, so
        // the held flag singles out the number used.
        write_host_file(run.dir.host("flags/" + c.held_flag), "held");
        run.config("FLAGS flags\n" + c.statements + "COPY 2 in out\n");
        const ProgramResult result = run.run(c.arguments);
        expect_clean_end(result);
        EXPECT_EQ(c.exit_code, result.exit_code) << result.stderr_text;
        EXPECT_EQ("held", read_host_file(run.dir.host("flags/" + c.held_flag)));
    }
}

// The limit is given in units of 1024 bytes, and the range shown runs from an eighth to five
// quarters of it: MAXSIZE 100 is 102400 bytes, with 102400 / 8 = 12800 and 102400 * 5 / 4 =
// 128000. The first valid statement wins, and a valid switch silences the statement. /M2097152
// would be 2^31 bytes, and the expected line shows the statement's 200 in force instead.
TEST(Program, SizeLimitPrecedenceShowsInItsDebugLine) {
    struct Case {
        std::vector<std::string> arguments;
        std::string statements;
        std::vector<std::string> size_lines;
    };
    const Case cases[] = {
        {{}, "MAXSIZE 100\n", {"MAXSIZE = 102400 (12800 to 128000)"}},
        {{}, "MAXSIZE 100\nMAXSIZE 200\n", {"MAXSIZE = 102400 (12800 to 128000)"}},
        {{}, "MAXSIZE 0\nMAXSIZE 200\n", {"MAXSIZE = 204800 (25600 to 256000)"}},
        {{"/M100"}, "MAXSIZE 200\n", {}},  // the switch's own line came before LOGLEVEL
        {{"/M2097152"}, "MAXSIZE 200\n", {"MAXSIZE = 204800 (25600 to 256000)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.statements);
        RunDir run;
        // LOGLEVEL comes first because the size line is written as its statement is read; after
        // it, the level would be raised too late to show the line.
        run.config("LOGLEVEL 11\n" + c.statements + "COPY 2 in out\n");
        const ProgramResult result = run.run(c.arguments);
        std::vector<std::string> size_lines;
        for (const std::string& text : result.texts()) {
            if (text.rfind("MAXSIZE = ", 0) == 0) size_lines.push_back(text);
        }
        // An empty expected list is a check as well: with /M100 the MAXSIZE statement must not
        // produce a line of its own.
        EXPECT_EQ(c.size_lines, size_lines);
    }
}

// A LOG that cannot be opened does not use up the single place for a log, so b.log is taken and
// c.log is then one too many.
TEST(Program, LogStatementPrecedence) {
    RunDir run;
    run.config("LOG nosuch/a.log\nLOG b.log\nLOG c.log\nCOPY 2 in out\n");
    const ProgramResult result = run.run();
    EXPECT_EQ((std::vector<std::string>{"Bad log statement: LOG nosuch/a.log (no such file or directory)",
                                        "More than one log: LOG c.log"}),
              errors(result));
    // The surplus LOG is refused before its file is created.
    EXPECT_FALSE(run.exists("c.log"));
    const std::string log = read_host_file(run.dir.host("b.log"));
    // The separator line, then every line of the run, those before the log
    // opened too; the End line is the last.
    ASSERT_FALSE(log.empty()) << "nothing in the log file";
    EXPECT_EQ('\n', log.front());
    EXPECT_NE(std::string::npos, log.find("More than one log: LOG c.log\n"));
    EXPECT_NE(std::string::npos, log.find("Bad log statement"));
    EXPECT_NE(std::string::npos, log.find(start_line + "\n"));
    EXPECT_EQ(end_line(3) + "\n", log.substr(log.size() - end_line(3).size() - 1));
}

TEST(Program, CommandLineFileNames) {
    // One directory serves all cases, because other.cfg and sub do not change. The tranship.cfg is
    // a decoy: its COPY names a missing directory, so reading it would add "Path nosuch does not
    // exist." to the messages.
    RunDir run;
    run.config("COPY 2 in out\n", "other.cfg");
    write_host_file(run.dir.host("sub/.keep"), "");
    struct Case {
        std::vector<std::string> arguments;
        int exit_code;
        std::vector<std::string> messages;
    };
    const std::string absolute = run.dir.host("other.cfg");
    // A switch takes its value without a space, so in "/W 30" the 30 is a file name of its own.
    // With two names, one that exists does not make up for one that is missing. An unknown switch
    // is ignored and other.cfg still used, but the run ends with 3.
    const Case cases[] = {
        {{"other.cfg"}, 0, {}},
        {{absolute}, 0, {}},  // an absolute host path is not the switch /T...
        // A name that cannot be read ends the run: no other file is tried.
        {{"/W", "30"}, 3, {"Config file 30 does not exist."}},
        {{"sub"}, 3, {"Config file sub is not a file."}},
        {{"other.cfg", "nosuch.cfg"}, 3, {"Config file nosuch.cfg does not exist."}},
        {{"/X", "other.cfg"}, 3, {"Invalid flag ignored: /X"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.front());
        // A tranship.cfg in the working directory is never read instead.
        run.config("COPY 2 nosuch out\n");
        const ProgramResult result = run.run(c.arguments);
        expect_clean_end(result);
        EXPECT_EQ(c.exit_code, result.exit_code);
        EXPECT_EQ(c.messages, errors(result)) << result.stderr_text;
        ASSERT_FALSE(result.texts().empty()) << "no End line";
        EXPECT_EQ(end_line(c.exit_code), result.texts().back());
    }
}

TEST(Program, BadConfigurationInputNeverEndsTheRun) {
    std::string binary;
    // As 131 is odd, the low byte runs through all 256 values before it repeats, 16 times over
    // 4096 bytes. Zero bytes, carriage returns and line ends are therefore among them, and the
    // input is the same on every run.
    for (int i = 0; i < 4096; ++i) binary += static_cast<char>((i * 131 + 7) & 0xff);
    struct Case {
        const char* name;
        std::string text;
        int exit_code;  // 3 when a line was refused
    };
    // The length 21 is passed because the text holds zero bytes, at the first of which a plain
    // literal would end. It counts the 20 characters written and the literal's own closing zero.
    const Case cases[] = {
        {"binary bytes", binary + "\n", 3},
        {"zero bytes", std::string("NOWAIT\0\0garbage\n\0\0\0\n", 21), 0},
        {"character 26", "\x1a\nNOWAIT\x1a\n\x1a", 3},
        {"a line of 100,000 characters", std::string(100000, 'Q') + "\n", 3},
        {"a line of 100,000 blanks", std::string(100000, ' ') + "\n", 0},
        {"a COPY cut into pieces", "COPY 2 " + std::string(100000, 'n') + " out\n", 3},
        {"carriage returns", "\r\r\r\n\r\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunDir run;
        // The COPY after the bad input is read: the run copies instead of
        // ending with 2.
        run.config(c.text + "\nCOPY 2 in out\n");
        const ProgramResult result = run.run();
        expect_clean_end(result);
        // A refused line may be echoed in full, so a failure shows just the first 2000 characters.
        EXPECT_EQ(c.exit_code, result.exit_code) << result.stderr_text.substr(0, 2000);
        EXPECT_TRUE(result.has(start_line));
        ASSERT_FALSE(result.texts().empty()) << "no End line";
        EXPECT_EQ(end_line(c.exit_code), result.texts().back());
    }
}

TEST(Program, ConfigurationFileThatIsADirectory) {
    RunDir run;
    // Writing a file below tranship.cfg makes tranship.cfg itself a directory.
    write_host_file(run.dir.host("tranship.cfg/.keep"), "");
    const ProgramResult result = run.run();
    expect_clean_end(result);
    EXPECT_EQ(3, result.exit_code);
    // The message names this path alone: something that exists but cannot be read does not send
    // the program on to the file under /etc/ftn, as a missing one does.
    EXPECT_EQ(std::vector<std::string>{"Unable to open configuration file: tranship.cfg: is a directory"},
              errors(result));
    ASSERT_FALSE(result.texts().empty()) << "no End line";
    EXPECT_EQ(end_line(3), result.texts().back());
}

// The first COPY lacks both directories but just its source is reported, so checking stops at the
// first bad path. With both statements refused no COPY is left, and the code is still 3, not 2.
TEST(Program, CopyWhoseDirectoriesDoNotExist) {
    RunDir run;
    run.config("COPY 2 nosuch/in nosuch/out\nCOPY 2 in nosuch\n");
    const ProgramResult result = run.run();
    expect_clean_end(result);
    EXPECT_EQ(3, result.exit_code);
    EXPECT_EQ((std::vector<std::string>{"Path nosuch/in does not exist.",
                                        "Bad copy statement: COPY 2 nosuch/in nosuch/out",
                                        "Path nosuch does not exist.", "Bad copy statement: COPY 2 in nosuch"}),
              errors(result));
    ASSERT_FALSE(result.texts().empty()) << "no End line";
    EXPECT_EQ(end_line(3), result.texts().back());
}

}  // namespace
}  // namespace tranship
