// The Debian package: built from a copy of the source tree with
// dpkg-buildpackage as Debian builds it (with its own tests), checked by
// lintian, unpacked into a scratch root, its units checked by systemd, its
// example configuration checked, and its program run on the demo's sample
// outbound.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <regex>
#include <sstream>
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

TEST(DebianPackage, BuildsWithItsTestsLintsCleanInstallsAndMovesTheDemosMail) {
    // The package's own test run leaves the interop tests out; should it
    // ever reach this one, it must not build the package inside its build.
    if (std::getenv("TRANSHIP_PACKAGE_BUILD")) GTEST_SKIP() << "inside the package's own build";
    REQUIRE_TOOL("dpkg-buildpackage");
    REQUIRE_TOOL("dh");
    testing::TempDir work;
    const std::string tree = work.host("tranship");
    copy_source_tree(tree);

    // As Debian builds it: hardening flags, then the package's own tests
    // (the unit tests; the interop ones are this suite's).
    std::string output;
    // The log is kept beside the tree: the build's clean step clears what it
    // does not know in the tree.
    const int built = testing::run_in(work.path(),
                                      "cd tranship && DEB_BUILD_OPTIONS='parallel=8' dpkg-buildpackage -us -uc -b", &output);
    // The whole log stays in the build tree; its end, without the bytes of
    // the binary test inputs, goes with a failure.
    testing::write_host_file(TRANSHIP_BUILD_DIR "/debian-package-build.log", output);
    std::string end = output.substr(output.size() > 6000 ? output.size() - 6000 : 0);
    std::replace_if(end.begin(), end.end(), [](char c) { return c == '\0'; }, '?');
    ASSERT_EQ(0, built) << end;
    EXPECT_NE(std::string::npos, output.find("100% tests passed")) << output.substr(output.size() > 3000 ? output.size() - 3000 : 0);
    // Nothing of the build is left in the tree that git would show.
    if (testing::have_tool("git")) {
        ASSERT_EQ(0, testing::run_in(tree, "git init -q . && git status --porcelain --untracked-files=all", &output));
        for (const char* leftover : {"obj-", "debian/tranship/", "debian/files", "debian/.debhelper",
                                            "debian/debhelper-build-stamp", "substvars"}) {
            std::istringstream lines(output);
            std::string line;
            while (std::getline(lines, line)) {
                // A fresh repository lists every file as new: only build outputs count.
                if (line.find(leftover) != std::string::npos) ADD_FAILURE() << "not ignored: " << line;
            }
        }
    }
    std::vector<std::string> debs;
    for (const fs::directory_entry& entry : fs::directory_iterator(work.path())) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("tranship_", 0) == 0 && entry.path().extension() == ".deb") debs.push_back(name);
    }
    ASSERT_EQ(1u, debs.size()) << "built packages of the version " TRANSHIP_VERSION;
    EXPECT_EQ("tranship_" TRANSHIP_VERSION "_", debs.front().substr(0, 10 + std::string(TRANSHIP_VERSION).size()));
    const std::string package = work.host(debs.front());

    if (testing::have_tool("lintian")) {
        // Clean also of warnings, informational and pedantic tags.
        EXPECT_EQ(0, testing::run_in(work.path(), "lintian --pedantic '" + package + "'", &output)) << output;
        EXPECT_EQ("", std::regex_replace(output, std::regex("running with root privileges is not recommended!\n"), ""));
    }

    const std::string root = work.host("root");
    ASSERT_EQ(0, testing::run_in(work.path(), "dpkg -x '" + package + "' '" + root + "'", &output)) << output;
    for (const char* file : {"usr/bin/tranship", "usr/share/man/man1/tranship.1.gz",
                             "usr/share/doc/tranship/copyright", "etc/ftn/tranship.cfg",
                             "etc/logrotate.d/tranship",
                             "usr/share/doc/tranship/examples/tranship.cfg",
                             "usr/share/doc/tranship/examples/tranship.service",
                             "usr/share/doc/tranship/examples/tranship.timer",
                             "usr/share/doc/tranship/examples/tranship.path"}) {
        EXPECT_TRUE(fs::exists(root + "/" + file)) << file;
    }
    const std::string copyright = testing::read_host_file(root + "/usr/share/doc/tranship/copyright");
    EXPECT_NE(std::string::npos, copyright.find("\nLicense: GPL-2+\n")) << copyright;
    ASSERT_EQ(0, testing::run_in(work.path(), "dpkg-deb -e '" + package + "' '" + work.host("control") + "'", &output));
    EXPECT_EQ("/etc/ftn/tranship.cfg\n/etc/logrotate.d/tranship\n", testing::read_host_file(work.host("control/conffiles")));
    const std::string examples = root + "/usr/share/doc/tranship/examples/";
    const std::string unit = testing::read_host_file(examples + "tranship.service");
    // Never waiting for ever; only the routine codes count as success.
    EXPECT_NE(std::string::npos, unit.find("\nExecStart=/usr/bin/tranship --quiet -w120 /etc/ftn/tranship.cfg\n"))
        << unit;
    EXPECT_NE(std::string::npos, unit.find("\nSuccessExitStatus=1 255\n")) << unit;

    if (testing::have_tool("systemd-analyze")) {
        // The units as systemd reads them, with the program where they name
        // it: here in the scratch root.
        std::string units;
        for (const char* kind : {"service", "timer", "path"}) {
            const std::string name = std::string("tranship.") + kind;
            testing::write_host_file(work.host("units/" + name),
                                     std::regex_replace(testing::read_host_file(examples + name),
                                                        std::regex("=/usr/bin/tranship "), "=" + root + "/usr/bin/tranship "));
            units += " '" + work.host("units/" + name) + "'";
        }
        EXPECT_EQ(0, testing::run_in(work.path(), "systemd-analyze verify --man=no" + units, &output)) << output;
        EXPECT_EQ("", output);
        ASSERT_EQ(0, testing::run_in(work.path(),
                                     "systemd-analyze security --offline=true --threshold=40 '" + examples +
                                         "tranship.service'",
                                     &output))
            << output;
        std::smatch level;
        ASSERT_TRUE(std::regex_search(output, level, std::regex("exposure level for tranship.service: ([0-9.]+)")))
            << output;
        EXPECT_LE(std::stod(level[1]), 4.0) << output;
        std::cout << "systemd-analyze security: " << level[1] << "\n";
    }

    // On a fresh Debian with binkd the installed example passes a check as it
    // stands (Install.ExampleConfigurationIsClean): every directory it names
    // is one that binkd's package or ours makes.
    const std::string postinst = testing::read_host_file(work.host("control/postinst"));
    const std::string example = testing::read_host_file(root + "/etc/ftn/tranship.cfg");
    int named = 0;
    for (const std::regex& statement : {std::regex("^COPY \\d+ (\\S+) (\\S+)$"), std::regex("^FLAGS (\\S+)$"),
                                        std::regex("^LOG (\\S+)/[^/]+$")}) {
        std::istringstream lines(example);
        std::string line;
        while (std::getline(lines, line)) {
            std::smatch names;
            if (!std::regex_match(line, names, statement)) continue;
            for (std::size_t i = 1; i < names.size(); ++i, ++named) {
                const bool made = std::regex_search(postinst, std::regex("\\s" + names[i].str() + "[\\s;]"));
                EXPECT_TRUE(made) << names[i] << " is made by nobody";
            }
        }
    }
    EXPECT_EQ(4, named);

    ASSERT_EQ(0, testing::run_in(work.path(), "'" + root + "/usr/bin/tranship' --version", &output));
    EXPECT_EQ("Tranship " TRANSHIP_VERSION "\n", output);
    if (testing::have_tool("man")) {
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
    EXPECT_NE(std::string::npos, output.find("(exit code 255")) << output;
    std::vector<std::string> samples;
    for (const fs::directory_entry& entry : fs::directory_iterator(work.path())) {
        if (entry.path().filename().string().rfind("tranship-demo-", 0) == 0) samples.push_back(entry.path());
    }
    ASSERT_EQ(1u, samples.size());
    const std::string sample = samples.front();
    EXPECT_EQ(std::vector<std::string>{"01180003.out"}, testing::list_host_dir(sample + "/ftn/out"));
    const std::vector<std::string> mailer = testing::list_host_dir(sample + "/binkd/out");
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
