// Runs of the program over real outbound directories whose flow files list
// bundles made by Debian's archivers.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/archivers.h"
#include "support/program_run.h"
#include "support/samples.h"
#include "support/temp_drive.h"

namespace tranship {
namespace {

using testing::mail_text;
using testing::read_host_file;
using testing::today_code;
using testing::write_host_file;

using Files = std::map<std::string, std::string>;

class FlowRun : public ::testing::Test {
protected:
    void SetUp() override {
        write_host_file(root_.host("out/.keep"), "");
        write_host_file(root_.host("dst/.keep"), "");
        write_host_file(root_.host("tranship.cfg"),
                        "COPY 2 " + root_.host("out") + " " + root_.host("dst") + "\nNOWAIT\nLOGLEVEL 14\n");
        day_ = today_code();
    }
    std::string out(const std::string& name) const { return root_.host("out/" + name); }
    std::string dst(const std::string& name) const { return root_.host("dst/" + name); }
    testing::ProgramResult run() const { return testing::run_tranship(root_.path()); }
    std::vector<std::string> listing(const std::string& sub) const { return testing::list_host_dir(root_.host(sub)); }

    testing::TempDir root_;
    std::string day_;
};

TEST_F(FlowRun, BundleJoinsTheCurrentBundleOfItsFormat) {
    const testing::Archiver* archivers[] = {&testing::zip_archiver, &testing::arj_archiver,
                                            &testing::lzh_archiver, &testing::arc_archiver};
    const char* lines[] = {"Zip", "Arj", "Lzh", "Arc"};
    for (int i = 0; i < 4; ++i) {
        const testing::Archiver& archiver = *archivers[i];
        SCOPED_TRACE(archiver.extension);
        if (!testing::have_tool(archiver.tool) || !testing::have_tool("lhasa")) GTEST_SKIP() << "archivers missing";
        TearDown();
        SetUp();
        const Files old_files = {{"a1b2c3d4.pkt", mail_text(1)}, {"a1b2c3d5.pkt", mail_text(2)}};
        const Files new_files = {{"e5f60001.pkt", mail_text(3)}};
        write_host_file(dst("0118006b." + day_ + "0"), testing::make_archive(archiver, old_files));
        write_host_file(out("0118006b." + day_ + "3"), testing::make_archive(archiver, new_files));
        write_host_file(out("0118006b.flo"), "#" + out("0118006b." + day_ + "3") + "\r\n^" +
                                                 root_.host("files/Report.Txt") + "\r\n");
        write_host_file(dst("0118006b.flo"), "^" + root_.host("FILES/report.txt") + "\r\n");

        const testing::ProgramResult result = run();
        EXPECT_EQ(0, result.exit_code) << result.stderr_text;
        EXPECT_TRUE(result.has("     0118006B." + std::string(1, static_cast<char>(day_[0] - 32)) +
                               static_cast<char>(day_[1] - 32) + "0 -> DST          " + lines[i] + " 2:280/107"))
            << result.stderr_text;
        Files both = old_files;
        both.insert(new_files.begin(), new_files.end());
        EXPECT_EQ(both, testing::unpack_archive(archiver, read_host_file(dst("0118006b." + day_ + "0"))));
        EXPECT_EQ((std::vector<std::string>{".keep"}), listing("out"));
        // The duplicate attach is left out whatever its case; the bundle is
        // listed by the host path the mailer opens.
        EXPECT_EQ("^" + root_.host("FILES/report.txt") + "\r\n#" + dst("0118006b." + day_ + "0") + "\n",
                  read_host_file(dst("0118006b.flo")));
    }
}

TEST_F(FlowRun, ClashOfFormatsCopiesTheBundleWholeUnderTheNextName) {
    REQUIRE_TOOL("zip");
    REQUIRE_TOOL("arj");
    const std::string zip = testing::make_archive(testing::zip_archiver, {{"old.pkt", mail_text(1)}});
    const std::string arj = testing::make_archive(testing::arj_archiver, {{"new.pkt", mail_text(2)}});
    write_host_file(dst("0118006b." + day_ + "3"), zip);
    write_host_file(out("0118006b." + day_ + "0"), arj);
    write_host_file(out("0118006b.hlo"), "#" + out("0118006b." + day_ + "0") + "\r\n");
    const testing::ProgramResult result = run();
    EXPECT_EQ(0, result.exit_code) << result.stderr_text;
    bool oops = false;
    for (const std::string& text : result.texts()) oops = oops || text.rfind("Oops 0118006B.", 0) == 0;
    EXPECT_TRUE(oops) << result.stderr_text;
    EXPECT_EQ(zip, read_host_file(dst("0118006b." + day_ + "3")));
    EXPECT_EQ(arj, read_host_file(dst("0118006b." + day_ + "4")));
    EXPECT_EQ("#" + dst("0118006b." + day_ + "4") + "\n", read_host_file(dst("0118006b.hlo")));
}

TEST_F(FlowRun, BundleIntoANewOrEmptyFileAndAMissingBundle) {
    const std::string bundle = "PK\x03\x04 not really a zip, copied whole";
    write_host_file(out("00010002." + day_ + "1"), bundle);
    write_host_file(out("00010002.clo"), "#" + out("00010002." + day_ + "1") + "\n#" + out("00010002.tu9") +
                                             "\n#" + out("00010002." + day_ + "1") + "\n");
    // Another node's TZ bundle finds no TZ bundle; today's fresh name is
    // there, empty, and takes it whole.
    write_host_file(dst("00010003." + day_ + "0"), "");
    write_host_file(out("00010003.tz1"), bundle);
    write_host_file(out("00010003.flo"), "#" + out("00010003.tz1") + "\r\n");
    const testing::ProgramResult result = run();
    EXPECT_EQ(0, result.exit_code) << result.stderr_text;
    EXPECT_TRUE(result.has("Miss " + out("00010002.tu9"))) << result.stderr_text;
    EXPECT_EQ(bundle, read_host_file(dst("00010002." + day_ + "0")));
    EXPECT_EQ("#" + dst("00010002." + day_ + "0") + "\n", read_host_file(dst("00010002.clo")));
    EXPECT_EQ(bundle, read_host_file(dst("00010003." + day_ + "0")));
    EXPECT_EQ("#" + dst("00010003." + day_ + "0") + "\n", read_host_file(dst("00010003.flo")));
    EXPECT_EQ((std::vector<std::string>{".keep"}), listing("out"));
}

TEST_F(FlowRun, LongFlowFileAndPlainLinesCarriedOver) {
    std::string source;
    std::string expected = "^/home/FILES/A.TXT\r\n";
    source += "^/home/files/a.txt\r\n";  // a duplicate in another case
    for (int i = 0; source.size() < 100 * 1024; ++i) {
        const std::string line = (i % 2 ? "^" : "") + std::string("/home/Files/Attach") + std::to_string(i) + ".txt";
        source += line + "\r\n";
        expected += line + "\n";
    }
    write_host_file(dst("00010002.flo"), "^/home/FILES/A.TXT\r\n");
    write_host_file(out("00010002.flo"), source);
    const testing::ProgramResult result = run();
    EXPECT_EQ(0, result.exit_code);
    EXPECT_EQ(expected, read_host_file(dst("00010002.flo")));
}

}  // namespace
}  // namespace tranship
