// Runs of the program over real outbound directories whose flow files list
// bundles made by Debian's archivers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <string>
#include <vector>

#include "support/archivers.h"
#include "support/program_run.h"
#include "support/samples.h"
#include "support/temp_drive.h"

namespace tranship {
namespace {

using testing::mail_packet;
using testing::mail_text;
using testing::read_host_file;
using testing::today_code;
using testing::write_host_file;

using Files = std::map<std::string, std::string>;

// Sets up a source outbound, a destination and a configuration in a scratch directory, runs the
// program there and compares the bytes that arrive. The tests write bundles and the flow files
// that list them, call run(), then read both directories back. What they pin down is how a bundle
// is named on arrival, when it is merged into one that waits already, and which lines the
// destination's flow file gains. The fixture's directory and day code are shared by all helpers,
// so file names and the paths inside flow files agree. Files must be in place before run(), and a
// second run() starts from what the first one left.
class FlowRun : public ::testing::Test {
protected:
    void SetUp() override {
        // The .keep files make both directories exist before the run. They also show up in
        // listings, so an emptied source outbound reads as {".keep"} and not as an empty list.
        write_host_file(root_.host("out/.keep"), "");
        write_host_file(root_.host("dst/.keep"), "");
        write_host_file(root_.host("tranship.cfg"),
                        "COPY 2 " + root_.host("out") + " " + root_.host("dst") + "\nNOWAIT\nLOGLEVEL 14\n");
        // Read once per set-up, so that the bundle names written before the run and those expected
        // after it carry the same two letters.
        day_ = today_code();
    }
    // These give full host paths. The tests use them both to write files and as text inside flow
    // files, where the program has to find the bundle by that path.
    std::string out(const std::string& name) const { return root_.host("out/" + name); }
    std::string dst(const std::string& name) const { return root_.host("dst/" + name); }
    testing::ProgramResult run() const { return testing::run_tranship(root_.path()); }
    std::vector<std::string> listing(const std::string& sub) const { return testing::list_host_dir(root_.host(sub)); }

    // GoogleTest makes a new fixture object for each test, so no test sees another's outbounds.
    // Within one test the directory lasts across repeated runs.
    testing::TempDir root_;
    std::string day_;
};

// Gives the destination a bundle numbered 0 and the source one numbered 3 in the same format, then
// expects one archive with the packets of both under the destination's name. It does so for four
// formats in turn.
TEST_F(FlowRun, BundleJoinsTheCurrentBundleOfItsFormat) {
    const testing::Archiver* archivers[] = {&testing::zip_archiver, &testing::arj_archiver,
                                            &testing::lzh_archiver, &testing::arc_archiver};
    // Runs parallel to archivers: the same index gives the archiver and the name the log prints
    // for its format. A new format needs an entry in both, and a higher loop bound.
    const char* lines[] = {"Zip", "Arj", "Lzh", "Arc"};
    for (int i = 0; i < 4; ++i) {
        const testing::Archiver& archiver = *archivers[i];
        SCOPED_TRACE(archiver.extension);
        // GTEST_SKIP returns from the test body, so the first missing tool also ends the passes
        // for the formats after it.
        if (!testing::have_tool(archiver.tool) || !testing::have_tool("lhasa")) GTEST_SKIP() << "archivers missing";
        // The fixture does not override TearDown, and root_ lives on between passes. What SetUp
        // renews is the two .keep files, the configuration and the day code; the bundles and flow
        // files below are written under the same names in each pass.
        TearDown();
        SetUp();
        const Files old_files = {{"a1b2c3d4.pkt", mail_text(1)}, {"a1b2c3d5.pkt", mail_text(2)}};
        const Files new_files = {{"e5f60001.pkt", mail_text(3)}};
        write_host_file(dst("0118006b." + day_ + "0"), testing::make_archive(archiver, old_files));
        write_host_file(out("0118006b." + day_ + "3"), testing::make_archive(archiver, new_files));
        // The name is the address in hexadecimal: 0118 is 280 and 006b is 107, hence 2:280/107 in
        // the log.
        write_host_file(out("0118006b.flo"), "#" + out("0118006b." + day_ + "3") + "\r\n^" +
                                                 root_.host("files/Report.Txt") + "\r\n");
        write_host_file(dst("0118006b.flo"), "^" + root_.host("files/Report.Txt") + "\r\n");

        const testing::ProgramResult result = run();
        EXPECT_EQ(0, result.exit_code) << result.stderr_text;
        // The log shows names in capitals, and subtracting 32 turns an ASCII small letter into its
        // capital ('a' is 97, 'A' is 65). The number is 0, the bundle that was joined, not the
        // source's 3. Blanks stand where a whole copy has the word Copy.
        EXPECT_TRUE(result.has("     0118006B." + std::string(1, static_cast<char>(day_[0] - 32)) +
                               static_cast<char>(day_[1] - 32) + "0 -> DST          " + lines[i] + " 2:280/107"))
            << result.stderr_text;
        // The packet names differ, so the merged map holds three entries. A map insert would
        // silently keep the older one if two names were equal.
        Files both = old_files;
        both.insert(new_files.begin(), new_files.end());
        EXPECT_EQ(both, testing::unpack_archive(archiver, read_host_file(dst("0118006b." + day_ + "0"))));
        EXPECT_EQ((std::vector<std::string>{".keep"}), listing("out"));
        // The attach the destination lists already is left out; the bundle
        // is listed by the host path the mailer opens.
        EXPECT_EQ("^" + root_.host("files/Report.Txt") + "\r\n#" + dst("0118006b." + day_ + "0") + "\n",
                  read_host_file(dst("0118006b.flo")));
    }
}

// An ARJ bundle cannot be merged into a ZIP one, so it has to arrive as a file of its own, with
// the waiting bundle untouched.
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
    // rfind with position 0 tests for a prefix. The rest of the line is left open, so its wording
    // may change without breaking this test.
    for (const std::string& text : result.texts()) oops = oops || text.rfind("Oops 0118006B.", 0) == 0;
    EXPECT_TRUE(oops) << result.stderr_text;
    EXPECT_EQ(zip, read_host_file(dst("0118006b." + day_ + "3")));
    // Number 3 is taken, so the copy becomes 4. The source's own number 0 is not used, although it
    // is free in the destination.
    EXPECT_EQ(arj, read_host_file(dst("0118006b." + day_ + "4")));
    EXPECT_EQ("#" + dst("0118006b." + day_ + "4") + "\n", read_host_file(dst("0118006b.hlo")));
}

TEST_F(FlowRun, BundleIntoANewOrEmptyFileAndAMissingBundle) {
    // Only the first four bytes are those of a ZIP file. Unpacking and repacking it could not give
    // these bytes back, so the comparisons below hold only if it was copied as it is.
    const std::string bundle = "PK\x03\x04 not really a zip, copied whole";
    write_host_file(out("00010002." + day_ + "1"), bundle);
    // The list names one bundle twice with a missing one between. By the second mention the bundle
    // has been dealt with, and it must still end up as one file and one line.
    write_host_file(out("00010002.clo"), "#" + out("00010002." + day_ + "1") + "\n#" + out("00010002.tu9") +
                                             "\n#" + out("00010002." + day_ + "1") + "\n");
    // Another node's TZ bundle finds no TZ bundle; today's fresh name is
    // there, empty, and takes it whole.
    write_host_file(dst("00010003." + day_ + "0"), "");
    write_host_file(out("00010003.tz1"), bundle);
    write_host_file(out("00010003.flo"), "#" + out("00010003.tz1") + "\r\n");
    const testing::ProgramResult result = run();
    EXPECT_EQ(0, result.exit_code) << result.stderr_text;
    // A missing bundle is logged by the path its line gave, does not change the exit code, and
    // gets no line in the destination's flow file.
    EXPECT_TRUE(result.has("Miss " + out("00010002.tu9"))) << result.stderr_text;
    EXPECT_EQ(bundle, read_host_file(dst("00010002." + day_ + "0")));
    EXPECT_EQ("#" + dst("00010002." + day_ + "0") + "\n", read_host_file(dst("00010002.clo")));
    // The name on arrival comes from the destination's own sequence: the source's tz1 is dropped
    // for today's code and number 0.
    EXPECT_EQ(bundle, read_host_file(dst("00010003." + day_ + "0")));
    EXPECT_EQ("#" + dst("00010003." + day_ + "0") + "\n", read_host_file(dst("00010003.flo")));
    EXPECT_EQ((std::vector<std::string>{".keep"}), listing("out"));
}

// Covers lines that name no bundle: they pass in their order, ending in LF even where the source
// had CRLF, while the destination's own line keeps its CRLF.
TEST_F(FlowRun, LongFlowFileAndPlainLinesCarriedOver) {
    std::string source;
    // Names that differ only in case are different files here. The first source line equals the
    // destination's and is left out; the second differs from it in case alone and is added.
    std::string expected = "^/home/FILES/A.TXT\r\n^/home/files/a.txt\n";
    source += "^/home/FILES/A.TXT\r\n";  // the destination's own line
    source += "^/home/files/a.txt\r\n";  // another file on this host
    // The source grows past 100 KiB, so the flow file is far longer than an everyday one. The
    // running number keeps the lines distinct, so none is dropped as a duplicate; even numbers
    // give plain lines and odd ones "^" lines.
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

// The source outbound as hpt leaves it, in both of its bundle-name styles
// (LF line ends): for 2:280/107 timestamp names listed with "^", one of them
// in the node's separate-bundle directory, and for its point 1 in the
// point's; for 2:280/108 address-difference names listed with "#", one
// beside the flow file and one in its ".sep" directory. The destination as
// binkd leaves it: a sent line marked "~" and CRLF line ends, and the
// current bundle of 2:280/108 already listed.
TEST_F(FlowRun, HptOutboundsOfEitherBundleNameStyleJoinBinkdsOutbound) {
    REQUIRE_TOOL("zip");
    REQUIRE_TOOL("unzip");
    const auto zip = [](const Files& files) { return testing::make_archive(testing::zip_archiver, files); };
    const std::string d = day_;
    const std::string attach = root_.host("files/Report.Txt");
    write_host_file(attach, "report");

    write_host_file(out("5fee1a00." + d + "0"), zip({{"t1.pkt", mail_text(1)}}));
    write_host_file(out("0118006b.sep/5fee1a01." + d + "0"), zip({{"t2.pkt", mail_text(2)}}));
    write_host_file(out("0118006b.flo"), "^" + out("5fee1a00." + d + "0") + "\n^" +
                                             out("0118006b.sep/5fee1a01." + d + "0") + "\n^" + attach + "\n");
    // The "~" line names the very path that the first new bundle will get, but no such file waits
    // there. A sent line must not count as a listing, or the new bundle would never be sent; hence
    // the same path appears again below with "^".
    write_host_file(dst("0118006b.flo"), "~" + dst("5fee1a00." + d + "0") + "\r\n/files/old.txt\r\n");
    write_host_file(out("0118006b.pnt/00000001.sep/5fee1a02." + d + "0"), zip({{"p1.pkt", mail_text(3)}}));
    write_host_file(out("0118006b.pnt/00000001.flo"),
                    "^" + out("0118006b.pnt/00000001.sep/5fee1a02." + d + "0") + "\n");

    const Files current = {{"a0.pkt", mail_text(4)}};
    // 0000ff95 fits a net difference of 0 and a node difference of -107 in 16 bits: 10000 less
    // ff95 is 6b, or 107, as from node 1 to node 108. The name does not hold the address, so the
    // flow file has to tell whose bundle it is.
    write_host_file(dst("0000ff95." + d + "0"), zip(current));
    write_host_file(dst("0118006c.flo"), "#" + dst("0000ff95." + d + "0") + "\n");
    write_host_file(out("0000ff95." + d + "1"), zip({{"a1.pkt", mail_text(5)}}));
    write_host_file(out("0118006c.sep/0000ff95." + d + "2"), zip({{"a2.pkt", mail_text(6)}}));
    write_host_file(out("0118006c.flo"),
                    "#" + out("0000ff95." + d + "1") + "\n#" + out("0118006c.sep/0000ff95." + d + "2") + "\n");

    const testing::ProgramResult result = run();
    EXPECT_EQ(0, result.exit_code) << result.stderr_text;
    // Every bundle left the tosser's outbound; the directories stay.
    EXPECT_EQ((std::vector<std::string>{".keep", "0118006b.pnt", "0118006b.sep", "0118006c.sep"}), listing("out"))
        << result.stderr_text;
    EXPECT_EQ(std::vector<std::string>{}, listing("out/0118006b.sep"));
    EXPECT_EQ(std::vector<std::string>{"00000001.sep"}, listing("out/0118006b.pnt"));
    // They lie beside the node's flow file, one name each, listed once with
    // the action the tosser gave them.
    std::vector<std::string> moved = {".keep",         "0000ff95." + d + "0", "0118006b.flo", "0118006b.pnt",
                                      "0118006c.flo", "5fee1a00." + d + "0", "5fee1a01." + d + "0"};
    std::sort(moved.begin(), moved.end());
    EXPECT_EQ(moved, listing("dst"));
    // Both bundles keep their timestamp names, since neither had a waiting bundle to join. The one
    // from the ".sep" directory now lies one level higher, and its line is rewritten to match.
    EXPECT_EQ("~" + dst("5fee1a00." + d + "0") + "\r\n/files/old.txt\r\n^" + dst("5fee1a00." + d + "0") + "\n^" +
                  dst("5fee1a01." + d + "0") + "\n^" + attach + "\n",
              read_host_file(dst("0118006b.flo")));
    EXPECT_EQ((Files{{"t2.pkt", mail_text(2)}}),
              testing::unpack_archive(testing::zip_archiver, read_host_file(dst("5fee1a01." + d + "0"))));
    EXPECT_EQ("^" + dst("0118006b.pnt/5fee1a02." + d + "0") + "\n", read_host_file(dst("0118006b.pnt/00000001.flo")));
    EXPECT_EQ((Files{{"p1.pkt", mail_text(3)}}),
              testing::unpack_archive(testing::zip_archiver, read_host_file(dst("0118006b.pnt/5fee1a02." + d + "0"))));
    // Both of 2:280/108's bundles joined its current one, listed already.
    EXPECT_EQ("#" + dst("0000ff95." + d + "0") + "\n", read_host_file(dst("0118006c.flo")));
    EXPECT_EQ((Files{{"a0.pkt", mail_text(4)}, {"a1.pkt", mail_text(5)}, {"a2.pkt", mail_text(6)}}),
              testing::unpack_archive(testing::zip_archiver, read_host_file(dst("0000ff95." + d + "0"))));
    // The attached file stays where it is and its line passes unchanged, although the bundles
    // listed with the same "^" were moved.
    EXPECT_EQ("report", read_host_file(attach));
}

// Node 2:280/107 and its points 1 and 2, each with a packet, a flow file
// listing a ZIP bundle and an attached file, and a request list.
TEST_F(FlowRun, PointsMailArrivesInTheirPointDirectoriesAndTheNodesStaysOut) {
    REQUIRE_TOOL("zip");
    REQUIRE_TOOL("unzip");
    struct Mail {
        std::string dir;      // "" for the node, else its point directory
        std::string base;     // the eight digits
        std::string packet;   // packet extension: the flavour
        std::string flow;     // flow file extension
        std::string address;  // as the log shows it
    };
    const Mail mails[] = {
        {"", "0118006b", "cut", "flo", "2:280/107"},
        {"0118006b.pnt/", "00000001", "hut", "dlo", "2:280/107.1"},
        {"0118006b.pnt/", "00000002", "out", "clo", "2:280/107.2"},
    };
    // What was queued for one address, kept in memory because the run removes the files from the
    // source.
    struct Queued {
        std::string packet;
        Files bundle_files;
        std::string bundle;
        std::string attach;
        std::string request;
    };
    std::vector<Queued> queued;
    // Makes the contents differ for each address: packets of 'B', 'C' and 'D', texts 11, 12 and
    // 13. Mail that landed in the wrong directory would then fail the comparison, not pass by
    // looking alike.
    int seed = 1;
    for (const Mail& m : mails) {
        Queued q;
        q.packet = mail_packet(static_cast<char>('A' + seed), 3);
        q.bundle_files = {{"e5f6000" + std::to_string(seed) + ".pkt", mail_text(seed + 10)}};
        q.bundle = testing::make_archive(testing::zip_archiver, q.bundle_files);
        q.attach = root_.host("files/Attach" + std::to_string(seed) + ".Txt");
        q.request = "FILES" + std::to_string(seed) + "\n";
        write_host_file(out(m.dir + m.base + "." + m.packet), q.packet);
        write_host_file(out(m.dir + m.base + "." + day_ + "3"), q.bundle);
        write_host_file(out(m.dir + m.base + "." + m.flow), "#" + out(m.dir + m.base + "." + day_ + "3") + "\n^" + q.attach + "\n");
        write_host_file(out(m.dir + m.base + ".req"), q.request);
        queued.push_back(q);
        ++seed;
    }

    const testing::ProgramResult result = run();
    EXPECT_EQ(0, result.exit_code) << result.stderr_text;
    const std::string bundle_ext = day_ + "0";
    // The place of the bundle among the names depends on the day code: "tu0" would sort after
    // "req", "fr0" between "flo" and "pnt". So the expected list is sorted at run time.
    const auto sorted = [](std::vector<std::string> names) {
        std::sort(names.begin(), names.end());
        return names;
    };
    EXPECT_EQ(sorted({".keep", "0118006b." + bundle_ext, "0118006b.cut", "0118006b.flo", "0118006b.pnt",
                      "0118006b.req"}),
              listing("dst"));
    EXPECT_EQ(sorted({"00000001." + bundle_ext, "00000001.dlo", "00000001.hut", "00000001.req",
                      "00000002." + bundle_ext, "00000002.clo", "00000002.out", "00000002.req"}),
              listing("dst/0118006b.pnt"));
    // mails and queued were filled in the same order, so one index gives an address and its
    // contents.
    for (std::size_t i = 0; i < 3; ++i) {
        const Mail& m = mails[i];
        const Queued& q = queued[i];
        SCOPED_TRACE(m.address);
        EXPECT_EQ(q.packet, read_host_file(dst(m.dir + m.base + "." + m.packet)));
        // No bundle was waiting, so the archive arrives byte for byte and only its number changes,
        // from 3 to 0.
        EXPECT_EQ(q.bundle, read_host_file(dst(m.dir + m.base + "." + bundle_ext)));
        EXPECT_EQ("#" + dst(m.dir + m.base + "." + bundle_ext) + "\n^" + q.attach + "\n",
                  read_host_file(dst(m.dir + m.base + "." + m.flow)));
        EXPECT_EQ(q.request, read_host_file(dst(m.dir + m.base + ".req")));
        std::string packet_name = m.base + "." + m.packet;
        for (char& c : packet_name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        // The log pads the destination's name to twelve characters, the length of "0118006B.PNT",
        // so that the addresses line up.
        const std::string label = m.dir.empty() ? "DST         " : "0118006B.PNT";
        EXPECT_TRUE(result.has("Copy " + packet_name + " -> " + label + "     " + m.address)) << result.stderr_text;
    }
    // The tosser's point directory stays, emptied.
    EXPECT_EQ((std::vector<std::string>{".keep", "0118006b.pnt"}), listing("out"));
    EXPECT_EQ(std::vector<std::string>{}, listing("out/0118006b.pnt"));

    // More mail for point 1 joins the bundle that now waits in the point
    // directory, entry by entry.
    const Files more_files = {{"e5f60009.pkt", mail_text(20)}};
    // Number 5 and the "hlo" flow file differ from what waits for the point (number 0, listed in
    // "dlo"), yet the packet has to join that bundle.
    write_host_file(out("0118006b.pnt/00000001." + day_ + "5"), testing::make_archive(testing::zip_archiver, more_files));
    write_host_file(out("0118006b.pnt/00000001.hlo"), "#" + out("0118006b.pnt/00000001." + day_ + "5") + "\n");
    const testing::ProgramResult again = run();
    EXPECT_EQ(0, again.exit_code) << again.stderr_text;
    EXPECT_TRUE(again.has("     00000001." + std::string(1, static_cast<char>(day_[0] - 32)) +
                          static_cast<char>(day_[1] - 32) + "0 -> 0118006B.PNT Zip 2:280/107.1"))
        << again.stderr_text;
    Files both = queued[1].bundle_files;
    both.insert(more_files.begin(), more_files.end());
    EXPECT_EQ(both, testing::unpack_archive(testing::zip_archiver,
                                            read_host_file(dst("0118006b.pnt/00000001." + bundle_ext))));
    // The merged bundle was listed already, so the "dlo" file keeps its two lines and gains none.
    EXPECT_EQ("#" + dst("0118006b.pnt/00000001." + bundle_ext) + "\n^" + queued[1].attach + "\n",
              read_host_file(dst("0118006b.pnt/00000001.dlo")));
    EXPECT_EQ(std::vector<std::string>{}, listing("out/0118006b.pnt"));
}

}  // namespace
}  // namespace tranship
