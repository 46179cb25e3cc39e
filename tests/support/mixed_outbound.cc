/*
 * Builds packets and archives as byte strings and lays them out as two directories of waiting
 * mail. Planning comes first and only fills maps from file name to contents; lay_out then writes a
 * finished plan to disk, so a test can look at or alter the plan in between. Message markers and
 * bundle entry names are recorded in the inventory on their way into the bytes. Flow and request
 * lines are recorded by hand beside the file that holds them, so the two must be changed together.
 */
#include "support/mixed_outbound.h"

#include <cstdint>
#include <filesystem>
#include <vector>

#include "bundle/archive_builders.h"
#include "support/samples.h"
#include "support/temp_drive.h"

namespace tranship::testing {

namespace {

// The fields add up to the 58 bytes of a type-2 header: 18 up to the baud rate, 6 for type and
// nets, 10 for product and password, 24 for zones and fill. A field of another width would shift
// every message behind it.
std::string packet_header(uint32_t net, uint32_t node) {
    std::string header = le16(node) + le16(1);                    // from node, to node
    header += le16(2024) + le16(5) + le16(3);                     // year, month (June), day
    header += le16(10) + le16(0) + le16(0) + le16(0);             // time, baud
    header += le16(2) + le16(net) + le16(280);                    // type 2, from net, to net
    // The explicit length keeps the zero byte, at which a plain literal would end.
    header += std::string("\xFE\x00", 2) + std::string(8, '\0');  // product, password
    header += le16(2) + le16(2) + std::string(20, '\0');          // zones, fill
    return header;
}

// The date is 19 characters and its zero byte, filling the fixed 20-byte field; the names, subject
// and text that follow have no fixed width and end at their zero byte.
std::string packed_message(uint32_t net, uint32_t node, const std::string& marker) {
    std::string message = le16(2) + le16(node) + le16(1) + le16(net) + le16(280) + le16(0) + le16(0);
    message += std::string("03 Jun 24  10:00:00") + '\0';
    message += std::string("All") + '\0' + "Sysop" + '\0' + "Crash test" + '\0';
    message += "MARK:" + marker + "\r" + mail_text(static_cast<int>(node), 2) + '\0';
    return message;
}

// Only the first line differs between entries, as the mail text is the same for each; it ties the
// contents to the entry's name.
std::string data_of(const std::string& entry) { return "packet " + entry + "\r\n" + mail_text(3, 2); }

std::vector<ZipMember> zip_members(const std::vector<std::string>& names) {
    std::vector<ZipMember> members;
    for (const std::string& name : names) members.push_back({name, data_of(name)});
    return members;
}

// The main header goes ahead of the first file entry, and is there even when names is empty.
std::string arj_of(const std::vector<std::string>& names) {
    std::string bytes = arj_main();
    for (const std::string& name : names) bytes += arj_file(name, data_of(name));
    return bytes + arj_end();
}

// Levels 0, 1 and 2 in turn.
std::string lzh_of(const std::vector<std::string>& names, int first_level) {
    std::string bytes;
    int level = first_level;
    // The level moves on with each entry and wraps: from 2 the next entry gets 0.
    for (const std::string& name : names) bytes += lzh_entry(name, data_of(name), level++ % 3);
    return bytes + lzh_end();
}

std::string arc_of(const std::vector<std::string>& names) {
    std::string bytes;
    for (const std::string& name : names) bytes += arc_entry(name, data_of(name));
    return bytes + arc_end();
}

}  // namespace

// The two zero bytes stand where the next message's type word would be and end the packet; without
// markers the result is just header and end.
std::string packet_of(uint32_t net, uint32_t node, const std::vector<std::string>& markers) {
    std::string bytes = packet_header(net, node);
    for (const std::string& marker : markers) bytes += packed_message(net, node, marker);
    return bytes + std::string(2, '\0');
}

// File names are net and node in hex, four digits each: 280/107 is 0x118 and 0x6b, hence 0118006b.
// The packet bytes must carry the same numbers as the name.
MixedOutbound plan_mixed_outbound(const std::string& root) {
    MixedOutbound f;
    f.root = root;
    f.source_dir = root + "/src";
    f.dest_dir = root + "/dst";
    f.config = "COPY 2 " + f.source_dir + " " + f.dest_dir + "\nNOWAIT\n";
    // Taken once, so that a bundle's file name and the flow line that points to it agree even if
    // midnight passes while planning.
    const std::string day = today_code();
    // The attaches are paths only: lay_out writes nothing under this directory.
    const std::string files = root + "/files/";
    const auto src = [&](const std::string& name) { return f.source_dir + "/" + name; };
    const auto dst = [&](const std::string& name) { return f.dest_dir + "/" + name; };
    Inventory& inv = f.inventory;
    // Records the markers and hands them back, so that one list feeds both packet and inventory.
    // Those of waiting destination packets count too, since they must survive as well.
    const auto markers = [&inv](const std::vector<std::string>& names) {
        inv.messages.insert(inv.messages.end(), names.begin(), names.end());
        return names;
    };
    const auto entries = [&inv](const std::vector<std::string>& names) {
        inv.bundle_entries.insert(inv.bundle_entries.end(), names.begin(), names.end());
        return names;
    };

    // 2:280/107: packets appended, a ZIP bundle joining the waiting one,
    // attaches and requests, one of each already in the destination.
    f.dest_files["0118006b.out"] = packet_of(0x118, 0x6b, markers({"0118006b-d1", "0118006b-d2"}));
    f.source_files["0118006b.out"] = packet_of(0x118, 0x6b, markers({"0118006b-s1", "0118006b-s2"}));
    f.dest_files["0118006b." + day + "0"] = zip_archive(zip_members(entries({"za1.pkt", "za2.pkt"})));
    // The digit differs from that of the waiting bundle, so the names do not clash; the entry
    // names differ too, so all four can sit in one archive.
    f.source_files["0118006b." + day + "1"] = zip_archive(zip_members(entries({"za3.pkt", "za4.pkt"})));
    f.dest_files["0118006b.flo"] = "#" + dst("0118006b." + day + "0") + "\r\n^" + files + "report.txt\r\n";
    f.source_files["0118006b.flo"] =
        "#" + src("0118006b." + day + "1") + "\r\n^" + files + "report.txt\r\n" + files + "nodelist.zip\r\n";
    // Both flow files hold this line, but it is listed once. The "#" lines are not listed: a
    // bundle that joins another loses its own name, and its entries are what is counted.
    inv.flow_lines.push_back({"0118006b", "^" + files + "report.txt"});
    inv.flow_lines.push_back({"0118006b", files + "nodelist.zip"});
    f.dest_files["0118006b.req"] = "nodelist\r\n";
    f.source_files["0118006b.req"] = "FILES\r\nNODELIST\r\n";
    inv.request_lines.push_back({"0118006b", "FILES"});
    // Listed once, in the source's spelling, although the destination already holds it in lower
    // case.
    inv.request_lines.push_back({"0118006b", "NODELIST"});

    // 2:280/112: crash mail over a waiting hold packet and flow file, which
    // take the crash flavour; an ARJ bundle joins the waiting one.
    f.dest_files["01180070.hut"] = packet_of(0x118, 0x70, markers({"01180070-d1"}));
    f.source_files["01180070.cut"] = packet_of(0x118, 0x70, markers({"01180070-s1"}));
    f.dest_files["01180070." + day + "0"] = arj_of(entries({"ja1.pkt", "ja2.pkt"}));
    f.source_files["01180070." + day + "1"] = arj_of(entries({"ja3.pkt"}));
    f.dest_files["01180070.hlo"] = "#" + dst("01180070." + day + "0") + "\r\n";
    f.source_files["01180070.clo"] = "#" + src("01180070." + day + "1") + "\r\n^" + files + "b.txt\r\n";
    inv.flow_lines.push_back({"01180070", "^" + files + "b.txt"});

    // 2:1/2: nothing waits in the destination: a new packet, a new request
    // list, an LZH bundle to a fresh name and a second one joining it, that
    // one as today's tossers keep and list bundles: in the node's
    // separate-bundle directory, "^", a line feed.
    f.source_files["00010002.out"] = packet_of(1, 2, markers({"00010002-s1", "00010002-s2"}));
    f.source_files["00010002." + day + "3"] = lzh_of(entries({"la1.pkt", "la2.pkt"}), 0);
    // Starting at level 2 makes la3.pkt a level 2 entry; la1.pkt and la2.pkt above have levels 0
    // and 1, so the node's two bundles cover all three.
    f.source_files["00010002.sep/00010002." + day + "4"] = lzh_of(entries({"la3.pkt"}), 2);
    f.source_files["00010002.dlo"] = "#" + src("00010002." + day + "3") + "\r\n^" +
                                     src("00010002.sep/00010002." + day + "4") + "\n^" + files + "c.txt\r\n";
    inv.flow_lines.push_back({"00010002", "^" + files + "c.txt"});
    f.source_files["00010002.req"] = "ALLFILES\r\n";
    inv.request_lines.push_back({"00010002", "ALLFILES"});

    // 2:1/3: an ARC bundle joins the waiting one.
    f.dest_files["00010003." + day + "0"] = arc_of(entries({"ra1.pkt"}));
    f.source_files["00010003." + day + "2"] = arc_of(entries({"ra2.pkt", "ra3.pkt"}));
    f.dest_files["00010003.flo"] = "#" + dst("00010003." + day + "0") + "\r\n";
    f.source_files["00010003.flo"] = "#" + src("00010003." + day + "2") + "\r\n";

    // 2:1/4: a ZIP bundle to a fresh name.
    f.source_files["00010004." + day + "5"] = zip_archive(zip_members(entries({"zb1.pkt"})));
    f.source_files["00010004.hlo"] = "#" + src("00010004." + day + "5") + "\r\n";
    return f;
}

// Nothing is cleared first: files left under the root by an earlier layout stay, and the inventory
// does not know them.
void lay_out(const MixedOutbound& fixture) {
    std::filesystem::create_directories(fixture.source_dir);
    std::filesystem::create_directories(fixture.dest_dir);
    for (const auto& [name, bytes] : fixture.source_files)
        write_host_file(fixture.source_dir + "/" + name, bytes);
    for (const auto& [name, bytes] : fixture.dest_files)
        write_host_file(fixture.dest_dir + "/" + name, bytes);
    write_host_file(fixture.root + "/tranship.cfg", fixture.config);
}

}  // namespace tranship::testing
