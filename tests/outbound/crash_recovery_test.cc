// Runs killed in the middle of a move, and the next run that finds what they
// left: every message reachable exactly once, no flag left behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "bundle/archive_builders.h"
#include "common/journal_format.h"
#include "common/run_settings.h"
#include "control/driver.h"
#include "platform/run_identity.h"
#include "support/crash_seam.h"
#include "support/program_run.h"
#include "support/samples.h"
#include "support/temp_drive.h"

namespace tranship {
namespace {

using testing::TempDir;

// A type-2 packet with one message per marker, each text "MARK <marker>".
std::string packet_of(const std::vector<std::string>& markers, std::size_t text_size = 0) {
    std::string bytes(58, '\0');
    bytes[18] = 2;
    for (const std::string& marker : markers) {
        bytes += std::string("\x02\x00", 2) + std::string(12, '\x01');
        bytes += std::string(19, 'D') + '\0';
        bytes += std::string("To\0From\0Subject\0", 16);
        std::string text = "MARK " + marker + "\r";
        if (text.size() < text_size) text += std::string(text_size - text.size(), 'x');
        bytes += text + '\0';
    }
    bytes += std::string(2, '\0');
    return bytes;
}

// The markers a tosser reads: it stops at the first terminator, and a
// message it cannot frame ends the packet for it.
std::vector<std::string> tosser_reads(const std::string& packet) {
    std::vector<std::string> markers;
    std::size_t at = 58;
    while (at + 2 <= packet.size() && packet[at] == 2 && packet[at + 1] == 0) {
        at += 14 + 20;
        for (int field = 0; field < 4 && at < packet.size(); ++field) {
            const std::size_t end = packet.find('\0', at);
            if (end == std::string::npos) return markers;
            if (field == 3) {
                const std::string text = packet.substr(at, end - at);
                if (text.rfind("MARK ", 0) == 0) markers.push_back(text.substr(5, text.find('\r') - 5));
            }
            at = end + 1;
        }
    }
    return markers;
}

std::vector<std::string> numbered(const char* prefix, int count) {
    std::vector<std::string> markers;
    for (int i = 0; i < count; ++i) markers.push_back(prefix + std::to_string(i));
    return markers;
}

// Runs the whole program in a child that dies before its n-th call that
// changes a file; true when it was killed, false when it ran to its end.
bool run_killed_at(int n, const std::string& config) {
    testing::SeamOptions options;
    options.cut_at = n;
    testing::ProgramInChild program;
    program.working_dir = ".";
    program.arguments = {config};
    return testing::run_under_seam(options, testing::program_task(program)).cut;
}

struct Outbounds {
    TempDir root;
    std::string config;
    Outbounds() {
        std::filesystem::create_directory(root.host("src"));
        std::filesystem::create_directory(root.host("dst"));
        config = root.host("tranship.cfg");
        testing::write_host_file(config, "COPY 2 " + root.host("src") + " " + root.host("dst") + "\nNOWAIT\n");
    }
    std::vector<std::string> left(const char* dir) const {
        return testing::list_host_dir(root.host(dir));
    }
};

TEST(CrashRecovery, KilledEightMegabyteAppendIsPutRightByTheNextRun) {
    const std::vector<std::string> waiting = numbered("old", 3);
    const std::vector<std::string> arriving = numbered("new", 8);
    const std::string source = packet_of(arriving, 1 << 20);  // about 8 MB
    for (int kill_at = 1;; ++kill_at) {
        SCOPED_TRACE("killed at mutating call " + std::to_string(kill_at));
        Outbounds out;
        testing::write_host_file(out.root.host("dst/01180002.hut"), packet_of(waiting));
        testing::write_host_file(out.root.host("src/01180002.hut"), source);
        const bool killed = run_killed_at(kill_at, out.config);

        const testing::ProgramResult rerun = testing::run_tranship(out.root.path(), {out.config});
        EXPECT_EQ(0, rerun.exit_code) << rerun.stderr_text;
        std::vector<std::string> expected = waiting;
        expected.insert(expected.end(), arriving.begin(), arriving.end());
        EXPECT_EQ(expected, tosser_reads(testing::read_host_file(out.root.host("dst/01180002.hut"))));
        EXPECT_EQ(std::vector<std::string>{}, out.left("src"));
        EXPECT_EQ(std::vector<std::string>{"01180002.hut"}, out.left("dst"));
        if (!killed) break;
    }
}

TEST(CrashRecovery, TaskFlagAndBusyFlagsOfAKilledRunGoWithTheNextRun) {
    for (int kill_at = 1;; ++kill_at) {
        SCOPED_TRACE("killed at mutating call " + std::to_string(kill_at));
        Outbounds out;
        std::filesystem::create_directory(out.root.host("flags"));
        testing::write_host_file(out.config, "COPY 2 " + out.root.host("src") + " " + out.root.host("dst") +
                                                 "\nNOWAIT\nTASK 10\nFLAGS " + out.root.host("flags") + "\n");
        testing::write_host_file(out.root.host("dst/01180002.req"), "OLD.TXT\n");
        testing::write_host_file(out.root.host("src/01180002.req"), "NEW.TXT\nOLD.TXT\n");
        testing::write_host_file(out.root.host("src/01180003.cut"), packet_of({"p"}));
        const bool killed = run_killed_at(kill_at, out.config);

        const testing::ProgramResult rerun = testing::run_tranship(out.root.path(), {out.config});
        EXPECT_EQ(0, rerun.exit_code) << rerun.stderr_text;
        EXPECT_EQ("OLD.TXT\nNEW.TXT\n", testing::read_host_file(out.root.host("dst/01180002.req")));
        EXPECT_EQ(std::vector<std::string>{"p"},
                  tosser_reads(testing::read_host_file(out.root.host("dst/01180003.cut"))));
        EXPECT_EQ(std::vector<std::string>{}, out.left("src"));
        EXPECT_EQ((std::vector<std::string>{"01180002.req", "01180003.cut"}), out.left("dst"));
        EXPECT_EQ(std::vector<std::string>{}, out.left("flags"));
        if (!killed) break;
    }
}

TEST(CrashRecovery, JournalsThatCannotBeTrustedStayWhereTheyAre) {
    Outbounds out;
    // A damaged journal of a dead run (written before another boot) is
    // reported and kept; a header cut short by a kill goes; neither blocks
    // the move.
    const std::string host = platform::this_run().host;
    testing::write_host_file(out.root.host("dst/ts000001.jnl"),
                             journal::framed("H 1 1 0 an-earlier-boot " + host + " 0") + journal::framed("Z what"));
    testing::write_host_file(out.root.host("dst/ts3ffffe.jnl"), "H 1 419");
    testing::write_host_file(out.root.host("src/01180002.hut"), packet_of({"a"}));
    const testing::ProgramResult run = testing::run_tranship(out.root.path(), {out.config});
    EXPECT_EQ(0, run.exit_code) << run.stderr_text;
    EXPECT_TRUE(testing::host_file_exists(out.root.host("dst/ts000001.jnl")));
    bool reported = false;
    for (const std::string& text : run.texts())
        reported = reported || text.rfind("Damaged journal", 0) == 0;
    EXPECT_TRUE(reported) << run.stderr_text;
    EXPECT_FALSE(testing::host_file_exists(out.root.host("dst/ts3ffffe.jnl")));
    EXPECT_EQ(std::vector<std::string>{"a"},
              tosser_reads(testing::read_host_file(out.root.host("dst/01180002.hut"))));
}

TEST(CrashRecovery, FlagsOfALiveRunAndOfOtherProgramsStay) {
    Outbounds out;
    // A journal of this very process (alive) and a mailer's own flag: the
    // run leaves both alone and reports the node busy.
    testing::write_host_file(out.root.host("dst/01180002.bsy"), "");
    testing::write_host_file(out.root.host("src/01180002.hut"), packet_of({"a"}));
    const testing::ProgramResult run = testing::run_tranship(out.root.path(), {out.config});
    EXPECT_EQ(255, run.exit_code);
    EXPECT_TRUE(testing::host_file_exists(out.root.host("dst/01180002.bsy")));
    EXPECT_TRUE(testing::host_file_exists(out.root.host("src/01180002.hut")));
}

// A crash packet meets the node's held one: killed anywhere, the move is
// either whole (crash, every message) or not at all (held, as it was): the
// next run, which moves nothing itself here (/A with ADDRESS of another
// node), gives the held file its name back rather than send it as crash.
TEST(CrashRecovery, AKilledMoveGivesTheNodeItsFlavourBack) {
    const std::vector<std::string> waiting = numbered("held", 2);
    const std::vector<std::string> arriving = numbered("crash", 2);
    for (int kill_at = 1;; ++kill_at) {
        SCOPED_TRACE("killed at mutating call " + std::to_string(kill_at));
        Outbounds out;
        testing::write_host_file(out.config, "COPY 2 " + out.root.host("src") + " " + out.root.host("dst") +
                                                 "\nADDRESS 280/999\nNOWAIT\n");
        testing::write_host_file(out.root.host("dst/01180002.hut"), packet_of(waiting));
        testing::write_host_file(out.root.host("src/01180002.cut"), packet_of(arriving));
        const bool killed = run_killed_at(kill_at, out.config);

        const testing::ProgramResult rerun = testing::run_tranship(out.root.path(), {"/A", out.config});
        EXPECT_EQ(0, rerun.exit_code) << rerun.stderr_text;
        if (out.left("src").empty()) {
            std::vector<std::string> expected = waiting;
            expected.insert(expected.end(), arriving.begin(), arriving.end());
            EXPECT_EQ(std::vector<std::string>{"01180002.cut"}, out.left("dst"));
            EXPECT_EQ(expected, tosser_reads(testing::read_host_file(out.root.host("dst/01180002.cut"))));
        } else {
            EXPECT_EQ(std::vector<std::string>{"01180002.cut"}, out.left("src"));
            EXPECT_EQ(std::vector<std::string>{"01180002.hut"}, out.left("dst"));
            EXPECT_EQ(waiting, tosser_reads(testing::read_host_file(out.root.host("dst/01180002.hut"))));
        }
        if (!killed) break;
    }
}

// The markers of a packet file, or none when there is no such file.
std::vector<std::string> markers_in(const std::string& path) {
    return testing::host_file_exists(path) ? tosser_reads(testing::read_host_file(path))
                                           : std::vector<std::string>{};
}

// A packet that a tosser reads to its end: a header, whole messages, the
// terminator, and nothing after it.
bool whole_packet(const std::string& packet) {
    if (packet.size() < 60 || packet.compare(packet.size() - 2, 2, std::string(2, '\0')) != 0) return false;
    std::size_t at = 58;
    while (at + 2 <= packet.size() && packet[at] == 2 && packet[at + 1] == 0) {
        at += 14 + 20;
        for (int field = 0; field < 4; ++field) {
            const std::size_t end = packet.find('\0', at);
            if (end == std::string::npos) return false;
            at = end + 1;
        }
    }
    return at + 2 == packet.size();
}

// Between the kill and the next run other programs go on with their work:
// the mailer sends a packet and deletes it, or sends a flow file and makes a
// poll under its name; the tosser writes a new packet under the name of a
// moved one. The next run writes nothing into their files and loses no
// mail: every message is in what was sent or in the destination, once.
TEST(CrashRecovery, WhatOtherProgramsDoAfterAKillIsTheirs) {
    const std::vector<std::string> waiting = numbered("old", 2);
    const std::vector<std::string> arriving = numbered("new", 2);
    for (int kill_at = 1;; ++kill_at) {
        SCOPED_TRACE("killed at mutating call " + std::to_string(kill_at));
        Outbounds out;
        testing::write_host_file(out.root.host("dst/01180002.hut"), packet_of(waiting));
        testing::write_host_file(out.root.host("src/01180002.hut"), packet_of(arriving));
        testing::write_host_file(out.root.host("src/01180003.cut"), packet_of({"p"}));
        const std::string attach = out.root.host("report.txt");
        testing::write_host_file(attach, "files");
        testing::write_host_file(out.root.host("src/01180004.flo"), attach + "\r\n");
        const bool killed = run_killed_at(kill_at, out.config);

        // The mailer: sends the packet and deletes it; sends the flow file,
        // and a poll makes an empty one of that name.
        std::vector<std::string> sent = markers_in(out.root.host("dst/01180002.hut"));
        std::filesystem::remove(out.root.host("dst/01180002.hut"));
        std::string sent_lines;
        if (testing::host_file_exists(out.root.host("dst/01180004.flo")))
            sent_lines = testing::read_host_file(out.root.host("dst/01180004.flo"));
        testing::write_host_file(out.root.host("dst/01180004.flo"), "");
        // The tosser: a new packet where a moved one was.
        const bool late = !testing::host_file_exists(out.root.host("src/01180003.cut"));
        if (late) testing::write_host_file(out.root.host("src/01180003.cut"), packet_of({"late"}));

        const testing::ProgramResult rerun = testing::run_tranship(out.root.path(), {out.config});
        EXPECT_EQ(0, rerun.exit_code) << rerun.stderr_text;
        const std::string packet = out.root.host("dst/01180002.hut");
        if (testing::host_file_exists(packet)) {
            EXPECT_TRUE(whole_packet(testing::read_host_file(packet))) << rerun.stderr_text;
        }
        const std::vector<std::string> kept = markers_in(packet);
        for (const std::vector<std::string>* group : {&waiting, &arriving}) {
            for (const std::string& marker : *group) {
                const auto count = std::count(kept.begin(), kept.end(), marker);
                EXPECT_LE(count, 1) << marker;
                EXPECT_TRUE(count == 1 || std::count(sent.begin(), sent.end(), marker) > 0) << marker;
            }
        }
        std::vector<std::string> crash = {"p"};
        if (late) crash.push_back("late");
        EXPECT_EQ(crash, markers_in(out.root.host("dst/01180003.cut")));
        // The poll stays a flow file of the node, listing the attach once
        // unless the mailer sent it already.
        const std::string flow = testing::read_host_file(out.root.host("dst/01180004.flo"));
        const std::size_t listed = flow.find(attach);
        EXPECT_TRUE(listed != std::string::npos || sent_lines.find(attach) != std::string::npos) << flow;
        if (listed != std::string::npos) {
            EXPECT_EQ(std::string::npos, flow.find(attach, listed + 1)) << flow;
        }
        EXPECT_EQ(std::vector<std::string>{}, out.left("src"));
        for (const std::string& name : out.left("dst")) EXPECT_EQ(std::string::npos, name.find(".bsy")) << name;
        if (!killed) break;
    }
}

// A journal that another program cuts short or zeroes between the kill and
// the next run loses what it said, never mail: every message is still in
// the source or the destination, and a run that cannot finish says so at
// level 0.
TEST(CrashRecovery, AJournalCutShortOrZeroedNeverLosesMail) {
    const std::vector<std::string> waiting = numbered("old", 2);
    const std::vector<std::string> arriving = numbered("new", 3);
    for (int kill_at = 1;; ++kill_at) {
        for (const bool zeroed : {false, true}) {
            SCOPED_TRACE("killed at mutating call " + std::to_string(kill_at) + (zeroed ? ", zeroed" : ", cut"));
            Outbounds out;
            testing::write_host_file(out.root.host("dst/01180002.hut"), packet_of(waiting));
            testing::write_host_file(out.root.host("src/01180002.hut"), packet_of({arriving[0]}));
            testing::write_host_file(out.root.host("src/01180003.cut"), packet_of({arriving[1], arriving[2]}));
            const bool killed = run_killed_at(kill_at, out.config);
            for (const std::string& name : out.left("dst")) {
                if (name.size() != 12 || name.substr(8) != ".jnl") continue;
                const std::string path = out.root.host("dst/" + name);
                const std::string text = testing::read_host_file(path);
                const std::size_t records = text.find(std::string(1, '\0'));
                const std::size_t length = records == std::string::npos ? text.size() : records;
                testing::write_host_file(path, zeroed ? std::string(text.size(), '\0') : text.substr(0, length / 2));
            }
            const testing::ProgramResult rerun = testing::run_tranship(out.root.path(), {out.config});
            if (rerun.exit_code != 0) {
                bool said = false;
                for (const std::string& line : rerun.lines()) said = said || line.rfind("!", 0) == 0;
                EXPECT_TRUE(said) << rerun.stderr_text;
            }
            std::vector<std::string> found;
            for (const char* dir : {"src", "dst"}) {
                for (const std::string& name : out.left(dir)) {
                    const std::vector<std::string> markers = markers_in(out.root.host(std::string(dir) + "/" + name));
                    found.insert(found.end(), markers.begin(), markers.end());
                }
            }
            for (const std::vector<std::string>* group : {&waiting, &arriving}) {
                for (const std::string& marker : *group)
                    EXPECT_NE(found.end(), std::find(found.begin(), found.end(), marker)) << marker << "\n" << rerun.stderr_text;
            }
            if (!killed && zeroed) return;
        }
    }
}

// A recovery killed in its turn leaves the journal it took over (.jrc),
// whose lock died with it: the run after that puts everything right.
TEST(CrashRecovery, ARecoveryKilledInItsTurnIsRecoveredToo) {
    const std::vector<std::string> waiting = numbered("old", 2);
    const std::vector<std::string> arriving = numbered("new", 2);
    int recoveries_cut = 0;
    for (int kill_at = 1;; kill_at += 3) {
        bool killed = true;
        for (int recovery_at = 1;; ++recovery_at) {
            SCOPED_TRACE("killed at " + std::to_string(kill_at) + ", its recovery at " + std::to_string(recovery_at));
            Outbounds out;
            testing::write_host_file(out.root.host("dst/01180002.hut"), packet_of(waiting));
            testing::write_host_file(out.root.host("src/01180002.hut"), packet_of(arriving));
            killed = run_killed_at(kill_at, out.config);
            const bool recovery_killed = killed && run_killed_at(recovery_at, out.config);
            if (recovery_killed) ++recoveries_cut;
            const testing::ProgramResult rerun = testing::run_tranship(out.root.path(), {out.config});
            EXPECT_EQ(0, rerun.exit_code) << rerun.stderr_text;
            std::vector<std::string> expected = waiting;
            expected.insert(expected.end(), arriving.begin(), arriving.end());
            EXPECT_EQ(expected, markers_in(out.root.host("dst/01180002.hut")));
            EXPECT_EQ(std::vector<std::string>{"01180002.hut"}, out.left("dst"));
            EXPECT_EQ(std::vector<std::string>{}, out.left("src"));
            if (!recovery_killed) break;
        }
        if (!killed) break;
    }
    EXPECT_GT(recoveries_cut, 10);
}

// The mailer sends a node's flow file between the kill and the next run: it
// cuts each # bundle to nothing and deletes the flow file. The next run
// writes nothing into a bundle that is shorter than the move found it, says
// so, and every entry is in what was sent or in a whole bundle of the
// destination.
TEST(CrashRecovery, ABundleTheMailerCutAfterAKillStaysCut) {
    const std::string day = testing::today_code();
    const std::vector<std::string> entries = {"za1.pkt", "za2.pkt", "za3.pkt", "za4.pkt"};
    const auto zip_of = [](const std::vector<std::string>& names) {
        std::vector<testing::ZipMember> members;
        for (const std::string& name : names) members.push_back({name, "packet " + name + "\r\n"});
        return testing::zip_archive(members);
    };
    bool said = false;
    for (int kill_at = 1;; ++kill_at) {
        SCOPED_TRACE("killed at mutating call " + std::to_string(kill_at));
        Outbounds out;
        const std::string waiting = out.root.host("dst/0118006b." + day + "0");
        const std::string arriving = out.root.host("src/0118006b." + day + "1");
        testing::write_host_file(waiting, zip_of({entries[0], entries[1]}));
        testing::write_host_file(arriving, zip_of({entries[2], entries[3]}));
        testing::write_host_file(out.root.host("dst/0118006b.flo"), "#" + waiting + "\r\n");
        testing::write_host_file(out.root.host("src/0118006b.flo"), "#" + arriving + "\r\n");
        const bool killed = run_killed_at(kill_at, out.config);

        std::string sent;
        const std::string flow = out.root.host("dst/0118006b.flo");
        if (testing::host_file_exists(flow)) {
            for (const std::string& name : out.left("dst")) {
                if (name.find(".flo") != std::string::npos || name.find(".bsy") != std::string::npos) continue;
                const std::string path = out.root.host("dst/" + name);
                if (testing::read_host_file(flow).find(path) == std::string::npos) continue;
                sent += testing::read_host_file(path);
                testing::write_host_file(path, "");
            }
            std::filesystem::remove(flow);
        }
        const testing::ProgramResult rerun = testing::run_tranship(out.root.path(), {out.config});
        EXPECT_EQ(0, rerun.exit_code) << rerun.stderr_text;
        said = said || rerun.stderr_text.find("as it stands: cut shorter since the crash") != std::string::npos;
        std::string kept;
        for (const std::string& name : out.left("dst")) {
            if (name.find(".flo") != std::string::npos) continue;
            const std::string bytes = testing::read_host_file(out.root.host("dst/" + name));
            // Whole, or as the mailer left it.
            if (!bytes.empty()) {
                EXPECT_TRUE(bytes.size() >= 22 && bytes.compare(bytes.size() - 22, 4, "PK\x05\x06") == 0) << name;
            }
            kept += bytes;
        }
        for (const std::string& entry : entries)
            EXPECT_TRUE(kept.find(entry) != std::string::npos || sent.find(entry) != std::string::npos) << entry;
        EXPECT_EQ(std::vector<std::string>{}, out.left("src"));
        if (!killed) break;
    }
    EXPECT_TRUE(said);
}

// A merge that replaces a long tail behind the destination's end marker
// journals that tail in blocks: killed anywhere, the next run puts every
// old byte back (or finds the merge whole), also with the run's sources
// out of its sight, so that it cannot merge again over what it put back.
TEST(CrashRecovery, AKilledMergeOverALongTailIsPutBackByteForByte) {
    const std::string day = testing::today_code();
    const auto junk = [](std::size_t size, uint32_t state) {
        std::string bytes(size, '\0');
        for (char& byte : bytes) byte = static_cast<char>((state = state * 1664525u + 1013904223u) >> 24);
        return bytes;
    };
    const std::string dest_entries = testing::arc_entry("DA.PKT", junk(4000, 1));
    const std::string dest = dest_entries + testing::arc_end() + junk(2'500'000, 2);
    const std::string source = testing::arc_entry("SA.PKT", junk(3'000'000, 3)) + testing::arc_end();
    const std::string merged = dest_entries + source;
    for (int kill_at = 1;; ++kill_at) {
        SCOPED_TRACE("killed at mutating call " + std::to_string(kill_at));
        Outbounds out;
        std::filesystem::create_directory(out.root.host("none"));
        const std::string recover_only = out.root.host("recover.cfg");
        testing::write_host_file(recover_only,
                                 "COPY 2 " + out.root.host("none") + " " + out.root.host("dst") + "\nNOWAIT\n");
        const std::string waiting = out.root.host("dst/0118006b." + day + "0");
        const std::string arriving = out.root.host("src/0118006b." + day + "1");
        testing::write_host_file(waiting, dest);
        testing::write_host_file(arriving, source);
        testing::write_host_file(out.root.host("dst/0118006b.flo"), "#" + waiting + "\r\n");
        testing::write_host_file(out.root.host("src/0118006b.flo"), "#" + arriving + "\r\n");
        const bool killed = run_killed_at(kill_at, out.config);

        const testing::ProgramResult rerun = testing::run_tranship(out.root.path(), {recover_only});
        EXPECT_EQ(0, rerun.exit_code) << rerun.stderr_text;
        const std::string now = testing::read_host_file(waiting);
        if (testing::host_file_exists(arriving)) {
            EXPECT_TRUE(now == dest) << "a destination of " << now.size() << " bytes beside its source";
        } else {
            EXPECT_TRUE(now == merged) << "a destination of " << now.size() << " bytes without its source";
        }
        if (!killed) break;
    }
}

}  // namespace
}  // namespace tranship
