/*
 * Checks how a node is claimed with .BSY flag files. claim_flag creates a temporary file named
 * after the task, renames it to the flag without replacing an existing one, and opens the flag
 * again; lock_node does this for the destination directory first and then for the source, taking
 * the first flag back if the second is refused. The tests make single host calls fail and then
 * check the result, the log and which files are left. The task number, the list of busy nodes and
 * the journal are state outside the calls, so tests set them up and clear them where they matter.
 */
#include "outbound/busy_flags.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <string>
#include <vector>

#include "common/move_journal.h"
#include "common/run_settings.h"
#include "log/log.h"
#include "outbound/outbound_fixture.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/host_calls.h"
#include "support/fault_plan.h"
#include "support/log_capture.h"
#include "support/scoped_host_calls.h"
#include "support/temp_drive.h"

namespace tranship {
namespace {

using testing::LogCapture;
using testing::OutboundPair;
using testing::ScopedHostCalls;
using testing::TempDrive;

// The number and the extension are set separately and have to agree: the extension is the number
// in two lower-case hex digits, so 10 goes with ".0a" and 255 with ".ff".
void set_task(int16_t task, const char* extension) {
    settings().task_number = task;
    settings().task_extension = extension;
}

TEST(ClaimFlag, CreatesTheFlagAndLeavesItOpen) {
    struct Case {
        int16_t task;
        const char* extension;
        std::string contents;
        const char* temp_name;
    };
    // Task 0 leaves an empty flag. Other tasks write their two hex digits, a newline and a zero
    // byte. The strings are built with an explicit length of 4, since the constructor would
    // otherwise stop at the zero byte and expect only 3.
    const Case cases[] = {
        {0, ".00", "", "C:\\OUT\\TRANSHIP.00"},
        {10, ".0a", std::string("0a\n\0", 4), "C:\\OUT\\TRANSHIP.0a"},
        {255, ".ff", std::string("ff\n\0", 4), "C:\\OUT\\TRANSHIP.ff"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extension);
        LogCapture log;
        TempDrive drive('C');
        drive.make_dir("out");
        set_task(c.task, c.extension);
        // High enough for the Create and Rename lines checked at the end of the loop to be logged.
        log_settings().level = 15;
        FlagClaim claim = claim_flag("C:\\OUT\\0118006B.BSY");
        EXPECT_EQ(ClaimResult::claimed, claim.result);
        ASSERT_TRUE(claim.handle.is_open());
        platform::DosError error;
        // Seeking by 0 from the current position only reports it. The handle stands at the start
        // of the flag, even for tasks whose contents were written before.
        EXPECT_EQ(0, platform::dos_seek(claim.handle.get(), 0, platform::SeekOrigin::current, &error));
        claim.handle.reset();
        // New names are lower case on the host, as Linux mailers make them.
        EXPECT_EQ(std::vector<std::string>{"0118006b.bsy"}, drive.list("out"));
        EXPECT_EQ(c.contents, drive.read("out/0118006b.bsy"));
        EXPECT_TRUE(log.has(std::string("Create: ") + c.temp_name));
        EXPECT_TRUE(log.has("Rename: C:\\OUT\\0118006B.BSY"));
    }
}

// The name asked for is upper case and the file on the host lower case, yet they count as the same
// flag. The other mailer's contents stay as they were, and a flag that is simply there is no
// error, so nothing is logged.
TEST(ClaimFlag, FailsWithoutTraceWhenTheFlagExists) {
    LogCapture log;
    TempDrive drive('C');
    drive.write("out/0118006b.bsy", "binkd");  // a Linux mailer's flag, in lower case
    const FlagClaim claim = claim_flag("C:\\OUT\\0118006B.BSY");
    EXPECT_EQ(ClaimResult::taken, claim.result);
    EXPECT_FALSE(claim.handle.is_open());
    EXPECT_EQ(std::vector<std::string>{"0118006b.bsy"}, drive.list("out"));
    EXPECT_EQ("binkd", drive.read("out/0118006b.bsy"));
    EXPECT_TRUE(log.lines().empty());
}

// A flag that cannot be looked up may be there: the claim fails as for a
// flag that exists, with the reason logged, and leaves nothing behind.
TEST(ClaimFlag, FlagThatCannotBeLookedUpIsNotFree) {
    LogCapture log;
    TempDrive drive('C');
    drive.make_dir("out");
    testing::FaultPlan plan;
    plan.kind = testing::HostCallKind::directory;
    // The first directory call is the one that fails, with EIO, so the claim stops at its lookup
    // of the flag.
    plan.fail_at = 1;
    plan.error = EIO;
    FlagClaim claim;
    {
        // The faults end with this block. The claim is declared outside it, so that drive.list
        // below reads the directory undisturbed.
        testing::ScopedFaults faults(plan);
        claim = claim_flag("C:\\OUT\\0118006B.BSY");
    }
    EXPECT_EQ(ClaimResult::taken, claim.result);
    EXPECT_FALSE(claim.handle.is_open());
    EXPECT_EQ(std::vector<std::string>{}, drive.list("out"));
    EXPECT_EQ(std::vector<std::string>{"input/output error C:\\OUT\\0118006B.BSY"}, log.texts());
    // The exclamation mark is the level 0 character, the one for errors; the busy report of
    // lock_node has an asterisk instead.
    EXPECT_EQ('!', log.lines().at(0).front());
}

// The temporary name depends on the task number alone, not on the flag. A leftover therefore stops
// its own task from claiming in that directory, while task 2 claims the same flag beside it.
TEST(ClaimFlag, LeftBehindTemporaryFileBlocksItsTaskOnly) {
    LogCapture log;
    TempDrive drive('C');
    drive.write("out/tranship.01", "");  // an interrupted run's
    set_task(1, ".01");
    EXPECT_EQ(ClaimResult::taken, claim_flag("C:\\OUT\\0118006B.BSY").result);
    EXPECT_EQ(std::vector<std::string>{"file exists C:\\OUT\\TRANSHIP.01"}, log.texts());
    ASSERT_FALSE(log.lines().empty()) << "no error line";
    EXPECT_EQ('!', log.lines().front().front());
    // Nobody deletes a temporary file that it did not create.
    EXPECT_EQ(std::vector<std::string>{"tranship.01"}, drive.list("out"));

    // Another task number uses its own temporary file.
    set_task(2, ".02");
    EXPECT_EQ(ClaimResult::claimed, claim_flag("C:\\OUT\\0118006B.BSY").result);
    EXPECT_EQ((std::vector<std::string>{"0118006b.bsy", "tranship.01"}), drive.list("out"));
}

TEST(ClaimFlag, FlagThatDoesNotOpenAgainIsRemoved) {
    LogCapture log;
    TempDrive drive('C');
    drive.make_dir("out");
    // The first open creates the temporary file; the reopening of the flag
    // after the rename fails.
    static int opens;
    // The counter is static because the lambda captures nothing, and it is set here because a
    // static keeps its value if the test is repeated in one process.
    opens = 0;
    FlagClaim claim;
    {
        ScopedHostCalls fakes;
        fakes.set(&platform::HostCalls::open, [](const char* path, int flags, mode_t mode) {
            // Fails as open(2) does, with -1 and errno set; the first open, which makes the
            // temporary file, goes through to the host.
            if (++opens == 2) {
                errno = EMFILE;
                return -1;
            }
            return platform::real_host_calls().open(path, flags, mode);
        });
        claim = claim_flag("C:\\OUT\\0118006B.BSY");
    }
    EXPECT_EQ(ClaimResult::unopened, claim.result);
    // Exactly two opens also shows that the failed one is not tried again.
    EXPECT_EQ(2, opens);
    EXPECT_FALSE(claim.handle.is_open());
    // The rename had already succeeded, so the flag carried its final name. Left there, it would
    // keep the node busy with nobody working on it.
    EXPECT_TRUE(drive.list("out").empty());
    EXPECT_EQ(std::vector<std::string>{"too many open files C:\\OUT\\0118006B.BSY"}, log.texts());
}

TEST(ClaimFlag, RenameRefusedLeavesNothingBehind) {
    LogCapture log;
    TempDrive drive('C');
    drive.make_dir("out");
    // Another claimant's flag appears between the test and the rename.
    FlagClaim claim;
    {
        ScopedHostCalls fakes;
        // The lookup before it found no flag, so only the refusing rename can notice the other
        // claimant. EEXIST then counts as taken, and the temporary file is removed.
        fakes.set(&platform::HostCalls::rename_noreplace, [](const char*, const char*) {
            errno = EEXIST;
            return -1;
        });
        claim = claim_flag("C:\\OUT\\0118006B.BSY");
    }
    EXPECT_EQ(ClaimResult::taken, claim.result);
    EXPECT_TRUE(drive.list("out").empty());
    EXPECT_FALSE(claim.handle.is_open());
}

// The flag takes the flow file's name with the extension BSY, so 00010002.FLO is guarded by
// 00010002.BSY on both sides. "Busy 1" is the destination and "Busy 2" the source, which shows the
// order of the claims. The listings hold nothing but the flags, so no temporary file stays behind,
// and a successful lock adds nothing to busy_nodes.
TEST(LockNode, ClaimsBothSidesAndClosesThem) {
    OutboundPair out;
    const LogCapture& log = out.log();
    log_settings().level = 15;
    const NodeLock lock = lock_node(OutboundPair::source_dir(), OutboundPair::dest_dir(), "00010002.FLO");
    EXPECT_EQ(LockResult::locked, lock.result);
    EXPECT_EQ("D:\\DST\\00010002.BSY", lock.dest_flag);
    EXPECT_EQ("C:\\SRC\\00010002.BSY", lock.source_flag);
    EXPECT_EQ(std::vector<std::string>{"00010002.bsy"}, out.dest().list("dst"));
    EXPECT_EQ(std::vector<std::string>{"00010002.bsy"}, out.source().list("src"));
    const std::vector<std::string> texts = log.texts();
    ASSERT_FALSE(texts.empty()) << "no Busy lines";
    EXPECT_EQ("Busy 1: D:\\DST\\00010002.BSY", texts.front());
    EXPECT_TRUE(log.has("Busy 2: C:\\SRC\\00010002.BSY"));
    EXPECT_TRUE(settings().busy_nodes.empty());
}

// A mailer that removes old flags (binkd's kill-old-bsy) goes by their time:
// the run's flags are links of one file and share one time, which each
// claim sets anew, so that none looks older than its claim.
TEST(LockNode, EachClaimGivesTheRunsFlagsItsTime) {
    OutboundPair out;
    // With a journal in use the claims are links of the run's one anchor file; without it the two
    // flags would not share a time.
    use_journal(OutboundPair::dest_dir());
    ASSERT_EQ(LockResult::locked, lock_node(OutboundPair::source_dir(), OutboundPair::dest_dir(), "00010002.FLO").result);
    // Ages whatever lies in the directory to 1000 seconds after the epoch. The first flag can only
    // pass the check below if the second claim renews the shared time.
    for (const std::string& name : out.dest().list("dst")) out.dest().set_mtime("dst/" + name, 1000);
    ASSERT_EQ(LockResult::locked, lock_node(OutboundPair::source_dir(), OutboundPair::dest_dir(), "00010003.FLO").result);
    // A minute of slack, so that small differences between the clock and the file system's time do
    // not matter; 1000 is far below it in any case.
    const time_t claimed = std::time(nullptr) - 60;
    for (const char* flag : {"dst/00010002.bsy", "dst/00010003.bsy"}) {
        struct stat status {};
        ASSERT_EQ(0, ::stat(out.dest().host(flag).c_str(), &status)) << flag;
        EXPECT_GT(status.st_mtime, claimed) << flag;
    }
    // The journal outlives this test's directories unless it is dropped here, and later tests
    // claim without one.
    forget_journals();
}

// The claims' temporary files, "tranship.xx", by their host name.
static bool is_temporary_flag(const char* host_path) {
    const std::string path(host_path);
    return path.compare(path.rfind('/') + 1, 9, "tranship.") == 0;
}

// A temporary file that cannot be made on a full disk (or in a directory
// this user may not write) is a failed claim, which ends the run as mail
// not moved, never a busy node that a timer would retry for ever; only a
// temporary name already taken means someone else is at work.
TEST(LockNode, TemporaryFileRefusedByTheHostIsAFailureNotABusyNode) {
    struct Case {
        const char* what;
        bool journaled;  // with a journal the temporary file is a link of the run's anchor
        int host_errno;
        LockResult lock_result;
    };
    // The errno decides, not the call: EEXIST means busy both for a created and for a linked
    // temporary file, while ENOSPC and EACCES mean failed.
    const Case cases[] = {
        {"created, full disk", false, ENOSPC, LockResult::failed},
        {"created, no write access", false, EACCES, LockResult::failed},
        {"created, name taken", false, EEXIST, LockResult::busy},
        {"linked, full disk", true, ENOSPC, LockResult::failed},
        {"linked, name taken", true, EEXIST, LockResult::busy},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OutboundPair out;
        if (c.journaled) use_journal(OutboundPair::dest_dir());
        // Static, so that the two lambdas can read it without capturing; it is set anew for each
        // row.
        static int refused_errno;
        refused_errno = c.host_errno;
        NodeLock lock;
        {
            ScopedHostCalls fakes;
            fakes.set(&platform::HostCalls::open, [](const char* path, int flags, mode_t mode) {
                // Refuses only the exclusive creation of a temporary name. Opens of other files,
                // such as those of the journal, still reach the host.
                if ((flags & O_EXCL) != 0 && is_temporary_flag(path)) {
                    errno = refused_errno;
                    return -1;
                }
                return platform::real_host_calls().open(path, flags, mode);
            });
            // The journaled rows come through here, since their temporary file is made by a link.
            // Links to other names are passed on.
            fakes.set(&platform::HostCalls::link, [](const char* from, const char* to) {
                if (!is_temporary_flag(to))
                    return platform::real_host_calls().link(from, to);
                errno = refused_errno;
                return -1;
            });
            lock = lock_node(OutboundPair::source_dir(), OutboundPair::dest_dir(), "00010002.FLO");
        }
        EXPECT_EQ(c.lock_result, lock.result) << ::testing::PrintToString(out.log().texts());
        // The node is noted as busy in exactly the rows that end as busy. A failed claim must not
        // add it to the list.
        EXPECT_EQ(c.lock_result == LockResult::busy, !settings().busy_nodes.empty());
        EXPECT_FALSE(out.dest().exists("dst/00010002.bsy"));
        // Empties the list for the next row: the third row notes the node, and the fourth expects
        // none.
        settings().busy_nodes.clear();
        if (c.journaled) forget_journals();
    }
}

TEST(ClaimFlag, TemporaryFileRefusedByTheHostIsAFailedClaim) {
    LogCapture log;
    TempDrive drive('C');
    drive.make_dir("out");
    set_task(1, ".01");
    FlagClaim claim;
    {
        ScopedHostCalls fakes;
        fakes.set(&platform::HostCalls::open, [](const char* path, int flags, mode_t mode) {
            // Any exclusive creation is refused here, whatever its name, so the claim cannot make
            // its temporary file. The result is failed rather than taken, with an error line and
            // nothing left in the directory.
            if ((flags & O_EXCL) != 0) {
                errno = ENOSPC;
                return -1;
            }
            return platform::real_host_calls().open(path, flags, mode);
        });
        claim = claim_flag("C:\\OUT\\TASK.01");
    }
    EXPECT_EQ(ClaimResult::failed, claim.result);
    EXPECT_FALSE(claim.handle.is_open());
    EXPECT_TRUE(drive.list("out").empty());
    ASSERT_FALSE(log.lines().empty());
    EXPECT_EQ('!', log.lines().front().front());
}

// The empty source_flag shows that lock_node stops at the refused destination and never gets to
// the source. The report is a level 1 line, hence the asterisk.
TEST(LockNode, DestinationFlagPresent) {
    OutboundPair out;
    const LogCapture& log = out.log();
    out.dest().write("dst/00010002.BSY", "");
    const NodeLock lock = lock_node(OutboundPair::source_dir(), OutboundPair::dest_dir(), "00010002.FLO");
    EXPECT_EQ(LockResult::busy, lock.result);
    // Nothing was created on either side; the source side was not tried.
    EXPECT_EQ(std::vector<std::string>{"00010002.BSY"}, out.dest().list("dst"));
    EXPECT_TRUE(out.source().list("src").empty());
    EXPECT_TRUE(lock.source_flag.empty());
    ASSERT_EQ(1u, log.lines().size());
    EXPECT_EQ("Busy 00010002.FLO -> DST              2:1/2", log.texts()[0]);
    EXPECT_EQ('*', log.lines()[0].front());
}

// The destination is claimed before the source turns out to be taken, so that claim has to be
// undone. Only the run's own flag goes; the other mailer's stays.
TEST(LockNode, SourceFlagPresentRemovesTheDestinationFlag) {
    OutboundPair out;
    const LogCapture& log = out.log();
    out.source().write("src/00010002.bsy", "");  // a Linux mailer's, in lower case
    EXPECT_EQ(LockResult::busy, lock_node(OutboundPair::source_dir(), OutboundPair::dest_dir(), "00010002.FLO").result);
    EXPECT_TRUE(out.dest().list("dst").empty());
    EXPECT_EQ(std::vector<std::string>{"00010002.bsy"}, out.source().list("src"));
    EXPECT_EQ(std::vector<std::string>{"Busy 00010002.FLO -> DST              2:1/2"}, log.texts());
}

// Ten refused locks give two lines, one for each file name: the pass count does not matter, but
// the FLO and the CUT of the same node are reported separately.
TEST(LockNode, BusyFileReportedOncePerRun) {
    OutboundPair out;
    const LogCapture& log = out.log();
    out.dest().write("dst/00010002.bsy", "");
    for (int pass = 0; pass < 5; ++pass) {
        EXPECT_EQ(LockResult::busy, lock_node(OutboundPair::source_dir(), OutboundPair::dest_dir(), "00010002.FLO").result);
        EXPECT_EQ(LockResult::busy, lock_node(OutboundPair::source_dir(), OutboundPair::dest_dir(), "00010002.CUT").result);
    }
    EXPECT_EQ((std::vector<std::string>{"Busy 00010002.FLO -> DST              2:1/2",
                                        "Busy 00010002.CUT -> DST              2:1/2"}),
              log.texts());
    // The list has the CUT before the FLO, although the FLO was reported first.
    EXPECT_EQ((std::vector<std::string>{"00010002.CUT", "00010002.FLO"}), settings().busy_nodes);
}

// Case counts here, unlike in the lookup of flags: the lower-case name is a second entry, and only
// the third call, a true repeat, stays silent.
TEST(NoteBusyNode, ComparesNamesExactly) {
    LogCapture log;
    working().current_node.dest_dir_label = "OUT";
    working().current_node.node_address_text = "1:2/3";
    note_busy_node("00020003.FLO");
    note_busy_node("00020003.flo");
    note_busy_node("00020003.FLO");
    EXPECT_EQ(2u, log.lines().size());
}

}  // namespace
}  // namespace tranship
