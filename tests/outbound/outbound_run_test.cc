// Runs of the program over real outbound directories, checked byte for byte.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/program_run.h"
#include "support/temp_drive.h"
#include "support/samples.h"

namespace tranship {
namespace {

using testing::TempDir;
using testing::host_file_exists;
using testing::read_host_file;
using testing::run_tranship;
using testing::write_host_file;

// Gives packets that differ by tag, so a check can tell whose messages a file holds. The joins
// below rely on the layout: a 58-byte header, the messages, then a two-byte terminator.
std::string packet(char tag, int messages) { return testing::mail_packet(tag, messages); }

// A tosser's outbound "out" and a mailer's outbound "dst" below one folder,
// with a configuration that copies one into the other.
class Outbounds {
public:
    // The .keep files bring both directories into being and stay there through the runs, which is
    // why the expected listings contain ".keep" even when all mail has moved.
    explicit Outbounds(const std::string& statements = "NOWAIT\n") {
        write_host_file(dir_.host("out/.keep"), "");
        write_host_file(dir_.host("dst/.keep"), "");
        config(statements);
    }
    // Replaces the whole configuration, so a test that calls it again loses the constructor's
    // statements, NOWAIT included. The zone matters because names in the outbound carry only net
    // and node: 01180002 is hex for net 280 and node 2, reported as 2:280/2 under the default
    // zone.
    void config(const std::string& statements, int zone = 2) const {
        write_host_file(dir_.host("tranship.cfg"), "COPY " + std::to_string(zone) + " " + dir_.host("out") +
                                                     " " + dir_.host("dst") + "\n" + statements);
    }
    std::string out(const std::string& name) const { return dir_.host("out/" + name); }
    std::string dst(const std::string& name) const { return dir_.host("dst/" + name); }
    std::string file(const std::string& name) const { return dir_.host(name); }
    // Runs the program in the folder and waits for its result. No configuration is named in the
    // arguments, so it is the tranship.cfg in that folder that takes effect.
    testing::ProgramResult run(const std::vector<std::string>& arguments = {}) const {
        return run_tranship(dir_.path(), arguments);
    }
    // Gives bare names in a fixed order, so tests compare them with literal lists and notice
    // unexpected files as well as missing ones.
    std::vector<std::string> listing(const std::string& sub) const {
        return testing::list_host_dir(dir_.host(sub));
    }

private:
    TempDir dir_;
};

// The first run finds no destination file and copies the packet byte for byte; the second finds
// one and must join the two into a single valid packet. The log tells them apart by "Add".
TEST(OutboundRun, PacketIsWrittenWholeThenAppended) {
    Outbounds box;
    const std::string first = packet('A', 2);
    write_host_file(box.out("01180002.out"), first);
    testing::ProgramResult result = box.run();
    EXPECT_EQ(0, result.exit_code) << result.stderr_text;
    EXPECT_TRUE(result.has("Copy 01180002.OUT -> DST              2:280/2"));
    EXPECT_EQ(first, read_host_file(box.dst("01180002.out")));
    EXPECT_FALSE(host_file_exists(box.out("01180002.out")));

    const std::string second = packet('B', 1);
    write_host_file(box.out("01180002.out"), second);
    result = box.run();
    EXPECT_EQ(0, result.exit_code);
    EXPECT_TRUE(result.has("Copy 01180002.OUT -> DST          Add 2:280/2"));
    // The old terminator goes, since a reader would stop there and miss what follows, and so does
    // the 58-byte header of the new packet. The new packet's own terminator then closes the file.
    EXPECT_EQ(first.substr(0, first.size() - 2) + second.substr(58), read_host_file(box.dst("01180002.out")));
    EXPECT_EQ((std::vector<std::string>{".keep", "01180002.out"}), box.listing("dst"));
    EXPECT_EQ((std::vector<std::string>{".keep"}), box.listing("out"));
}

// A broken packet is not pending: under WAIT the run ends at once, with
// the destination as it was, the source in place and one error line for it;
// the run does not end 0, since its mail did not move.
TEST(OutboundRun, BrokenPacketsStayWhereTheyAreWithoutAWait) {
    // Two messages, so that cutting off the last 10 bytes takes the terminator and the end of the
    // second message but leaves the first one whole. The packet must still be refused entirely,
    // not moved in part.
    const std::string good = packet('S', 2);
    // In the last case the source is sound and the destination is the broken one. Appending would
    // have to drop a terminator that is not there, so the error names the dst file and neither
    // side changes.
    const struct {
        const char* what;
        std::string dest;
        std::string source;
        // Only the end of the path is given, because the folder in front of it is a temporary one
        // that differs from run to run.
        std::string line;
    } cases[] = {
        {"truncated source", packet('D', 1), good.substr(0, good.size() - 10),
         testing::host_join("", "out/01180002.out: cut short in a message")},
        {"garbage source", packet('D', 1), std::string(200, '\x5a'),
         testing::host_join("", "out/01180002.out: not a type-2 packet")},
        {"destination without its terminator", packet('D', 1).substr(0, packet('D', 1).size() - 2), good,
         testing::host_join("", "dst/01180002.out: no terminator")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Outbounds box;
        // Replaces the default NOWAIT, so the short run time checked below cannot come from a
        // refusal to wait.
        box.config("WAIT 1\nLOG " + box.file("run.log") + "\n");
        write_host_file(box.dst("01180002.out"), c.dest);
        write_host_file(box.out("01180002.out"), c.source);
        const testing::ProgramResult result = box.run();
        // Differs from the 255 of a run that ends with mail still pending behind a busy flag.
        EXPECT_EQ(4, result.exit_code) << result.stderr_text;
        EXPECT_LT(result.wall_seconds, 30.0);
        EXPECT_EQ(c.dest, read_host_file(box.dst("01180002.out")));
        EXPECT_EQ(c.source, read_host_file(box.out("01180002.out")));
        std::vector<std::string> errors;
        for (const std::string& line : result.lines())
            if (!line.empty() && line[0] == '!') errors.push_back(line);
        // Exactly two lines, one for the packet and one closing the run. A retry of the broken
        // packet would show up here as further errors.
        ASSERT_EQ(2u, errors.size()) << result.stderr_text;
        EXPECT_NE(std::string::npos, errors[0].find(" TSHP Bad packet ")) << errors[0];
        EXPECT_NE(std::string::npos, errors[1].find(" TSHP Mail could not be moved.")) << errors[1];
        // The host path the run works on, whole on the console off a
        // terminal and in the log file.
        EXPECT_NE(std::string::npos, errors[0].find(c.line)) << errors[0];
        const std::string log = read_host_file(box.file("run.log"));
        EXPECT_NE(std::string::npos, log.find(c.line)) << log;
    }
}

// One node should end up with one packet under the more urgent flavour. Crash mail arriving over a
// hold packet renames that packet to .cut first and then joins it; hold mail arriving where a
// crash packet waits goes into the .cut file. NORENAME turns this off, and both files stand side
// by side.
TEST(OutboundRun, FlavoursAreReconciledByRenaming) {
    struct Case {
        const char* name;
        std::vector<std::string> dest;
        const char* source;
        const char* statements;
        std::vector<std::string> after;
        const char* joined;  // the file that holds the source's messages
    };
    const Case cases[] = {
        {"crash over hold renames", {"01180002.hut"}, "01180002.cut", "NOWAIT\n",
         {".keep", "01180002.cut"}, "01180002.cut"},
        {"hold into crash joins the crash packet", {"01180002.cut"}, "01180002.hut", "NOWAIT\n",
         {".keep", "01180002.cut"}, "01180002.cut"},
        {"norename keeps both", {"01180002.hut"}, "01180002.cut", "NOWAIT\nNORENAME\n",
         {".keep", "01180002.cut", "01180002.hut"}, "01180002.cut"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outbounds box(c.statements);
        const std::string old_packet = packet('D', 1);
        for (const std::string& name : c.dest) write_host_file(box.dst(name), old_packet);
        const std::string source = packet('S', 1);
        write_host_file(box.out(c.source), source);
        const testing::ProgramResult result = box.run();
        EXPECT_EQ(0, result.exit_code) << result.stderr_text;
        EXPECT_EQ(c.after, box.listing("dst"));
        const std::string joined = read_host_file(box.dst(c.joined));
        // Without NORENAME the file must hold both packets joined, old messages first. With it the
        // source arrives alone, so the file equals the source exactly.
        if (c.dest.size() == 1 && std::string(c.statements).find("NORENAME") == std::string::npos) {
            EXPECT_EQ(old_packet.substr(0, old_packet.size() - 2) + source.substr(58), joined);
        } else {
            EXPECT_EQ(source, joined);
        }
    }
}

// A normal flow file goes into the direct one and not into the hold one, where its lines would
// wait along with the held mail. No .flo file appears in the destination, and the "^" line of the
// .hlo file is untouched.
TEST(OutboundRun, FlowFileJoinsTheDirectFlowFileAndLeavesTheHoldOne) {
    Outbounds box;
    write_host_file(box.dst("01180002.hlo"), "^/var/files/hold.zip\n");
    write_host_file(box.dst("01180002.dlo"), "/var/files/Direct.zip\n");
    write_host_file(box.out("01180002.flo"), "/var/files/Normal.zip\n");
    const testing::ProgramResult result = box.run();
    EXPECT_EQ(0, result.exit_code) << result.stderr_text;
    // The line names the destination file that was joined, .DLO, and not the .FLO that was read.
    EXPECT_TRUE(result.has("Copy 01180002.DLO -> DST          Add 2:280/2")) << result.stderr_text;
    // A result of 0 from rfind would mean that the text begins with "Ren "; joining the existing
    // file must do without a rename.
    for (const std::string& text : result.texts()) EXPECT_NE(0u, text.rfind("Ren ", 0)) << text;
    EXPECT_EQ((std::vector<std::string>{".keep", "01180002.dlo", "01180002.hlo"}), box.listing("dst"));
    EXPECT_EQ("/var/files/Direct.zip\n/var/files/Normal.zip\n", read_host_file(box.dst("01180002.dlo")));
    EXPECT_EQ("^/var/files/hold.zip\n", read_host_file(box.dst("01180002.hlo")));
    EXPECT_EQ((std::vector<std::string>{".keep"}), box.listing("out"));
}

TEST(OutboundRun, RenameLineShowsBothNames) {
    Outbounds box;
    write_host_file(box.dst("01180002.hut"), packet('D', 1));
    write_host_file(box.out("01180002.cut"), packet('S', 1));
    const testing::ProgramResult result = box.run();
    EXPECT_TRUE(result.has("Ren  01180002.HUT as 01180002.CUT     2:280/2")) << result.stderr_text;
}

// NOOUT holds back the .out packet while the hold packet of the same node still goes. The exit
// code is 0, so mail left behind by choice does not count as pending.
TEST(OutboundRun, NoOutLeavesNormalPacketsBehind) {
    Outbounds box("NOWAIT\nNOOUT\n");
    write_host_file(box.out("01180002.out"), packet('A', 1));
    write_host_file(box.out("01180002.hut"), packet('B', 1));
    const testing::ProgramResult result = box.run();
    EXPECT_EQ(0, result.exit_code);
    EXPECT_EQ((std::vector<std::string>{".keep", "01180002.out"}), box.listing("out"));
    EXPECT_EQ((std::vector<std::string>{".keep", "01180002.hut"}), box.listing("dst"));
}

TEST(OutboundRun, AddressFilterUnderSlashA) {
    // The first entry has no zone and still matches 2:280/2; the second has "*" for the net and so
    // takes node 7 of any net in zone 2, here 2:1/7.
    Outbounds box("NOWAIT\nADDRESS 280/2 2:*/7\n");
    write_host_file(box.out("01180002.hut"), packet('A', 1));  // 2:280/2 listed
    write_host_file(box.out("01180003.hut"), packet('B', 1));  // 2:280/3 not listed
    write_host_file(box.out("00010007.hut"), packet('C', 1));  // 2:1/7 listed by 2:*/7
    testing::ProgramResult result = box.run({"/A"});
    EXPECT_EQ(0, result.exit_code) << result.stderr_text;
    // A skipped file is logged with the label of the source directory, OUT, since it goes nowhere.
    EXPECT_TRUE(result.has("Skip 01180003.HUT -> OUT              2:280/3"));
    EXPECT_EQ((std::vector<std::string>{".keep", "01180003.hut"}), box.listing("out"));
    // The packet skipped before now moves under the same configuration, which shows that the
    // ADDRESS entries act only together with /A.
    result = box.run();  // without /A the entries change nothing
    EXPECT_EQ((std::vector<std::string>{".keep"}), box.listing("out"));
}

// Names are compared without regard to case, both with the destination and within the source:
// "nodelist.zip" falls to the NODELIST.ZIP already there and "files.lst" to the line before it.
// "nodelist" is only the start of a listed name and is kept. The old line keeps its CRLF and added
// ones end in LF.
TEST(OutboundRun, RequestListIsMergedWithoutDuplicatesKeepingItsCase) {
    Outbounds box;
    write_host_file(box.dst("01180002.req"), "NODELIST.ZIP\r\n");
    std::string source = "nodelist.zip\r\nnodelist\r\nFiles.Lst\r\nfiles.lst\r\n";
    std::string expected = "NODELIST.ZIP\r\nnodelist\nFiles.Lst\n";
    // Distinct names carry the list past 100 KiB, so a line lost or split anywhere in a long file
    // breaks the comparison.
    for (int i = 0; source.size() < 100 * 1024; ++i) {
        const std::string line = "Magic" + std::to_string(i);
        source += line + "\r\n";
        expected += line + "\n";
    }
    write_host_file(box.out("01180002.req"), source);
    const testing::ProgramResult result = box.run();
    EXPECT_EQ(0, result.exit_code);
    EXPECT_TRUE(result.has("Copy 01180002.REQ -> DST          Add 2:280/2"));
    EXPECT_EQ(expected, read_host_file(box.dst("01180002.req")));
    EXPECT_FALSE(host_file_exists(box.out("01180002.req")));
}

// A flag in either directory must block every file of its node, but not the node next to it. Under
// NOWAIT the run reports the blocked files, moves the rest and ends with 255.
TEST(OutboundRun, MailersLowerCaseBusyFlagOnEitherSide) {
    for (const char* side : {"out", "dst"}) {
        SCOPED_TRACE(side);
        Outbounds box;
        const std::string flag = std::string(side) == "out" ? box.out("01180002.bsy") : box.dst("01180002.bsy");
        write_host_file(flag, "binkd\n");
        write_host_file(box.out("01180002.hut"), packet('A', 1));
        write_host_file(box.out("01180002.req"), "files\n");
        write_host_file(box.out("01180003.hut"), packet('B', 1));
        const testing::ProgramResult result = box.run();
        EXPECT_EQ(255, result.exit_code);
        // Counted rather than merely looked for, as a second pass over the same file would report
        // it twice.
        EXPECT_EQ(1, result.count("Busy 01180002.HUT -> DST              2:280/2"));
        EXPECT_EQ(1, result.count("Busy 01180002.REQ -> DST              2:280/2"));
        EXPECT_TRUE(result.has("Mail is still pending.  NOWAIT was specified."));
        // The flag belongs to the mailer, so it must survive with its content; removing it would
        // open the node to two programs at once.
        EXPECT_EQ("binkd\n", read_host_file(flag));
        EXPECT_TRUE(host_file_exists(box.out("01180002.hut")));
        EXPECT_FALSE(host_file_exists(box.out("01180003.hut")));
        // Nothing of ours stays behind: no flag, no temporary file.
        for (const char* sub : {"out", "dst"}) {
            for (const std::string& name : box.listing(sub)) {
                EXPECT_TRUE(name == ".keep" || name == "01180002.bsy" || name.find(".bsy") == std::string::npos)
                    << name;
                EXPECT_EQ(std::string::npos, name.find("tranship")) << name;
            }
        }
    }
}

// A point has its own files below its node's .pnt directory: 0118006b is net 280 and node 107, and
// 00000001 in there is point 1, giving 2:280/107.1. A flag for the point must not hold up the
// node, nor the node's flag the point. Both .bsy and .csy count as busy.
TEST(OutboundRun, PointAndNodeBusyApartOnEitherSide) {
    struct Case {
        const char* flag;
        const char* pending;  // the file that stays
        const char* busy_line;
    };
    const Case cases[] = {
        {"out/0118006b.pnt/00000001.csy", "out/0118006b.pnt/00000001.hut",
         "Busy 00000001.HUT -> 0118006B.PNT     2:280/107.1"},
        {"dst/0118006b.pnt/00000001.bsy", "out/0118006b.pnt/00000001.hut",
         "Busy 00000001.HUT -> 0118006B.PNT     2:280/107.1"},
        {"out/0118006b.bsy", "out/0118006b.hut", "Busy 0118006B.HUT -> DST              2:280/107"},
        {"dst/0118006b.csy", "out/0118006b.hut", "Busy 0118006B.HUT -> DST              2:280/107"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flag);
        Outbounds box;
        write_host_file(box.out("0118006b.hut"), packet('N', 1));
        write_host_file(box.out("0118006b.pnt/00000001.hut"), packet('P', 1));
        // Drops the leading "out/" or "dst/", four characters either way; the first letter then
        // decides on which side the flag is written.
        const std::string flag = std::string(c.flag).substr(4);
        write_host_file(c.flag[0] == 'o' ? box.out(flag) : box.dst(flag), "binkd\n");
        const testing::ProgramResult result = box.run();
        EXPECT_EQ(255, result.exit_code) << result.stderr_text;
        EXPECT_TRUE(result.has(c.busy_line)) << result.stderr_text;
        for (const char* file : {"out/0118006b.hut", "out/0118006b.pnt/00000001.hut"}) {
            const std::string name = std::string(file).substr(4);
            // Each file must be on exactly one side: the pending one still in out, the other one
            // in dst. Checking both sides catches a copy whose source was not deleted.
            EXPECT_EQ(std::string(file) == c.pending, host_file_exists(box.out(name))) << file;
            EXPECT_EQ(std::string(file) != c.pending, host_file_exists(box.dst(name))) << file;
        }
    }
}

// With tranship.00 already in the destination, neither node can be claimed, although no flag
// stands for either. Both packets are reported busy and stay put, and the run leaves the old file
// alone.
TEST(OutboundRun, LeftOverTemporaryFileMakesEveryClaimFail) {
    Outbounds box;
    write_host_file(box.dst("tranship.00"), "");
    write_host_file(box.out("01180002.hut"), packet('A', 1));
    write_host_file(box.out("01180003.hut"), packet('B', 1));
    const testing::ProgramResult result = box.run();
    EXPECT_EQ(255, result.exit_code);
    EXPECT_TRUE(result.has("Busy 01180002.HUT -> DST              2:280/2"));
    EXPECT_TRUE(result.has("Busy 01180003.HUT -> DST              2:280/3"));
    EXPECT_EQ((std::vector<std::string>{".keep", "tranship.00"}), box.listing("dst"));
    EXPECT_EQ((std::vector<std::string>{".keep", "01180002.hut", "01180003.hut"}), box.listing("out"));
}

}  // namespace
}  // namespace tranship

namespace tranship {
namespace {

// Each packet carries its own node number in the text, so a swapped packet shows as wrong bytes,
// one moved twice as a longer file and a lost one as a missing name.
TEST(OutboundRun, ConcurrentRunsMoveEveryPacketExactlyOnce) {
    testing::TempDir dir;
    constexpr int nodes = 300;
    std::vector<std::string> packets;
    for (int i = 0; i < nodes; ++i) {
        char name[16];
        // Gives net 1 and the node in hex, so the last one, 299, becomes 0001012b. Eight
        // characters and the closing null fit well within the 16 bytes.
        std::snprintf(name, sizeof name, "0001%04x", i);
        const std::string bytes =
            testing::packet_header() + testing::packed_message("message of node " + std::to_string(i)) + std::string(2, '\0');
        write_host_file(dir.host("out/" + std::string(name) + ".out"), bytes);
        packets.push_back(bytes);
    }
    // Makes the destination directory exist before the runs start. The source gets no .keep, so
    // its listing must end up empty.
    write_host_file(dir.host("dst/.keep"), "");
    const std::string copy = "COPY 2 " + dir.host("out") + " " + dir.host("dst") + "\n";
    // The three configurations share one COPY line and differ in their TASK number and in waiting.
    // The two NOWAIT runs may give up on nodes another run holds; only the third stays to try them
    // again.
    write_host_file(dir.host("a.cfg"), copy + "NOWAIT\nTASK 1\n");
    write_host_file(dir.host("b.cfg"), copy + "NOWAIT\nTASK 2\n");
    write_host_file(dir.host("c.cfg"), copy + "WAIT 30\nTASK 3\n");
    {
        // Three runs over the same outbounds at once: the busy flags keep
        // them apart, the waiting one finishes what the others left.
        testing::BackgroundProgram a(dir.path(), {"a.cfg"});
        testing::BackgroundProgram b(dir.path(), {"b.cfg"});
        testing::BackgroundProgram c(dir.path(), {"c.cfg"});
        // The exit codes of these two are not checked, as either may rightly end with mail
        // pending. The waiting run has to end with 0, because by then nothing may be left over.
        a.wait();
        b.wait();
        EXPECT_EQ(0, c.wait().exit_code);
    }
    EXPECT_EQ((std::vector<std::string>{}), testing::list_host_dir(dir.host("out")));
    const std::vector<std::string> moved = testing::list_host_dir(dir.host("dst"));
    // 300 packets and the .keep file make 301, so a flag or temporary file left by one of the runs
    // would show up in the count.
    ASSERT_EQ(static_cast<std::size_t>(nodes + 1), moved.size());
    for (int i = 0; i < nodes; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "0001%04x", i);
        EXPECT_EQ(packets[static_cast<std::size_t>(i)], read_host_file(dir.host("dst/" + std::string(name) + ".out")));
    }
}

}  // namespace
}  // namespace tranship
