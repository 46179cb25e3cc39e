/*
 * Checks how log_message stamps, filters and cuts its lines on the console and in the log file,
 * and how format_date_time writes a time. LogCapture holds the console lines; the file lies on a
 * TempDrive, is opened with open_log and is read back after its handle in log_settings() is reset.
 * Tests that compare dates replace the host clock through FixedClock. log_settings(), today() and
 * message_line() are state outside the single call, so several tests depend on the order of their
 * log_message calls.
 */
#include "log/log.h"

#include <gtest/gtest.h>

#include <ctime>

#include "common/run_settings.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/host_calls.h"
#include "support/log_capture.h"
#include "support/scoped_host_calls.h"
#include "support/temp_drive.h"

namespace tranship {
namespace {

using testing::LogCapture;
using testing::TempDrive;

// fake_now takes no argument, so the time it returns has to sit in a global, which FixedClock::set
// changes.
time_t fixed_now = 0;
time_t fake_now() { return fixed_now; }

// Fixes the clock at a local date and time while it lives.
class FixedClock {
public:
    FixedClock(int year, int month, int day, int hour, int minute, int second) {
        set(year, month, day, hour, minute, second);
        fakes_.set(&platform::HostCalls::now, fake_now);
    }
    // Static, so that a test can move the time on while its clock is in place: the fake reads
    // fixed_now at each call.
    static void set(int year, int month, int day, int hour, int minute, int second) {
        std::tm local{};
        local.tm_year = year - 1900;
        local.tm_mon = month - 1;
        local.tm_mday = day;
        local.tm_hour = hour;
        local.tm_min = minute;
        local.tm_sec = second;
        // With -1 mktime itself works out whether summer time applies. A fixed 0 would put a
        // summer date an hour off in zones that have it.
        local.tm_isdst = -1;
        fixed_now = std::mktime(&local);
    }

private:
    testing::ScopedHostCalls fakes_;
};

// Leaves the open file in log_settings().file, where the test must reset it before reading
// TEST.LOG. A failed ASSERT in here returns from this helper only, not from the calling test.
void open_log(const TempDrive& drive) {
    platform::DosError error;
    log_settings().file.reset(
        platform::dos_open(drive.dos("TEST.LOG"), platform::OpenMode::append_create,
                           platform::ShareMode::compatibility, &error));
    ASSERT_TRUE(log_settings().file.is_open());
}

TEST(LogMessage, StampsLinesWithLevelCharacterDateAndTag) {
    LogCapture log;
    FixedClock clock(1994, 4, 3, 14, 5, 9);
    struct Case {
        int16_t level;
        const char* expected;
    };
    // Levels 0 to 4 each have their own character, 5 and 9 a blank, and -1 gives the bare text
    // with no stamp at all.
    const Case cases[] = {
        {0, "! 03 Apr 14:05:09 TSHP text"}, {1, "* 03 Apr 14:05:09 TSHP text"},
        {2, "+ 03 Apr 14:05:09 TSHP text"}, {3, ": 03 Apr 14:05:09 TSHP text"},
        {4, "# 03 Apr 14:05:09 TSHP text"}, {5, "  03 Apr 14:05:09 TSHP text"},
        {9, "  03 Apr 14:05:09 TSHP text"}, {-1, "text"},
    };
    for (const Case& c : cases) {
        log.clear();
        log_message(c.level, "%s", "text");
        ASSERT_EQ(1u, log.lines().size()) << c.level;
        EXPECT_EQ(c.expected, log.lines()[0]) << c.level;
    }
    // Raised so that a level 14 line gets through; its character is D.
    log_settings().level = 16;
    log.clear();
    log_message(14, "Look %s", "x");
    EXPECT_EQ("D 03 Apr 14:05:09 TSHP Look x", log.lines().at(0));
}

TEST(LogMessage, FiltersByLevelOnConsoleAndInLogFile) {
    struct Case {
        int16_t log_level;
        int16_t level;
        bool console;
        bool file;
    };
    // The file takes levels from 0 up to the log level. The console is more generous: at log level
    // 1 a level 5 line still shows there, and at 6 a level 9 line does, but 14 does not. Level -1
    // goes to the console alone, even at log level 16.
    const Case cases[] = {
        {6, 14, false, false}, {6, 0, true, true},      {6, 5, true, true},
        {14, 11, true, true},  {14, 14, true, true},    {14, 15, false, false},
        {14, 16, false, false}, {1, 5, true, false},    {1, 1, true, true},
        {1, 0, true, true},    {16, -1, true, false},   {6, 9, true, false},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE("log level " + std::to_string(row.log_level) + ", line level " +
                     std::to_string(row.level));
        TempDrive c('C');
        LogCapture log;
        log_settings().level = row.log_level;
        open_log(c);
        log_message(row.level, "line");
        log_settings().file.reset();
        EXPECT_EQ(row.console ? 1u : 0u, log.lines().size());
        EXPECT_EQ(row.file, c.read("test.log").find("line") != std::string::npos);
    }
}

TEST(LogMessage, SeparatesRunsWithOneEmptyLineBeforeTheFirstLoggedLine) {
    TempDrive c('C');
    LogCapture log;
    FixedClock clock(2026, 12, 22, 10, 0, 0);
    open_log(c);
    log_message(14, "dropped");  // filtered: writes nothing, keeps the separator pending
    log_message(-1, "console only");
    log_message(0, "first");
    log_message(5, "second");
    log_settings().file.reset();
    // The empty line stands before "first" and not before "second". The console-only line did not
    // use it up either.
    EXPECT_EQ("\n! 22 Dec 10:00:00 TSHP first\n  22 Dec 10:00:00 TSHP second\n", c.read("test.log"));
}

// Descriptor 2 is standard error; for the others the fake answers that they are no terminal.
int standard_error_is_terminal(int fd) { return fd == 2 ? 1 : 0; }

// A screen is 79 columns wide; cron's mail, a pipe and the journal are not,
// and get every line whole. The log file always does.
TEST(LogMessage, CutsConsoleLinesAt79CharactersOnlyOnATerminal) {
    for (const bool terminal : {true, false}) {
        SCOPED_TRACE(terminal ? "terminal" : "no terminal");
        TempDrive c('C');
        LogCapture log;
        testing::ScopedHostCalls fakes;
        if (terminal) fakes.set(&platform::HostCalls::isatty, standard_error_is_terminal);
        open_log(c);
        const std::string text(100, 'x');
        log_message(0, "%s", text.c_str());
        log_message(-1, "%s", text.c_str());
        log_settings().file.reset();
        // The stamp "! 22 Dec 10:00:00 TSHP " takes 2 + 7 + 9 + 5 = 23 characters, so the whole
        // line has 123 and the cut one 79.
        const std::size_t shown = terminal ? 79u : 23u + 100u;
        EXPECT_EQ(shown, log.lines().at(0).size());
        EXPECT_EQ(std::string(terminal ? 79u : 100u, 'x'), log.lines().at(1));
        EXPECT_EQ((terminal ? 79u : 100u) + 1, message_line().size());  // the level -1 line
        const std::string file = c.read("test.log");
        EXPECT_NE(std::string::npos, file.find(" TSHP " + text + "\n"));
    }
}

TEST(LogMessage, WritesPercentSignsInMessageTextsUnchanged) {
    TempDrive c('C');
    LogCapture log;
    open_log(c);
    // The argument holds conversions of its own. Were the finished text used as a format again,
    // its %s and %d would ask for arguments that do not exist.
    log_message(0, "Unknown statement: %s", "COPY 100%s %d");
    log_settings().file.reset();
    EXPECT_EQ("Unknown statement: COPY 100%s %d", log.texts().at(0));
    EXPECT_NE(std::string::npos, c.read("test.log").find("Unknown statement: COPY 100%s %d\n"));
}

TEST(LogMessage, FirstStampedLineFixesTodayForTheWholeRun) {
    LogCapture log;
    FixedClock clock(2026, 12, 19, 23, 59, 59);  // a Saturday
    log_message(-1, "banner");
    // A level -1 line carries no stamp, so it leaves the day open; the level 5 line after it sets
    // the day.
    EXPECT_FALSE(today().set);
    log_message(5, "Start");
    FixedClock::set(2026, 12, 20, 0, 0, 5);  // past midnight: Sunday
    log_message(5, "later");
    ASSERT_TRUE(today().set);
    // Saturday is 6 in tm_wday counting. Had the later line set the day again, Sunday's 0 would
    // stand here.
    EXPECT_EQ(6, today().today_entry);
    EXPECT_EQ(6, today().new_bundle_day);
    // Local midnight of the first stamped line's day; the hour, minute and second stay zero from
    // the initialisation.
    std::tm midnight{};
    midnight.tm_year = 2026 - 1900;
    midnight.tm_mon = 11;
    midnight.tm_mday = 19;
    midnight.tm_isdst = -1;
    EXPECT_EQ(static_cast<int64_t>(std::mktime(&midnight)), today().start_of_today);
}

TEST(LogMessage, DroppedLinesChangeNothing) {
    LogCapture log;
    log_message(5, "kept");
    const std::string kept = message_line();
    log_message(15, "dropped");
    // A dropped line must not reach the buffer either, which still holds the last line that got
    // through.
    EXPECT_EQ(kept, message_line());
}

TEST(FormatDateTime, GivesMonthDayTwoDigitYearAndTime) {
    std::tm local{};
    local.tm_year = 100;
    local.tm_mon = 0;
    local.tm_mday = 1;
    local.tm_isdst = -1;
    EXPECT_EQ("01/01/00 00:00:00", format_date_time(std::mktime(&local)));
    // Clears what mktime filled in for the first date. tm_year counts from 1900, so 100 above
    // gives "00" and 94 below gives "94".
    local = std::tm{};
    local.tm_year = 94;
    local.tm_mon = 3;
    local.tm_mday = 23;
    local.tm_hour = 14;
    local.tm_min = 5;
    local.tm_sec = 9;
    local.tm_isdst = -1;
    EXPECT_EQ("04/23/94 14:05:09", format_date_time(std::mktime(&local)));
}

}  // namespace
}  // namespace tranship
