// The long options of the program itself (--help, --version, --check,
// --quiet) and the modes of the files a run creates, in temporary
// directories.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/samples.h"
#include "support/log_capture.h"
#include "support/program_run.h"
#include "support/temp_drive.h"

namespace tranship {
namespace {

using testing::ProgramResult;
using testing::TempDir;
using testing::host_file_exists;
using testing::list_host_dir;
using testing::read_host_file;
using testing::write_host_file;

// Built from the same TRANSHIP_VERSION macro as the expected output needs, so a new version number
// requires no change in the cases below.
const std::string version = std::string("Tranship ") + TRANSHIP_VERSION;

std::string packet(char tag) { return testing::mail_packet(tag, 1); }

/// A working directory whose TRANSHIP.CFG would move mail for 2:280/2 from
/// in/ to out/, log to run.log and claim a task flag in flags/.
struct MailDir {
    TempDir dir;
    // The given statements go ahead of the fixed ones, so each must end with its own newline or it
    // would run into LOG.
    MailDir(const std::string& statements = "") {
        write_host_file(dir.host("in/01180002.out"), packet('a'));
        write_host_file(dir.host("in/01180002.flo"), "^/tmp/report.txt\n");
        // Nothing else is put into out/ and flags/ beforehand, so a .keep file makes each
        // directory exist. Listings of them therefore include .keep even when no mail has moved.
        write_host_file(dir.host("out/.keep"), "");
        write_host_file(dir.host("flags/.keep"), "");
        write_host_file(dir.host("tranship.cfg"),
                        statements + "LOG run.log\nTASK 3\nFLAGS flags\nNOWAIT\nCOPY 2 in out\n");
    }
    ProgramResult run(const std::vector<std::string>& arguments) const {
        return testing::run_tranship(dir.path(), arguments);
    }
    /// Nothing moved, no log file, no flag left or made.
    void expect_untouched() const {
        // Comparing whole listings catches an added file as well as a missing one. The order
        // matters too: .flo comes before .out.
        EXPECT_EQ((std::vector<std::string>{"01180002.flo", "01180002.out"}), list_host_dir(dir.host("in")));
        EXPECT_EQ(std::vector<std::string>{".keep"}, list_host_dir(dir.host("out")));
        EXPECT_EQ(std::vector<std::string>{".keep"}, list_host_dir(dir.host("flags")));
        EXPECT_FALSE(host_file_exists(dir.host("run.log")));
    }
};

TEST(ProgramOptions, HelpVersionAndUnknownOptionsMoveNothing) {
    struct Case {
        std::vector<std::string> arguments;
        int exit_code;
        std::string stdout_start;   // empty: nothing on standard output
        std::string stderr_text;    // a text the console holds; empty: nothing there
    };
    const Case cases[] = {
        {{"--help"}, 0, "Usage: tranship [OPTION]... [FLAG]... [CONFIG-FILE]\n", ""},
        {{"/N", "--help", "tranship.cfg"}, 0, "Usage: tranship", ""},
        {{"--version"}, 0, version + "\n", ""},
        {{"--quiet", "--version"}, 0, version + "\n", ""},
        {{"--bogus"}, 255, "", "Unknown option --bogus refused; see tranship --help."},
        // A mistyped option beats --help and --check: nothing happens.
        {{"--help", "--chek"}, 255, "", "Unknown option --chek refused"},
        {{"--check", "--HELP"}, 255, "", "Unknown option --HELP refused"},
        {{"--"}, 255, "", "Unknown option -- refused"},
        {{"--check=tranship.cfg"}, 255, "", "Unknown option --check=tranship.cfg refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.back());
        // A fresh directory for each case keeps mail moved by one failing case from upsetting the
        // next.
        MailDir mail;
        const ProgramResult result = mail.run(c.arguments);
        EXPECT_EQ(c.exit_code, result.exit_code);
        // With an empty stdout_start this compares two empty strings and passes whatever was
        // printed; the check below is what demands silence then.
        EXPECT_EQ(c.stdout_start, result.stdout_text.substr(0, c.stdout_start.size()));
        if (c.stdout_start.empty()) {
            EXPECT_EQ("", result.stdout_text);
        }
        if (c.stderr_text.empty()) {
            EXPECT_EQ("", result.stderr_text);
        } else {
            EXPECT_NE(std::string::npos, result.stderr_text.find(c.stderr_text)) << result.stderr_text;
            // The refusal stands alone, without the banner, and its first character is the mark of
            // an error line.
            EXPECT_EQ(1u, result.lines().size()) << result.stderr_text;
            EXPECT_EQ('!', result.stderr_text.front());
        }
        mail.expect_untouched();
    }
    // The /-switch help keeps its own ways, also beside --check.
    MailDir mail;
    // With both given, the switch help wins: exit code 0, the text on standard error, and no
    // report of the check on standard output.
    const ProgramResult result = mail.run({"--check", "/?"});
    EXPECT_EQ(0, result.exit_code);
    EXPECT_EQ("", result.stdout_text);
    EXPECT_EQ(19u, result.lines().size() - 1) << result.stderr_text;  // and the empty line
    EXPECT_EQ("The command line for tranship looks like this:", result.lines().front());
    mail.expect_untouched();
}

TEST(ProgramOptions, HelpNamesEveryOptionAndFlag) {
    MailDir mail;
    const std::string help = mail.run({"--help"}).stdout_text;
    for (const char* word : {"--check", "--quiet", "--help", "--version", "/A", "/C", "/H", "/?", "/Mnn",
                             "/N", "/O", "/R", "/S", "/Tnn", "/U", "/Wnn", "tranship(1)"}) {
        EXPECT_NE(std::string::npos, help.find(word)) << word;
    }
    // Each line fits a terminal.
    std::size_t start = 0;
    // Takes one line at a time, the newline not counted in its width. The walk relies on the help
    // text ending with a newline, which also brings start to the end of the text and stops the
    // loop.
    while (start < help.size()) {
        const std::size_t end = help.find('\n', start);
        EXPECT_LE(end - start, 79u) << help.substr(start, end - start);
        start = end + 1;
    }
}

TEST(ProgramOptions, CheckReportsEachFaultWithItsLine) {
    MailDir mail;
    // Three kinds of faults, between lines that are fine; "COPY 2 in out"
    // stays so that mail would move were this a run.
    write_host_file(mail.dir.host("my.cfg"),
                    "; comment\n"
                    "NOWIAT\n"
                    "\n"
                    "COPY two in out\r\n"
                    "LOG run.log\n"
                    "COPY 2 in nosuch\n"
                    "COPY 2 in out\n"
                    "TASK 3\n"
                    "FLAGS flags\n");
    const ProgramResult result = mail.run({"--check", "my.cfg"});
    EXPECT_EQ(3, result.exit_code);
    const std::string file = mail.dir.host("my.cfg");
    EXPECT_EQ(file + ":2: Unknown statement: NOWIAT\n" +
                  file + ":4: Zone TWO is not a number from 1 to 32767.\n" +
                  file + ":6: Path NOSUCH does not exist.\n",
              result.stdout_text);
    EXPECT_EQ("", result.stderr_text);
    mail.expect_untouched();
}

TEST(ProgramOptions, CheckOfFaultsOnlyARunWouldMeet) {
    struct Case {
        std::string statements;
        std::vector<std::string> reports;  // after "FILE:"
    };
    const Case cases[] = {
        {"COPY 2 in out\n", {}},
        {"LOG nosuch/run.log\nCOPY 2 in out\n", {"1: Bad log statement: LOG nosuch/run.log"}},
        {"LOG a.log\nLOG b.log\nCOPY 2 in out\n", {"2: More than one log: LOG b.log"}},
        // Both directories are named, where a run stops at the first.
        {"COPY 2 nosuch1 nosuch2\n", {"1: Path NOSUCH1 does not exist.", "1: Path NOSUCH2 does not exist.",
                                      " no COPY statement: nothing would be moved"}},
        {"FLAGS nosuch\nCOPY 2 in out\n", {"1: Path NOSUCH does not exist."}},
        {"COPY 2 in out\nADDRESS 5\n", {"2: Illegal ADDRESS 2:0/5 following PATH 2 IN\\ OUT\\"}},
        {"NOWAIT\n", {" no COPY statement: nothing would be moved"}},
        {std::string(20000, 'Q') + "\nCOPY 2 in out\n",
         {"1: Unknown statement: " + std::string(16383, 'Q'), "1: Unknown statement: " + std::string(3617, 'Q')}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.statements.substr(0, 40));
        MailDir mail;
        // Replaces the configuration MailDir wrote, so the numbers in the reports count from the
        // first line of the case.
        write_host_file(mail.dir.host("tranship.cfg"), c.statements);
        const ProgramResult result = mail.run({"--check"});
        std::string expected;
        const std::string file = mail.dir.host("tranship.cfg");
        for (const std::string& report : c.reports) expected += file + ":" + report + "\n";
        // Without faults there is still one line of output, and the exit code is 0 instead of 3.
        if (c.reports.empty()) expected = file + ": configuration is clean\n";
        EXPECT_EQ(expected, result.stdout_text);
        EXPECT_EQ(c.reports.empty() ? 0 : 3, result.exit_code);
        // In the case with two LOG statements the first one is good, and even that file is not
        // created.
        EXPECT_FALSE(host_file_exists(mail.dir.host("a.log")));
        mail.expect_untouched();
    }
}

TEST(ProgramOptions, CheckOfAConfigurationThatCannotBeRead) {
    MailDir mail;
    const ProgramResult result = mail.run({"--check", "nosuch.cfg"});
    // The run would go on with TRANSHIP.CFG, which is fine; the name on the
    // command line is the fault.
    EXPECT_EQ(3, result.exit_code);
    // No file was read, so the report starts with the program's name where the others have the
    // path of the configuration.
    EXPECT_EQ("tranship: Config file NOSUCH.CFG does not exist.\n", result.stdout_text);
    mail.expect_untouched();

    TempDir empty;
    const ProgramResult none = testing::run_tranship(empty.path(), {"--check"});
    EXPECT_EQ(3, none.exit_code);
    EXPECT_EQ("tranship: Unable to open configuration file: TRANSHIP.CFG\n", none.stdout_text);
}

TEST(ProgramOptions, QuietLeavesOnlyErrorsOnTheConsoleAndTheLogAsItWas) {
    // The mailer holds the node's flag: the run ends with mail pending.
    MailDir quiet;
    // Together with NOWAIT from MailDir, the busy flag makes the run end at once instead of
    // waiting for the node.
    write_host_file(quiet.dir.host("out/01180002.bsy"), "binkd\n");
    const ProgramResult result = quiet.run({"--quiet"});
    EXPECT_EQ(255, result.exit_code);
    EXPECT_EQ("", result.stdout_text);
    // An assertion that stops the test here, since the next line reads the first element.
    ASSERT_EQ(1u, result.lines().size()) << result.stderr_text;
    EXPECT_EQ("Mail is still pending.  NOWAIT was specified.", testing::message_text(result.lines()[0]));

    MailDir loud;
    write_host_file(loud.dir.host("out/01180002.bsy"), "binkd\n");
    const ProgramResult loud_result = loud.run({});
    EXPECT_GT(loud_result.lines().size(), 3u);

    // The log files hold the same lines; only their stamps differ.
    const auto texts = [](const std::string& log) {
        std::vector<std::string> texts;
        std::size_t start = 0;
        while (start < log.size()) {
            const std::size_t end = log.find('\n', start);
            texts.push_back(testing::message_text(log.substr(start, end - start)));
            start = end + 1;
        }
        return texts;
    };
    const std::vector<std::string> quiet_log = texts(read_host_file(quiet.dir.host("run.log")));
    EXPECT_EQ(texts(read_host_file(loud.dir.host("run.log"))), quiet_log);
    EXPECT_EQ(6u, quiet_log.size());  // separator, Start, busy for each file, pending, End
}

/// Sets the umask for its life.
struct Umask {
    mode_t saved;
    // umask() returns the mask it replaces, so one call both sets the new mask and yields the one
    // to restore.
    explicit Umask(mode_t mask) : saved(umask(mask)) {}
    ~Umask() { umask(saved); }
};

mode_t mode_of(const std::string& path) {
    // Zeroed first: when stat fails, the expectation records it and the function goes on to return
    // mode 0. The mask 07777 keeps the permission bits and drops the file type.
    struct stat status {};
    EXPECT_EQ(0, stat(path.c_str(), &status)) << path;
    return status.st_mode & 07777;
}

TEST(ProgramOptions, CreatedFilesFollowTheUmask) {
    for (const mode_t mask : {mode_t{022}, mode_t{027}, mode_t{077}}) {
        SCOPED_TRACE(mask);
        MailDir mail;
        // Adds a request to the packet and the flow file of MailDir, so three kinds of mail files
        // are created in out/.
        write_host_file(mail.dir.host("in/01180002.req"), "files\n");
        ProgramResult result;
        {
            // Lives just for the run, which inherits the mask. The files of MailDir are written
            // before it, and the test gets its own mask back at the closing brace.
            Umask umask_of_the_run(mask);
            result = mail.run({});
        }
        ASSERT_EQ(0, result.exit_code) << result.stderr_text;
        const std::vector<std::string> made = list_host_dir(mail.dir.host("out"));
        EXPECT_EQ((std::vector<std::string>{".keep", "01180002.flo", "01180002.out", "01180002.req"}), made);
        for (const std::string& name : made) {
            // Written by MailDir under the mask of the test itself, so its mode says nothing about
            // the run.
            if (name == ".keep") continue;
            // Files ask for 0666 and the mask takes bits away: 022 leaves 0644, 027 leaves 0640
            // and 077 leaves 0600.
            EXPECT_EQ(0666 & ~mask, mode_of(mail.dir.host("out/" + name))) << name;
        }
        EXPECT_EQ(0666 & ~mask, mode_of(mail.dir.host("run.log")));
    }
}

}  // namespace
}  // namespace tranship
