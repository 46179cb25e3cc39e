// The long options of the program itself (--help, --version, --check,
// --quiet) and the modes of the files a run creates, in temporary
// directories.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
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

// A --version case compares this text plus a newline with the start of standard output, so the
// version must be followed directly by the end of the line.
const std::string version = std::string("Tranship ") + TRANSHIP_VERSION;

std::string packet(char tag) { return testing::mail_packet(tag, 1); }

/// A working directory whose TRANSHIP.CFG would move mail for 2:280/2 from
/// in/ to out/, log to run.log and claim a task flag in flags/.
struct MailDir {
    TempDir dir;
    MailDir(const std::string& statements = "") {
        // The name carries the address in hexadecimal, net before node: 0118 is 280 and 0002 is 2,
        // which with the zone of COPY 2 gives 2:280/2.
        write_host_file(dir.host("in/01180002.out"), packet('a'));
        write_host_file(dir.host("in/01180002.flo"), "^/tmp/report.txt\n");
        // The .keep files are there so that out/ and flags/ exist before the program starts. They
        // stay in the listings that expect_untouched compares.
        write_host_file(dir.host("out/.keep"), "");
        write_host_file(dir.host("flags/.keep"), "");
        // The paths are relative, so they hold only because run() makes this same directory the
        // working directory of the program.
        write_host_file(dir.host("tranship.cfg"),
                        statements + "LOG run.log\nTASK 3\nFLAGS flags\nNOWAIT\nCOPY 2 in out\n");
    }
    ProgramResult run(const std::vector<std::string>& arguments) const {
        return testing::run_tranship(dir.path(), arguments);
    }
    /// The program as the user nobody (only root can do this), in a
    /// directory that everybody may read.
    ProgramResult run_as_nobody(const std::vector<std::string>& arguments) const {
        EXPECT_EQ(0, ::chmod(dir.path().c_str(), 0755));
        testing::ProgramOptions options;
        options.working_dir = dir.path();
        options.program = "/usr/bin/setpriv";
        // setpriv changes the ids and then runs the program named after its own options. The
        // binary therefore comes first and the caller's arguments are appended behind it, where
        // they reach the program and not setpriv. Clearing the supplementary groups keeps a group
        // of root's from granting access that the test expects to be refused.
        options.arguments = {"--reuid=65534", "--regid=65534", "--clear-groups", TRANSHIP_BINARY};
        options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
        return testing::run_child_program(options);
    }
    /// Nothing moved, no log file, no flag left or made.
    void expect_untouched() const {
        // Whole listings are compared, so an additional file fails the check just as a missing one
        // does. Names alone are looked at, not contents.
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
        {{"--bogus"}, 3, "", "Unknown option --bogus refused; see tranship --help."},
        // A mistyped option beats --help and --check: nothing happens.
        {{"--help", "--chek"}, 3, "", "Unknown option --chek refused"},
        {{"--check", "--HELP"}, 3, "", "Unknown option --HELP refused"},
        {{"--"}, 3, "", "Unknown option -- refused"},
        {{"--check=tranship.cfg"}, 3, "", "Unknown option --check=tranship.cfg refused"},
    };
    // Each case gets a fresh MailDir, so whatever one run did cannot hide or cause a difference in
    // the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.back());
        MailDir mail;
        const ProgramResult result = mail.run(c.arguments);
        EXPECT_EQ(c.exit_code, result.exit_code);
        // This compares a prefix, which lets a case give just the first words of a long help text.
        // An empty prefix matches any output, hence the separate check that standard output is
        // empty.
        EXPECT_EQ(c.stdout_start, result.stdout_text.substr(0, c.stdout_start.size()));
        if (c.stdout_start.empty()) {
            EXPECT_EQ("", result.stdout_text);
        }
        if (c.stderr_text.empty()) {
            EXPECT_EQ("", result.stderr_text);
        } else {
            EXPECT_NE(std::string::npos, result.stderr_text.find(c.stderr_text)) << result.stderr_text;
            EXPECT_EQ(1u, result.lines().size()) << result.stderr_text;
            // front() on an empty string is undefined, so this has to be an ASSERT: it leaves the
            // test before the next line is reached.
            ASSERT_FALSE(result.stderr_text.empty()) << "no error on the console";
            EXPECT_EQ('!', result.stderr_text.front());
        }
        mail.expect_untouched();
    }
    // The /-switch help keeps its own ways, also beside --check.
    MailDir mail;
    const ProgramResult result = mail.run({"--check", "/?"});
    EXPECT_EQ(0, result.exit_code);
    EXPECT_EQ("", result.stdout_text);
    // With no lines at all the unsigned subtraction wraps to a huge number and the comparison
    // fails, as it should. The ASSERT that follows then stops the test before front() is called on
    // an empty vector.
    EXPECT_EQ(19u, result.lines().size() - 1) << result.stderr_text;  // and the empty line
    ASSERT_FALSE(result.lines().empty()) << "no help on the console";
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
    while (start < help.size()) {
        const std::size_t end = help.find('\n', start);
        // The length leaves out the newline, so 79 characters still stay one column short of an
        // 80-column terminal.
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
    // The directory also holds the sound tranship.cfg of MailDir. Reports about my.cfg therefore
    // show that the name on the command line decides which file is checked.
    const ProgramResult result = mail.run({"--check", "my.cfg"});
    EXPECT_EQ(3, result.exit_code);
    const std::string file = mail.dir.host("my.cfg");
    EXPECT_EQ(file + ":2: Unknown statement: NOWIAT\n" +
                  file + ":4: Zone two is not a number from 1 to 32767.\n" +
                  file + ":6: Path nosuch does not exist.\n",
              result.stdout_text);
    EXPECT_EQ("", result.stderr_text);
    mail.expect_untouched();
}

TEST(ProgramOptions, CheckOfFaultsOnlyARunWouldMeet) {
    struct Case {
        std::string statements;
        // The test puts the file name and a colon in front of each text. One that begins with a
        // digit gives "FILE:1: ...", while one that begins with a space belongs to no line and
        // gives "FILE: no COPY statement...".
        std::vector<std::string> reports;  // after "FILE:"
    };
    const Case cases[] = {
        {"COPY 2 in out\n", {}},
        {"LOG nosuch/run.log\nCOPY 2 in out\n",
         {"1: Bad log statement: LOG nosuch/run.log (no such file or directory)"}},
        {"LOG ro/run.log\nCOPY 2 in out\n", {"1: Bad log statement: LOG ro/run.log (permission denied)"}},
        {"LOG ro.log\nCOPY 2 in out\n", {"1: Bad log statement: LOG ro.log (permission denied)"}},
        {"FLAGS ro\nCOPY 2 in out\n", {"1: FlagDir ro cannot be written: permission denied"}},
        {"COPY 65538 in out\n", {"1: Zone 65538 is not a number from 1 to 32767.",
                                  " no COPY statement: nothing would be moved"}},
        {"COPY 2 in out\nADDRESS 2:280/x\n",
         {"2: Illegal ADDRESS 2:280/x: x is not a number from 0 to 32767, * or ALL"}},
        {"COPY 2 in out\nWAIT -5\n", {"2: WAIT -5 is read as 0: no time limit"}},
        {"COPY 2 in out\nTASK 0\n", {"2: TASK 0 is read as 0: no task flag"}},
        {"COPY 2 in out\nNOWAIT # note\n", {"2: Words after NOWAIT are ignored: # note"}},
        {"# a comment, as binkd writes them\nCOPY 2 in out\n", {}},
        {"LOG a.log\nLOG b.log\nCOPY 2 in out\n", {"2: More than one log: LOG b.log"}},
        // Both directories are named, where a run stops at the first.
        {"COPY 2 nosuch1 nosuch2\n", {"1: Path nosuch1 does not exist.", "1: Path nosuch2 does not exist.",
                                      " no COPY statement: nothing would be moved"}},
        {"FLAGS nosuch\nCOPY 2 in out\n", {"1: Path nosuch does not exist."}},
        {"COPY 2 in out\nADDRESS 5\n", {"2: Illegal ADDRESS 2:0/5 following PATH 2 in/ out/"}},
        {"NOWAIT\n", {" no COPY statement: nothing would be moved"}},
        {std::string(20000, 'Q') + "\nCOPY 2 in out\n",
         {"1: Unknown statement: " + std::string(16383, 'Q'), "1: Unknown statement: " + std::string(3617, 'Q')}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.statements.substr(0, 40));
        MailDir mail;
        // This replaces the configuration MailDir wrote, so just the statements of the case are
        // checked. --check without a file name finds it in the working directory.
        write_host_file(mail.dir.host("tranship.cfg"), c.statements);
        write_host_file(mail.dir.host("ro/.keep"), "");
        write_host_file(mail.dir.host("ro.log"), "");
        // The check runs as a user who may not write there.
        const bool as_nobody = c.statements.find(" ro") != std::string::npos;
        // Root may write in spite of the permission bits, so "permission denied" can be provoked
        // only by running as another user, and only root can switch to one. The case is passed
        // over with continue because GTEST_SKIP would end the whole test, later cases included.
        if (as_nobody && ::geteuid() != 0) {
            std::cout << "[  SKIPPED ] " << c.statements.substr(0, 20) << ": needs root to run as another user\n";
            continue;
        }
        if (as_nobody) {
            ASSERT_EQ(0, ::chmod(mail.dir.host("ro").c_str(), 0555));
            ASSERT_EQ(0, ::chmod(mail.dir.host("ro.log").c_str(), 0444));
        }
        const ProgramResult result = as_nobody ? mail.run_as_nobody({"--check"}) : mail.run({"--check"});
        std::string expected;
        const std::string file = mail.dir.host("tranship.cfg");
        for (const std::string& report : c.reports) expected += file + ":" + report + "\n";
        if (c.reports.empty()) expected = file + ": configuration is clean\n";
        EXPECT_EQ(expected, result.stdout_text);
        // Any report gives 3, even one that merely says how a value is read, such as TASK 0.
        EXPECT_EQ(c.reports.empty() ? 0 : 3, result.exit_code);
        // expect_untouched looks for run.log alone, so the log named in the case with two LOG
        // statements needs its own check.
        EXPECT_FALSE(host_file_exists(mail.dir.host("a.log")));
        mail.expect_untouched();
    }
}

TEST(ProgramOptions, CheckOfAConfigurationThatCannotBeRead) {
    MailDir mail;
    const ProgramResult result = mail.run({"--check", "nosuch.cfg"});
    // The name on the command line is the fault; no other file is read.
    EXPECT_EQ(3, result.exit_code);
    EXPECT_EQ("tranship: Config file nosuch.cfg does not exist.\n", result.stdout_text);
    mail.expect_untouched();

    // Without a tranship.cfg in the working directory the program turns to this path, and an
    // installed file would change the result. The expectations above have already been checked
    // when the test is skipped here.
    if (host_file_exists("/etc/ftn/tranship.cfg")) GTEST_SKIP() << "/etc/ftn/tranship.cfg is installed here";
    TempDir empty;
    const ProgramResult none = testing::run_tranship(empty.path(), {"--check"});
    EXPECT_EQ(3, none.exit_code);
    EXPECT_EQ("tranship: Unable to open configuration file: tranship.cfg, nor /etc/ftn/tranship.cfg: "
              "no such file or directory\n",
              none.stdout_text);
}

TEST(ProgramOptions, QuietLeavesOnlyErrorsOnTheConsoleAndTheLogAsItWas) {
    // The mailer holds the node's flag: the run ends with mail pending.
    MailDir quiet;
    write_host_file(quiet.dir.host("out/01180002.bsy"), "binkd\n");
    const ProgramResult result = quiet.run({"--quiet"});
    EXPECT_EQ(255, result.exit_code);
    EXPECT_EQ("", result.stdout_text);
    ASSERT_EQ(1u, result.lines().size()) << result.stderr_text;
    EXPECT_EQ("Mail is still pending.  NOWAIT was specified.", testing::message_text(result.lines()[0]));

    MailDir loud;
    write_host_file(loud.dir.host("out/01180002.bsy"), "binkd\n");
    const ProgramResult loud_result = loud.run({});
    // This shows that the same run without --quiet does print more, so the single line above is
    // the effect of the option.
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
    // One separator, one Start, two busy lines for the .out and the .flo, one pending and one End
    // make 6. Without this count two empty logs would pass as equal.
    EXPECT_EQ(6u, quiet_log.size());  // separator, Start, busy for each file, pending, End
}

/// Sets the umask for its life.
struct Umask {
    mode_t saved;
    // umask() sets the new mask and returns the old one, so a single call both saves and changes
    // it. The mask belongs to the whole process and is inherited by its children, which is how it
    // reaches the program.
    explicit Umask(mode_t mask) : saved(umask(mask)) {}
    ~Umask() { umask(saved); }
};

mode_t mode_of(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(0, stat(path.c_str(), &status)) << path;
    // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits. If
    // stat failed, the zeroed structure gives 0, which matches none of the modes expected below.
    return status.st_mode & 07777;
}

TEST(ProgramOptions, CreatedFilesFollowTheUmask) {
    for (const mode_t mask : {mode_t{022}, mode_t{027}, mode_t{077}}) {
        SCOPED_TRACE(mask);
        MailDir mail;
        write_host_file(mail.dir.host("in/01180002.req"), "files\n");
        ProgramResult result;
        {
            // The mask is in force for the run alone. The files of MailDir are made before it, and
            // the old mask is back before anything is checked.
            Umask umask_of_the_run(mask);
            result = mail.run({});
        }
        ASSERT_EQ(0, result.exit_code) << result.stderr_text;
        const std::vector<std::string> made = list_host_dir(mail.dir.host("out"));
        EXPECT_EQ((std::vector<std::string>{".keep", "01180002.flo", "01180002.out", "01180002.req"}), made);
        for (const std::string& name : made) {
            // The test made .keep itself under its own umask, so its mode says nothing about the
            // run.
            if (name == ".keep") continue;
            // The three masks give 0644, 0640 and 0600: 0666 without the bits of 022, 027 and 077.
            // No execute bit may appear.
            EXPECT_EQ(0666 & ~mask, mode_of(mail.dir.host("out/" + name))) << name;
        }
        EXPECT_EQ(0666 & ~mask, mode_of(mail.dir.host("run.log")));
    }
}

}  // namespace
}  // namespace tranship
