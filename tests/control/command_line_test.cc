/*
 * Feeds command line words to parse_switch, read_long_options and adopt_config_file and checks
 * what they leave in the shared run and log settings. parse_switch handles one word at a time: a
 * flag sets fields, a word with two leading dashes is passed over, and anything else is taken as
 * the name of a configuration file. read_long_options goes over the whole argv for the double-dash
 * words. A new LogCapture gives a test default settings to start from, so tests that keep one
 * capture for several rows set the fields back themselves.
 */
#include "control/command_line.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "common/dos_names.h"
#include "common/run_settings.h"
#include "control/config_file.h"
#include "log/log.h"
#include "platform/files.h"
#include "platform/host_calls.h"
#include "support/log_capture.h"
#include "support/scoped_host_calls.h"
#include "support/temp_drive.h"

namespace tranship {
namespace {

using platform::ShareMode;
using testing::LogCapture;
using testing::ScopedHostCalls;
using testing::TempDrive;

// Works on ASCII alone, so the result does not depend on the locale as toupper would.
char upper_ascii_letter(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

void parse_all(const std::vector<std::string>& arguments) {
    for (const std::string& text : arguments) {
        // parse_switch takes a string it may rewrite, as it does with a file name, so it gets a
        // copy and the table stays as it was.
        std::string argument = text;
        parse_switch(argument);
    }
}

TEST(ParseSwitch, SetsTheFieldsOfItsTable) {
    struct Case {
        std::vector<std::string> arguments;
        std::function<void(const RunSettings&)> check;
    };
    // Letters are taken in either case and after either "/" or "-". Where a row has several
    // switches they run from left to right, and the later one decides.
    const Case cases[] = {
        {{"/A"}, [](const RunSettings& r) { EXPECT_TRUE(r.only_listed_addresses); }},
        {{"-a"}, [](const RunSettings& r) { EXPECT_TRUE(r.only_listed_addresses); }},
        {{"/C"}, [](const RunSettings& r) {
             // The mode alone would not show that the switch was seen, since compatibility is also
             // the default. The share_mode_set mark makes the difference.
             EXPECT_EQ(ShareMode::compatibility, r.share_mode);
             EXPECT_TRUE(r.share_mode_set);
         }},
        {{"/S"}, [](const RunSettings& r) {
             EXPECT_EQ(ShareMode::deny_none, r.share_mode);
             EXPECT_TRUE(r.share_mode_set);
         }},
        {{"/Sx"}, [](const RunSettings& r) { EXPECT_EQ(ShareMode::deny_none, r.share_mode); }},
        {{"/S", "-c"}, [](const RunSettings& r) { EXPECT_EQ(ShareMode::compatibility, r.share_mode); }},
        {{"/N"}, [](const RunSettings& r) {
             // A wait mode of 0 means no waiting and -1 means waiting, where 0 seconds stands for
             // no time limit.
             EXPECT_EQ(0, r.wait_mode);
             EXPECT_TRUE(r.wait_mode_set);
             EXPECT_EQ(0, r.wait_seconds);
         }},
        {{"/W"}, [](const RunSettings& r) {
             // These values equal the defaults, so wait_mode_set is the one field that tells /W
             // from no switch at all.
             EXPECT_EQ(-1, r.wait_mode);
             EXPECT_TRUE(r.wait_mode_set);
             EXPECT_EQ(0, r.wait_seconds);
         }},
        {{"/W30"}, [](const RunSettings& r) { EXPECT_EQ(30, r.wait_seconds); }},
        {{"/w-5"}, [](const RunSettings& r) { EXPECT_EQ(0, r.wait_seconds); }},
        {{"/W3000000000"}, [](const RunSettings& r) { EXPECT_EQ(0, r.wait_seconds); }},  // wraps negative
        {{"/W30", "/N"}, [](const RunSettings& r) {
             // /N also clears the seconds left by /W30, so no old limit stays behind.
             EXPECT_EQ(0, r.wait_mode);
             EXPECT_EQ(0, r.wait_seconds);
         }},
        {{"/N", "/W30"}, [](const RunSettings& r) {
             EXPECT_EQ(-1, r.wait_mode);
             EXPECT_EQ(30, r.wait_seconds);
         }},
        {{"/O"}, [](const RunSettings& r) { EXPECT_TRUE(r.no_out); }},
        {{"/r"}, [](const RunSettings& r) { EXPECT_FALSE(r.rename_flavours); }},
        {{"/U"}, [](const RunSettings& r) { EXPECT_EQ('Z', r.top_bundle_char); }},
        {{"/T10"}, [](const RunSettings& r) { EXPECT_EQ(10, r.task_number); }},
        {{"/T255"}, [](const RunSettings& r) { EXPECT_EQ(255, r.task_number); }},
        {{"/T256"}, [](const RunSettings& r) { EXPECT_EQ(0, r.task_number); }},
        {{"/T10", "/T0"}, [](const RunSettings& r) { EXPECT_EQ(0, r.task_number); }},
        {{"/T-3"}, [](const RunSettings& r) { EXPECT_EQ(0, r.task_number); }},
        {{"/M100"}, [](const RunSettings& r) {
             // The number counts units of 1024 bytes: 100 * 1024 = 102400. The low limit is an
             // eighth of that, 12800, and the high limit is the size plus a quarter, 128000.
             EXPECT_EQ(102400, r.max_bundle_size);
             EXPECT_EQ(12800, r.bundle_low_limit);
             EXPECT_EQ(128000, r.bundle_high_limit);
         }},
        {{"/M0"}, [](const RunSettings& r) {
             // Zero is accepted as a size of its own, and both limits follow it to 0. It is not
             // the same as leaving the switch out, which keeps default_max_bundle_size.
             EXPECT_EQ(0, r.max_bundle_size);
             EXPECT_EQ(0, r.bundle_low_limit);
             EXPECT_EQ(0, r.bundle_high_limit);
         }},
        {{"/M"}, [](const RunSettings& r) { EXPECT_EQ(0, r.max_bundle_size); }},
        {{"/M100", "/M2097152"}, [](const RunSettings& r) {
             // 2097152 * 1024 is 2147483648, one more than a signed 32-bit number holds. The size
             // goes back to the default and does not keep the 102400 of the switch before it.
             EXPECT_EQ(default_max_bundle_size, r.max_bundle_size);
             EXPECT_EQ(0, r.bundle_low_limit);
             EXPECT_EQ(default_max_bundle_size, r.bundle_high_limit);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.front());
        // Built anew for each row because the rows count on default settings. With one capture
        // outside the loop, a value set by one row would still be there in the next.
        LogCapture log;
        parse_all(c.arguments);
        c.check(settings());
        // Only the level-11 MAXSIZE line could be written, and the default
        // log level keeps it out of sight.
        EXPECT_TRUE(log.lines().empty());
        EXPECT_EQ("TRANSHIP.CFG", settings().config_file_name);
    }
}

TEST(ParseSwitch, ReportsUnknownSwitches) {
    // The bare "/" and "-" are refused like an unknown letter. "-/" is also a flag and not a file
    // name, although it contains a slash.
    const char* const arguments[] = {"/X", "-x", "/", "-", "/1", "-/"};
    for (const char* text : arguments) {
        SCOPED_TRACE(text);
        LogCapture log;
        parse_all({text});
        EXPECT_EQ(std::vector<std::string>{std::string("Invalid flag ignored: ") + text}, log.texts());
        // Stops the test here when nothing was logged, since front() on an empty list is
        // undefined.
        ASSERT_FALSE(log.lines().empty()) << "no line for the refused flag";
        // lines() holds the output with its leading mark, while texts() holds the message alone.
        // The mark of a complaint is "!".
        EXPECT_EQ('!', log.lines().front().front());
    }
}

TEST(ParseSwitch, KnownLettersAreExactlyThoseTheParserTakes) {
    // switch_letters() is what the man page and --help are checked against;
    // the parser is the authority. H and ? end the program, so they are
    // taken from the help text instead.
    for (char letter = '!'; letter <= '~'; ++letter) {
        if (letter == 'H' || letter == 'h' || letter == '?' || letter == '/' || letter == '-') continue;
        SCOPED_TRACE(letter);
        LogCapture log;
        parse_all({std::string("/") + letter});
        const bool known = switch_letters().find(upper_ascii_letter(letter)) != std::string::npos;
        // Compares in both directions: a listed letter must be taken without complaint, and an
        // unlisted one must be refused. Adding a flag to the parser without adding it to
        // switch_letters() fails here, and so does the reverse. Small letters are looked up as
        // capitals but reported as typed.
        EXPECT_EQ(!known, log.has(std::string("Invalid flag ignored: /") + letter));
    }
    EXPECT_NE(std::string::npos, switch_letters().find('H'));
    EXPECT_NE(std::string::npos, switch_letters().find('?'));
}

TEST(ParseSwitch, PassesOverLongOptions) {
    LogCapture log;
    // The second dash must not be read as an unknown flag letter, and even an unknown long word is
    // left without a message here, because read_long_options is the one that refuses it.
    parse_all({"--check", "--quiet", "--anything"});
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ("TRANSHIP.CFG", settings().config_file_name);
    EXPECT_FALSE(settings().check_only);  // read_long_options' work
}

TEST(ReadLongOptions, SetsModesOrRefuses) {
    struct Case {
        std::vector<std::string> arguments;
        LongOptionAction action;
        bool check_only;
        bool quiet;
    };
    // Flags and file names are skipped, even "-q". Help wins over version, and an unknown word
    // wins over version even when it comes later. Long words must match in case, so "--Quiet" is
    // refused.
    const Case cases[] = {
        {{}, LongOptionAction::run, false, false},
        {{"/N", "-q", "my.cfg"}, LongOptionAction::run, false, false},
        {{"--check", "my.cfg"}, LongOptionAction::run, true, false},
        {{"/N", "--quiet"}, LongOptionAction::run, false, true},
        {{"--quiet", "--check"}, LongOptionAction::run, true, true},
        {{"--version", "--help"}, LongOptionAction::help, false, false},
        {{"--version"}, LongOptionAction::version, false, false},
        {{"--version", "--verbose"}, LongOptionAction::refused, false, false},
        {{"--Quiet"}, LongOptionAction::refused, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.empty() ? "" : c.arguments.back());
        LogCapture log;
        // The first word is the program name, as in a real argv, and is not taken for an option.
        std::vector<std::string> words = {"tranship"};
        words.insert(words.end(), c.arguments.begin(), c.arguments.end());
        std::vector<char*> argv;
        // The pointers lead into the strings of words, so words must not grow or change from here
        // until the call is done.
        for (std::string& word : words) argv.push_back(word.data());
        EXPECT_EQ(c.action, read_long_options(static_cast<int>(argv.size()), argv.data()));
        if (c.action == LongOptionAction::refused) {
            // A refusal is explained by exactly one line. The two mode fields are not compared in
            // that case.
            EXPECT_EQ(1u, log.lines().size());
            continue;
        }
        EXPECT_TRUE(log.lines().empty());
        EXPECT_EQ(c.check_only, settings().check_only);
        EXPECT_EQ(c.quiet, log_settings().quiet);
    }
}

TEST(ParseSwitch, SizeSwitchLogsItsLimitsAtDebugLevel) {
    LogCapture log;
    // Level 11 is the lowest at which the size line is shown; the default of 6 hides it.
    log_settings().level = 11;
    // The second size is refused, and its line shows the default put in its place, with a low
    // limit of 0.
    parse_all({"/M100", "/M2097152"});
    EXPECT_EQ((std::vector<std::string>{"MAXSIZE = 102400 (12800 to 128000)",
                                        "MAXSIZE = 2147483647 (0 to 2147483647)"}),
              log.texts());
}

TEST(ParseSwitch, AdoptsConfigurationFileNames) {
    LogCapture log;
    TempDrive c('C');
    c.write("fd/my.cfg", "NOWAIT\n");
    c.make_dir("fd/sub");
    struct Case {
        std::vector<std::string> arguments;
        const char* config_file_name;
        std::vector<std::string> messages;
    };
    // A file that passes is stored in capitals with backslashes. One that fails leaves the earlier
    // name in place, be it the default or a file adopted before it. "/W 30" written with a space
    // is two words, so the 30 is looked up as a file.
    const Case cases[] = {
        {{"c:/fd/my.cfg"}, "C:\\FD\\MY.CFG", {}},
        {{"C:\\FD\\MY.CFG"}, "C:\\FD\\MY.CFG", {}},
        // Named as written; the run ends without reading another file.
        {{"c:\\fd\\none.cfg"}, "TRANSHIP.CFG", {"Config file c:\\fd\\none.cfg does not exist."}},
        {{"/W", "30"}, "TRANSHIP.CFG", {"Config file 30 does not exist."}},
        {{"c:/fd/sub"}, "TRANSHIP.CFG", {"Config file c:/fd/sub is not a file."}},
        {{"c:/fd/my.cfg", "c:\\fd\\none.cfg"}, "C:\\FD\\MY.CFG",
         {"Config file c:\\fd\\none.cfg does not exist."}},
        // A second "/" makes a file name of what would be a switch.
        {{"/A/B"}, "TRANSHIP.CFG", {"Config file /A/B does not exist."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.back());
        log.clear();
        // One capture and one drive serve all rows, so the fields that the rows compare are put
        // back by hand.
        settings().config_file_name = "TRANSHIP.CFG";
        settings().only_listed_addresses = false;
        settings().config_file_refused = false;
        parse_all(c.arguments);
        EXPECT_EQ(c.config_file_name, settings().config_file_name);
        // Set for a refused file too: it records that a name was given, while config_file_refused
        // records that it could not be used.
        EXPECT_TRUE(settings().config_file_named);
        EXPECT_EQ(!c.messages.empty(), settings().config_file_refused);
        EXPECT_EQ(c.messages, log.texts());
        // For "/A/B" this shows that the leading /A did not act as a switch before the word was
        // taken as a name.
        EXPECT_FALSE(settings().only_listed_addresses);
    }
}

TEST(ParseSwitch, AbsoluteHostPathIsAFileNameNotASwitch) {
    LogCapture log;
    testing::TempDir dir;
    testing::write_host_file(dir.host("Etc/tranship.cfg"), "NOWAIT\n");
    // A host path starts with "/" like a flag does. The further slashes in it are what make it a
    // file name.
    std::string argument = dir.host("Etc/tranship.cfg");
    parse_switch(argument);
    std::string expected = dir.host("Etc/tranship.cfg");
    // Builds the stored form by hand, all capitals and each "/" turned into a backslash, because
    // the temporary directory has a different name on each run.
    expected = upper_case(expected);
    std::replace(expected.begin(), expected.end(), '/', '\\');
    EXPECT_EQ(expected, settings().config_file_name);
    EXPECT_EQ(expected, argument);  // converted in place
    EXPECT_TRUE(log.texts().empty());
}

TEST(AdoptConfigFile, RefusesFilesThatCannotBeRead) {
    LogCapture log;
    TempDrive c('C');
    c.write("my.cfg", "NOWAIT\n");
    std::string name = "unchanged";
    std::string argument = "c:\\my.cfg";
    {
        // The fake lasts until the end of the block, so the later calls in this test reach the
        // real access() again.
        ScopedHostCalls fakes;
        fakes.set(&platform::HostCalls::access, [](const char*, int) {
            // The message takes its closing words, "permission denied", from this errno value.
            errno = EACCES;
            return -1;
        });
        EXPECT_FALSE(adopt_config_file(name, argument, "Config"));
    }
    EXPECT_EQ("unchanged", name);
    EXPECT_EQ(std::vector<std::string>{"Read access not available for Config file c:\\my.cfg: permission denied"},
              log.texts());

    log.clear();
    // Set again before each call because the call may convert the text in place.
    argument = "c:\\my.cfg";
    {
        ScopedHostCalls fakes;
        // Here access() still agrees and only the open is refused, which is the second of the two
        // checks. shared_open retries after EACCES, and this fake refuses that attempt as well.
        fakes.set(&platform::HostCalls::open, [](const char*, int, mode_t) {
            errno = EACCES;
            return -1;
        });
        EXPECT_FALSE(adopt_config_file(name, argument, "Config"));
    }
    EXPECT_EQ("unchanged", name);
    ASSERT_FALSE(log.texts().empty());
    // The refusal ends with a line that shows the name as typed. The line of the open before it
    // already has the converted name.
    EXPECT_EQ("Shared read denied for Config file c:\\my.cfg", log.texts().back());
    EXPECT_EQ("access error C:\\MY.CFG", log.texts().front());  // the open's own line

    log.clear();
    argument = "c:\\my.cfg";
    EXPECT_TRUE(adopt_config_file(name, argument, "Config"));
    EXPECT_EQ("C:\\MY.CFG", name);
    EXPECT_TRUE(log.texts().empty());
}

// The help is console text: no stamps, nothing in the log file, and a line
// for every flag the parser takes.
TEST(Help, NamesEveryFlagOnTheConsoleAndNothingInTheLog) {
    TempDrive c('C');
    LogCapture log;
    platform::DosError error;
    // A real log file is opened so that any help text sent to it would be found there afterwards.
    log_settings().file.reset(platform::dos_open(c.dos("TEST.LOG"), platform::OpenMode::append_create,
                                                 ShareMode::compatibility, &error));
    ASSERT_TRUE(log_settings().file.is_open());
    log_settings().quiet = true;  // asked for, it is shown all the same
    show_help();
    // show_help must leave the quiet setting as it found it, even though it prints regardless.
    EXPECT_TRUE(log_settings().quiet);
    log_settings().quiet = false;
    // Closes the log before its contents are read back.
    log_settings().file.reset();
    EXPECT_EQ("", c.read("test.log"));
    ASSERT_FALSE(log.lines().empty()) << "no help on the console";
    EXPECT_EQ(log.lines(), log.texts()) << "stamped help lines";
    for (const char letter : switch_letters()) {
        const std::string flag = std::string("    /") + letter;
        // rfind with start 0 matches at the beginning of the line only, so a flag mentioned in the
        // middle of another description does not count.
        EXPECT_TRUE(std::any_of(log.lines().begin(), log.lines().end(),
                                [&flag](const std::string& line) { return line.rfind(flag, 0) == 0; }))
            << flag;
    }
}

}  // namespace
}  // namespace tranship
