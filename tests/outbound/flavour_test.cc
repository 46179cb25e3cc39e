#include "outbound/flavour.h"

#include <gtest/gtest.h>

#include "outbound/outbound_fixture.h"

namespace tranship {
namespace {

using testing::OutboundPair;

struct FlavourCase {
    const char* name;
    std::vector<std::string> dest_before;  // host names in D:\DST
    const char* found;
    bool rename;
    const char* opened;                    // DOS name opened
    std::vector<std::string> dest_after;
    std::vector<std::string> log;
};

TEST(OpenDestination, KeepsTheMostUrgentFlavourOfEitherSide) {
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
        for (const std::string& name : c.dest_before) out.dest().write("dst/" + name, name);
        DestinationFile dest = open_destination(OutboundPair::dest_dir(), c.found);
        EXPECT_TRUE(dest.handle.is_open());
        EXPECT_EQ(std::string("D:\\DST\\") + c.opened, dest.path);
        dest.handle.reset();
        EXPECT_EQ(c.dest_after, out.dest().list("dst"));
        EXPECT_EQ(c.log, out.log().texts());
    }
}

}  // namespace
}  // namespace tranship
