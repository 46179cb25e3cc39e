/*
 * Checks the helpers that cut a DOS path into directory, name and extension and put it together
 * again, mostly with tables of literal cases. A directory keeps its closing separator and an
 * extension keeps its dot, so the parts of a full path can be handed straight back to join_path.
 * The log test raises the shared log level to show the detail lines.
 */
#include "common/path_names.h"

#include <gtest/gtest.h>

#include "common/run_settings.h"
#include "log/log.h"
#include "support/log_capture.h"

namespace tranship {
namespace {

TEST(SplitPath, CutsDirectoryNameAndExtension) {
    testing::LogCapture log;
    struct Case {
        const char* path;
        const char* directory;
        const char* name;
        const char* extension;
    };
    // The cut comes after the last backslash, slash or colon, and a dot counts only behind that
    // point: OUT.DIR\FILE has no extension. A name that is nothing but a dot and letters is all
    // extension.
    const Case cases[] = {
        {"C:\\OUT\\00010002.FLO", "C:\\OUT\\", "00010002", ".FLO"},
        {"C:\\OUT\\README", "C:\\OUT\\", "README", ""},
        {"00010002.FLO", "", "00010002", ".FLO"},
        {"C:\\OUT.DIR\\FILE", "C:\\OUT.DIR\\", "FILE", ""},
        {"C:NAME.EXT", "C:", "NAME", ".EXT"},
        {"\\VAR\\SPOOL\\OUT\\0001FFFE.MO3", "\\VAR\\SPOOL\\OUT\\", "0001FFFE", ".MO3"},
        {"/var/out/x.mo0", "/var/out/", "x", ".mo0"},
        {".HIDDEN", "", "", ".HIDDEN"},
        {"C:\\FLAGS\\", "C:\\FLAGS\\", "", ""},
        {"", "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const PathParts parts = split_path(c.path);
        EXPECT_EQ(c.directory, parts.directory);
        EXPECT_EQ(c.name, parts.name);
        EXPECT_EQ(c.extension, parts.extension);
    }
}

TEST(JoinPath, PutsASeparatorAndADotWhereMissing) {
    testing::LogCapture log;
    struct Case {
        const char* directory;
        const char* name;
        const char* extension;
        const char* result;
    };
    // Only a closing backslash counts as a separator here, so "C:" and "/var/" both get one added.
    // An empty extension still yields the dot, as in "C:\NAME.".
    const Case cases[] = {
        {"", "00010002", ".FLO", "\\00010002.FLO"},
        {"C:\\FLAGS\\", "TASK", ".05", "C:\\FLAGS\\TASK.05"},
        {"C:\\FLAGS", "TASK", ".05", "C:\\FLAGS\\TASK.05"},
        {"C:\\", "NAME", "", "C:\\NAME."},
        {"C:\\", "NAME", "EXT", "C:\\NAME.EXT"},
        {"C:", "NAME", ".EXT", "C:\\NAME.EXT"},
        {"/var/", "x", ".y", "/var/\\x.y"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.directory) + " + " + c.name + " + " + c.extension);
        EXPECT_EQ(c.result, join_path(c.directory, c.name, c.extension));
    }
}

TEST(PathNames, LogDetailLinesAtLevel16Only) {
    testing::LogCapture log;
    (void)split_path("C:\\OUT\\A.B");
    EXPECT_TRUE(log.lines().empty());
    // The level is raised after the first split, which had to stay silent at the default level.
    log_settings().level = 16;
    (void)split_path("C:\\OUT\\A.B");
    (void)join_path("C:\\OUT\\", "A", ".B");
    const std::vector<std::string> expected = {
        "Split:  C:\\OUT\\A.B", "  Path: C:\\OUT\\", "  Name: A", "  Ext:  .B",
        "Made:   C:\\OUT\\A.B", "  Path: C:\\OUT\\", "  Name: A", "  Ext:  .B",
    };
    EXPECT_EQ(expected, log.texts());
}

TEST(FindFileName, FindsThePositionAfterTheLastSeparator) {
    EXPECT_EQ(7u, find_file_name("C:\\OUT\\X.Y"));
    EXPECT_EQ(0u, find_file_name("X.Y"));
    EXPECT_EQ(0u, find_file_name(""));
    EXPECT_EQ(7u, find_file_name("C:\\OUT\\"));
    EXPECT_EQ(2u, find_file_name("C:X"));
    EXPECT_EQ(8u, find_extension("C:\\OUT\\X.Y"));
    EXPECT_EQ(0u, find_extension(".A"));
    // Without an extension the result is the length of the path, here 10, the place where
    // with_extension appends.
    EXPECT_EQ(10u, find_extension("C:\\OUT.D\\X"));
    EXPECT_EQ("C:\\OUT\\TS00002A.JRC", with_extension("C:\\OUT\\TS00002A.JNL", ".JRC"));
    EXPECT_EQ("C:\\OUT.D\\X.BSY", with_extension("C:\\OUT.D\\X", ".BSY"));
}

}  // namespace
}  // namespace tranship
