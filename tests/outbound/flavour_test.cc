/*
 * Checks which name a node's mail gets when a file of one flavour arrives where files of another
 * may already wait, and what is left on disk when the move fails. The first table calls
 * open_destination directly and compares the opened path, the directory and the log. The second
 * runs append_packet or merge_flow_file inside as_one_move, some rows with a host call made to
 * fail, and compares names and bytes on both sides. Both build a new OutboundPair per row, so that
 * no row depends on the files of the one before.
 */
#include "outbound/flavour.h"

#include <gtest/gtest.h>

#include "outbound/flow_merge.h"
#include "outbound/outbound_fixture.h"
#include "outbound/packet_append.h"
#include "support/fault_plan.h"
#include "support/samples.h"

namespace tranship {
namespace {

using testing::OutboundPair;

struct FlavourCase {
    const char* name;
    std::vector<std::string> dest_before;  // host names in D:\DST
    const char* found;
    // Goes into settings().rename_flavours; when false, the arriving name is opened as it is, even
    // beside another flavour.
    bool rename;
    const char* opened;                    // DOS name opened
    // Compared element by element, so the names must stand in the order the listing gives them,
    // here sorted.
    std::vector<std::string> dest_after;
    // The exact log texts; an empty list demands that nothing was logged, as when a file joins a
    // more urgent one.
    std::vector<std::string> log;
};

TEST(OpenDestination, KeepsTheMostUrgentFlavourOfEitherSide) {
    // Where several flavours wait below the arriving one, just the highest is renamed: with HLO
    // and FLO present, an arriving DLO turns FLO into DLO and HLO stays.
    const FlavourCase cases[] = {
        {"nothing there", {}, "00010002.CUT", true, "00010002.CUT", {"00010002.cut"}, {}},
        {"crash over hold renames",
         {"00010002.hut"},
         "00010002.CUT",
         true,
         "00010002.CUT",
         {"00010002.cut"},
         {"Ren  00010002.HUT as 00010002.CUT     2:1/2"}},
        {"hold into crash joins it", {"00010002.cut"}, "00010002.HUT", true, "00010002.CUT",
         {"00010002.cut"}, {}},
        {"direct above normal", {"00010002.hlo", "00010002.dlo"}, "00010002.FLO", true,
         "00010002.DLO", {"00010002.dlo", "00010002.hlo"}, {}},
        {"highest lower flavour takes the name",
         {"00010002.hlo", "00010002.flo"},
         "00010002.DLO",
         true,
         "00010002.DLO",
         {"00010002.dlo", "00010002.hlo"},
         {"Ren  00010002.FLO as 00010002.DLO     2:1/2"}},
        {"immediate over hold renames",
         {"0001000c.hlo"},
         "0001000C.ILO",
         true,
         "0001000C.ILO",
         {"0001000c.ilo"},
         {"Ren  0001000C.HLO as 0001000C.ILO     2:1/2"}},
        {"immediate over crash renames",
         {"00010002.cut"},
         "00010002.IUT",
         true,
         "00010002.IUT",
         {"00010002.iut"},
         {"Ren  00010002.CUT as 00010002.IUT     2:1/2"}},
        {"crash into immediate joins it", {"00010002.ilo"}, "00010002.CLO", true, "00010002.ILO",
         {"00010002.ilo"}, {}},
        {"hold into immediate joins it", {"00010002.iut"}, "00010002.HUT", true, "00010002.IUT",
         {"00010002.iut"}, {}},
        {"same flavour", {"00010002.CUT"}, "00010002.CUT", true, "00010002.CUT", {"00010002.CUT"}, {}},
        {"norename makes a new file beside", {"00010002.hut"}, "00010002.CUT", false, "00010002.CUT",
         {"00010002.cut", "00010002.hut"}, {}},
        {"short names are not reconciled", {"1.hut"}, "1.CUT", true, "1.CUT", {"1.cut", "1.hut"}, {}},
        {"other nodes untouched", {"00010003.hut"}, "00010002.CUT", true, "00010002.CUT",
         {"00010002.cut", "00010003.hut"}, {}},
    };
    for (const FlavourCase& c : cases) {
        SCOPED_TRACE(c.name);
        OutboundPair out;
        settings().rename_flavours = c.rename;
        // Each file holds its own name as filler; this test compares names, not contents.
        for (const std::string& name : c.dest_before) out.dest().write("dst/" + name, name);
        DestinationFile dest = open_destination(OutboundPair::dest_dir(), c.found);
        EXPECT_TRUE(dest.handle.is_open());
        EXPECT_EQ(std::string("D:\\DST\\") + c.opened, dest.path);
        // Closed first, so that the directory is not listed with the destination still open.
        dest.handle.reset();
        EXPECT_EQ(c.dest_after, out.dest().list("dst"));
        EXPECT_EQ(c.log, out.log().texts());
    }
}

// The rename that raises a node's flavour is part of the move: a move that
// fails takes it back (held mail stays held), and a rename that fails fails
// the move, so that the node never has two files of one kind.
TEST(OpenDestination, FlavourRenameStandsOrFallsWithItsMove) {
    // A packet without messages: the header, then the two zero bytes that end it.
    const std::string held = testing::packet_header() + std::string(2, '\0');
    const struct {
        const char* what;
        const char* dest_name;
        std::string dest;
        const char* source_name;
        std::string source;
        testing::HostCallKind fault;
        bool expected;
    } cases[] = {
        {"a bad crash packet", "00010002.hut", held, "00010002.CUT", "not a packet", testing::HostCallKind::any, false},
        {"a crash packet whose rename fails", "00010002.hut", held, "00010002.CUT",
         testing::packet_header() + std::string(2, '\0'), testing::HostCallKind::rename, false},
        {"a crash flow file that cannot be written", "00010002.hlo", "/files/held.txt\n", "00010002.CLO",
         "/files/crash.txt\n", testing::HostCallKind::write, false},
        {"a crash flow file whose rename fails", "00010002.hlo", "/files/held.txt\n", "00010002.CLO",
         "/files/crash.txt\n", testing::HostCallKind::rename, false},
        {"an immediate flow file", "00010002.hlo", "/files/held.txt\n", "00010002.ILO", "/files/now.txt\n",
         testing::HostCallKind::any, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        OutboundPair out;
        out.dest().write(std::string("dst/") + c.dest_name, c.dest);
        std::string source_host = c.source_name;
        // tolower is undefined for a negative char, hence the cast to unsigned char.
        for (char& ch : source_host) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        out.source().write("src/" + source_host, c.source);
        ASSERT_TRUE(out.open_source(c.source_name));
        testing::FaultPlan plan;
        plan.kind = c.fault;
        // Rows of kind any run without an injected fault: the bad packet must fail by its content
        // alone, and the immediate flow file must succeed. The others fail from their first call
        // of that kind.
        plan.fail_at = c.fault == testing::HostCallKind::any ? 0 : 1;
        plan.persistent = true;
        bool result;
        {
            testing::ScopedFaults faults(plan);
            result = testing::as_one_move([&] {
                // The last letter tells the kinds apart: 00010002.cut ends in t and is a packet,
                // 00010002.clo ends in o and is a flow file.
                return source_host.back() == 't'
                           ? append_packet(out.source_file(), OutboundPair::dest_dir(), c.source_name)
                           : merge_flow_file(out.source_file(), OutboundPair::source_dir(), OutboundPair::dest_dir(), c.source_name);
            });
        }
        out.close_source();
        EXPECT_EQ(c.expected, result);
        if (result) {
            EXPECT_EQ((std::vector<std::string>{source_host}), out.dest().list("dst"));
            // Plain joining fits flow files, which are lists of lines. A packet row expected to
            // succeed would need another check, since the first packet's end marker would hide the
            // second.
            EXPECT_EQ(c.dest + c.source, out.dest().read("dst/" + source_host));
        } else {
            // The old name alone must remain: a flavour rename left standing would show up here as
            // the source's name.
            EXPECT_EQ((std::vector<std::string>{c.dest_name}), out.dest().list("dst"));
            EXPECT_EQ(c.dest, out.dest().read(std::string("dst/") + c.dest_name));
            EXPECT_EQ(c.source, out.source().read("src/" + source_host));
        }
    }
}

}  // namespace
}  // namespace tranship
