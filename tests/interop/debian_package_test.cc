// The Debian package: built from a copy of the source tree with
// dpkg-buildpackage, checked by lintian, unpacked into a scratch root, and
// its program run on the demo's sample outbound.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/archivers.h"
#include "support/temp_drive.h"

namespace tranship {
namespace {

namespace fs = std::filesystem;

// The macro must be a string literal set by the build. The path later goes between single quotes
// in shell commands, so it must not contain a single quote itself.
const std::string source_dir = TRANSHIP_SOURCE_DIR;

/// Copies the source tree into directory: the files git knows (and new
/// ones it does not ignore), else everything but build trees. The package
/// build writes beside the tree it builds, so it never runs in the checkout.
void copy_source_tree(const std::string& directory) {
    // Git still lists a tracked file that was deleted from the work tree, and tar would fail on
    // such a name, so the -e test drops it first. The names pass one per line from the loop to
    // tar.
    const std::string command =
        "mkdir -p '" + directory + "' && cd '" + source_dir + "' && "
        "if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then "
        "  git ls-files -co --exclude-standard | while IFS= read -r f; do [ -e \"$f\" ] && printf '%s\\n' \"$f\"; done"
        "  | tar -cf - -T -; "
        "else tar --exclude='./build*' --exclude='./obj-*' --exclude=./.git -cf - .; fi"
        " | tar -xf - -C '" + directory + "'";
    std::string output;
    ASSERT_EQ(0, testing::run_in(source_dir, command, &output)) << output;
    // The exit status of a pipeline is that of its last command, here the unpacking tar. Looking
    // for a file that the build needs also covers a sending side that delivered nothing.
    ASSERT_TRUE(fs::exists(directory + "/debian/control")) << output;
}

// The stages feed each other: the tree gives the package, the package gives the root, and the
// root's program runs the demo. What a later stage needs is checked with ASSERT, details with
// EXPECT.
TEST(DebianPackage, BuildsLintsCleanInstallsAndMovesTheDemosMail) {
    REQUIRE_TOOL("dpkg-buildpackage");
    REQUIRE_TOOL("dh");
    testing::TempDir work;
    // The tree sits one level below the work directory because dpkg-buildpackage puts its packages
    // in the parent of the tree, where the loop below looks for them.
    const std::string tree = work.host("tranship");
    copy_source_tree(tree);

    // One build, without the package's own tests: this suite runs them.
    std::string output;
    // -b builds binary packages only, and -us -uc leave out signing, which would need a key. A
    // failure prints at most the last 6000 bytes: of 10000 bytes of output, substr starts at 4000.
    ASSERT_EQ(0, testing::run_in(tree,
                                 "DEB_BUILD_OPTIONS='nocheck parallel=8' DEB_BUILD_PROFILES=nocheck "
                                 "dpkg-buildpackage -us -uc -b",
                                 &output))
        << output.substr(output.size() > 6000 ? output.size() - 6000 : 0);
    std::vector<std::string> debs;
    for (const fs::directory_entry& entry : fs::directory_iterator(work.path())) {
        const std::string name = entry.path().filename().string();
        // The underscore in the prefix matters: a debug package named tranship-dbgsym_ and so on
        // does not match and is not counted.
        if (name.rfind("tranship_", 0) == 0 && entry.path().extension() == ".deb") debs.push_back(name);
    }
    ASSERT_EQ(1u, debs.size()) << "built packages of the version " TRANSHIP_VERSION;
    // The 10 is the nine characters of "tranship_" plus the underscore after the version. A
    // version of three characters compares the first 13 characters of the name.
    EXPECT_EQ("tranship_" TRANSHIP_VERSION "_", debs.front().substr(0, 10 + std::string(TRANSHIP_VERSION).size()));
    const std::string package = work.host(debs.front());

    if (testing::have_tool("lintian")) {
        EXPECT_EQ(0, testing::run_in(work.path(), "lintian '" + package + "'", &output)) << output;
        // An error is a line that begins with "E: ". This check finds one after a newline, and the
        // next one finds it at the very start of the output, where no newline comes first.
        EXPECT_EQ(std::string::npos, output.find("\nE: ")) << output;
        EXPECT_NE(0u, output.rfind("E: ", 0)) << output;
    }

    const std::string root = work.host("root");
    // dpkg -x only unpacks the files. It needs no root rights, runs no maintainer scripts and
    // leaves the system's package database alone.
    ASSERT_EQ(0, testing::run_in(work.path(), "dpkg -x '" + package + "' '" + root + "'", &output)) << output;
    for (const char* file : {"usr/bin/tranship", "usr/share/man/man1/tranship.1.gz",
                             "usr/share/doc/tranship/copyright",
                             "usr/share/doc/tranship/examples/tranship.cfg",
                             "usr/share/doc/tranship/examples/tranship.service",
                             "usr/share/doc/tranship/examples/tranship.timer"}) {
        EXPECT_TRUE(fs::exists(root + "/" + file)) << file;
    }
    const std::string unit = testing::read_host_file(root + "/usr/share/doc/tranship/examples/tranship.service");
    // The newlines on both sides make this match a whole line, so a further argument or a
    // different path in the unit fails the test.
    EXPECT_NE(std::string::npos, unit.find("\nExecStart=/usr/bin/tranship --quiet /etc/ftn/tranship.cfg\n"))
        << unit;

    ASSERT_EQ(0, testing::run_in(work.path(), "'" + root + "/usr/bin/tranship' --version", &output));
    EXPECT_EQ("Tranship " TRANSHIP_VERSION "\n", output);
    if (testing::have_tool("man")) {
        // The order of the redirections sends man's warnings into the pipe and drops the page
        // itself. grep succeeds on any warning, which turns into exit code 1; silence gives 0.
        EXPECT_EQ(0, testing::run_in(work.path(),
                                     "MANWIDTH=80 man -l '" + root + "/usr/share/man/man1/tranship.1.gz' "
                                     "2>&1 >/dev/null | grep . && exit 1; exit 0",
                                     &output))
            << output;
    }

    // The demo with the installed program: everything but the busy node's
    // packet leaves the tosser's outbound.
    ASSERT_EQ(0, testing::run_in(work.path(),
                                 "TMPDIR='" + work.path() + "' TRANSHIP='" + root + "/usr/bin/tranship' '" +
                                     source_dir + "/scripts/demo'",
                                 &output))
        << output;
    // An exit status keeps only the low eight bits, so the Errorlevel -1 expected in the log below
    // shows up as 255 here.
    EXPECT_NE(std::string::npos, output.find("(exit code 255")) << output;
    std::vector<std::string> samples;
    // TMPDIR pointed the demo at the work directory, so its own directory is found here by its
    // prefix.
    for (const fs::directory_entry& entry : fs::directory_iterator(work.path())) {
        if (entry.path().filename().string().rfind("tranship-demo-", 0) == 0) samples.push_back(entry.path());
    }
    ASSERT_EQ(1u, samples.size());
    const std::string sample = samples.front();
    EXPECT_EQ(std::vector<std::string>{"01180003.out"}, testing::list_host_dir(sample + "/ftn/out"));
    const std::vector<std::string> mailer = testing::list_host_dir(sample + "/binkd/out");
    // These names are looked up one by one, so other files in the mailer's directory do not fail
    // the test. 01180003.bsy must still be there after the run.
    for (const char* name : {"01180002.dlo", "01180002.out", "0118006b.cut", "0118006b.flo", "0118006b.req",
                             "01180003.bsy"}) {
        EXPECT_TRUE(std::find(mailer.begin(), mailer.end(), name) != mailer.end()) << name;
    }
    const std::string log = testing::read_host_file(sample + "/tranship.log");
    EXPECT_NE(std::string::npos, log.find("TSHP Copy 0118006B.CUT -> OUT")) << log;
    EXPECT_NE(std::string::npos, log.find("TSHP End Tranship " TRANSHIP_VERSION ", Errorlevel -1")) << log;
}

}  // namespace
}  // namespace tranship
