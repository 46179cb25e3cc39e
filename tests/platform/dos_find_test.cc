#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/temp_drive.h"

namespace tranship {
namespace {

using testing::TempDrive;

std::vector<std::string> search(const std::string& pattern) {
    std::vector<std::string> names;
    platform::DirectorySearch state;
    std::string name;
    platform::DosError error;
    for (bool more = platform::dos_find_first(pattern, &state, &name, &error) == platform::Lookup::found; more;
         more = platform::dos_find_next(&state, &name)) {
        names.push_back(name);
    }
    return names;
}

TEST(DosFind, WildcardsFollowTheDosFieldRules) {
    struct Case {
        const char* pattern;
        const char* name;
        bool matches;
    };
    const Case cases[] = {
        {"????????.?LO", "1.FLO", true},
        {"????????.?LO", "0118006B.FLO", true},
        {"????????.?LO", "0118006b.hlo", true},
        {"????????.?LO", "0118006B.FLOX", false},
        {"????????.?LO", "README", false},
        {"????????.?LO", "0118006B.LO", false},
        {"*.BSY", "00010002.BSY", true},
        {"*.BSY", "00010002.bsy", true},
        {"*.bsy", "00010002.BSY", true},
        {"*.BSY", "00010002.BS", false},
        {"*.*", "README", true},
        {"*", "README", true},
        {"*", "README.TXT", false},
        {"AB??.FLO", "AB.FLO", true},   // "?" matches the blank padding
        {"?.FLO", "AB.FLO", false},
        {"A*Z.FLO", "AXYZ.FLO", true},  // "*" ends the field's comparison
        {"0001????.?UT", "0001FFFE.CUT", true},
        {"0001????.?UT", "0002FFFE.CUT", false},
        {"0001FFFE.MO?", "0001fffe.mo0", true},
        {"0001FFFE.MO?", "0001FFFE.MO", true},
        {"0001FFFE.MO?", "0001FFFE.TU0", false},
        {"*.*", "TOOLONGNAME.FLO", false},
    };
    for (const Case& row : cases) {
        EXPECT_EQ(row.matches, platform::dos_name_matches(row.pattern, row.name))
            << row.pattern << " " << row.name;
    }
}

TEST(DosFind, SeesOnlyOrdinaryFilesWithDosNamesInUpperCaseAndSorted) {
    TempDrive c('C');
    for (const char* name : {"0118006b.flo", "1.FLO", "0118006B.FLOX", "README", ".x.flo", "a+b.flo",
                             "a b.flo", "toolongname.flo", "two.dots.flo", "0001fffe.hlo", "ab.", "00010002.bsy"}) {
        c.write(std::string("OUT/") + name, "x");
    }
    c.make_dir("OUT/X.FLO");
    EXPECT_EQ((std::vector<std::string>{"0001FFFE.HLO", "0118006B.FLO", "1.FLO"}),
              search("C:\\OUT\\????????.?LO"));
    EXPECT_EQ(std::vector<std::string>{"00010002.BSY"}, search("c:\\out\\*.bsy"));
    EXPECT_EQ((std::vector<std::string>{"00010002.BSY", "0001FFFE.HLO", "0118006B.FLO", "1.FLO", "README"}),
              search("C:\\OUT\\*.*"));
    EXPECT_TRUE(search("C:\\OUT\\X.*").empty());
    EXPECT_TRUE(search("C:\\MISSING\\*.*").empty());
    EXPECT_TRUE(search("Q:\\*.*").empty());
}

TEST(DosFind, NamesThatDifferOnlyInCaseAreReportedOnce) {
    TempDrive c('C');
    c.write("AB.FLO", "");
    c.write("ab.flo", "");
    EXPECT_EQ(std::vector<std::string>{"AB.FLO"}, search("C:\\*.FLO"));
}

TEST(DosFind, SearchesKeepTheirOwnState) {
    TempDrive c('C');
    for (const char* name : {"b.flo", "a.flo", "c.flo", "x.hut", "y.hut"}) c.write(name, "");
    platform::DirectorySearch flow_files;
    platform::DirectorySearch packets;
    std::string flow_name;
    std::string packet_name;
    platform::DosError error;
    ASSERT_EQ(platform::Lookup::found, platform::dos_find_first("C:\\*.FLO", &flow_files, &flow_name, &error));
    EXPECT_EQ("A.FLO", flow_name);
    ASSERT_EQ(platform::Lookup::found, platform::dos_find_first("C:\\*.HUT", &packets, &packet_name, &error));
    EXPECT_EQ("X.HUT", packet_name);
    // A name removed after the search began is still reported: the search
    // holds what it saw.
    c.remove("c.flo");
    ASSERT_TRUE(platform::dos_find_next(&flow_files, &flow_name));
    EXPECT_EQ("B.FLO", flow_name);
    ASSERT_TRUE(platform::dos_find_next(&packets, &packet_name));
    EXPECT_EQ("Y.HUT", packet_name);
    EXPECT_FALSE(platform::dos_find_next(&packets, &packet_name));
    ASSERT_TRUE(platform::dos_find_next(&flow_files, &flow_name));
    EXPECT_EQ("C.FLO", flow_name);
    EXPECT_FALSE(platform::dos_find_next(&flow_files, &flow_name));
}

}  // namespace
}  // namespace tranship
