// What is installed beside the program: the man page names everything the
// program knows and lints clean, the install puts exactly its files in
// place, and the package's version is the program's.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "control/command_line.h"
#include "control/config_file.h"
#include "support/archivers.h"
#include "support/temp_drive.h"

namespace tranship {
namespace {

namespace fs = std::filesystem;

// Checks the files shipped with the program against what the program itself reports. The man page
// tests read the page from the source tree, cut out a section, collect the words of its entry
// heads and look up each option, switch letter and statement keyword there. The install tests run
// a real install into a temporary directory and compare the resulting tree with a fixed list, then
// have the built program check the example configuration. The last test compares the changelog's
// top entry with the compiled-in version. The paths come from the build's definitions, and
// man_page must stay below source_dir, which it is built from.
const std::string source_dir = TRANSHIP_SOURCE_DIR;
const std::string man_page = source_dir + "/doc/tranship.1";

/// The text as man(7) source writes it: "-" as "\-".
std::string as_roff(const std::string& text) {
    std::string roff;
    // "--check" becomes "\-\-check"; other characters pass through unchanged.
    for (const char c : text) roff += c == '-' ? std::string("\\-") : std::string(1, c);
    return roff;
}

/// The lines of the page that begin with a macro, such as ".SH" or ".TP".
bool has_macro_line(const std::string& page, const std::string& line) {
    // The line feeds on both sides force a whole-line match, so ".B 2" is not found in ".B 255". A
    // line at the very start of the page has no line feed before it and would not match.
    return page.find("\n" + line + "\n") != std::string::npos;
}

/// The section of the page that begins with the heading.
std::string section_of(const std::string& page, const std::string& heading) {
    const std::size_t start = page.find("\n.SH " + heading + "\n");
    if (start == std::string::npos) return {};
    // The search for the next heading starts one past this one, or it would find this one again.
    // The length takes in the line feed before the next heading; for the last section it is huge
    // and substr stops at the end of the page.
    return page.substr(start + 1, page.find("\n.SH ", start + 1) - start);
}

/// The words of the heads of a section's entries: the line after each
/// ".TP" (".BR /H \", \" /?" gives "/H" and "/?").
std::vector<std::string> entry_words(const std::string& section) {
    std::vector<std::string> words;
    for (std::size_t at = section.find("\n.TP\n"); at != std::string::npos;
         at = section.find("\n.TP\n", at + 1)) {
        // "\n.TP\n" is five characters long, so this is the start of the line after it.
        const std::size_t start = at + 5;
        std::string head = section.substr(start, section.find('\n', start) - start);
        for (char& c : head) {
            if (c == '"' || c == ',') c = ' ';
        }
        // A head without a space gives npos here and adds no words.
        std::size_t word = head.find_first_not_of(' ', head.find(' '));  // after the macro
        while (word != std::string::npos) {
            const std::size_t end = head.find(' ', word);
            words.push_back(head.substr(word, end - word));
            word = head.find_first_not_of(' ', end);
        }
    }
    return words;
}

bool contains(const std::vector<std::string>& words, const std::string& word) {
    return std::find(words.begin(), words.end(), word) != words.end();
}

TEST(ManPage, NamesEveryOptionSwitchAndStatement) {
    const std::string page = testing::read_host_file(man_page);
    ASSERT_FALSE(page.empty()) << man_page;
    const std::vector<std::string> options = entry_words(section_of(page, "OPTIONS"));
    // An empty table would let the loop below pass without checking anything; the same guard
    // stands before the other two loops.
    ASSERT_FALSE(long_options().empty());
    for (const LongOption& option : long_options()) {
        EXPECT_TRUE(contains(options, as_roff(option.name))) << option.name;
    }
    ASSERT_FALSE(switch_letters().empty());
    for (const char letter : switch_letters()) {
        EXPECT_TRUE(contains(options, std::string("/") + letter)) << "/" << letter;
    }
    const std::vector<std::string> statements = entry_words(section_of(page, "CONFIGURATION"));
    ASSERT_FALSE(statement_keywords().empty());
    for (const std::string& keyword : statement_keywords()) {
        EXPECT_TRUE(contains(statements, keyword)) << keyword;
    }
}

TEST(ManPage, HasTheSectionsOfAManPage) {
    const std::string page = testing::read_host_file(man_page);
    for (const char* section : {".SH NAME", ".SH SYNOPSIS", ".SH DESCRIPTION", ".SH OPTIONS",
                                ".SH CONFIGURATION", ".SH \"EXIT STATUS\"", ".SH FILES", ".SH LOG",
                                ".SH \"RUNNING BESIDE A MAILER\"", ".SH \"A KILLED RUN\"", ".SH \"SEE ALSO\""}) {
        EXPECT_TRUE(has_macro_line(page, section)) << section;
    }
    EXPECT_NE(std::string::npos, page.find(".BR binkd (8)"));
    // Every exit status the program has is explained.
    for (const char* status : {"0", "1", "2", "3", "255"}) {
        EXPECT_TRUE(has_macro_line(page, std::string(".B ") + status)) << status;
    }
}

TEST(ManPage, FormatsWithoutWarnings) {
    std::string output;
    if (testing::have_tool("groff")) {
        EXPECT_EQ(0, testing::run_in(source_dir, "groff -man -ww -z doc/tranship.1", &output));
        // groff can exit with 0 despite warnings, and -z suppresses the formatted page, so the
        // empty output is what shows that there were none.
        EXPECT_EQ("", output);
    }
    if (testing::have_tool("mandoc")) {
        EXPECT_EQ(0, testing::run_in(source_dir, "mandoc -T lint -W warning doc/tranship.1", &output));
        EXPECT_EQ("", output);
    }
    // One of the two tools is enough for the test to count.
    if (!testing::have_tool("groff") && !testing::have_tool("mandoc")) GTEST_SKIP() << "no groff, no mandoc";
}

TEST(Install, PutsExactlyTheProgramItsPageAndItsDocumentation) {
    testing::TempDir prefix;
    std::string output;
    // --prefix replaces the configured prefix, so nothing lands in the real system directories.
    ASSERT_EQ(0, testing::run_in(prefix.path(),
                                 "'" CMAKE_COMMAND "' --install '" TRANSHIP_BUILD_DIR "' --prefix '" +
                                     prefix.path() + "/usr'",
                                 &output))
        << output;
    std::vector<std::string> files;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(prefix.path() + "/usr")) {
        if (!entry.is_directory()) files.push_back(fs::relative(entry.path(), prefix.path()).string());
    }
    // Directory iteration has no fixed order. The expected list is in byte order, which puts
    // "README.md" before "examples".
    std::sort(files.begin(), files.end());
    EXPECT_EQ((std::vector<std::string>{
                  "usr/bin/tranship",
                  "usr/share/doc/tranship/README.md",
                  "usr/share/doc/tranship/examples/tranship.cfg",
                  "usr/share/doc/tranship/examples/tranship.path",
                  "usr/share/doc/tranship/examples/tranship.service",
                  "usr/share/doc/tranship/examples/tranship.timer",
                  "usr/share/man/man1/tranship.1",
              }),
              files);
    const fs::perms program = fs::status(prefix.path() + "/usr/bin/tranship").permissions();
    EXPECT_NE(fs::perms::none, program & fs::perms::others_exec);
    // The unit starts the program where the build's prefix puts it.
    const std::string unit = testing::read_host_file(prefix.path() + "/usr/share/doc/tranship/examples/tranship.service");
    // The expected path uses the configured prefix, not the temporary one given to the install.
    // The leading line feed keeps a commented-out line from matching.
    EXPECT_NE(std::string::npos, unit.find("\nExecStart=" CMAKE_INSTALL_FULL_BINDIR "/tranship --quiet "));
    EXPECT_NE(std::string::npos, unit.find("\nUser=ftn\n"));
}

TEST(Install, ExampleConfigurationIsClean) {
    std::string text = testing::read_host_file(source_dir + "/doc/tranship.cfg");
    // Every statement is shown, most of them commented out.
    for (const std::string& keyword : statement_keywords()) {
        // Matches "\nTASK 10" and "\n;TASK 10" for TASK, but not a longer word that merely begins
        // with the keyword.
        EXPECT_TRUE(std::regex_search(text, std::regex("\\n;?" + keyword + "( |\\n)"))) << keyword;
    }
    // Checked as it stands on a node whose directories exist.
    testing::TempDir node;
    for (const char* dir : {"spool/ftn/toss-out", "spool/ftn/outb", "spool/ftn/flags", "log/ftn"}) {
        fs::create_directories(node.host(dir));
    }
    // "/var/log/ftn" becomes "log/ftn" below the temporary node, so the directories made above
    // must match the paths in the example.
    text = std::regex_replace(text, std::regex("/var/"), node.path() + "/");
    testing::write_host_file(node.host("tranship.cfg"), text);
    std::string output;
    EXPECT_EQ(0, testing::run_in(node.path(), "'" TRANSHIP_BINARY "' --check tranship.cfg", &output)) << output;
    EXPECT_EQ(node.host("tranship.cfg") + ": configuration is clean\n", output);
    // Its directory exists by now, so a missing log means that --check wrote none.
    EXPECT_FALSE(fs::exists(node.host("log/ftn/tranship.log")));
}

TEST(Package, ChangelogCarriesTheProgramsVersion) {
    const std::string changelog = testing::read_host_file(source_dir + "/debian/changelog");
    ASSERT_FALSE(changelog.empty());
    // The length p + 2, with p the index of the first ")", takes in the parenthesis and the space
    // after it. With version 1.2 the text must be "tranship (1.2) "; "tranship (1.2-1) " would
    // fail.
    EXPECT_EQ("tranship (" TRANSHIP_VERSION ") ", changelog.substr(0, changelog.find(')') + 2));
}

}  // namespace
}  // namespace tranship
