/*
 * Runs single configuration statements through parse_statement and checks the shared run and log
 * settings together with the exact messages. COPY adds an entry to copy_paths once check_directory
 * has accepted both directories, and ADDRESS adds filters to the last entry there, so the order of
 * statements matters. The closing test runs switches before statements, to show which of them
 * wins. Each row gets a new LogCapture, which brings back the defaults, and most get a new
 * ConfigDrive, so no row sees the settings or files of another.
 */
#include "control/config_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "common/dos_names.h"
#include "common/run_settings.h"
#include "control/command_line.h"
#include "log/log.h"
#include "platform/files.h"
#include "support/log_capture.h"
#include "support/temp_drive.h"

namespace tranship {
namespace {

using platform::ShareMode;
using testing::LogCapture;
using testing::TempDrive;

/// C:\ with the directories IN and OUT and the file FILE.TXT.
struct ConfigDrive {
    TempDrive c{'C'};
    ConfigDrive() {
        // The host names are in small letters while the statements use either case, so the rows
        // also cover finding a file whatever its case.
        c.make_dir("in");
        c.make_dir("out");
        c.write("file.txt", "x");
    }
};

void run_lines(const std::vector<std::string>& lines) {
    for (const std::string& text : lines) {
        // parse_statement may change its argument, so it works on a copy, which gets the line end
        // it would have in a file.
        std::string line = text + "\n";
        parse_statement(line);
    }
}

TEST(ParseStatement, RefusesBadStatementsWithTheirOwnMessages) {
    struct Case {
        std::vector<std::string> lines;
        std::vector<std::string> messages;
    };
    // When a path is at fault, its own line comes first and the refused statement follows, both as
    // written. For TASK and MAXSIZE a value already set is kept and a later statement is passed
    // over before its number is looked at, so "TASK 300" after "TASK 5" gives no message. Log
    // levels 8 and 9 are refused although 12 is valid.
    const Case cases[] = {
        {{"FOO bar"}, {"Unknown statement: FOO bar"}},
        {{"WAITING 5"}, {"Unknown statement: WAITING 5"}},  // whole words only
        {{"COPY"}, {"Bad copy statement: COPY"}},
        {{"Copy 2 c:\\in"}, {"Bad copy statement: Copy 2 c:\\in"}},  // shown in its own case
        {{"COPY 2 c:\\none c:\\out"},
         {"Path c:\\none does not exist.", "Bad copy statement: COPY 2 c:\\none c:\\out"}},
        // The destination is not tested once the source failed.
        {{"COPY 2 c:\\none c:\\none2"},
         {"Path c:\\none does not exist.", "Bad copy statement: COPY 2 c:\\none c:\\none2"}},
        {{"COPY 2 C:\\IN C:\\FILE.TXT"},
         {"C:\\FILE.TXT not a directory.", "Bad copy statement: COPY 2 C:\\IN C:\\FILE.TXT"}},
        {{"LOG"}, {"Bad log statement: LOG"}},
        {{"LOG c:\\nodir\\x.log"}, {"Bad log statement: LOG c:\\nodir\\x.log (no such file or directory)"}},
        {{"LOG c:\\in"}, {"Bad log statement: LOG c:\\in (is a directory)"}},
        {{"LOG c:\\a.log", "log c:\\a.log"}, {"More than one log: log c:\\a.log"}},
        {{"LOGLEVEL 8"}, {"Invalid log level, 6 assumed."}},
        {{"LOGLEVEL"}, {"Invalid log level, 6 assumed."}},
        {{"LOGLEVEL 0"}, {"Invalid log level, 6 assumed."}},
        {{"LOGLEVEL 17"}, {"Invalid log level, 6 assumed."}},
        {{"FLAGS"}, {"Invalid flags statement: FLAGS"}},
        {{"FLAGS c:\\none"}, {"Path c:\\none does not exist.", "Invalid flags statement: FLAGS c:\\none"}},
        {{"FLAGS c:\\file.txt"},
         {"c:\\file.txt not a directory.", "Invalid flags statement: FLAGS c:\\file.txt"}},
        {{"FLAGS c:\\in", "FLAGS c:\\out"}, {"More than one FlagDir: FLAGS c:\\out"}},
        {{"TASK"}, {"Invalid task statement: TASK"}},
        {{"TASK 256"}, {"Invalid task statement: TASK 256"}},
        {{"TASK -1"}, {"Invalid task statement: TASK -1"}},
        {{"MAXSIZE"}, {"Invalid maxsize statement: MAXSIZE"}},
        {{"MAXSIZE 0"}, {"Invalid maxsize statement: MAXSIZE 0"}},
        {{"MAXSIZE -5"}, {"Invalid maxsize statement: MAXSIZE -5"}},
        {{"MAXSIZE 2097152"}, {"Invalid maxsize statement: MAXSIZE 2097152"}},
        {{"ADDRESS 2:280/1"}, {"Illegal ADDRESS 2:280/1 without COPY statement"}},
        // Statements that write nothing.
        {{"  ;COPY 2 C:\\IN C:\\OUT"}, {}},
        {{"%FOO"}, {}},
        {{"   \t  "}, {}},
        {{""}, {}},
        {{"WAIT", "WAIT 5", "NOWAIT", "COMPATIBLE", "SHARED", "NOOUT", "NORENAME", "USE_LETTERS"}, {}},
        {{"TASK 5", "TASK 300"}, {}},  // ignored once a task is set
        {{"MAXSIZE 10", "MAXSIZE 0"}, {}},  // ignored once a size is set
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines.front());
        LogCapture log;
        // A new drive for each row also removes log files that an earlier row created.
        ConfigDrive drive;
        run_lines(c.lines);
        EXPECT_EQ(c.messages, log.texts());
        // Each of these messages is a complaint and carries the "!" mark in front.
        for (const std::string& line : log.lines()) EXPECT_EQ('!', line.front()) << line;
    }
}

TEST(ParseStatement, AppliesEachStatement) {
    LogCapture log;
    ConfigDrive drive;
    // LOGLEVEL comes before MAXSIZE on purpose: the size line is written while its statement runs,
    // so at the default level it would be lost. Keywords are taken in any case, and paths with
    // either kind of slash.
    run_lines({"wait 30", "Compatible", "NOOUT", "NORENAME", "USE_LETTERS", "LOGLEVEL 12",
               "TASK 10", "FLAGS c:/in", "MAXSIZE 100", "COPY 2 c:/in c:\\out\\", "LOG c:\\run.log"});
    const RunSettings& run = settings();
    EXPECT_EQ(-1, run.wait_mode);
    EXPECT_TRUE(run.wait_mode_set);
    EXPECT_EQ(30, run.wait_seconds);
    EXPECT_EQ(ShareMode::compatibility, run.share_mode);
    EXPECT_TRUE(run.share_mode_set);
    EXPECT_TRUE(run.no_out);
    EXPECT_FALSE(run.rename_flavours);
    EXPECT_EQ('Z', run.top_bundle_char);
    EXPECT_EQ(12, log_settings().level);
    EXPECT_EQ(10, run.task_number);
    // Directories are stored in capitals with a closing backslash whichever way they were written,
    // so a file name can be appended directly.
    EXPECT_EQ("C:\\IN\\", run.flag_dir);
    EXPECT_EQ(102400, run.max_bundle_size);
    EXPECT_EQ(12800, run.bundle_low_limit);
    EXPECT_EQ(128000, run.bundle_high_limit);
    // Ends the test if the COPY was refused, because the lines below index the first entry.
    ASSERT_EQ(1u, run.copy_paths.size());
    EXPECT_EQ(2, run.copy_paths[0].zone);
    EXPECT_EQ("C:\\IN\\", run.copy_paths[0].source_dir);
    EXPECT_EQ("C:\\OUT\\", run.copy_paths[0].dest_dir);
    // A COPY without an ADDRESS after it has an empty filter list.
    EXPECT_TRUE(run.copy_paths[0].filters.empty());
    EXPECT_TRUE(log_settings().file.is_open());
    // The MAXSIZE line is debugging detail: shown with LOGLEVEL 12.
    EXPECT_EQ(std::vector<std::string>{"MAXSIZE = 102400 (12800 to 128000)"}, log.texts());
    // The log file name was taken in upper case; the host file is new.
    EXPECT_TRUE(drive.c.exists("run.log"));
}

TEST(ParseStatement, NowaitSharedAndZoneAsNumber) {
    LogCapture log;
    ConfigDrive drive;
    // Seven COPY statements run and only the last is accepted. A zone must be written as a plain
    // number from 1 to 32767; a leading plus sign is allowed.
    run_lines({"NOWAIT", "SHARED", "COPY two c:\\in c:\\out", "COPY -1 c:\\out c:\\in",
               "COPY 0 c:\\in c:\\out", "COPY 2x c:\\out c:\\in", "COPY 65538 c:\\out c:\\in",
               "COPY 70000 c:\\out c:\\in", "COPY +3 c:\\out c:\\in"});
    const RunSettings& run = settings();
    EXPECT_EQ(0, run.wait_mode);
    EXPECT_EQ(ShareMode::deny_none, run.share_mode);
    // A zone that is no FidoNet zone as written refuses the statement: 2x
    // would be read as 2, 65538 as 2 and 70000 as 4464.
    ASSERT_EQ(1u, run.copy_paths.size());
    EXPECT_EQ(3, run.copy_paths[0].zone);
    EXPECT_EQ("C:\\OUT\\", run.copy_paths[0].source_dir);
    // Each refused zone gives two lines, first the reason and then the statement as written.
    EXPECT_EQ((std::vector<std::string>{
                  "Zone two is not a number from 1 to 32767.", "Bad copy statement: COPY two c:\\in c:\\out",
                  "Zone -1 is not a number from 1 to 32767.", "Bad copy statement: COPY -1 c:\\out c:\\in",
                  "Zone 0 is not a number from 1 to 32767.", "Bad copy statement: COPY 0 c:\\in c:\\out",
                  "Zone 2x is not a number from 1 to 32767.", "Bad copy statement: COPY 2x c:\\out c:\\in",
                  "Zone 65538 is not a number from 1 to 32767.", "Bad copy statement: COPY 65538 c:\\out c:\\in",
                  "Zone 70000 is not a number from 1 to 32767.", "Bad copy statement: COPY 70000 c:\\out c:\\in"}),
              log.texts());
}

// What the run would read otherwise than written is said, with what it
// makes of it: a configuration check and a run report it alike.
TEST(ParseStatement, SaysWhatItReadsOtherwiseThanWritten) {
    struct Case {
        std::string line;
        std::vector<std::string> messages;
    };
    // Two kinds of message are covered: a number that is read differently from its text, and words
    // left over at the end. 99999999999 keeps its low 32 bits, 99999999999 - 23 * 4294967296 =
    // 1215752191. A ";" or "#" makes a comment only at the start of a line, so behind a statement
    // it counts as a leftover word. Numbers that end in letters are read up to the first letter,
    // as 5m gives 5.
    const Case cases[] = {
        {"WAIT -5", {"WAIT -5 is read as 0: no time limit"}},
        {"WAIT abc", {"WAIT abc is read as 0: no time limit"}},
        {"WAIT 5m", {"WAIT 5m is read as 5 seconds"}},
        {"WAIT 99999999999", {"WAIT 99999999999 is read as 1215752191 seconds"}},
        {"TASK 0", {"TASK 0 is read as 0: no task flag"}},
        {"TASK abc", {"TASK abc is read as 0: no task flag"}},
        {"TASK 5x", {"TASK 5x is read as 5"}},
        {"LOGLEVEL 5x", {"LOGLEVEL 5x is read as 5"}},
        {"MAXSIZE 100k", {"MAXSIZE 100k is read as 100 K"}},
        {"MAXSIZE 5000000", {"Invalid maxsize statement: MAXSIZE 5000000"}},
        {"NOWAIT # note", {"Words after NOWAIT are ignored: # note"}},
        {"WAIT 30 seconds", {"Words after WAIT are ignored: seconds"}},
        {"COPY 2 c:\\in c:\\out ; zone 2", {"Words after COPY are ignored: ; zone 2"}},
        // As written: nothing to say.
        {"WAIT 30", {}},
        {"WAIT 0", {}},
        {"TASK +5", {}},
        {"# NOWAIT, as binkd and the tossers write comments", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        LogCapture log;
        ConfigDrive drive;
        run_lines({c.line});
        EXPECT_EQ(c.messages, log.texts());
    }
}

TEST(ParseStatement, LineEndsAtFeedReturnOrCode18) {
    struct Case {
        std::string line;
        // Tells whether the statement was seen: NOWAIT sets 0, and -1 is the default that stays
        // when the line was empty or refused.
        int16_t wait_mode;
        std::vector<std::string> messages;
    };
    // A line is cut at the first line feed, carriage return, code 18 or zero byte, and what
    // follows is dropped without a message. The two rows with a zero byte give their length, 15
    // and 8, because a string built from the bare literal would stop at that byte.
    const Case cases[] = {
        {"NOWAIT\r\n", 0, {}},
        {"NOWAIT\x12 garbage\n", 0, {}},
        {"\x12NOWAIT\n", -1, {}},
        {"NOWAIT\nGARBAGE", 0, {}},
        {"NOWAIT\rGARBAGE\n", 0, {}},
        {std::string("NOWAIT\0GARBAGE\n", 15), 0, {}},  // a zero byte ends the text
        {std::string("\0NOWAIT\n", 8), -1, {}},
        {"NOWAIT\x1a\n", -1, {"Unknown statement: NOWAIT\x1a"}},  // 26 is an ordinary character
        {"\xff\xfe NOWAIT\n", -1, {"Unknown statement: \xff\xfe NOWAIT"}},
        {"nOwAiT  extra tokens\n", 0, {"Words after NOWAIT are ignored: extra tokens"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Needed for each row, since a wait mode of 0 from one row would otherwise pass for the
        // result of the next.
        LogCapture log;
        std::string line = c.line;
        // Called directly and not through run_lines, which would add another line feed to lines
        // that bring their own ending.
        parse_statement(line);
        EXPECT_EQ(c.wait_mode, settings().wait_mode);
        EXPECT_EQ(c.messages, log.texts());
    }
}

TEST(ParseStatement, LongTokensAreUsedWhole) {
    LogCapture log;
    ConfigDrive drive;
    // Far beyond the 143 characters of a DOS path.
    const std::string part(60, 'd');
    // Five parts of 60 characters and four separators make 304 characters, or 310 with "c:\in\" in
    // front.
    const std::string deep = part + "\\" + part + "\\" + part + "\\" + part + "\\" + part;
    drive.c.make_dir("in/" + part + "/" + part + "/" + part + "/" + part + "/" + part);
    // The same long path goes through COPY and FLAGS, so both have to keep it at full length.
    run_lines({"COPY 2 c:\\in\\" + deep + " c:\\out", "FLAGS c:\\in\\" + deep});
    ASSERT_EQ(1u, settings().copy_paths.size());
    std::string upper = deep;
    upper = upper_case(upper);
    EXPECT_EQ("C:\\IN\\" + upper + "\\", settings().copy_paths[0].source_dir);
    EXPECT_EQ("C:\\IN\\" + upper + "\\", settings().flag_dir);
    EXPECT_TRUE(log.texts().empty());
}

TEST(CheckDirectory, PutsTheTextIntoFormAndTestsIt) {
    struct Case {
        const char* text;
        bool exists;
        const char* after;
        const char* message;  // nullptr: none
    };
    // A good directory ends with exactly one backslash, whether it was written with none, with one
    // or with a slash, and "C:" becomes the root "C:\". A failed one is left converted but without
    // the closing separator, which is why a lone backslash ends up as an empty text.
    const Case cases[] = {
        {"c:/in", true, "C:\\IN\\", nullptr},
        {"C:\\IN\\", true, "C:\\IN\\", nullptr},
        {"c:\\In", true, "C:\\IN\\", nullptr},
        {"C:", true, "C:\\", nullptr},
        {"c:\\", true, "C:\\", nullptr},
        {"c:/", true, "C:\\", nullptr},
        {"\\", false, "", "Path  does not exist."},
        {"c:\\none", false, "C:\\NONE", "Path C:\\NONE does not exist."},  // shown as converted: no written form given
        {"c:\\none\\", false, "C:\\NONE", "Path C:\\NONE does not exist."},
        {"c:\\file.txt", false, "C:\\FILE.TXT", "C:\\FILE.TXT not a directory."},
        {"z:\\out", false, "Z:\\OUT", "Path Z:\\OUT does not exist."},  // drive not mapped
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        LogCapture log;
        ConfigDrive drive;
        std::string text = c.text;
        EXPECT_EQ(c.exists, check_directory(text));
        // The argument is also the result: the caller gets the converted text back even when the
        // check fails.
        EXPECT_EQ(c.after, text);
        const std::vector<std::string> expected =
            c.message ? std::vector<std::string>{c.message} : std::vector<std::string>{};
        EXPECT_EQ(expected, log.texts());
    }
}

TEST(CheckDirectory, TakesHostPathsInUpperCase) {
    LogCapture log;
    testing::TempDir dir;
    // The file is there so that its directory exists.
    testing::write_host_file(dir.host("Out/.keep"), "");
    std::string text = dir.host("Out");
    // The directory is found under its mixed-case host name, and only then compared in its stored
    // form of capitals and backslashes.
    ASSERT_TRUE(check_directory(text)) << text;
    std::string expected = dir.host("Out") + "/";
    expected = upper_case(expected);
    std::replace(expected.begin(), expected.end(), '/', '\\');
    EXPECT_EQ(expected, text);
}

/// Runs one ADDRESS statement under COPY 2 C:\IN\ D:\OUT\.
struct AddressCase {
    // Run in order after the COPY, so a later statement finds the filters of the earlier ones
    // already in place.
    std::vector<std::string> statements;
    std::vector<AddressFilter> filters;  // newest first
    std::vector<std::string> messages;
};

// The order of the entries counts, since new filters are put in front of old ones. Returning on a
// difference in size first keeps the index valid for both lists.
bool same_filters(const std::vector<AddressFilter>& a, const std::vector<AddressFilter>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].zone != b[i].zone || a[i].net != b[i].net || a[i].node != b[i].node || a[i].point != b[i].point)
            return false;
    }
    return true;
}

// Gives the stored filters as text for a failed comparison, with -1 shown for a part that matches
// any number.
std::string filters_text(const std::vector<AddressFilter>& filters) {
    std::string text;
    for (const AddressFilter& f : filters) {
        text += "(" + std::to_string(f.zone) + "," + std::to_string(f.net) + "," + std::to_string(f.node) + "," +
                std::to_string(f.point) + ")";
    }
    return text;
}

TEST(ParseAddress, StoresEntriesAndRefusesIncompleteOnes) {
    // "*" and ALL are stored as -1. A missing zone is filled in from the COPY, here 2, while a
    // missing net stays 0 and refuses the entry: "ADDRESS 5" is read as 2:0/5. Zone 0 and net 0
    // are refused, node 0 and point 0 are not. In "1:2/3 ALL" the second word goes back to zone 2
    // and does not take over the 1. Entries that came before a refused one are kept. Where the
    // braces hold three numbers, the point has its default value.
    const AddressCase cases[] = {
        {{"ADDRESS 2:280/* 2:*/ALL"}, {{2, -1, -1}, {2, 280, -1}}, {}},
        {{"ADDRESS 280/107"}, {{2, 280, 107}}, {}},
        {{"address 1:all/all"}, {{1, -1, -1}}, {}},
        {{"ADDRESS ALL:*/0"}, {{-1, -1, 0}}, {}},  // node 0 is a node like any other
        {{"ADDRESS 3:100/5", "ADDRESS 4:200/6"}, {{4, 200, 6}, {3, 100, 5}}, {}},
        {{"ADDRESS 5"}, {}, {"Illegal ADDRESS 2:0/5 following PATH 2 C:\\IN\\ D:\\OUT\\"}},
        {{"ADDRESS *"}, {}, {"Illegal ADDRESS 2:0/-1 following PATH 2 C:\\IN\\ D:\\OUT\\"}},
        {{"ADDRESS 0:280/1"}, {}, {"Illegal ADDRESS 0:280/1 following PATH 2 C:\\IN\\ D:\\OUT\\"}},
        {{"ADDRESS 2:0/1"}, {}, {"Illegal ADDRESS 2:0/1 following PATH 2 C:\\IN\\ D:\\OUT\\"}},
        {{"ADDRESS 280/1 ;local"}, {{2, 280, 1}}, {"Illegal ADDRESS ;local: ;local is not a number from 0 to 32767, * or ALL"}},
        // A part that is no number is not read as 0, nor one beyond 32767 as its low 16 bits.
        {{"ADDRESS 2:280/x"}, {}, {"Illegal ADDRESS 2:280/x: x is not a number from 0 to 32767, * or ALL"}},
        {{"ADDRESS 5:abc"}, {}, {"Illegal ADDRESS 5:abc: abc is not a number from 0 to 32767, * or ALL"}},
        {{"ADDRESS 2:70000/1"}, {}, {"Illegal ADDRESS 2:70000/1: 70000 is not a number from 0 to 32767, * or ALL"}},
        {{"ADDRESS 280/1.p"}, {}, {"Illegal ADDRESS 280/1.p: p is not a number from 0 to 32767, * or ALL"}},
        {{"ADDRESS 1:2/3 ALL"}, {{1, 2, 3}}, {"Illegal ADDRESS 2:0/-1 following 1:2/3."}},
        // A point part: a number, "*" or ALL; 0 is the node itself.
        {{"ADDRESS 2:280/107.1 280/107.* 280/107.all 280/107.0 280/*.3"},
         {{2, 280, -1, 3}, {2, 280, 107, 0}, {2, 280, 107, -1}, {2, 280, 107, -1}, {2, 280, 107, 1}}, {}},
        {{"ADDRESS .1"}, {}, {"Illegal ADDRESS 2:0/0 following PATH 2 C:\\IN\\ D:\\OUT\\"}},
    };
    for (const AddressCase& c : cases) {
        SCOPED_TRACE(c.statements.front());
        LogCapture log;
        TempDrive cdrive('C');
        TempDrive ddrive('D');
        cdrive.make_dir("in");
        ddrive.make_dir("out");
        // An ADDRESS needs an accepted COPY before it; without one it would be refused with a
        // different message.
        run_lines({"COPY 2 C:\\IN D:\\OUT"});
        run_lines(c.statements);
        ASSERT_EQ(1u, settings().copy_paths.size());
        EXPECT_TRUE(same_filters(c.filters, settings().copy_paths[0].filters))
            << filters_text(settings().copy_paths[0].filters);
        EXPECT_EQ(c.messages, log.texts());
    }
}

TEST(ParseAddress, AttachesToTheLastAcceptedCopy) {
    LogCapture log;
    ConfigDrive drive;
    // The COPY for zone 2 is refused because its destination is missing, so it leaves no entry
    // behind. "ADDRESS 200/2" therefore goes to the COPY before it and takes zone 1 from there,
    // which gives 1:200/2 in front of 1:100/1.
    run_lines({"COPY 1 c:\\in c:\\out", "ADDRESS 100/1", "COPY 2 c:\\in c:\\missing", "ADDRESS 200/2",
               "COPY 3 c:\\out c:\\in", "ADDRESS 300/3"});
    const std::vector<CopyPath>& paths = settings().copy_paths;
    ASSERT_EQ(2u, paths.size());
    EXPECT_TRUE(same_filters({{1, 200, 2}, {1, 100, 1}}, paths[0].filters))
        << filters_text(paths[0].filters);
    EXPECT_TRUE(same_filters({{3, 300, 3}}, paths[1].filters)) << filters_text(paths[1].filters);
    EXPECT_EQ((std::vector<std::string>{"Path c:\\missing does not exist.",
                                        "Bad copy statement: COPY 2 c:\\in c:\\missing"}),
              log.texts());
}

// Which value wins when the command line and several statements set it.
TEST(Precedence, SwitchesAndStatements) {
    struct Case {
        const char* name;
        std::vector<std::string> switches;
        std::vector<std::string> statements;
        std::function<void(const RunSettings&)> check;
    };
    // Two rules appear in these rows. Wait and share mode have marks of their own, so the first
    // source to set them wins even with a default value. Task number and bundle size show by their
    // value whether they are taken, so a value equal to the default leaves the way open for a
    // later statement.
    const Case cases[] = {
        {"defaults", {}, {}, [](const RunSettings& r) {
             // The rows below are measured against these values, which a new LogCapture provides.
             EXPECT_EQ(-1, r.wait_mode);
             EXPECT_EQ(0, r.wait_seconds);
             EXPECT_EQ(ShareMode::compatibility, r.share_mode);
             EXPECT_EQ(0, r.task_number);
             EXPECT_FALSE(log_settings().file.is_open());
             EXPECT_EQ(6, log_settings().level);
             EXPECT_EQ(default_max_bundle_size, r.max_bundle_size);
             EXPECT_TRUE(r.rename_flavours);
             EXPECT_EQ('9', r.top_bundle_char);
         }},
        {"first WAIT wins", {}, {"WAIT 60", "WAIT 10"}, [](const RunSettings& r) {
             // Among statements the first WAIT wins, unlike on the command line, where the later
             // switch does.
             EXPECT_EQ(60, r.wait_seconds);
         }},
        {"NOWAIT then WAIT", {}, {"NOWAIT", "WAIT 10"}, [](const RunSettings& r) {
             EXPECT_EQ(0, r.wait_mode);
             // The later WAIT is ignored as a whole; its 10 seconds must not be stored beside a
             // mode of 0.
             EXPECT_EQ(0, r.wait_seconds);
         }},
        {"WAIT with nothing usable", {}, {"WAIT -5"}, [](const RunSettings& r) {
             EXPECT_EQ(-1, r.wait_mode);
             EXPECT_EQ(0, r.wait_seconds);
         }},
        {"/N beats WAIT", {"/N"}, {"WAIT 30"}, [](const RunSettings& r) {
             EXPECT_EQ(0, r.wait_mode);
         }},
        {"/W5 beats NOWAIT", {"/W5"}, {"NOWAIT"}, [](const RunSettings& r) {
             // Both fields are checked, because NOWAIT could spoil either the mode or the 5
             // seconds.
             EXPECT_EQ(-1, r.wait_mode);
             EXPECT_EQ(5, r.wait_seconds);
         }},
        {"/N then /W30", {"/N", "/W30"}, {}, [](const RunSettings& r) {
             // Two switches replace each other, so the last one decides here.
             EXPECT_EQ(-1, r.wait_mode);
             EXPECT_EQ(30, r.wait_seconds);
         }},
        {"/S beats COMPATIBLE", {"/S"}, {"COMPATIBLE"}, [](const RunSettings& r) {
             EXPECT_EQ(ShareMode::deny_none, r.share_mode);
         }},
        {"first sharing statement wins", {}, {"SHARED", "COMPATIBLE"}, [](const RunSettings& r) {
             EXPECT_EQ(ShareMode::deny_none, r.share_mode);
         }},
        {"/T300 lets TASK apply", {"/T300"}, {"TASK 5"}, [](const RunSettings& r) {
             // 300 is above 255 and leaves the task number at 0, which counts as not set, so the
             // statement still applies.
             EXPECT_EQ(5, r.task_number);
         }},
        {"/T7 beats TASK", {"/T7"}, {"TASK 5"}, [](const RunSettings& r) {
             EXPECT_EQ(7, r.task_number);
         }},
        {"TASK 0 lets a later TASK apply", {}, {"TASK 0", "TASK 5"}, [](const RunSettings& r) {
             // Zero is a valid number for TASK but the same as no task, so the next TASK is still
             // taken.
             EXPECT_EQ(5, r.task_number);
         }},
        {"invalid TASK lets a later TASK apply", {}, {"TASK 999", "TASK 5", "TASK 6"},
         [](const RunSettings& r) { EXPECT_EQ(5, r.task_number); }},
        {"/M100 beats MAXSIZE", {"/M100"}, {"MAXSIZE 200"}, [](const RunSettings& r) {
             EXPECT_EQ(102400, r.max_bundle_size);
         }},
        {"/M0 beats MAXSIZE", {"/M0"}, {"MAXSIZE 200"}, [](const RunSettings& r) {
             // Zero differs from the default size, so it counts as a choice and MAXSIZE 200 is
             // ignored, limits included.
             EXPECT_EQ(0, r.max_bundle_size);
             EXPECT_EQ(0, r.bundle_low_limit);
             EXPECT_EQ(0, r.bundle_high_limit);
         }},
        {"refused /M lets MAXSIZE apply", {"/M2097152"}, {"MAXSIZE 200"}, [](const RunSettings& r) {
             // The refused switch restored the default size, which counts as not set. MAXSIZE then
             // gives 200 * 1024 = 204800.
             EXPECT_EQ(204800, r.max_bundle_size);
         }},
        {"refused MAXSIZE lets a later one apply", {}, {"MAXSIZE 0", "MAXSIZE 200", "MAXSIZE 300"},
         [](const RunSettings& r) { EXPECT_EQ(204800, r.max_bundle_size); }},
        {"last LOGLEVEL wins", {}, {"LOGLEVEL 12", "LOGLEVEL 3"}, [](const RunSettings&) {
             // The log level has no first-wins rule: each statement replaces the one before.
             EXPECT_EQ(3, log_settings().level);
         }},
        {"invalid LOGLEVEL gives 6", {}, {"LOGLEVEL 12", "LOGLEVEL 9"}, [](const RunSettings&) {
             // An invalid level does not keep the earlier 12 but sets 6.
             EXPECT_EQ(6, log_settings().level);
         }},
        {"first FLAGS wins", {}, {"FLAGS c:\\in", "FLAGS c:\\out"}, [](const RunSettings& r) {
             EXPECT_EQ("C:\\IN\\", r.flag_dir);
         }},
        {"invalid FLAGS lets a later one apply", {}, {"FLAGS c:\\none", "FLAGS c:\\out"},
         [](const RunSettings& r) { EXPECT_EQ("C:\\OUT\\", r.flag_dir); }},
        {"failed LOG lets a later one apply", {}, {"LOG c:\\none\\a.log", "LOG c:\\b.log"},
         [](const RunSettings&) { EXPECT_TRUE(log_settings().file.is_open()); }},
        {"either source sets flags", {"/R"}, {"NOOUT", "USE_LETTERS"}, [](const RunSettings& r) {
             // These fields move away from their default in one direction only, so switches and
             // statements add up and cannot conflict.
             EXPECT_FALSE(r.rename_flavours);
             EXPECT_TRUE(r.no_out);
             EXPECT_EQ('Z', r.top_bundle_char);
             EXPECT_FALSE(r.only_listed_addresses);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        ConfigDrive drive;
        // All switches run before the first statement. The rows in which a switch beats a
        // statement depend on this order.
        for (const std::string& text : c.switches) {
            std::string argument = text;
            parse_switch(argument);
        }
        run_lines(c.statements);
        c.check(settings());
    }
}

}  // namespace
}  // namespace tranship
