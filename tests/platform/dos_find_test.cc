/*
 * Checks how DOS wildcards match names and what directory searches report, using files that each
 * test makes on a TempDrive under the letter C. A file search starts with dos_find_first and goes
 * on with dos_find_next until that returns false, its progress held in a DirectorySearch owned by
 * the caller. dos_find_directories takes no such state and returns its whole list at once. Results
 * are compared as ordered lists of upper-case names, so sorting and spelling are tested along with
 * membership.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/names.h"
#include "support/temp_drive.h"

namespace tranship {
namespace {

using testing::TempDrive;

// Drains one search into a list, in the order reported. dos_find_first already delivers a name, so
// the body stores it before dos_find_next is called. An empty list means no match, no directory or
// a failure alike; a test that must tell these apart has to look at the Lookup value itself.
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
    // Name and extension are compared as separate fields, position by position. With ".?LO" the
    // extension "LO" fails: "?" takes the L, and then the pattern's L meets O. A lone "*" covers
    // the name field and leaves the extension blank, so README matches and README.TXT does not.
    // Names too long for their field, such as TOOLONGNAME.FLO or a four-letter extension, match
    // nothing, not even "*.*".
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

// Twelve names go in and five can come out: the rest have an extension or name that is too long, a
// leading or second dot, a plus sign, a blank or a trailing dot.
TEST(DosFind, SeesOnlyOrdinaryFilesWithDosNamesInUpperCaseAndSorted) {
    TempDrive c('C');
    for (const char* name : {"0118006b.flo", "1.FLO", "0118006B.FLOX", "README", ".x.flo", "a+b.flo",
                             "a b.flo", "toolongname.flo", "two.dots.flo", "0001fffe.hlo", "ab.", "00010002.bsy"}) {
#ifdef _WIN32
        // Windows drops a trailing dot from a name it creates: "ab." would be "ab".
        if (std::string(name) == "ab.") continue;
#endif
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

// Where the host tells case apart these are two files, elsewhere one; the expected list is the
// same.
TEST(DosFind, NamesThatDifferOnlyInCaseAreReportedOnce) {
    TempDrive c('C');
    c.write("AB.FLO", "");
    c.write("ab.flo", "");
    EXPECT_EQ(std::vector<std::string>{"AB.FLO"}, search("C:\\*.FLO"));
}

TEST(DosFind, SearchesKeepTheirOwnState) {
    TempDrive c('C');
    for (const char* name : {"b.flo", "a.flo", "c.flo", "x.hut", "y.hut"}) c.write(name, "");
    // Two searches run interleaved over the same directory, so a position kept anywhere but in the
    // caller's own state would mix their names.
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
    // The end of the packet search has not moved this one, which still has its third name to give.
    ASSERT_TRUE(platform::dos_find_next(&flow_files, &flow_name));
    EXPECT_EQ("C.FLO", flow_name);
    EXPECT_FALSE(platform::dos_find_next(&flow_files, &flow_name));
}

// Shows the two kinds of search as mirror images over one directory: the same pattern gives
// subdirectories here and the plain file 00010003.PNT through search.
TEST(DosFindDirectories, ListsSubDirectoriesOnlyAsAFileSearchListsFiles) {
    TempDrive c('C');
    for (const char* name : {"0118006b.pnt", "0001FFFE.PNT", "00010002.Pnt", "toolongname.pnt", ".0001.pnt", "x.y.pnt"})
        c.make_dir(std::string("out/") + name);
    c.write("out/00010003.pnt", "a file, not a point directory");
    c.make_dir("out/00010002.PNT");  // another spelling of a name already there
    c.make_dir("out/target");
#ifdef _WIN32
    // Links to directories need rights that a test does not have here.
    c.make_dir("out/0001000a.pnt");
#else
    ASSERT_EQ(0, ::symlink(c.host("out/target").c_str(), c.host("out/0001000a.pnt").c_str()));
#endif
    // Three names are no DOS names, two spellings of 00010002 fold into one, and the plain file is
    // left out. 0001000A is there although it may be a link: what it points to decides.
    EXPECT_EQ((std::vector<std::string>{"00010002.PNT", "0001000A.PNT", "0001FFFE.PNT", "0118006B.PNT"}),
              platform::dos_find_directories("c:\\OUT\\????????.pnt"));
    EXPECT_EQ(std::vector<std::string>{"TARGET"}, platform::dos_find_directories("C:\\OUT\\T*.*"));
    EXPECT_EQ(std::vector<std::string>{"00010003.PNT"}, search("C:\\OUT\\????????.PNT"));
    EXPECT_TRUE(platform::dos_find_directories("C:\\MISSING\\*.PNT").empty());
    EXPECT_TRUE(platform::dos_find_directories("Q:\\*.PNT").empty());
}

TEST(DosFindDirectories, SeesADirectoryMadeSinceTheLastListing) {
    TempDrive c('C');
    c.make_dir("out");
    // This first listing finds nothing; reusing it after the directory is made would hide the new
    // entry.
    EXPECT_TRUE(platform::dos_find_directories("C:\\OUT\\*.PNT").empty());
    platform::DosError error;
    ASSERT_TRUE(platform::dos_make_directory("C:\\OUT\\0118006B.PNT", &error));
    EXPECT_EQ(std::vector<std::string>{"0118006B.PNT"}, platform::dos_find_directories("C:\\OUT\\*.PNT"));
    EXPECT_TRUE(search("C:\\OUT\\*.*").empty());  // a directory is no file of a file search
}

}  // namespace
}  // namespace tranship
