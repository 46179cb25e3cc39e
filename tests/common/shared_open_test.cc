/*
 * Opens files on a temporary C: drive through shared_open and checks the handle, the path it
 * builds and the line it logs. Failures come from real conditions, such as a missing file, or from
 * a FaultPlan that makes chosen host opens fail. A refused access is tried a second time, and a
 * line is logged only when that attempt fails too.
 */
#include "common/shared_open.h"

#include <gtest/gtest.h>

#include "common/run_settings.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "support/fault_plan.h"
#include "support/log_capture.h"
#include "support/temp_drive.h"

namespace tranship {
namespace {

using testing::LogCapture;
using testing::TempDrive;

TEST(SharedOpen, JoinsDirectoryAndNameIntoThePathBuffer) {
    TempDrive c('C');
    LogCapture log;
    c.write("OUT/00010002.REQ", "x");
    std::string path;
    // This form fills path with directory and name joined, so the caller can go on using the full
    // name.
    platform::FileHandle handle(shared_open(path, "C:\\OUT\\", "00010002.REQ", OpenMode::read_only,
                                            ShareMode::compatibility));
    EXPECT_TRUE(handle.is_open());
    EXPECT_EQ("C:\\OUT\\00010002.REQ", path);
    EXPECT_TRUE(log.lines().empty());
}

TEST(SharedOpen, ReadWriteCreateMakesAnEmptyFileOrKeepsTheOldOne) {
    TempDrive c('C');
    LogCapture log;
    {
        // The block closes the handle before the new file is read back.
        platform::FileHandle handle(shared_open("C:\\NEW.REQ", OpenMode::read_write_create,
                                                ShareMode::compatibility));
        ASSERT_TRUE(handle.is_open());
    }
    EXPECT_EQ("", c.read("new.req"));
    c.write("OLD.REQ", "contents");
    platform::FileHandle handle(shared_open("C:\\OLD.REQ", OpenMode::read_write_create,
                                            ShareMode::compatibility));
    char buffer[4];
    platform::DosError error;
    // Reading 4 of the 8 bytes gives "cont", which shows that opening an existing file in this
    // mode does not truncate it.
    EXPECT_EQ(4, platform::dos_read(handle.get(), buffer, 4, &error));
    EXPECT_EQ("cont", std::string(buffer, 4));
    handle.reset();
    EXPECT_EQ("contents", c.read("OLD.REQ"));
}

TEST(SharedOpen, LogsOneLineWithTheReasonOnFailure) {
    TempDrive c('C');
    LogCapture log;
    c.write("tranship.00", "");
    struct Case {
        const char* path;
        OpenMode mode;
        const char* expected;
    };
    const Case cases[] = {
        {"C:\\MISSING.REQ", OpenMode::read_only, "no entity C:\\MISSING.REQ"},
        {"C:\\TRANSHIP.00", OpenMode::write_create_new, "file exists C:\\TRANSHIP.00"},
    };
    for (const Case& row : cases) {
        // One capture serves both rows, so the line of the first has to go before the second is
        // compared.
        log.clear();
        EXPECT_LT(shared_open(row.path, row.mode, platform::ShareMode::deny_none), 0);
        EXPECT_EQ(std::vector<std::string>{row.expected}, log.texts());
    }
}

TEST(SharedOpen, RetriesInCompatibilityModeAfterAccessDenied) {
    TempDrive c('C');
    LogCapture log;
    c.write("X.REQ", "x");
    testing::FaultPlan plan;
    plan.kind = testing::HostCallKind::open;
    // Without persistent only the first open is refused, so an open handle proves that there was a
    // second attempt. The first refusal leaves no line in the log.
    plan.fail_at = 1;
    plan.error = EACCES;
    {
        testing::ScopedFaults faults(plan);
        platform::FileHandle handle(shared_open("C:\\X.REQ", OpenMode::read_only,
                                                platform::ShareMode::deny_none));
        EXPECT_TRUE(handle.is_open());
    }
    EXPECT_EQ(1, plan.faults);
    EXPECT_TRUE(log.lines().empty());

    // A fresh plan also sets the counters back to zero.
    plan = testing::FaultPlan{};
    plan.kind = testing::HostCallKind::open;
    plan.fail_at = 1;
    // Now the second attempt is refused as well. Two failed opens still give a single log line.
    plan.persistent = true;
    plan.error = EACCES;
    {
        testing::ScopedFaults faults(plan);
        EXPECT_LT(shared_open("C:\\X.REQ", OpenMode::read_only, platform::ShareMode::deny_none), 0);
    }
    EXPECT_EQ(std::vector<std::string>{"access error C:\\X.REQ"}, log.texts());

    // Compatibility mode is tried again as well: the second answer stands.
    log.clear();
    plan = testing::FaultPlan{};
    plan.kind = testing::HostCallKind::open;
    plan.fail_at = 1;
    plan.error = EACCES;
    {
        testing::ScopedFaults faults(plan);
        platform::FileHandle handle(shared_open("C:\\X.REQ", OpenMode::read_only,
                                                platform::ShareMode::compatibility));
        EXPECT_TRUE(handle.is_open());
    }
    // Two host opens were made although the first one already asked for compatibility mode, so the
    // retry does not depend on the share mode.
    EXPECT_EQ(2, plan.calls);
    EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace tranship
