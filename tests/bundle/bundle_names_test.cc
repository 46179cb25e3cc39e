#include "bundle/bundle_names.h"

#include <gtest/gtest.h>

#include "common/run_settings.h"
#include "support/log_capture.h"

namespace tranship {
namespace {

TEST(NextBundleName, AdvancesTheCounterThenTheDay) {
    struct Case {
        char top;
        const char* before;
        const char* after;
    };
    const Case cases[] = {
        {'9', "MO0", "MO1"},
        {'9', "MO8", "MO9"},
        {'9', "MO9", "TU0"},
        {'9', "FR9", "SA0"},
        {'9', "SA9", "SU0"},   // the week starts over
        {'9', "TZ9", "TZ0"},   // TZ is a family of its own
        {'Z', "MO9", "MOA"},
        {'Z', "MOY", "MOZ"},
        {'Z', "MOZ", "TU0"},
        {'9', "MOB", "TU0"},   // a counter already past the top moves on at once
        {'9', "XY9", "SU0"},   // no day code
        {'9', "MO9X", "SU0"},  // a longer extension is no day code either
        {'9', "MO1X", "MO2X"},
        {'9', "mo9", "TU0"},   // a host name in lower case still names its day
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.before) + " under top " + c.top);
        testing::LogCapture log;
        settings().top_bundle_char = c.top;
        std::string path = std::string("D:\\OUT.1\\0001FFFE.") + c.before;
        next_bundle_name(path);
        EXPECT_EQ(std::string("D:\\OUT.1\\0001FFFE.") + c.after, path);
    }
}

TEST(NextBundleName, LeavesANameWithoutExtensionAlone) {
    testing::LogCapture log;
    // A dot in a directory's name is no extension of the bundle's.
    for (const std::string before : {"D:\\OUT\\0001FFFE", "D:\\OUT.1\\0001FFFE"}) {
        std::string path = before;
        next_bundle_name(path);
        EXPECT_EQ(before, path);
    }
}

TEST(NextDayEntry, FollowsTheWeekWithSundayAfterSaturday) {
    const int16_t expected[] = {1, 2, 3, 4, 5, 6, 0};
    for (int16_t day = 0; day < 7; ++day) {
        SCOPED_TRACE(day_table[static_cast<std::size_t>(day)]);
        EXPECT_EQ(expected[day], next_day_entry(day));
    }
}

}  // namespace
}  // namespace tranship
