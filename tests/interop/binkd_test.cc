// A run moves a tosser's mail into the outbound that Debian's binkd serves;
// then that binkd calls another binkd over the loopback address, and what
// arrives there is exactly the mail that was queued: the packets' messages,
// both bundles' files and the attached file. The sending side's outbound is
// left as binkd leaves sent mail.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <cstdint>
#include <filesystem>
#include <algorithm>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/archivers.h"
#include "support/binkd_node.h"
#include "support/program_run.h"
#include "support/samples.h"
#include "support/temp_drive.h"

namespace tranship {
namespace {

using testing::mail_text;
using testing::today_code;

namespace fs = std::filesystem;
using testing::read_host_file;
using testing::write_host_file;
using Files = std::map<std::string, std::string>;

void put16(std::string& bytes, std::size_t at, uint16_t value) {
    bytes[at] = static_cast<char>(value & 0xFF);
    bytes[at + 1] = static_cast<char>(value >> 8);
}

// A Type-2 packet header from 2:280/1 to 2:280/107, made at the minute given.
std::string packet_header(uint16_t minute) {
    std::string header(58, '\0');
    put16(header, 0, 1);      // origin node
    put16(header, 2, 107);    // destination node
    put16(header, 4, 2024);   // year
    put16(header, 12, minute);
    put16(header, 18, 2);     // packet type
    put16(header, 20, 280);   // origin net
    put16(header, 22, 280);   // destination net
    put16(header, 34, 2);     // origin zone
    put16(header, 36, 2);     // destination zone
    return header;
}

// One packed message with its header fields, names and text.
std::string packed_message(const std::string& subject, const std::string& text) {
    std::string message(14, '\0');
    put16(message, 0, 2);
    put16(message, 2, 1);
    put16(message, 4, 107);
    put16(message, 6, 280);
    put16(message, 8, 280);
    message += std::string("03 Jun 24  09:00:00") + '\0';
    message += std::string("Sysop") + '\0' + "Tosser" + '\0' + subject + '\0';
    message += "\x01INTL 2:280/107 2:280/1\r" + text + '\0';
    return message;
}

std::vector<std::string> listing(const std::string& directory) { return testing::list_host_dir(directory); }

// Writes both configurations and starts the server, which listens on the
// loopback address. A port found free can be taken before binkd binds it;
// binkd then logs the failed bind and ends, and other ports are tried. Null
// when the server never listened.
std::unique_ptr<testing::BinkdProcess> start_server(testing::BinkdNode& server, testing::BinkdNode& client) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        server.port = testing::free_loopback_port();
        client.port = testing::free_loopback_port();
        if (server.port == 0 || client.port == 0 || server.port == client.port) continue;
        server.peer_port = client.port;
        client.peer_port = server.port;
        testing::write_binkd_config(server);
        testing::write_binkd_config(client);
        fs::remove(server.log_path());
        fs::remove(server.home + "/binkd.pid");
        auto process = std::make_unique<testing::BinkdProcess>(server, std::vector<std::string>{"-s", server.config_path()});
        const std::string listening = "servmgr listen on 127.0.0.1:" + std::to_string(server.port);
        if (testing::wait_for_text(server.log_path(), listening, *process, std::chrono::milliseconds(5000)))
            return process;
    }
    return nullptr;
}

// Both logs, for a failure's message.
std::string session_logs(const testing::BinkdNode& caller, const testing::BinkdNode& called) {
    return "--- " + caller.system_name + "\n" + read_host_file(caller.log_path()) +
           read_host_file(caller.console_path()) + "--- " + called.system_name + "\n" +
           read_host_file(called.log_path()) + read_host_file(called.console_path());
}

// One session: called serves, caller polls it once, and both ends must call
// the session good (the server's session process is let finish before the
// server is stopped).
void poll_once(testing::BinkdNode& caller, testing::BinkdNode& called) {
    std::unique_ptr<testing::BinkdProcess> server = start_server(called, caller);
    ASSERT_TRUE(server) << called.system_name << " never listened:\n"
                        << read_host_file(called.log_path())
                        << read_host_file(called.console_path());
    {
        testing::BinkdProcess client(caller, {"-p", "-P", called.address, caller.config_path()});
        ASSERT_TRUE(client.wait_for_exit(std::chrono::milliseconds(15000)))
            << "the session did not end\n" << session_logs(caller, called);
        EXPECT_EQ(0, client.exit_code()) << session_logs(caller, called);
    }
    const bool called_done = testing::wait_for_text(
        called.log_path(), "done (from " + caller.address + "@fidonet, OK", *server, std::chrono::milliseconds(5000));
    server->stop();
    ASSERT_NE(std::string::npos,
              read_host_file(caller.log_path()).find("done (to " + called.address + "@fidonet, OK"))
        << session_logs(caller, called);
    ASSERT_TRUE(called_done) << session_logs(caller, called);
}

// Node A, 2:280/1, whose binkd serves the outbound, and node B, 2:280/107,
// the node that A's mail is for.
std::pair<testing::BinkdNode, testing::BinkdNode> uplink_and_node(const testing::TempDir& root,
                                                                  const std::string& outbound,
                                                                  const std::string& password) {
    testing::BinkdNode a;
    a.address = "2:280/1";
    a.system_name = "Node A";
    a.home = root.host("node-a");
    a.outbound = outbound;
    a.peer_address = "2:280/107";
    a.password = password;
    testing::BinkdNode b;
    b.address = "2:280/107";
    b.system_name = "Node B";
    b.home = root.host("node-b");
    b.outbound = root.host("node-b/outbound");
    b.peer_address = "2:280/1";
    b.password = password;
    return {a, b};
}

TEST(BinkdInterop, TheMailerSendsWhatTheRunLeftInItsOutbound) {
    if (testing::binkd_program().empty()) GTEST_SKIP() << "binkd is not installed";
    REQUIRE_TOOL("zip");
    REQUIRE_TOOL("unzip");

    testing::TempDir root;
    const std::string out = root.host("out");
    const std::string binkd_out = root.host("binkd-out");
    const std::string day = today_code();
    fs::create_directories(out);
    fs::create_directories(binkd_out);

    // The mailer's outbound already holds mail for 2:280/107: a hold packet
    // and today's bundle, listed by the node's flow file.
    const std::string hold_messages = packed_message("Held", "Waiting for a call.\r");
    write_host_file(binkd_out + "/0118006b.hut", packet_header(1) + hold_messages + std::string(2, '\0'));
    const Files old_bundle_files = {{"a1b2c3d4.pkt", mail_text(1)}, {"a1b2c3d5.pkt", mail_text(2)}};
    const std::string current_bundle = binkd_out + "/0118006b." + day + "0";
    write_host_file(current_bundle, testing::make_archive(testing::zip_archiver, old_bundle_files));
    write_host_file(binkd_out + "/0118006b.flo", "#" + current_bundle + "\r\n");

    // The tosser's outbound: a crash packet, a new bundle and an attach of a
    // file elsewhere, whose mixed case the mailer must see as it stands.
    const std::string crash_messages =
        packed_message("Urgent", "Please call.\r") + packed_message("Second", "Another one.\r");
    write_host_file(out + "/0118006b.cut", packet_header(2) + crash_messages + std::string(2, '\0'));
    const Files new_bundle_files = {{"e5f60001.pkt", mail_text(3)}};
    const std::string new_bundle = out + "/0118006b." + day + "3";
    write_host_file(new_bundle, testing::make_archive(testing::zip_archiver, new_bundle_files));
    const std::string attach = root.host("files/Report.Txt");
    const std::string attach_text = "The monthly report.\n";
    write_host_file(attach, attach_text);
    write_host_file(out + "/0118006b.flo", "#" + new_bundle + "\r\n^" + attach + "\r\n");

    write_host_file(root.host("tranship.cfg"), "COPY 2 " + out + " " + binkd_out + "\nNOWAIT\n");
    const testing::ProgramResult run = testing::run_tranship(root.path(), {}, std::chrono::milliseconds(20000));
    ASSERT_EQ(0, run.exit_code) << run.stderr_text;
    ASSERT_EQ(std::vector<std::string>{}, listing(out)) << run.stderr_text;
    ASSERT_EQ((std::vector<std::string>{"0118006b.cut", "0118006b.flo", "0118006b." + day + "0"}), listing(binkd_out))
        << run.stderr_text;
    EXPECT_EQ("#" + current_bundle + "\r\n^" + attach + "\n", read_host_file(binkd_out + "/0118006b.flo"));

    // Node A serves the mailer's outbound and calls node B once.
    auto [a, b] = uplink_and_node(root, binkd_out, "Loop1");
    ASSERT_NO_FATAL_FAILURE(poll_once(a, b));

    // B received the merged packet under the name binkd gives packets, the
    // merged bundle under its own name, and the attached file.
    const std::vector<std::string> received = listing(b.inbound());
    ASSERT_EQ(3U, received.size());
    std::string packet_name;
    for (const std::string& name : received)
        if (std::regex_match(name, std::regex("[0-9a-f]{8}\\.pkt"))) packet_name = name;
    ASSERT_FALSE(packet_name.empty()) << received[0] << " " << received[1] << " " << received[2];
    std::vector<std::string> expected_names = {"0118006b." + day + "0", packet_name, "Report.Txt"};
    std::sort(expected_names.begin(), expected_names.end());
    EXPECT_EQ(expected_names, received);
    EXPECT_EQ(packet_header(1) + hold_messages + crash_messages + std::string(2, '\0'),
              read_host_file(b.inbound() + "/" + packet_name));
    Files both = old_bundle_files;
    both.insert(new_bundle_files.begin(), new_bundle_files.end());
    EXPECT_EQ(both, testing::unpack_archive(testing::zip_archiver,
                                            read_host_file(b.inbound() + "/0118006b." + day + "0")));
    EXPECT_EQ(attach_text, read_host_file(b.inbound() + "/Report.Txt"));

    // A's outbound as binkd leaves sent mail: the packet and the flow file
    // gone, the "#" bundle truncated, and the "^" file deleted.
    EXPECT_EQ(std::vector<std::string>{"0118006b." + day + "0"}, listing(binkd_out));
    EXPECT_EQ(0U, fs::file_size(current_bundle));
    EXPECT_FALSE(fs::exists(attach));
}

// The run moves a point's mail into the point directory of the outbound
// that the node's binkd serves; the point polls its node with its 4D
// address and receives it all. The node's mail for its uplink is no mail
// of the point's and stays queued.
TEST(BinkdInterop, APointPollsItsNodeAndReceivesItsMail) {
    if (testing::binkd_program().empty()) GTEST_SKIP() << "binkd is not installed";
    REQUIRE_TOOL("zip");
    REQUIRE_TOOL("unzip");

    testing::TempDir root;
    const std::string out = root.host("out");
    const std::string binkd_out = root.host("binkd-out");
    const std::string day = today_code();
    fs::create_directories(binkd_out);

    const std::string uplink_packet = packet_header(1) + packed_message("Up", "For the uplink.\r") + std::string(2, '\0');
    write_host_file(out + "/01180001.hut", uplink_packet);
    const std::string point_packet = packet_header(2) + packed_message("Point", "For point 1.\r") + std::string(2, '\0');
    write_host_file(out + "/0118006b.pnt/00000001.cut", point_packet);
    const Files bundle_files = {{"e5f60002.pkt", mail_text(5)}};
    const std::string bundle = out + "/0118006b.pnt/00000001." + day + "1";
    write_host_file(bundle, testing::make_archive(testing::zip_archiver, bundle_files));
    const std::string attach = root.host("files/Point.Txt");
    const std::string attach_text = "A file for the point.\n";
    write_host_file(attach, attach_text);
    write_host_file(out + "/0118006b.pnt/00000001.flo", "#" + bundle + "\r\n^" + attach + "\r\n");

    write_host_file(root.host("tranship.cfg"), "COPY 2 " + out + " " + binkd_out + "\nNOWAIT\n");
    const testing::ProgramResult run = testing::run_tranship(root.path(), {}, std::chrono::milliseconds(20000));
    ASSERT_EQ(0, run.exit_code) << run.stderr_text;
    ASSERT_EQ((std::vector<std::string>{"01180001.hut", "0118006b.pnt"}), listing(binkd_out)) << run.stderr_text;
    std::vector<std::string> queued = {"00000001." + day + "0", "00000001.cut", "00000001.flo"};
    std::sort(queued.begin(), queued.end());
    ASSERT_EQ(queued, listing(binkd_out + "/0118006b.pnt")) << run.stderr_text;

    // The node serves the outbound; its point calls it once.
    testing::BinkdNode node;
    node.address = "2:280/107";
    node.system_name = "The node";
    node.home = root.host("node");
    node.outbound = binkd_out;
    node.peer_address = "2:280/107.1";
    node.password = "Point1";
    testing::BinkdNode point;
    point.address = "2:280/107.1";
    point.system_name = "The point";
    point.home = root.host("point");
    point.outbound = root.host("point/outbound");
    point.peer_address = node.address;
    point.password = node.password;
    ASSERT_NO_FATAL_FAILURE(poll_once(point, node));
    const auto logs = [&] { return session_logs(point, node); };

    const std::vector<std::string> received = listing(point.inbound());
    ASSERT_EQ(3U, received.size()) << logs();
    std::string packet_name;
    for (const std::string& name : received)
        if (std::regex_match(name, std::regex("[0-9a-f]{8}\\.pkt"))) packet_name = name;
    ASSERT_FALSE(packet_name.empty()) << received[0] << " " << received[1] << " " << received[2];
    std::vector<std::string> expected_names = {"00000001." + day + "0", packet_name, "Point.Txt"};
    std::sort(expected_names.begin(), expected_names.end());
    EXPECT_EQ(expected_names, received);
    EXPECT_EQ(point_packet, read_host_file(point.inbound() + "/" + packet_name));
    EXPECT_EQ(bundle_files, testing::unpack_archive(testing::zip_archiver,
                                                    read_host_file(point.inbound() + "/00000001." + day + "0")));
    EXPECT_EQ(attach_text, read_host_file(point.inbound() + "/Point.Txt"));
    // The uplink's packet waits for the uplink.
    EXPECT_EQ(uplink_packet, read_host_file(binkd_out + "/01180001.hut"));
}

// An echomail packet from 2:280/2 to 2:280/1 in area TEST.ECHO, one
// message per marker, each new to a dupe check.
std::string echomail_packet(const std::vector<std::string>& markers) {
    std::string packet = packet_header(0);
    put16(packet, 0, 2);  // from 2:280/2
    put16(packet, 2, 1);  // to 2:280/1
    for (const std::string& marker : markers) {
        std::string message(14, '\0');
        put16(message, 0, 2);
        put16(message, 2, 2);
        put16(message, 4, 1);
        put16(message, 6, 280);
        put16(message, 8, 280);
        message += std::string("03 Jun 24  09:00:00") + '\0' + "All" + '\0' + "Poster" + '\0' + marker + '\0';
        message += "AREA:TEST.ECHO\r\x01MSGID: 2:280/2 " + marker + "\rMARK " + marker +
                   "\r--- \r * Origin: a test (2:280/2)\rSEEN-BY: 280/2\r\x01PATH: 280/2\r" + '\0';
        packet += message;
    }
    return packet + std::string(2, '\0');
}

// The markers of every message in a packet's bytes.
std::vector<std::string> marks_in(const std::string& bytes) {
    std::vector<std::string> marks;
    for (std::size_t at = bytes.find("\rMARK "); at != std::string::npos; at = bytes.find("\rMARK ", at + 1))
        marks.push_back(bytes.substr(at + 6, bytes.find('\r', at + 6) - at - 6));
    return marks;
}

// Debian's crashmail as the tosser: it tosses echomail from 2:280/2 and
// packs what goes on to 2:280/107 into ZIP bundles in its outbound, named by
// the day and listed with "^". Two tosses, each followed by a run, leave one
// bundle of the day for the node in binkd's outbound, and the node's binkd
// receives one file of each name, with every message in it.
TEST(CrashmailInterop, ANodesBundlesArriveAsOneBundleOfTheDay) {
    if (testing::binkd_program().empty()) GTEST_SKIP() << "binkd is not installed";
    REQUIRE_TOOL("crashmail");
    REQUIRE_TOOL("zip");
    REQUIRE_TOOL("unzip");

    testing::TempDir root;
    const std::string out = root.host("out");
    const std::string binkd_out = root.host("binkd-out");
    const std::string cm = root.host("cm");
    for (const std::string& dir : {out, binkd_out, cm + "/inbound", cm + "/temp", cm + "/packets", cm + "/bad"})
        fs::create_directories(dir);
    write_host_file(cm + "/crashmail.prefs",
                    "SYSOP \"Sysop\"\nLOGFILE \"" + cm + "/crashmail.log\"\nLOGLEVEL 6\n"
                    "DUPEFILE \"" + cm + "/dupes\" 200\nDUPEMODE BAD\nDEFAULTZONE 2\n"
                    "INBOUND \"" + cm + "/inbound\"\nOUTBOUND \"" + out + "\"\nTEMPDIR \"" + cm + "/temp\"\n"
                    "CREATEPKTDIR \"" + cm + "/packets\"\nPACKETDIR \"" + out + "\"\n"
                    "STATSFILE \"" + cm + "/stats\"\nWEEKDAYNAMING\n"
                    "PACKER \"ZIP\" \"zip -j -q %a %f\" \"unzip -j -q %a\" \"PK\"\n"
                    "AKA 2:280/1\nDOMAIN \"FidoNet\"\n"
                    "NODE 2:280/107 \"ZIP\" \"\" PACKNETMAIL\nNODE 2:280/2 \"\" \"\"\n"
                    "AREA \"BAD\" 2:280/1 MSG \"" + cm + "/bad\"\n"
                    "AREA \"TEST.ECHO\" 2:280/1\nEXPORT 2:280/2 2:280/107\n");
    write_host_file(root.host("tranship.cfg"), "COPY 2 " + out + " " + binkd_out + "\nNOWAIT\n");

    const std::vector<std::vector<std::string>> tosses = {{"00000001", "00000002"}, {"00000003", "00000004"}};
    for (std::size_t toss = 0; toss < tosses.size(); ++toss) {
        SCOPED_TRACE("toss " + std::to_string(toss + 1));
        // crashmail names a packet by the second it packs it in: two tosses
        // within one second would give two bundles holding one packet name.
        if (toss > 0) {
            const std::time_t first = std::time(nullptr);
            while (std::time(nullptr) == first) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        write_host_file(cm + "/inbound/0000000" + std::to_string(toss + 1) + ".pkt", echomail_packet(tosses[toss]));
        std::string printed;
        ASSERT_EQ(0, testing::run_in(cm, "crashmail SETTINGS " + cm + "/crashmail.prefs TOSS", &printed)) << printed;
        const std::vector<std::string> packed = listing(out);
        ASSERT_NE(packed.end(), std::find(packed.begin(), packed.end(), "0118006b.flo")) << printed;
        const testing::ProgramResult run = testing::run_tranship(root.path(), {}, std::chrono::milliseconds(20000));
        ASSERT_EQ(0, run.exit_code) << run.stderr_text;
        // crashmail's own index stays; every bundle and flow file moved.
        for (const std::string& name : listing(out)) EXPECT_EQ("cmindex", name) << run.stderr_text;
    }
    const std::vector<std::string> queued = listing(binkd_out);
    ASSERT_EQ(2U, queued.size());
    ASSERT_EQ("0118006b.flo", queued[0]);
    const std::string bundle = queued[1];
    EXPECT_EQ("." + today_code() + "0", bundle.substr(8));
    EXPECT_EQ("^" + binkd_out + "/" + bundle + "\n", read_host_file(binkd_out + "/0118006b.flo"));

    auto [a, b] = uplink_and_node(root, binkd_out, "Toss1");
    ASSERT_NO_FATAL_FAILURE(poll_once(a, b));

    EXPECT_EQ(std::vector<std::string>{bundle}, listing(b.inbound())) << session_logs(a, b);
    EXPECT_EQ(std::string::npos, read_host_file(b.log_path()).find("File exists")) << session_logs(a, b);
    std::vector<std::string> marks;
    for (const auto& [name, bytes] :
         testing::unpack_archive(testing::zip_archiver, read_host_file(b.inbound() + "/" + bundle))) {
        const std::vector<std::string> found = marks_in(bytes);
        marks.insert(marks.end(), found.begin(), found.end());
    }
    std::sort(marks.begin(), marks.end());
    EXPECT_EQ((std::vector<std::string>{"00000001", "00000002", "00000003", "00000004"}), marks);
    // binkd deleted what "^" listed.
    EXPECT_EQ(std::vector<std::string>{}, listing(binkd_out));
}

}  // namespace
}  // namespace tranship
