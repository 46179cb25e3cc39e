// The archive mergers against Debian's own archivers: archives that they
// make are merged, and the merged archive must pass their test and extract
// to exactly the files of both inputs. Damaged and unsupported archives must
// leave the destination untouched.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "bundle/archive_builders.h"
#include "bundle/merge_fixture.h"
#include "common/crc32.h"
#include "log/log.h"
#include "outbound/flow_merge.h"
#include "outbound/outbound_fixture.h"
#include "platform/files.h"
#include "support/archivers.h"
#include "support/samples.h"
#include "support/temp_drive.h"

namespace tranship {
namespace {

using testing::MergeOutcome;
using testing::TempDrive;
using testing::have_tool;
using testing::mail_text;

// A linear congruential generator: the arithmetic wraps at 32 bits, and the top eight bits of the
// state become the byte. The same seed gives the same bytes in every run, so a failure can be
// repeated.
std::string random_bytes(uint32_t seed, std::size_t length) {
    std::string bytes(length, '\0');
    uint32_t state = seed * 2654435761u + 1;
    for (char& byte : bytes) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

// The fixture keeps two sets of files and takes archives of them through two routes: merge() hands
// a pair straight to the merger on drive_, and merge_listed() has a flow file's move bring the
// same pair together. expect_merged() and expect_refused() run both routes and hold them to the
// same outcome, so a change in either route shows up here.
class ArchiveInterop : public ::testing::Test {
protected:
    void SetUp() override {
        // Each side has a text file, which archivers compress, and random bytes, which arc for one
        // stores as they are. The four names differ, so files of both sides can lie in one archive
        // or directory without replacing each other.
        inputs_ = {{"d", {{"d1.pkt", mail_text(1, 900)}, {"d2.bin", random_bytes(2, 7000)}}},
                   {"s", {{"s1.pkt", mail_text(3, 900)}, {"s2.bin", random_bytes(4, 9000)}}}};
    }

    // Makes an archive of one side's files ("d" or "s") with the command,
    // where %A stands for the archive's path and %F for the files.
    std::string make(const std::string& side, const std::string& command) {
        // The first word of the command stands for the tool. A pipeline such as "cat %F | zip -q -
        // - > %A" yields "cat", which extension_of() maps to "zip" like any name it does not list.
        const std::string tool = command.substr(0, command.find(' '));
        const testing::Archiver maker{tool.c_str(), extension_of(tool), command.c_str(), "", ""};
        const std::string bytes = testing::make_archive(maker, inputs_.at(side));
        // A fatal assertion cannot be used in a function that returns a value, so after this
        // failure the empty string still goes back to the caller.
        EXPECT_FALSE(bytes.empty()) << command << " made nothing";
        return bytes;
    }

    // The archivers want their own extension on an archive's name.
    static const char* extension_of(const std::string& tool) {
        if (tool == "arj") return "arj";
        if (tool == "jlha") return "lzh";
        if (tool == "arc") return "arc";
        // Covers zip and 7zz, and also the pipelines that begin with cat.
        return "zip";
    }
    // The same extensions by kind, for giving a merged archive to its testers when no making tool
    // is at hand.
    static const char* extension_of(ArchiveKind kind) {
        switch (kind) {
        case ArchiveKind::arj: return "arj";
        case ArchiveKind::lzh: return "lzh";
        case ArchiveKind::arc: return "arc";
        case ArchiveKind::zip:
        case ArchiveKind::none: break;
        }
        return "zip";
    }

    // Both files are written anew, so nothing of an earlier merge is left in them. The result
    // stays on drive_ until the next call, and tests rely on that when they read DEST.ZIP,
    // DEST.ARJ or DEST.ARC after expect_merged().
    MergeOutcome merge(ArchiveKind kind, const std::string& dest, const std::string& source) {
        drive_.write(testing::merge_dest_name(kind), dest);
        drive_.write(testing::merge_source_name(kind), source);
        return testing::merge_files_on(drive_, kind);
    }

    // The files of both sides.
    std::map<std::string, std::string> all_files() const {
        std::map<std::string, std::string> files;
        // insert() keeps the first of two equal names, so a file name used on both sides would
        // silently drop out of the expected set.
        for (const auto& [side, side_files] : inputs_) files.insert(side_files.begin(), side_files.end());
        return files;
    }

    // The same two archives as a node's bundles, moved by its flow file: the
    // destination's current bundle of today, and a source bundle that the
    // flow file lists with the prefix ("#" or "^", as tossers list their
    // bundles). merged: the source bundle went into the destination's.
    struct Listed {
        // Judged by whether the source bundle has gone, not by a return value.
        bool merged = false;
        std::string dest;  // the destination bundle's bytes afterwards
        // Stays empty after a merge, since there is no source bundle left to read.
        std::string source;
        std::string flow;  // the destination flow file
    };
    // Works on two drives of its own and leaves drive_ alone, so the archive that merge() put
    // there can still be read afterwards.
    static Listed merge_listed(const std::string& dest, const std::string& source, char prefix) {
        Listed listed;
        const TempDrive out('S');
        const TempDrive dst('T');
        out.make_dir("out");
        dst.make_dir("dst");
        testing::LogCapture log;
        // merge_flow_file() gets neither the day's values nor the node's as arguments, so both are
        // set through these references before it is called.
        Today& now = today();
        now.set = true;
        now.today_entry = 1;
        now.new_bundle_day = 1;
        now.start_of_today = testing::monday_midnight();
        dst.write("dst/0001fffe.mo1", dest);
        // Nine in the morning, 32400 seconds after the midnight in start_of_today, so the file's
        // time falls within the day set above.
        dst.set_mtime("dst/0001fffe.mo1", now.start_of_today + 9 * 3600);
        out.write("out/0001fffe.mo2", source);
        // One line with a DOS path in capitals, while the file itself was written in lower case:
        // the move has to match the two to find the bundle.
        out.write("out/00010002.flo", std::string(1, prefix) + "S:\\OUT\\0001FFFE.MO2\r\n");
        WorkingValues& work = working();
        work.current_node.node_address_text = "2:1/2";
        work.current_node.dest_dir_label = "DST";
        SourceFile flow;
        flow.handle.reset(
            shared_open(flow.path, "S:\\OUT\\", "00010002.FLO", OpenMode::read_only, ShareMode::compatibility));
        // Checked before the move, so that a flow file that did not open is told apart from a
        // merge that went wrong.
        EXPECT_TRUE(flow.handle.is_open());
        const bool result =
            testing::as_one_move([&] { return merge_flow_file(flow, "S:\\OUT\\", "T:\\DST\\", "00010002.FLO"); });
        flow.handle.reset();
        // True is expected after a refused merge too: two archives that cannot be joined do not
        // make the flow file's move fail. The difference shows in the bundles and in the listing.
        EXPECT_TRUE(result);
        listed.merged = !out.exists("out/0001fffe.mo2");
        listed.dest = dst.read("dst/0001fffe.mo1");
        if (!listed.merged) listed.source = out.read("out/0001fffe.mo2");
        listed.flow = dst.read("dst/00010002.flo");
        // After a merge the entry must name the destination bundle by its host path. Otherwise it
        // keeps the DOS path of the source. Either way the prefix stays and the line ends in a
        // bare newline: "^S:\OUT\0001FFFE.MO2\r\n" comes out as "^S:\OUT\0001FFFE.MO2\n".
        const std::string listing = std::string(1, prefix) + dst.host("dst/0001fffe.mo1") + "\n";
        EXPECT_EQ(listed.merged ? listing : std::string(1, prefix) + "S:\\OUT\\0001FFFE.MO2\n", listed.flow);
        return listed;
    }

    // Merges, then has each tester (%A the archive) pass the result and the
    // extractor (%A the archive, %X the directory) give back the expected
    // files (by default those of both sides).
    void expect_merged(ArchiveKind kind, const std::string& dest, const std::string& source,
                       const std::vector<std::string>& testers, const std::string& extractor,
                       std::map<std::string, std::string> expected = {}) {
        const MergeOutcome outcome = merge(kind, dest, source);
        // A fatal failure leaves this helper, not the test that called it, so the caller goes on
        // to its next step.
        ASSERT_TRUE(outcome.merged);
        EXPECT_TRUE(outcome.messages.empty());
        // Both prefixes are tried, which with the direct merge makes three merges of the same two
        // inputs.
        for (const char prefix : {'#', '^'}) {
            SCOPED_TRACE(std::string("listed with ") + prefix);
            const Listed listed = merge_listed(dest, source, prefix);
            EXPECT_TRUE(listed.merged);
            // Equality with the direct merge lets the testers below examine one archive and speak
            // for all three. Comparing inside EXPECT_TRUE keeps the binary contents out of the
            // failure message.
            EXPECT_TRUE(listed.dest == outcome.dest) << "the flow file's move merged otherwise";
        }
        // An empty map means the default, so this helper cannot be asked to expect an archive
        // without files.
        if (expected.empty()) expected = all_files();
        for (const std::string& tester : testers) {
            SCOPED_TRACE(tester);
            // The name and the making command stay empty because the archive exists already. The
            // extractor runs again for each tester.
            const testing::Archiver checker{"", extension_of(kind), "", tester.c_str(),
                                            extractor.c_str()};
            std::map<std::string, std::string> extracted =
                testing::unpack_archive(checker, outcome.dest);
            // The equal count rules out extra files, since the loop below looks up expected names
            // and would not notice others.
            EXPECT_EQ(expected.size(), extracted.size());
            for (const auto& [name, bytes] : expected) {
                SCOPED_TRACE(name);
                // Has to come before extracted[name], which would add an empty entry for a missing
                // name and report wrong contents instead of a missing file.
                ASSERT_TRUE(extracted.count(name));
                EXPECT_TRUE(bytes == extracted[name]) << "contents differ";
            }
        }
    }

    // The merge must fail and leave the destination exactly as it was.
    void expect_refused(ArchiveKind kind, const std::string& dest, const std::string& source,
                        const std::string& message = "") {
        const MergeOutcome outcome = merge(kind, dest, source);
        EXPECT_FALSE(outcome.merged);
        EXPECT_TRUE(outcome.dest == dest) << "the destination changed";
        // A refusal must leave the source as it was too, or its mail would be lost without having
        // reached the destination.
        EXPECT_EQ(source, outcome.source);
        for (const char prefix : {'#', '^'}) {
            SCOPED_TRACE(std::string("listed with ") + prefix);
            const Listed listed = merge_listed(dest, source, prefix);
            EXPECT_FALSE(listed.merged);
            EXPECT_TRUE(listed.dest == dest) << "the destination changed";
            EXPECT_TRUE(listed.source == source) << "the source changed";
        }
        // With no message given, the messages are not compared at all. With one given, it must be
        // the single message of the direct merge, letter for letter.
        if (!message.empty()) {
            EXPECT_EQ(std::vector<std::string>{message}, outcome.messages);
        }
    }

    // The drive letter shows up in expected messages such as "ARJ header start error in
    // C:\DEST.ARJ", so it cannot be changed on its own.
    TempDrive drive_{'C'};
    // Side, then file name, then contents.
    std::map<std::string, std::map<std::string, std::string>> inputs_;
};

// Rounds down, so 1001 bytes leave 500. The start of the archive stays good and the damage shows
// further in.
std::string cut_in_half(const std::string& bytes) { return bytes.substr(0, bytes.size() / 2); }

TEST_F(ArchiveInterop, ZipArchivesOfZipAnd7zipMergeWithAndWithoutZip64) {
    REQUIRE_TOOL("zip");
    REQUIRE_TOOL("unzip");
    REQUIRE_TOOL("7zz");
    const std::vector<std::string> testers = {"unzip -t %A", "7zz t %A"};
    const std::string extract = "unzip -q -o %A -d %X";
    const std::string zip_d = make("d", "zip -q %A %F");
    const std::string zip_s = make("s", "zip -q %A %F");
    const std::string seven_d = make("d", "7zz a -tzip %A %F");
    const std::string seven_s = make("s", "7zz a -tzip %A %F");
    {
        SCOPED_TRACE("zip into zip");
        // The destination comes first in the call, while the trace names the source first: "7zz
        // into zip" passes zip_d and then seven_s.
        expect_merged(ArchiveKind::zip, zip_d, zip_s, testers, extract);
    }
    {
        SCOPED_TRACE("7zz into zip");
        expect_merged(ArchiveKind::zip, zip_d, seven_s, testers, extract);
    }
    {
        SCOPED_TRACE("zip into 7zz");
        expect_merged(ArchiveKind::zip, seven_d, zip_s, testers, extract);
    }
    // Data descriptors: forced, and as zip writes to a pipe.
    const std::string forced_d = make("d", "zip -q -fd %A %F");
    const std::string piped_s = make("s", "zip -q - %F | cat > %A");
    // Byte 6 of a local header is the low byte of its flags, and bit 3 (value 8) says that CRC and
    // sizes follow the data in a descriptor. Without this check, a zip that wrote plain headers
    // would let the cases below pass without testing descriptors.
    EXPECT_EQ(8, forced_d[6] & 8);
    EXPECT_EQ(8, piped_s[6] & 8);
    {
        SCOPED_TRACE("piped zip into zip");
        expect_merged(ArchiveKind::zip, zip_d, piped_s, testers, extract);
    }
    {
        SCOPED_TRACE("zip into zip -fd");
        expect_merged(ArchiveKind::zip, forced_d, zip_s, testers, extract);
    }
    {
        SCOPED_TRACE("piped zip into zip -fd");
        expect_merged(ArchiveKind::zip, forced_d, piped_s, testers, extract);
    }
    {
        SCOPED_TRACE("a commented destination");
        // The comment lies behind the end record, so the record no longer starts 22 bytes before
        // the end of the file and has to be searched for.
        const std::string commented = make("d", "zip -q %A %F && echo 'a comment' | zip -q -z %A");
        expect_merged(ArchiveKind::zip, commented, seven_s, testers, extract);
    }
    // Zip64 fields in every header and Zip64 end records.
    const std::string zip64_d = make("d", "zip -q -fz %A %F");
    const std::string zip64_s = make("s", "zip -q -fz %A %F");
    // Offset 18 of a local header holds the 32-bit compressed size. All ones there means that the
    // real size is in the Zip64 extra field.
    ASSERT_EQ(std::string(4, '\xFF'), zip64_s.substr(18, 4));
    // The signature of the Zip64 end of central directory record.
    ASSERT_NE(std::string::npos, zip64_s.find("PK\x06\x06"));
    // Standard input, as one entry named "-": Zip64 sizes in the local
    // header, and with a pipe behind zip also in a data descriptor.
    const std::string streamed_s = make("s", "cat %F | zip -q - - > %A");
    const std::string stdin_piped_s = make("s", "cat %F | zip -q - - | cat > %A");
    const std::string stdin_piped_d = make("d", "cat %F | zip -q - - | cat > %A");
    ASSERT_EQ(std::string(4, '\xFF'), streamed_s.substr(18, 4));
    ASSERT_EQ(8, stdin_piped_s[6] & 8);
    std::map<std::string, std::string> with_streamed_s = inputs_.at("d");
    // cat joins the two files, so the source contributes one entry, s1.pkt followed directly by
    // s2.bin. Three files are expected in all: d1.pkt, d2.bin and "-".
    with_streamed_s["-"] = inputs_.at("s").at("s1.pkt") + inputs_.at("s").at("s2.bin");
    struct Case {
        const char* what;
        // References to the archives made above, which saves copying them into the table.
        const std::string& dest;
        const std::string& source;
        std::map<std::string, std::string> expected;  // empty: the files of both sides
    };
    const Case cases[] = {
        {"zip -fz into zip", zip_d, zip64_s, {}},
        {"zip into zip -fz", zip64_d, zip_s, {}},
        {"zip -fz into zip -fz", zip64_d, zip64_s, {}},
        {"standard input into zip", zip_d, streamed_s, with_streamed_s},
        {"standard input through a pipe into zip -fz", zip64_d, stdin_piped_s, with_streamed_s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        expect_merged(ArchiveKind::zip, c.dest, c.source, testers, extract, c.expected);
        // Taken again as a destination: the merged archive stays one to merge into.
        const std::string merged = drive_.read("DEST.ZIP");
        // In the last two cases the merged archive already has an entry "-", and this source
        // brings another. The merger must accept the repeated name. The result is not extracted,
        // as one "-" would overwrite the other.
        const MergeOutcome again = merge(ArchiveKind::zip, merged, stdin_piped_d);
        EXPECT_TRUE(again.merged);
        EXPECT_TRUE(again.messages.empty());
    }
}

// The ordinary end record counts entries in 16 bits and keeps 65535 as the mark for Zip64, so
// 65534 is the most it can state. Here 40000 and 30000 each fit, but their sum of 70000 does not:
// cut to 16 bits it would read 4464.
TEST_F(ArchiveInterop, ZipArchivesOfMoreThan65534EntriesGetZip64EndRecords) {
    REQUIRE_TOOL("unzip");
    REQUIRE_TOOL("7zz");
    std::vector<testing::ZipMember> dest_members;
    std::vector<testing::ZipMember> source_members;
    for (int i = 0; i < 40000; ++i) dest_members.push_back({"d" + std::to_string(i), "d"});
    for (int i = 0; i < 30000; ++i) source_members.push_back({"s" + std::to_string(i), "s"});
    const MergeOutcome outcome =
        merge(ArchiveKind::zip, testing::zip_archive(dest_members), testing::zip_archive(source_members));
    ASSERT_TRUE(outcome.merged);
    // Member names and contents are plain letters and digits, so this signature cannot come from
    // them.
    ASSERT_NE(std::string::npos, outcome.dest.rfind("PK\x06\x06"));
    testing::TempDir work;
    testing::write_host_file(work.host("merged.zip"), outcome.dest);
    for (const char* tester : {"unzip -tq merged.zip", "7zz t merged.zip"}) {
        SCOPED_TRACE(tester);
        std::string output;
        EXPECT_EQ(0, testing::run_in(work.path(), tester, &output)) << output.substr(0, 2000);
        // True when the command starts with "7zz". Its listing states the number of files, which
        // shows that no entries were lost to a count that wrapped round; unzip is judged by its
        // exit code alone.
        if (std::string(tester).rfind("7zz", 0) == 0) {
            EXPECT_NE(std::string::npos, output.find("Files: 70000")) << output.substr(output.size() - 500);
        }
    }
}

TEST_F(ArchiveInterop, ZipRefusalsLeaveTheDestinationUnchanged) {
    REQUIRE_TOOL("zip");
    const std::string dest = make("d", "zip -q %A %F");
    const std::string source = make("s", "zip -q %A %F");
    {
        SCOPED_TRACE("a damaged source");
        // The half that remains has lost the central directory, which a zip file keeps at its end.
        expect_refused(ArchiveKind::zip, dest, cut_in_half(source),
                       "Error at end of input ZIP file");
    }
    {
        SCOPED_TRACE("a damaged destination");
        expect_refused(ArchiveKind::zip, cut_in_half(dest), source,
                       "Error postitioning output ZIP file");
    }
    {
        // One byte of the source's first central header: its flags, then
        // its method. A reader that streams the bundle goes by the local
        // header, one that lists it by the central one.
        const std::size_t central = source.find("PK\x01\x02");
        ASSERT_NE(std::string::npos, central);
        // Offsets 8 and 10 of a central header are the low bytes of flags and method. Flipping the
        // value 8 toggles the data descriptor bit in the one, and in the other turns a deflated
        // entry's method 8 into 0, stored.
        for (const std::size_t field : {central + 8, central + 10}) {
            SCOPED_TRACE("a central header byte " + std::to_string(field - central) + " changed");
            std::string changed = source;
            changed[field] = static_cast<char>(changed[field] ^ 0x08);
            expect_refused(ArchiveKind::zip, dest, changed,
                           "Local and central headers differ in input ZIP file");
        }
    }
    {
        SCOPED_TRACE("a Zip64 end record that its locator misses");
        std::string forced = make("d", "zip -q -fz %A %F");
        const std::size_t zip64_end = forced.rfind("PK\x06\x06");
        ASSERT_NE(std::string::npos, zip64_end);
        // Changes the last byte of the signature from 06 to 07. The locator behind it is untouched
        // and still gives the record's place, but what it finds there is no longer a Zip64 end
        // record.
        forced[zip64_end + 3] = 0x07;
        expect_refused(ArchiveKind::zip, forced, source, "Unusable Zip64 records in output ZIP file");
    }
}

TEST_F(ArchiveInterop, ArjArchivesMergeWithAndWithoutExtendedHeaders) {
    REQUIRE_TOOL("arj");
    const bool have_7zip = have_tool("7zz");
    std::vector<std::string> testers = {"arj t -y %A"};
    // 7zz is a second opinion where it is installed; the test does not depend on it.
    if (have_7zip) testers.push_back("7zz t %A");
    const std::string extract = "arj e -y %A %X/";
    const std::string plain_d = make("d", "arj a -y %A %F");
    const std::string plain_s = make("s", "arj a -y %A %F");
    const std::string owner_d = make("d", "arj a -y -2o %A %F");
    const std::string owner_s = make("s", "arj a -y -2o %A %F");
    {
        SCOPED_TRACE("plain into plain");
        expect_merged(ArchiveKind::arj, plain_d, plain_s, testers, extract);
    }
    {
        SCOPED_TRACE("-2o into -2o");
        expect_merged(ArchiveKind::arj, owner_d, owner_s, testers, extract);
    }
    {
        SCOPED_TRACE("-2o into plain");
        expect_merged(ArchiveKind::arj, plain_d, owner_s, testers, extract);
    }
    {
        // A source made by a newer archiver: the destination's main header
        // is raised to its version, and arj checks the new basic header CRC.
        SCOPED_TRACE("a source of a newer archiver version");
        std::string newer = owner_s;
        // The basic header's size lies in bytes 2 and 3, low byte first. The casts matter where
        // char is signed: bytes 2E 01 give 46 + 256 = 302, but a low byte of 80 or more would
        // otherwise count as negative.
        const std::size_t basic_size =
            static_cast<unsigned char>(newer[2]) + 256u * static_cast<unsigned char>(newer[3]);
        newer[5] = static_cast<char>(newer[5] + 1);
        // The CRC covers the basic_size bytes from offset 4 and is stored right behind them. It
        // has to follow the change of byte 5, or the source would be refused as damaged instead of
        // being taken for a newer one.
        newer.replace(4 + basic_size, 4,
                      testing::le32(crc32(reinterpret_cast<const unsigned char*>(newer.data()) + 4,
                                          basic_size)));
        expect_merged(ArchiveKind::arj, plain_d, newer, testers, extract);
        const std::string merged = drive_.read("DEST.ARJ");
        EXPECT_EQ(newer[5], merged[5]);
        EXPECT_NE(plain_d.substr(0, 4 + basic_size + 4), merged.substr(0, 4 + basic_size + 4));
    }
    {
        SCOPED_TRACE("a destination without its end-of-archive header");
        // Makes sure that the four bytes cut off next are exactly the end header and no part of an
        // entry.
        ASSERT_EQ(testing::arj_end(), owner_d.substr(owner_d.size() - 4));
        expect_merged(ArchiveKind::arj, owner_d.substr(0, owner_d.size() - 4), plain_s, testers,
                      extract);
    }
    {
        SCOPED_TRACE("a destination of only an end-of-archive header");
        // Such a destination has no main header and no entries, so what comes out must be the
        // source's files alone. expect_merged() would by default ask for both sides.
        const MergeOutcome outcome = merge(ArchiveKind::arj, testing::arj_end(), owner_s);
        ASSERT_TRUE(outcome.merged);
        const testing::Archiver checker{"", "arj", "", "arj t -y %A", extract.c_str()};
        EXPECT_TRUE(inputs_.at("s") == testing::unpack_archive(checker, outcome.dest));
    }
}

TEST_F(ArchiveInterop, ArjRefusalsLeaveTheDestinationUnchanged) {
    REQUIRE_TOOL("arj");
    const std::string dest = make("d", "arj a -y -2o %A %F");
    const std::string source = make("s", "arj a -y -2o %A %F");
    {
        SCOPED_TRACE("a damaged source");
        // No message is passed, so this case checks that both files are unchanged and leaves the
        // wording open.
        expect_refused(ArchiveKind::arj, dest, cut_in_half(source));
    }
    {
        SCOPED_TRACE("a damaged destination");
        expect_refused(ArchiveKind::arj, cut_in_half(dest), source,
                       "ARJ header start error in C:\\DEST.ARJ");
    }
    {
        // Read as signed, the size would mean "no extended header", and
        // arj and 7-Zip would reject the whole merged bundle.
        SCOPED_TRACE("a source entry whose extended header size has its high bit set");
        const std::string plain = make("s", "arj a -y %A %F");
        const std::size_t main_size =
            static_cast<unsigned char>(plain[2]) + 256u * static_cast<unsigned char>(plain[3]);
        // Steps over the main header: 2 bytes of mark, 2 of size, the basic header, 4 of CRC and 2
        // of extended header size. A main_size of 43 puts the first entry at 53. This counts on a
        // main header without extended headers, hence the archive made without -2o.
        const std::size_t entry = 4 + main_size + 4 + 2;
        const std::size_t entry_size = static_cast<unsigned char>(plain[entry + 2]) +
                                       256u * static_cast<unsigned char>(plain[entry + 3]);
        std::string damaged = plain;
        // The same layout again leads to the entry's extended header size. 0x8004 is stored as 04
        // 80: unsigned it is 32772, read as signed it is -32764.
        damaged.replace(entry + 4 + entry_size + 4, 2, testing::le16(0x8004));
        expect_refused(ArchiveKind::arj, dest, damaged, "ARJ ext header error in C:\\SOURCE.ARJ");
    }
}

TEST_F(ArchiveInterop, LzhArchivesOfEveryHeaderLevelMerge) {
    REQUIRE_TOOL("jlha");
    REQUIRE_TOOL("lhasa");
    std::vector<std::string> testers = {"lhasa t %A"};
    if (have_tool("7zz")) testers.push_back("7zz t %A");
    const std::string extract = "lhasa xw=%X %A";
    std::map<int, std::string> dest_levels;
    std::map<int, std::string> source_levels;
    for (int level = 0; level <= 2; ++level) {
        dest_levels[level] = make("d", "jlha a" + std::to_string(level) + " %A %F");
        source_levels[level] = make("s", "jlha a" + std::to_string(level) + " %A %F");
        // The level byte is at offset 20, so the length has to be known before it is read. A fatal
        // check keeps a failed jlha from leading to an index past the end.
        ASSERT_GT(dest_levels[level].size(), 21u);
        EXPECT_EQ(level, dest_levels[level][20]) << "jlha made another header level";
    }
    // Destination level first, source level second, so {0, 1} is traced as "level 1 into level 0".
    // Each level appears twice on either side.
    const std::pair<int, int> pairs[] = {{0, 1}, {1, 2}, {2, 0}, {2, 2}, {0, 0}, {1, 1}};
    for (const auto& [dest_level, source_level] : pairs) {
        SCOPED_TRACE("level " + std::to_string(source_level) + " into level " +
                     std::to_string(dest_level));
        expect_merged(ArchiveKind::lzh, dest_levels[dest_level], source_levels[source_level],
                      testers, extract);
    }
}

TEST_F(ArchiveInterop, LzhRefusalsLeaveTheDestinationUnchanged) {
    REQUIRE_TOOL("jlha");
    const std::string dest = make("d", "jlha a2 %A %F");
    const std::string source = make("s", "jlha a2 %A %F");
    {
        SCOPED_TRACE("a damaged source");
        expect_refused(ArchiveKind::lzh, dest, cut_in_half(source),
                       "Error at end of input LZH file");
    }
    {
        SCOPED_TRACE("a damaged destination");
        expect_refused(ArchiveKind::lzh, cut_in_half(dest), source,
                       "Error positioning output LZH file");
    }
    // One byte of an entry's name: the header's CRC (levels 1 and 2, in its
    // common extended header) or checksum (levels 0 and 1) no longer
    // matches, and lhasa would stop there.
    for (int level = 0; level <= 2; ++level) {
        SCOPED_TRACE("a header of level " + std::to_string(level) + " whose name changed");
        const std::string made = make("d", "jlha a" + std::to_string(level) + " %A %F");
        std::string renamed = made;
        const std::size_t name = renamed.find("d1.pkt");
        ASSERT_NE(std::string::npos, name);
        // Changes the name in the header and nothing else, so sizes and positions stay right and
        // the header's own check value has to give the damage away.
        renamed[name] = 'x';
        expect_refused(ArchiveKind::lzh, renamed, source, "Bad signature found in output LZH file");
        if (level == 1) {
            // The checksum made to match again: the CRC still tells.
            renamed[1] = static_cast<char>(renamed[1] + 'd' - 'x');
            expect_refused(ArchiveKind::lzh, dest, renamed, "Bad signature found in input LZH file");
        }
    }
}

// The stored entries of arc (method 2) rewritten the oldest way, method 1,
// whose header lacks the uncompressed size.
std::string to_method_one(const std::string& archive) {
    std::string result;
    std::size_t position = 0;
    // A method byte of 0 marks the end of the archive. The walk needs whole entries with 29-byte
    // headers as input, so an archive that already holds method 1 entries cannot go through it
    // again.
    while (position + 2 <= archive.size() && archive[position + 1] != 0) {
        const unsigned char* header = reinterpret_cast<const unsigned char*>(archive.data()) + position;
        // The stored size, low byte first. The top byte is widened before the shift because a
        // value of 128 or more shifted by 24 does not fit a signed int.
        const uint32_t size = header[15] | (header[16] << 8) | (header[17] << 16) |
                              (static_cast<uint32_t>(header[18]) << 24);
        if (header[1] == 2) {
            // Keeps bytes 2 to 24 of the header (name, stored size, date, time and CRC) and leaves
            // out bytes 25 to 28, the uncompressed size. An entry of 7000 stored bytes shrinks
            // from 7029 to 7025.
            result += std::string("\x1A\x01", 2) + archive.substr(position + 2, 23) +
                      archive.substr(position + 29, size);
        } else {
            result += archive.substr(position, 29 + size);
        }
        // Moves by the input's entry length, whatever was written to the result.
        position += 29 + size;
    }
    // Carries over the end mark and whatever follows it.
    return result + archive.substr(position);
}

// Collects the method byte of each entry, so a test can show that an archive really holds the
// kinds of entry it is meant to try.
std::set<int> arc_methods(const std::string& archive) {
    std::set<int> methods;
    std::size_t position = 0;
    while (position + 2 <= archive.size() && archive[position + 1] != 0) {
        const unsigned char* header = reinterpret_cast<const unsigned char*>(archive.data()) + position;
        methods.insert(header[1]);
        const uint32_t size = header[15] | (header[16] << 8) | (header[17] << 16) |
                              (static_cast<uint32_t>(header[18]) << 24);
        // Method 1 headers are four bytes shorter. With 29 for all, the walk would land inside the
        // next entry and report bytes that are not methods.
        position += (header[1] == 1 ? 25 : 29) + size;
    }
    return methods;
}

TEST_F(ArchiveInterop, ArcArchivesOfEveryMethodMerge) {
    REQUIRE_TOOL("arc");
    REQUIRE_TOOL("nomarch");
    const std::vector<std::string> testers = {"arc t %A", "nomarch -t %A"};
    // nomarch unpacks into the current directory, so the command enters the target first and
    // reaches the archive from there as ../%A.
    const std::string extract = "cd %X && nomarch ../%A";
    const std::string crunched = make("d", "arc a %A %F");    // text crunched (8), bytes stored (2)
    const std::string squashed = make("s", "arc aq %A %F");   // text squashed (9)
    const std::string oldest = to_method_one(make("d", "arc as %A %F"));
    EXPECT_EQ((std::set<int>{2, 8}), arc_methods(crunched));
    EXPECT_EQ((std::set<int>{2, 9}), arc_methods(squashed));
    // Only method 2 entries are rewritten, so this also proves that "arc as" stored both files,
    // the text included.
    EXPECT_EQ((std::set<int>{1}), arc_methods(oldest));
    {
        SCOPED_TRACE("squashed into crunched");
        expect_merged(ArchiveKind::arc, crunched, squashed, testers, extract);
    }
    {
        SCOPED_TRACE("squashed into method 1");
        expect_merged(ArchiveKind::arc, oldest, squashed, testers, extract);
        // The union of {1} from the destination and {2, 9} from the source: entries are carried
        // over in the method they came in, not packed again.
        EXPECT_EQ((std::set<int>{1, 2, 9}), arc_methods(drive_.read("DEST.ARC")));
    }
    {
        SCOPED_TRACE("method 1 into crunched, extracted by arc itself");
        // Here the method 1 entries are on the source side, so the merger has to copy the shorter
        // headers instead of stepping over them to find the end of the destination.
        expect_merged(ArchiveKind::arc, crunched, to_method_one(make("s", "arc as %A %F")),
                      testers, "cd %X && arc x ../%A");
    }
}

TEST_F(ArchiveInterop, ArcRefusalsLeaveTheDestinationUnchanged) {
    REQUIRE_TOOL("arc");
    const std::string dest = make("d", "arc a %A %F");
    const std::string source = make("s", "arc aq %A %F");
    {
        SCOPED_TRACE("a damaged source");
        // Both inputs here come straight from arc, and each is cut in turn, because source and
        // destination fail with different messages.
        expect_refused(ArchiveKind::arc, dest, cut_in_half(source),
                       "Error at end of input ARC file");
    }
    {
        SCOPED_TRACE("a damaged destination");
        expect_refused(ArchiveKind::arc, cut_in_half(dest), source,
                       "Error advancing output ARC file");
    }
}

}  // namespace
}  // namespace tranship
