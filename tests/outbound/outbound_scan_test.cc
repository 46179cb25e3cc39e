/*
 * Runs the outbound scan on a throwaway pair of source and destination directories and judges it
 * by what it leaves: the result's two flags, the files on both sides and the log lines in order. A
 * typical test writes files, runs a scan, often with faked or failing host calls, and checks once
 * the fakes are gone. The fakes are plain functions without captures, so they share
 * namespace-scope variables with the tests, which must set or clear these before the scan. Most
 * scans go through a helper that also closes the journals; calling the scan directly leaves them
 * open for a second scan.
 */
#include "outbound/outbound_scan.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <ostream>

#include "common/move_journal.h"
#include "control/config_file.h"
#include "log/log.h"
#include "outbound/outbound_fixture.h"
#include "outbound/testing.h"
#include "platform/console.h"
#include "platform/host_calls.h"
#include "platform/testing.h"
#include "support/fault_plan.h"
#include "support/fault_sweep.h"
#include "support/journal_handover.h"
#include "support/samples.h"
#include "support/scoped_host_calls.h"
#include "support/thread_order.h"

namespace tranship {

// GoogleTest finds this printer by argument-dependent lookup, so it has to stay in the named
// namespace. In the unnamed one below it would not be found, and a failed comparison would not
// show the two flags in words.
void PrintTo(const ScanResult& result, std::ostream* out) {
    *out << (result.pending ? "pending" : "not pending") << (result.failed ? ", failed" : "");
}

namespace {

using testing::OutboundPair;

// The member that is not named keeps its default, so comparing with one of these checks both flags
// at once: a scan that is expected to be pending must also not have failed, and the other way
// round.
constexpr ScanResult nothing_left{};
constexpr ScanResult pending{.pending = true};
constexpr ScanResult failed{.failed = true};

// Tests give their files different tags, so that reading a destination back shows which packet
// ended up under the name.
std::string packet(char tag) { return testing::mail_packet(tag, 1); }

// A scan as the driver runs it, with the run's journals closed after it.
ScanResult scan(const CopyPath& path, const char* pattern, OutboundKind kind) {
    // The result is kept first because the journals are closed before returning. The closing runs
    // inside the caller's fakes or faults, so its host calls meet them too.
    const ScanResult result = scan_outbound(path, pattern, kind);
    close_journals();
    return result;
}

// A path without address filters. The zone appears as the first number of the logged addresses:
// with zone 2 the file 00010003.cut is logged as 2:1/3. The directories are in drive-letter form,
// as the log lines show them, while the tests write the same files under src/ and dst/.
CopyPath copy_path(int16_t zone) {
    CopyPath path;
    path.zone = zone;
    path.source_dir = OutboundPair::source_dir();
    path.dest_dir = OutboundPair::dest_dir();
    return path;
}

TEST(ScanOutbound, MovesPacketsAndRemovesBothBusyFlags) {
    OutboundPair out;
    // Eight hex digits name the node: four for the net, four for the node number. The files are
    // written in the opposite order to the one in which the log is expected to list them.
    out.source().write("src/0001fffe.hut", packet('a'));
    out.source().write("src/00010003.cut", packet('b'));
    EXPECT_EQ(nothing_left, scan(copy_path(2), "????????.?UT", OutboundKind::packet));
    EXPECT_EQ((std::vector<std::string>{}), out.source().list("src"));
    EXPECT_EQ((std::vector<std::string>{"00010003.cut", "0001fffe.hut"}), out.dest().list("dst"));
    // The node number is shown as a signed 16-bit value: FFFE is 65534, which is -2 in 16 bits.
    EXPECT_EQ((std::vector<std::string>{"Copy 00010003.CUT -> DST              2:1/3",
                                        "Copy 0001FFFE.HUT -> DST              2:1/-2"}),
              out.log().texts());
}

TEST(ScanOutbound, NoOutPassesOverNormalPacketsSilently) {
    OutboundPair out;
    settings().no_out = true;
    out.source().write("src/00010002.out", packet('a'));
    out.source().write("src/00010002.hut", packet('b'));
    // The packet that is passed over stays in the source, yet the scan is neither pending nor
    // failed, and only the .hut file gets a log line.
    EXPECT_EQ(nothing_left, scan(copy_path(2), "????????.?UT", OutboundKind::packet));
    EXPECT_EQ((std::vector<std::string>{"00010002.out"}), out.source().list("src"));
    EXPECT_EQ(std::vector<std::string>{"Copy 00010002.HUT -> DST              2:1/2"},
              out.log().texts());
}

TEST(ScanOutbound, ReadsTheNodeAddressTheWayTheConversionStops) {
    OutboundPair out;
    out.source().write("src/00010002.hut", packet('a'));
    out.source().write("src/00g10003.hut", packet('b'));  // net stops at G: node kept
    out.source().write("src/zz010004.hut", packet('c'));  // nothing read: net and node kept
    EXPECT_EQ(nothing_left, scan(copy_path(2), "????????.?UT", OutboundKind::packet));
    // The address carries over from one file to the next. The first file sets 1/2; in 00G10003 the
    // net reads "00", which is 0, and the conversion stops at G, so the node stays 2; ZZ010004
    // changes nothing and is logged with 0/2 again.
    EXPECT_EQ((std::vector<std::string>{"Copy 00010002.HUT -> DST              2:1/2",
                                        "Copy 00G10003.HUT -> DST              2:0/2",
                                        "Copy ZZ010004.HUT -> DST              2:0/2"}),
              out.log().texts());
}

TEST(ScanOutbound, ReadsTheNodeAddressOfNamesShorterThanEightCharacters) {
    OutboundPair out;
    out.source().write("src/00050007.hut", packet('a'));
    out.source().write("src/0123456.hut", packet('b'));  // "0123,456.,": both halves read
    out.source().write("src/abc.hut", packet('c'));      // "ABC.,HUT,": net only, node kept
    EXPECT_EQ(nothing_left, scan(copy_path(2), "????????.?UT", OutboundKind::packet));
    // The halves are hex: 0123 is 291, 456 is 1110 and ABC is 2748. The last file reads no node
    // number, so 1110 stays from the file before it. The name is padded to twelve characters,
    // which keeps the arrows in one column.
    EXPECT_EQ((std::vector<std::string>{"Copy 00050007.HUT -> DST              2:5/7",
                                        "Copy 0123456.HUT  -> DST              2:291/1110",
                                        "Copy ABC.HUT      -> DST              2:2748/1110"}),
              out.log().texts());
}

TEST(ScanOutbound, AddressFilterSkipsUnlistedNodesOnlyUnderSlashA) {
    for (bool listed_only : {false, true}) {
        OutboundPair out;
        settings().only_listed_addresses = listed_only;
        out.source().write("src/00010002.hut", packet('a'));
        CopyPath path = copy_path(3);
        // The path is scanned as zone 3 while its one entry begins with 2, so 3:1/2 is not listed.
        // Without the setting the entry has no effect and the packet moves.
        path.filters.push_back({2, -1, -1});
        EXPECT_EQ(nothing_left, scan(path, "????????.?UT", OutboundKind::packet));
        if (listed_only) {
            // A skipped file leaves the result as nothing left, since it is not waiting for
            // anything. Its line names the source directory, not the destination.
            EXPECT_EQ(std::vector<std::string>{"Skip 00010002.HUT -> SRC              3:1/2"},
                      out.log().texts());
            EXPECT_TRUE(out.source().exists("src/00010002.hut"));
        } else {
            EXPECT_FALSE(out.source().exists("src/00010002.hut"));
        }
    }
    OutboundPair out;
    settings().only_listed_addresses = true;
    out.source().write("src/00010002.hut", packet('a'));
    EXPECT_EQ(nothing_left, scan(copy_path(3), "????????.?UT", OutboundKind::packet));
    EXPECT_FALSE(out.source().exists("src/00010002.hut"));  // no entries: every node passes
}

// A packet of a batch that is refused takes back the flavour rename that its
// planning made: the held packet stays held, beside a crash one that moves.
TEST(ScanOutbound, ABadCrashPacketLeavesTheHeldPacketHeld) {
    OutboundPair out;
    out.dest().write("dst/00010002.hut", packet('h'));
    out.dest().write("dst/00010003.hut", packet('i'));
    out.source().write("src/00010002.cut", "not a packet");
    out.source().write("src/00010003.cut", packet('c'));
    // Both crash packets find a held packet of their node, whose name changes from .hut to .cut
    // for the merge. For 1/2 the source is no packet, so the old name and the old content must
    // both come back; for 1/3 the new name stays.
    EXPECT_EQ(failed, scan(copy_path(2), "????????.?UT", OutboundKind::packet));
    EXPECT_EQ((std::vector<std::string>{"00010002.hut", "00010003.cut"}), out.dest().list("dst"));
    EXPECT_EQ(packet('h'), out.dest().read("dst/00010002.hut"));
    EXPECT_EQ(std::vector<std::string>{"00010002.cut"}, out.source().list("src"));
}

TEST(ScanOutbound, BusyNodeStaysPendingWhileOthersMove) {
    OutboundPair out;
    out.dest().write("dst/00010002.bsy", "");  // a Linux mailer's lower-case flag
    out.source().write("src/00010002.hut", packet('a'));
    out.source().write("src/00010003.hut", packet('b'));
    // A busy node makes the scan pending but does not stop it: 1/3 is still moved. The flag of the
    // other program must be in the destination afterwards, as it is not this run's to delete.
    EXPECT_EQ(pending, scan(copy_path(2), "????????.?UT", OutboundKind::packet));
    EXPECT_EQ((std::vector<std::string>{"00010002.hut"}), out.source().list("src"));
    EXPECT_EQ((std::vector<std::string>{"00010002.bsy", "00010003.hut"}), out.dest().list("dst"));
    EXPECT_EQ("Busy 00010002.HUT -> DST              2:1/2", out.log().texts().at(0));
}

TEST(ScanOutbound, FailedMergeKeepsTheSourceAndIsPendingOnlyForAccessDenied) {
    {
        // A directory stands where the request list should be written, so the merge cannot open
        // its destination. That counts as something that may pass, so the result is pending and
        // not failed.
        OutboundPair out;  // the destination list is a directory: access denied
        out.dest().make_dir("dst/00010002.req");
        out.source().write("src/00010002.req", "x\n");
        EXPECT_EQ(pending, scan(copy_path(2), "????????.REQ", OutboundKind::request_list));
        EXPECT_TRUE(out.source().exists("src/00010002.req"));
    }
    {
        OutboundPair out;
        out.source().write("src/00010002.req", "x\n");
        testing::FaultPlan plan;
        plan.kind = testing::HostCallKind::write;
        plan.fail_at = 1;
        // Each write from the first one on fails, so no retry inside the scan can succeed. This is
        // a failure and not a pending file, unlike the denied access above.
        plan.persistent = true;
        // Declared outside the block so that the faults end before the checks. The reads and
        // listings below would otherwise run under the same failing calls.
        ScanResult result;
        {
            testing::ScopedFaults faults(plan);
            result = scan(copy_path(2), "????????.REQ", OutboundKind::request_list);
        }
        EXPECT_EQ(failed, result);
        EXPECT_EQ("x\n", out.source().read("src/00010002.req"));
        EXPECT_EQ((std::vector<std::string>{"00010002.req"}), out.source().list("src"));
    }
}

// Holds the deletions in the order in which they were asked for. It outlives a test, so a test has
// to clear it before its scan.
std::vector<std::string> unlinked;
int recording_unlink(const char* path) {
    const std::string text = path;
    // Finds the slash before the last one, so that the directory stays in the record and tells the
    // two sides apart: /tmp/x/src/00010002.hut is kept as src/00010002.hut. The entry is made
    // before the real call, so it stands even if the deletion fails.
    const std::size_t slash = text.rfind('/', text.rfind('/') - 1);
    unlinked.push_back(text.substr(slash + 1));
    return platform::real_host_calls().unlink(path);
}
int refuse_source_open(const char* path, int flags, mode_t mode) {
    // O_RDONLY is 0 on Linux and cannot be tested as a bit, so the access mode is masked out
    // first. Only read-only opens of this node's source files are refused; opens for writing go to
    // the real call.
    if (std::string(path).find("/src/00010002.") != std::string::npos && (flags & O_ACCMODE) == O_RDONLY) {
        errno = ENOENT;
        return -1;
    }
    return platform::real_host_calls().open(path, flags, mode);
}

TEST(ScanOutbound, DeletesTheSourceThenTheDestinationFlagThenTheSourceFlag) {
    OutboundPair out;
    out.source().write("src/00010002.hut", packet('a'));
    unlinked.clear();
    ScanResult result;
    {
        testing::ScopedHostCalls fakes;
        fakes.set(&platform::HostCalls::unlink, recording_unlink);
        result = scan(copy_path(2), "????????.?UT", OutboundKind::packet);
    }
    EXPECT_EQ(nothing_left, result);
    // The run's anchor of its flags and its journal go last, once the
    // deletions the journal covers are flushed.
    ASSERT_EQ(5u, unlinked.size());
    // The packet's source goes while both busy flags still stand. The destination's flag is
    // dropped next, and the source's flag is the last of the three.
    EXPECT_EQ((std::vector<std::string>{"src/00010002.hut", "dst/00010002.bsy", "src/00010002.bsy"}),
              std::vector<std::string>(unlinked.begin(), unlinked.begin() + 3));
    // A search that may only match at position 0 is a test for a prefix: the result is 0 if the
    // text starts with it and npos if not.
    EXPECT_EQ(0u, unlinked[3].rfind("dst/ts", 0));
    EXPECT_EQ(".flg", unlinked[3].substr(unlinked[3].size() - 4));
    EXPECT_EQ(".jnl", unlinked[4].substr(unlinked[4].size() - 4));
}

TEST(ScanOutbound, SourceThatDoesNotOpenStaysUnlockedAndIsNotPending) {
    OutboundPair out;
    out.source().write("src/00010002.hut", packet('a'));
    out.source().write("src/00010003.hut", packet('b'));
    ScanResult result;
    {
        testing::ScopedHostCalls fakes;
        fakes.set(&platform::HostCalls::open, refuse_source_open);
        result = scan(copy_path(2), "????????.?UT", OutboundKind::packet);
    }
    // The file is still on the disk, but the refused open reports that it does not exist, so there
    // is nothing to wait for and the scan counts as done. The listing below also shows that no
    // busy flag was left for the file.
    EXPECT_EQ(nothing_left, result);
    EXPECT_EQ((std::vector<std::string>{"00010002.hut"}), out.source().list("src"));
    EXPECT_EQ((std::vector<std::string>{"00010003.hut"}), out.dest().list("dst"));
    // The file that does not open gets no Copy line, only the reason with its full path. The next
    // node's file moves as usual.
    EXPECT_EQ((std::vector<std::string>{"no entity C:\\SRC\\00010002.HUT",
                                        "Copy 00010003.HUT -> DST              2:1/3"}),
              out.log().texts());
}

// Raises the signal before each positioned write and then does the write. The noting handlers must
// be installed by then, since the default action of SIGTERM would end the process here.
ssize_t signalling_write(int fd, const void* buffer, size_t count, off_t offset) {
    std::raise(SIGTERM);
    return platform::real_host_calls().pwrite(fd, buffer, count, offset);
}

// The signal handlers stay installed in the process that runs the scan, so
// the scan runs in a child process of its own.
TEST(ScanOutboundDeathTest, SignalEndsTheScanAfterTheFileBeingMoved) {
    // In this style the child runs the test program afresh up to the death test instead of going
    // on from a bare fork, which matters when threads may be running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto run = [] {
        bool ok = false;
        std::string source_dir;
        std::string dest_dir;
        {
            // The pair lives in a block of its own because std::exit does not destroy local
            // objects. Leaving the block first lets the pair's destructor run before the process
            // ends.
            OutboundPair out;
            source_dir = out.source().host_dir();
            dest_dir = out.dest().host_dir();
            out.source().write("src/00010002.hut", packet('a'));
            out.source().write("src/00010003.hut", packet('b'));
            platform::install_signal_notes();
            ScanResult result;
            {
                testing::ScopedHostCalls fakes;
                fakes.set(&platform::HostCalls::pwrite, signalling_write);
                result = scan(copy_path(2), "????????.?UT", OutboundKind::packet);
            }
            // The signal comes during the first packet's write. That packet must still arrive
            // whole and leave the source, while the second stays untouched and makes the scan
            // pending.
            ok = result.pending && out.source().list("src") == std::vector<std::string>{"00010003.hut"} &&
                 out.dest().list("dst") == std::vector<std::string>{"00010002.hut"};
        }
        // The exit code carries the verdict to the parent, which checks nothing else about the
        // child.
        std::exit(ok ? 0 : 1);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
}

std::vector<std::string> seen_during_write;
std::string watched_source;
std::string watched_dest;

// Lists both directories before the write goes through, so the names show what stood on each side
// while the packet was being written. With several writes a name can appear more than once.
ssize_t watching_write(int fd, const void* buffer, size_t count, off_t offset) {
    for (const std::string& name : testing::list_host_dir(watched_source)) seen_during_write.push_back("src/" + name);
    for (const std::string& name : testing::list_host_dir(watched_dest)) seen_during_write.push_back("dst/" + name);
    return platform::real_host_calls().pwrite(fd, buffer, count, offset);
}

// The host file that a descriptor has open.
std::string path_of_fd(int fd) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[4096];
    // readlink does not end the text with a zero byte, so the string is built from the returned
    // length. On failure the path is empty, which matches none of the endings the fakes look for,
    // and they pass the call on.
    const ssize_t length = ::readlink(link, target, sizeof target - 1);
    return length > 0 ? std::string(target, static_cast<std::size_t>(length)) : std::string();
}

bool ends_with(const std::string& text, const std::string& end) {
    // The sizes are compared first, because the subtraction would wrap around for a text shorter
    // than the ending.
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The barrier's flushes of the three packets fail; those that put them back
// go through.
int packet_flushes_to_fail = 0;
int failing_packet_flush(int fd) {
    // Only descriptors of .hut files use up the count, so flushes of other files reach the real
    // call and do not shift which packets fail.
    if (ends_with(path_of_fd(fd), ".hut") && packet_flushes_to_fail > 0) {
        --packet_flushes_to_fail;
        errno = EIO;
        return -1;
    }
    return platform::real_host_calls().fdatasync(fd);
}
// The same failures, reported without an errno.
int failing_packet_flush_without_errno(int fd) {
    const int result = failing_packet_flush(fd);
    // The failure stays but its reason is wiped, since errno 0 stands for no error. Calling the
    // other fake keeps the same counter in use.
    if (result != 0) errno = 0;
    return result;
}
int failing_syncfs(int) {
    errno = EIO;
    return -1;
}
// pthread_create returns its error number instead of setting errno, so returning EAGAIN is the
// whole failure.
int no_thread(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) { return EAGAIN; }

ssize_t failing_second_packet_write(int fd, const void* buffer, size_t count, off_t offset) {
    // The slash is part of the ending, so it is the whole file name that has to match. The write
    // fails as on a full disk for this file alone, and the files before and after it are written
    // normally.
    if (ends_with(path_of_fd(fd), "/00010003.hut")) {
        errno = ENOSPC;
        return -1;
    }
    return platform::real_host_calls().pwrite(fd, buffer, count, offset);
}

// Packets of several nodes go in one batch, made durable by one barrier:
// when the barrier fails, in either form, in its thread or (no thread to be
// had) on the caller's, no file of the batch counts as moved. Each file's
// failure is logged in the file's own place, and nothing is left behind.
TEST(ScanOutbound, ABarrierThatFailsTakesBackTheWholeBatch) {
    using platform::BarrierKind;
    // A null function pointer leaves the real call in place, so a row fakes only the flush that
    // its kind of barrier uses. With thread set to false the creation of the thread is refused as
    // well, and the barrier has to run on the caller's thread.
    struct Case {
        const char* what;
        BarrierKind kind;
        int (*fdatasync)(int);
        int (*syncfs)(int);
        bool thread;
        testing::ThreadOrder order;
    };
    const Case cases[] = {
        {"a packet's flush fails", BarrierKind::file_flushes, failing_packet_flush, nullptr, true,
         testing::ThreadOrder::at_start},
        {"a flush fails without saying why", BarrierKind::file_flushes, failing_packet_flush_without_errno, nullptr,
         true, testing::ThreadOrder::at_start},
        {"a flush fails on this thread", BarrierKind::file_flushes, failing_packet_flush, nullptr, false,
         testing::ThreadOrder::at_start},
        {"the syncfs fails", BarrierKind::file_system_sync, nullptr, failing_syncfs, true,
         testing::ThreadOrder::at_start},
        {"the syncfs fails after the caller went on", BarrierKind::file_system_sync, nullptr, failing_syncfs, true,
         testing::ThreadOrder::at_join},
        {"the syncfs fails on this thread", BarrierKind::file_system_sync, nullptr, failing_syncfs, false,
         testing::ThreadOrder::at_start},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.what);
        OutboundPair out;
        out.source().write("src/00010002.hut", packet('a'));
        out.source().write("src/00010003.hut", packet('b'));
        // This node already has a packet waiting, so its file is appended and logged with Add.
        // Taking the batch back must therefore restore the old content and not just delete a new
        // file.
        out.dest().write("dst/00010004.hut", packet('o'));
        out.source().write("src/00010004.hut", packet('c'));
        ScanResult result;
        // One failure for each of the three packets. A higher count would also hit the flushes
        // that put the files back. It is set for each row because the fake counts it down to 0.
        packet_flushes_to_fail = 3;
        // The call returns the kind that was in force, which is put back after the scan so that
        // the row's choice does not reach later tests.
        const BarrierKind before = platform::set_barrier_kind(row.kind);
        {
            testing::ScopedHostCalls fakes;
            testing::use_thread_order(platform::host_calls(), row.order);
            if (row.fdatasync) fakes.set(&platform::HostCalls::fdatasync, row.fdatasync);
            if (row.syncfs) fakes.set(&platform::HostCalls::syncfs, row.syncfs);
            if (!row.thread) fakes.set(&platform::HostCalls::pthread_create, no_thread);
            result = scan(copy_path(2), "????????.?UT", OutboundKind::packet);
        }
        platform::set_barrier_kind(before);
        EXPECT_EQ(failed, result);
        EXPECT_EQ((std::vector<std::string>{"00010002.hut", "00010003.hut", "00010004.hut"}),
                  out.source().list("src"));
        EXPECT_EQ((std::vector<std::string>{"00010004.hut"}), out.dest().list("dst"));
        EXPECT_EQ(packet('o'), out.dest().read("dst/00010004.hut"));
        // One barrier failed for all three, but each file reports it directly under its own Copy
        // line, just as if the files had been moved one after the other. The lines are the same
        // for each row, with or without an errno.
        EXPECT_EQ((std::vector<std::string>{
                      "Copy 00010002.HUT -> DST              2:1/2", "Unable to write D:\\DST\\00010002.HUT",
                      "Copy 00010003.HUT -> DST              2:1/3", "Unable to write D:\\DST\\00010003.HUT",
                      "Copy 00010004.HUT -> DST          Add 2:1/4", "Unable to write D:\\DST\\00010004.HUT"}),
                  out.log().texts());
    }
}

TEST(ScanOutbound, AFileThatFailsInABatchLeavesTheOthersMovedAndItsLineInPlace) {
    OutboundPair out;
    out.source().write("src/00010002.hut", packet('a'));
    out.source().write("src/00010003.hut", packet('b'));
    out.source().write("src/00010004.hut", packet('c'));
    ScanResult result;
    {
        testing::ScopedHostCalls fakes;
        fakes.set(&platform::HostCalls::pwrite, failing_second_packet_write);
        result = scan(copy_path(2), "????????.?UT", OutboundKind::packet);
    }
    // One lost file is enough to fail the scan, although the files before and after it did move
    // and left the source.
    EXPECT_EQ(failed, result);
    EXPECT_EQ((std::vector<std::string>{"00010003.hut"}), out.source().list("src"));
    EXPECT_EQ((std::vector<std::string>{"00010002.hut", "00010004.hut"}), out.dest().list("dst"));
    EXPECT_EQ((std::vector<std::string>{"Copy 00010002.HUT -> DST              2:1/2",
                                        "Copy 00010003.HUT -> DST              2:1/3",
                                        "Unable to write D:\\DST\\00010003.HUT",
                                        "Copy 00010004.HUT -> DST              2:1/4"}),
              out.log().texts());
}

// However the packets fall into batches, and whenever a batch's barrier
// ends while the next one is planned, the run does the same: the same
// files in the same places, the same lines in the same order, a node's
// second file after its first has landed.
TEST(ScanOutbound, BatchesOfAnySizeGiveTheSameMovesAndLines) {
    // All that a run shows to the outside. Two runs count as the same if every member is equal,
    // including the content of the packet that was merged into a waiting one.
    struct Outcome {
        ScanResult result;
        std::vector<std::string> source;
        std::vector<std::string> dest;
        std::string waiting;
        std::vector<std::string> lines;
    };
    // Builds the same scene for each limit, so that the limit is the only difference between runs.
    // The 00010003.hut file fails in each of them, which tests that a failure keeps its place in
    // the log as well.
    const auto run = [](std::size_t nodes) {
        OutboundPair out;
        for (const char* name : {"00010002.cut", "00010002.hut", "00010003.hut", "00010004.hut", "00010005.hut",
                                 "00010006.cut"})
            out.source().write(std::string("src/") + name, packet(name[7]));
        // Makes one of the nodes a merge, whose content is then compared as well.
        out.dest().write("dst/00010004.hut", packet('o'));
        set_batch_nodes(nodes);
        Outcome outcome;
        {
            testing::ScopedHostCalls fakes;
            fakes.set(&platform::HostCalls::pwrite, failing_second_packet_write);
            outcome.result = scan(copy_path(2), "????????.?UT", OutboundKind::packet);
        }
        // Puts the limit back to 0, the value the reference run uses, so that it does not stay in
        // force after the test.
        set_batch_nodes(0);
        outcome.source = out.source().list("src");
        outcome.dest = out.dest().list("dst");
        outcome.waiting = out.dest().read("dst/00010004.hut");
        outcome.lines = out.log().texts();
        return outcome;
    };
    // The reference run is checked against written-out values first. Comparing the runs only with
    // each other would let the same mistake in all of them pass.
    const Outcome whole = run(0);
    EXPECT_EQ(failed, whole.result);
    EXPECT_EQ((std::vector<std::string>{"00010003.hut"}), whole.source);
    // The hold packet of 1/2 joins its crash packet, which took the name.
    EXPECT_EQ((std::vector<std::string>{"00010002.cut", "00010004.hut", "00010005.hut", "00010006.cut"}), whole.dest);
    EXPECT_EQ((std::vector<std::string>{
                  "Copy 00010002.CUT -> DST              2:1/2", "Copy 00010002.CUT -> DST          Add 2:1/2",
                  "Copy 00010003.HUT -> DST              2:1/3", "Unable to write D:\\DST\\00010003.HUT",
                  "Copy 00010004.HUT -> DST          Add 2:1/4", "Copy 00010005.HUT -> DST              2:1/5",
                  "Copy 00010006.CUT -> DST              2:1/6"}),
              whole.lines);
    // Five nodes have mail, 1/2 to 1/6, so limits of 1, 2 and 3 cut the run at different places.
    // Node 1/2 has two files, the second of which must join the first.
    for (const std::size_t nodes : {std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
        SCOPED_TRACE(nodes);
        const Outcome batched = run(nodes);
        EXPECT_EQ(whole.result, batched.result);
        EXPECT_EQ(whole.source, batched.source);
        EXPECT_EQ(whole.dest, batched.dest);
        EXPECT_EQ(whole.waiting, batched.waiting);
        EXPECT_EQ(whole.lines, batched.lines);
    }
}

// An inode of 0 means that the flag was not seen during a write.
struct FlagInodes {
    ino_t source = 0;
    ino_t dest = 0;
    nlink_t links = 0;
};
FlagInodes flags_during_write;

ssize_t noting_flag_inodes(int fd, const void* buffer, size_t count, off_t offset) {
    // Looks at the flags only while a packet is being written, when both should be held. The
    // destination's directory is taken from the descriptor's own path, the source's from the
    // variable that the test sets. The link count is read from the destination's flag.
    if (ends_with(path_of_fd(fd), ".hut")) {
        struct stat status {};
        const std::string dest = path_of_fd(fd);
        const std::string dir = dest.substr(0, dest.rfind('/'));
        if (::stat((dir + "/00010002.bsy").c_str(), &status) == 0) {
            flags_during_write.dest = status.st_ino;
            flags_during_write.links = status.st_nlink;
        }
        if (::stat((watched_source + "/00010002.bsy").c_str(), &status) == 0)
            flags_during_write.source = status.st_ino;
    }
    return platform::real_host_calls().pwrite(fd, buffer, count, offset);
}

int refusing_link(const char*, const char*) {
    // EPERM is what link reports on a file system that has no hard links.
    errno = EPERM;
    return -1;
}

// A run's busy flags are links of one file whose identity its journal holds,
// so that a claim needs no flush of its own; where the file system refuses
// links, each claim makes a file of its own as before.
TEST(ScanOutbound, BusyFlagsAreLinksOfOneFileWhereTheFileSystemAllows) {
    for (const bool links_refused : {false, true}) {
        SCOPED_TRACE(links_refused ? "links refused" : "links allowed");
        OutboundPair out;
        out.source().write("src/00010002.hut", packet('a'));
        watched_source = out.source().host("src");
        // Cleared for each round, or the inodes seen in the first round could pass for those of
        // the second.
        flags_during_write = {};
        ScanResult result;
        {
            testing::ScopedHostCalls fakes;
            fakes.set(&platform::HostCalls::pwrite, noting_flag_inodes);
            if (links_refused) fakes.set(&platform::HostCalls::link, refusing_link);
            result = scan(copy_path(2), "????????.?UT", OutboundKind::packet);
        }
        EXPECT_EQ(nothing_left, result);
        // Both flags must have been seen. If neither had been, both inodes would be 0 and the
        // comparison below would call them the same file.
        ASSERT_NE(0u, flags_during_write.dest);
        ASSERT_NE(0u, flags_during_write.source);
        // With links allowed the two names share one inode, and with links refused they must be
        // two different files.
        EXPECT_EQ(!links_refused, flags_during_write.dest == flags_during_write.source);
        // The anchor and the two flags.
        EXPECT_EQ(links_refused ? 1u : 3u, flags_during_write.links);
        EXPECT_EQ((std::vector<std::string>{"00010002.hut"}), out.dest().list("dst"));
        EXPECT_EQ((std::vector<std::string>{}), out.source().list("src"));
    }
}

TEST(ScanOutbound, HoldsLowerCaseBusyFlagsOnBothSidesWhileTheNodeMoves) {
    OutboundPair out;
    out.source().write("src/00010002.hut", packet('a'));
    watched_source = out.source().host("src");
    watched_dest = out.dest().host("dst");
    seen_during_write.clear();
    ScanResult result;
    {
        testing::ScopedHostCalls fakes;
        fakes.set(&platform::HostCalls::pwrite, watching_write);
        result = scan(copy_path(2), "????????.?UT", OutboundKind::packet);
    }
    EXPECT_EQ(nothing_left, result);
    // Shows that the fake was reached at all, so that a missing flag below cannot be put down to a
    // scan that wrote nothing.
    ASSERT_FALSE(seen_during_write.empty());
    EXPECT_NE(std::find(seen_during_write.begin(), seen_during_write.end(), "src/00010002.bsy"),
              seen_during_write.end());
    EXPECT_NE(std::find(seen_during_write.begin(), seen_during_write.end(), "dst/00010002.bsy"),
              seen_during_write.end());
    // Both flags were there during the writing and are gone from both sides afterwards, which
    // leaves just the moved packet.
    EXPECT_EQ((std::vector<std::string>{"00010002.hut"}), out.dest().list("dst"));
    EXPECT_EQ((std::vector<std::string>{}), out.source().list("src"));
}

TEST(ScanOutbound, SourceDirectoryThatCannotBeReadFailsWithTheHostsReason) {
    OutboundPair out;
    out.source().write("src/00010002.hut", packet('a'));
    testing::FaultPlan plan;
    plan.kind = testing::HostCallKind::directory;
    plan.fail_at = 1;
    plan.error = EIO;
    ScanResult result;
    {
        testing::ScopedFaults faults(plan);
        result = scan_outbound(copy_path(2), "????????.?UT", OutboundKind::packet);
    }
    EXPECT_EQ(failed, result);
    // No single file is to blame, so both lines name the directory with the search pattern. The
    // host's reason comes first, then what could not be done.
    EXPECT_EQ((std::vector<std::string>{"input/output error C:\\SRC\\????????.?UT",
                                        "Unable to search C:\\SRC\\????????.?UT"}),
              out.log().texts());
    // The full line starts with a mark that the texts compared above do not contain.
    EXPECT_EQ('!', out.log().lines().at(0).front());
    EXPECT_EQ((std::vector<std::string>{"00010002.hut"}), out.source().list("src"));
}

TEST(ScanOutbound, FailedMoveIsNotTriedAgainInTheSameRun) {
    OutboundPair out;
    out.source().write("src/00010002.hut", packet('a'));
    testing::FaultPlan plan;
    plan.kind = testing::HostCallKind::write;
    plan.fail_at = 1;
    plan.persistent = true;
    plan.error = ENOSPC;
    {
        testing::ScopedFaults faults(plan);
        // Calls the scan directly, without closing the journals, so that the second scan below
        // belongs to the same run.
        EXPECT_EQ(failed, scan_outbound(copy_path(2), "????????.?UT", OutboundKind::packet));
    }
    const std::vector<std::string> logged = out.log().texts();
    // The disk has room again, but the run has given up on the file.
    EXPECT_EQ(failed, scan_outbound(copy_path(2), "????????.?UT", OutboundKind::packet));
    // The second scan adds no line but still reports the failure, so a caller that looks only at
    // the last result learns that mail stayed behind.
    EXPECT_EQ(logged, out.log().texts());
    EXPECT_EQ((std::vector<std::string>{"00010002.hut"}), out.source().list("src"));
    EXPECT_EQ((std::vector<std::string>{}), out.dest().list("dst"));
}

std::string refused_unlink;  // a path part whose deletes fail with EIO
int refusing_unlink(const char* path) {
    // Matches a part of the path that includes the directory, so the flag 00010002.bsy can be
    // refused on one side while it is deleted normally on the other.
    if (std::string(path).find(refused_unlink) != std::string::npos) {
        errno = EIO;
        return -1;
    }
    return platform::real_host_calls().unlink(path);
}

// A source or flag that cannot be deleted is mail that would go twice, or a
// node locked for the mailer: logged with the reason, and never clean.
TEST(ScanOutbound, DeletesThatFailAreLoggedAndFailTheScan) {
    // One deletion is refused per row. The list of what is left covers the source only, so it is
    // empty for the row in which the destination's flag stays.
    struct Row {
        const char* refused;
        std::vector<std::string> lines;
        std::vector<std::string> source_left;
    };
    const Row rows[] = {
        {"/src/00010002.hut",
         {"input/output error C:\\SRC\\00010002.HUT", "Unable to delete C:\\SRC\\00010002.HUT"},
         {"00010002.hut"}},
        {"/dst/00010002.bsy",
         {"input/output error D:\\DST\\00010002.BSY", "Unable to delete D:\\DST\\00010002.BSY"},
         {}},
        {"/src/00010002.bsy",
         {"input/output error C:\\SRC\\00010002.BSY", "Unable to delete C:\\SRC\\00010002.BSY"},
         {"00010002.bsy"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.refused);
        OutboundPair out;
        out.source().write("src/00010002.hut", packet('a'));
        refused_unlink = row.refused;
        ScanResult first;
        {
            testing::ScopedHostCalls fakes;
            fakes.set(&platform::HostCalls::unlink, refusing_unlink);
            first = scan_outbound(copy_path(2), "????????.?UT", OutboundKind::packet);
        }
        EXPECT_EQ(failed, first);
        // The Copy line comes first in each row, because the packet was already written when the
        // deletion failed.
        std::vector<std::string> expected{"Copy 00010002.HUT -> DST              2:1/2"};
        expected.insert(expected.end(), row.lines.begin(), row.lines.end());
        EXPECT_EQ(expected, out.log().texts());
        EXPECT_EQ(row.source_left, out.source().list("src"));
        // A moved packet whose source stayed is not appended a second time.
        if (!row.source_left.empty() && row.source_left[0] == "00010002.hut") {
            // The deletions work again here, but the packet has already been delivered. A second
            // append would change the destination, so comparing it with the one packet shows that
            // none took place.
            EXPECT_EQ(failed, scan_outbound(copy_path(2), "????????.?UT", OutboundKind::packet));
            EXPECT_EQ(packet('a'), out.dest().read("dst/00010002.hut"));
        }
    }
}

// Every host call that touches the file system failing in turn, once and
// for good: no mail is lost, no destination torn, and mail that stays in the
// source never leaves a result that says everything moved.
TEST(ScanOutbound, NoHostFaultLosesMailOrTearsADestination) {
    const std::string old_packet = testing::mail_packet('o', 1);
    const std::string new_packet = testing::mail_packet('n', 1);
    // The expected merge is built by hand: the old packet without its last 2 bytes, then the new
    // one from byte 58 on. Its length is thus that of both packets together less 60 bytes.
    const std::string merged = old_packet.substr(0, old_packet.size() - 2) + new_packet.substr(58);
    testing::SweepOptions options;
    options.kinds = {testing::HostCallKind::data, testing::HostCallKind::status,
                     testing::HostCallKind::directory, testing::HostCallKind::any};
    options.errors = {ENOSPC};
    // Takes three functions: the first fills a fresh scene, the second runs the scans under the
    // fault, and the third checks what the scene and the result look like afterwards.
    testing::run_fault_sweep<testing::QuickOutbounds>(
        options,
        [&](testing::QuickOutbounds& scene) {
            const OutboundPair& out = scene.out;
            // The scene has one file for each way of moving: a packet that joins a waiting one, a
            // packet with no counterpart, a request list and a point's packet in its own
            // directory.
            out.dest().write("dst/00010002.hut", old_packet);
            out.source().write("src/00010002.hut", new_packet);
            out.source().write("src/00010003.cut", new_packet);
            out.source().write("src/00010003.req", "files\n");
            out.source().write("src/00010003.pnt/00000001.hut", new_packet);
        },
        [](testing::QuickOutbounds&) {
            ScanResult result = scan(copy_path(2), "????????.?UT", OutboundKind::packet);
            // The two results are joined, so a failed or pending first scan is not hidden by a
            // good second one.
            result |= scan(copy_path(2), "????????.REQ", OutboundKind::request_list);
            return result;
        },
        [&](testing::QuickOutbounds& scene, ScanResult result, const testing::SweepRun& run) {
            const OutboundPair& out = scene.out;
            // A run that could not put things right keeps its journal; the
            // next run does it.
            if (testing::recover_as_next_run(out.dest().host("dst"), OutboundPair::dest_dir(),
                                             {OutboundPair::source_dir()})) {
                // The flags are only looked at if the recovery reports success; otherwise some may
                // rightly still stand.
                for (const char* flag : {"dst/00010002.bsy", "src/00010002.bsy", "dst/00010003.bsy",
                                         "src/00010003.bsy"})
                    EXPECT_FALSE(out.source().exists(flag) || out.dest().exists(flag)) << flag;
            }
            const std::string dest_2 = out.dest().read("dst/00010002.hut");
            // The waiting packet is either as it was or fully merged, and nothing in between is
            // accepted. As long as it is not merged, the source must still hold the new packet
            // whole.
            EXPECT_TRUE(dest_2 == old_packet || dest_2 == merged);
            if (dest_2 != merged) {
                EXPECT_EQ(new_packet, out.source().read("src/00010002.hut"));
            }
            if (out.dest().exists("dst/00010003.cut")) {
                const std::string dest_3 = out.dest().read("dst/00010003.cut");
                // An empty file may stand under the new name, but then it does not count as
                // delivered and the source must still have the packet. Any other content has to be
                // the complete packet.
                EXPECT_TRUE(dest_3.empty() || dest_3 == new_packet);
                if (dest_3.empty()) {
                    EXPECT_EQ(new_packet, out.source().read("src/00010003.cut"));
                }
            } else {
                EXPECT_EQ(new_packet, out.source().read("src/00010003.cut"));
            }
            // A missing file and an empty one are treated alike: in both cases the point's packet
            // has to be in the source still.
            const std::string point = out.dest().exists("dst/00010003.pnt/00000001.hut")
                                          ? out.dest().read("dst/00010003.pnt/00000001.hut")
                                          : "";
            EXPECT_TRUE(point.empty() || point == new_packet);
            if (point.empty()) {
                EXPECT_EQ(new_packet, out.source().read("src/00010003.pnt/00000001.hut"));
            }
            const std::string request = out.dest().exists("dst/00010003.req") ? out.dest().read("dst/00010003.req") : "";
            EXPECT_TRUE(request.empty() || request == "files\n");
            if (request.empty()) {
                EXPECT_EQ("files\n", out.source().read("src/00010003.req"));
            }
            // Mail or a flag left behind in the source is never a clean
            // result; the emptied point directory stays, it is the tosser's.
            std::vector<std::string> left = out.source().list("src");
            std::erase(left, std::string("00010003.pnt"));
            if (!left.empty() || !out.source().list("src/00010003.pnt").empty()) {
                EXPECT_NE(nothing_left, result);
            }
            // The other half of the rule: a run that the sweep reports as clean must not claim
            // that something is pending or failed.
            if (run.clean()) {
                EXPECT_EQ(nothing_left, result);
            }
        });
}

// A node 2:1/2 with points 1 and 10, and node 2:1/12 with point 1, each
// with a packet; besides them what is no point's mail.
TEST(ScanOutboundPoints, MovesEachPointsMailIntoItsOwnPointDirectory) {
    OutboundPair out;
    out.source().write("src/00010002.hut", packet('n'));
    out.source().write("src/00010002.pnt/00000001.hut", packet('1'));
    out.source().write("src/00010002.pnt/0000000a.cut", packet('a'));
    out.source().write("src/00010002.pnt/ab.hut", packet('x'));  // no point number
    out.source().write("src/0001000C.PNT/00000001.Hut", packet('c'));
    out.source().write("src/notapnt.pnt/00000001.hut", packet('y'));
    out.dest().make_dir("dst/0001000C.PNT");  // found whatever its case
    EXPECT_EQ(nothing_left, scan(copy_path(2), "????????.?UT", OutboundKind::packet));

    EXPECT_EQ((std::vector<std::string>{"00010002.hut", "00010002.pnt", "0001000C.PNT"}), out.dest().list("dst"));
    EXPECT_EQ((std::vector<std::string>{"00000001.hut", "0000000a.cut"}), out.dest().list("dst/00010002.pnt"));
    EXPECT_EQ(packet('n'), out.dest().read("dst/00010002.hut"));
    EXPECT_EQ(packet('1'), out.dest().read("dst/00010002.pnt/00000001.hut"));
    EXPECT_EQ(packet('a'), out.dest().read("dst/00010002.pnt/0000000a.cut"));
    // The directory keeps the spelling it already had in the destination, while the packet's name
    // arrives in lower case although its source ended in .Hut.
    EXPECT_EQ(packet('c'), out.dest().read("dst/0001000C.PNT/00000001.hut"));
    // Emptied point directories stay where the tosser keeps them.
    EXPECT_EQ((std::vector<std::string>{"00010002.pnt", "0001000C.PNT", "notapnt.pnt"}), out.source().list("src"));
    EXPECT_EQ(std::vector<std::string>{"ab.hut"}, out.source().list("src/00010002.pnt"));
    EXPECT_EQ(std::vector<std::string>{}, out.source().list("src/0001000C.PNT"));
    // The point number is hex as well: 0000000A is point 10, and 0001000C is node 1/12. A point's
    // line names its point directory instead of the destination, and the two files that are no
    // point's mail get no line.
    EXPECT_EQ((std::vector<std::string>{"Copy 00010002.HUT -> DST              2:1/2",
                                        "Copy 00000001.HUT -> 00010002.PNT     2:1/2.1",
                                        "Copy 0000000A.CUT -> 00010002.PNT     2:1/2.10",
                                        "Copy 00000001.HUT -> 0001000C.PNT     2:1/12.1"}),
              out.log().texts());
}

TEST(ScanOutboundPoints, APointAndItsNodeAreLockedApart) {
    struct Case {
        const char* flag;     // the other program's flag
        const char* stays;    // the file that stays pending
        const char* busy_line;
    };
    const char* node_line = "Busy 00010002.HUT -> DST              2:1/2";
    const char* point_line = "Busy 00000001.HUT -> 00010002.PNT     2:1/2.1";
    // Both kinds of flag are tried on both sides and in mixed case. A node's flag must hold back
    // the node's own packet only, and a point's flag only that point's.
    const Case cases[] = {
        {"src/00010002.bsy", "src/00010002.hut", node_line},
        {"dst/00010002.BSY", "src/00010002.hut", node_line},
        {"src/00010002.csy", "src/00010002.hut", node_line},
        {"dst/00010002.Csy", "src/00010002.hut", node_line},
        {"src/00010002.pnt/00000001.bsy", "src/00010002.pnt/00000001.hut", point_line},
        {"dst/00010002.pnt/00000001.bsy", "src/00010002.pnt/00000001.hut", point_line},
        {"src/00010002.pnt/00000001.CSY", "src/00010002.pnt/00000001.hut", point_line},
        {"dst/00010002.pnt/00000001.csy", "src/00010002.pnt/00000001.hut", point_line},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flag);
        OutboundPair out;
        // Made beforehand so that a flag can be put into the destination's point directory.
        out.dest().make_dir("dst/00010002.pnt");
        out.source().write("src/00010002.hut", packet('n'));
        out.source().write("src/00010002.pnt/00000001.hut", packet('p'));
        const std::string flag = c.flag;
        const testing::TempDrive& side = flag.rfind("src/", 0) == 0 ? out.source() : out.dest();
        side.write(flag, "binkd");
        // The second pass meets the same flag again and must still be pending, but the check below
        // accepts only one Busy line for both passes.
        for (int pass = 0; pass < 2; ++pass)
            EXPECT_EQ(pending, scan(copy_path(2), "????????.?UT", OutboundKind::packet));
        std::vector<std::string> busy_lines = out.log().texts();
        std::erase_if(busy_lines, [](const std::string& text) { return text.rfind("Busy ", 0) != 0; });
        EXPECT_EQ(std::vector<std::string>{c.busy_line}, busy_lines);  // once in the run
        // The other program's flag must keep its content, so it was neither replaced nor written
        // to.
        EXPECT_EQ("binkd", side.read(flag));
        for (const char* file : {"src/00010002.hut", "src/00010002.pnt/00000001.hut"}) {
            // Exactly one of the two files may stay: the one whose flag is held. The other has to
            // be gone from the source.
            EXPECT_EQ(std::string(file) == c.stays, out.source().exists(file)) << file;
        }
        // No flag of ours is left on either side.
        std::vector<std::string> flags;
        for (const char* dir : {"src", "src/00010002.pnt"})
            for (const std::string& name : out.source().list(dir)) flags.push_back(std::string(dir) + "/" + name);
        for (const char* dir : {"dst", "dst/00010002.pnt"})
            for (const std::string& name : out.dest().list(dir)) flags.push_back(std::string(dir) + "/" + name);
        // Keeps only names that contain a lower-case "sy", as .bsy and .csy do, and drops the
        // planted flag. What is then left would be a flag that the scan forgot.
        std::erase_if(flags, [&](const std::string& name) {
            return name == flag || name.find("sy") == std::string::npos;
        });
        EXPECT_EQ(std::vector<std::string>{}, flags);
    }
}

TEST(ScanOutboundPoints, PointDirectoryThatCannotBeMadeOrFlushedTakesNoMail) {
    struct Case {
        testing::HostCallKind kind;
        const char* message;
        std::vector<std::string> dest;
    };
    // Only the first call of the kind fails. The directory of 1/2 meets the fault and the one of
    // 1/3 is made normally. A failed flush leaves the directory itself behind, so it is listed in
    // the second row only.
    const Case cases[] = {
        {testing::HostCallKind::make_directory, "Unable to create D:\\DST\\00010002.PNT", {"00010003.pnt"}},
        // The name of a point directory must be on disk before mail goes in.
        {testing::HostCallKind::flush, "Unable to write D:\\DST\\00010002.PNT", {"00010002.pnt", "00010003.pnt"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        OutboundPair out;
        out.source().write("src/00010002.pnt/00000001.hut", packet('1'));
        // A second packet for the same directory shows that the failure is logged once for the
        // directory and not for each file in it.
        out.source().write("src/00010002.pnt/00000002.hut", packet('2'));
        out.source().write("src/00010003.pnt/00000001.hut", packet('3'));
        testing::FaultPlan plan;
        plan.kind = c.kind;
        plan.fail_at = 1;
        plan.error = ENOSPC;
        ScanResult result;
        {
            testing::ScopedFaults faults(plan);
            result = scan(copy_path(2), "????????.?UT", OutboundKind::packet);
        }
        EXPECT_EQ(failed, result);
        EXPECT_EQ((std::vector<std::string>{"00000001.hut", "00000002.hut"}), out.source().list("src/00010002.pnt"));
        EXPECT_EQ(c.dest, out.dest().list("dst"));
        EXPECT_EQ(packet('3'), out.dest().read("dst/00010003.pnt/00000001.hut"));
        EXPECT_EQ((std::vector<std::string>{c.message, "Copy 00000001.HUT -> 00010003.PNT     2:1/3.1"}),
                  out.log().texts());
    }
}

// binkd's deletedirs: once a point's mail is sent, the mailer removes the
// emptied point directory, also between two files of one run.
std::string removed_point_dir;  // the host path of the destination point directory
std::string removing_after;     // the host path whose unlink sets it off
int removals_left = 0;

// Acts as the mailer does: deletes the files in the directory and then the directory itself. The
// count limits how often this happens, and the results are ignored because the directory may
// already be gone.
void remove_point_directory() {
    if (removals_left == 0) return;
    --removals_left;
    for (const std::string& name : testing::list_host_dir(removed_point_dir))
        (void)platform::real_host_calls().unlink((removed_point_dir + "/" + name).c_str());
    (void)::rmdir(removed_point_dir.c_str());
}

int unlink_then_send(const char* path) {
    const int result = platform::real_host_calls().unlink(path);
    // The real deletion comes first. The directory vanishes right after the source file is gone,
    // at which point the file's own move has already delivered it.
    if (path == removing_after) remove_point_directory();
    return result;
}

// The claim of a flag in the point directory: the mailer gets there first.
int link_after_removal(const char* from, const char* to) {
    // Removes the directory just before the link is made in it, so the real call finds no
    // directory for the new name. Links to other places do not set it off.
    if (std::string(to).rfind(removed_point_dir + "/", 0) == 0) remove_point_directory();
    return platform::real_host_calls().link(from, to);
}
int open_after_removal(const char* path, int flags, mode_t mode) {
    // Only opens that may create a file count as a claim. Both this fake and the one for links are
    // needed, as a flag can be made in either way.
    if ((flags & O_CREAT) && std::string(path).rfind(removed_point_dir + "/", 0) == 0) remove_point_directory();
    return platform::real_host_calls().open(path, flags, mode);
}

TEST(ScanOutboundPoints, APointDirectoryThatTheMailerRemovedIsMadeAgain) {
    OutboundPair out;
    out.source().write("src/00010002.pnt/00000001.flo", "/files/one.txt\n");
    out.source().write("src/00010002.pnt/00000002.flo", "/files/two.txt\n");
    removed_point_dir = out.dest().host("dst/00010002.pnt");
    removing_after = out.source().host("src/00010002.pnt/00000001.flo");
    // One removal only, so the directory that is made again stays and can take the second file.
    removals_left = 1;
    ScanResult result;
    {
        testing::ScopedHostCalls fakes;
        fakes.set(&platform::HostCalls::unlink, unlink_then_send);
        result = scan(copy_path(2), "????????.?LO", OutboundKind::flow_file);
    }
    EXPECT_EQ(nothing_left, result);
    EXPECT_EQ(0, removals_left);
    // Point 1's flow file was sent and its directory removed; point 2's
    // arrives in the directory made again.
    EXPECT_EQ(std::vector<std::string>{"00000002.flo"}, out.dest().list("dst/00010002.pnt"));
    EXPECT_EQ("/files/two.txt\n", out.dest().read("dst/00010002.pnt/00000002.flo"));
    EXPECT_EQ(std::vector<std::string>{}, out.source().list("src/00010002.pnt"));
}

TEST(ScanOutboundPoints, APointDirectoryRemovedAtEveryTryFailsItsFile) {
    OutboundPair out;
    out.source().write("src/00010002.pnt/00000001.flo", "/files/one.txt\n");
    removed_point_dir = out.dest().host("dst/00010002.pnt");
    removing_after.clear();
    // Far more removals than the scan should use up, so each try finds the directory gone. Fewer
    // than ten may be spent, since the count must stay above 990.
    removals_left = 1000;
    ScanResult result;
    {
        testing::ScopedHostCalls fakes;
        fakes.set(&platform::HostCalls::link, link_after_removal)
            .set(&platform::HostCalls::open, open_after_removal);
        result = scan(copy_path(2), "????????.?LO", OutboundKind::flow_file);
    }
    EXPECT_EQ(failed, result);
    // A few tries, not one for every removal.
    EXPECT_GT(removals_left, 990);
    EXPECT_EQ(std::vector<std::string>{"00000001.flo"}, out.source().list("src/00010002.pnt"));
    const std::vector<std::string> texts = out.log().texts();
    ASSERT_FALSE(texts.empty());
    // Only the last line is checked, which must name the directory that could not be kept.
    EXPECT_EQ("Unable to create D:\\DST\\00010002.PNT", texts.back());
}

TEST(ScanOutboundPoints, BundleLinesOfAPointNameItsPointDirectory) {
    OutboundPair out;
    log_message(5, "Start");  // fixes the run's today, as the driver's Start line does
    out.log().clear();
    out.source().write("src/00010002.pnt/00000001.mo3", "point bundle");
    out.source().write("src/00000001.mo3", "a bundle of node 2:0/1");
    out.source().write("src/00010002.pnt/00000001.sep/0000abcd.mo2", "separate point bundle");
    // The flow file names the point's own bundle, a bundle beside the node's files and one in the
    // point's separate directory. Its lines end in CR and LF, while the result below has LF alone.
    out.source().write("src/00010002.pnt/00000001.flo",
                       "#C:\\SRC\\00010002.PNT\\00000001.MO3\r\n#C:\\SRC\\00000001.MO3\r\n"
                       "^C:\\SRC\\00010002.PNT\\00000001.SEP\\0000ABCD.MO2\r\n");
    EXPECT_EQ(nothing_left, scan(copy_path(2), "????????.?LO", OutboundKind::flow_file));
    const char* days[] = {"su", "mo", "tu", "we", "th", "fr", "sa"};
    // A moved bundle gets today's weekday and a 0 as its ending in place of the old one: with
    // entry 1 the file 00000001.mo3 becomes 00000001.mo0.
    const std::string bundle = std::string("00000001.") + days[today().today_entry] + "0";
    const std::string separate = std::string("0000abcd.") + days[today().today_entry] + "0";
    EXPECT_EQ("point bundle", out.dest().read("dst/00010002.pnt/" + bundle));
    // A point's separate bundles join its bundles in its point directory.
    EXPECT_EQ("separate point bundle", out.dest().read("dst/00010002.pnt/" + separate));
    // A bundle beside the node's files is no bundle of the point: its line
    // is carried over and the bundle stays where it lies.
    EXPECT_EQ("a bundle of node 2:0/1", out.source().read("src/00000001.mo3"));
    // Lines of moved bundles keep their first character and get the new host path. The line of the
    // bundle that stayed keeps its drive-letter path unchanged.
    EXPECT_EQ("#" + out.dest().host("dst/00010002.pnt/" + bundle) + "\n#C:\\SRC\\00000001.MO3\n^" +
                  out.dest().host("dst/00010002.pnt/" + separate) + "\n",
              out.dest().read("dst/00010002.pnt/00000001.flo"));
    // The emptied separate directory is not deleted; the bundle and the flow file are gone.
    EXPECT_EQ(std::vector<std::string>{"00000001.sep"}, out.source().list("src/00010002.pnt"));
}

TEST(ScanOutboundPoints, AddressEntriesWithAndWithoutAPointPart) {
    struct Case {
        const char* entry;
        std::vector<std::string> moved;  // of 2:1/2, its points 1 and 2, and 2:1/3
    };
    // An entry without a zone matches in the path's zone 2. Without a point part it covers the
    // node and all its points, as .* and .ALL do; .0 means the node alone, and a number means that
    // point alone. The last entry is for zone 3 and matches nothing here.
    const Case cases[] = {
        {"2:1/2", {"1/2", "1/2.1", "1/2.2"}},
        {"1/2", {"1/2", "1/2.1", "1/2.2"}},
        {"2:1/2.1", {"1/2.1"}},
        {"1/2.2", {"1/2.2"}},
        {"1/2.*", {"1/2", "1/2.1", "1/2.2"}},
        {"2:1/2.ALL", {"1/2", "1/2.1", "1/2.2"}},
        {"1/2.0", {"1/2"}},
        {"1/*.1", {"1/2.1"}},
        {"2:*/*", {"1/2", "1/2.1", "1/2.2", "1/3"}},
        {"1/3", {"1/3"}},
        {"3:1/2.1", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        OutboundPair out;
        settings().only_listed_addresses = true;
        // The path is added before the statement is parsed, because the statement's entry goes to
        // a path that already exists. The assertion below stops the test if it did not arrive
        // there.
        settings().copy_paths.push_back(copy_path(2));
        std::string statement = std::string("ADDRESS ") + c.entry;
        parse_statement(statement);
        ASSERT_EQ(1u, settings().copy_paths.front().filters.size());
        const std::pair<const char*, const char*> files[] = {{"1/2", "src/00010002.hut"},
                                                             {"1/2.1", "src/00010002.pnt/00000001.hut"},
                                                             {"1/2.2", "src/00010002.pnt/00000002.hut"},
                                                             {"1/3", "src/00010003.hut"}};
        for (const auto& [address, file] : files) out.source().write(file, packet('p'));
        EXPECT_EQ(nothing_left, scan(settings().copy_paths.front(), "????????.?UT", OutboundKind::packet));
        std::vector<std::string> moved;
        // The files are checked in the order of the table, so the list of moved addresses comes
        // out in the same order as the expected ones.
        for (const auto& [address, file] : files)
            if (!out.source().exists(file)) moved.push_back(address);
        EXPECT_EQ(c.moved, moved);
        // The point directory is made only for a point that moves.
        const bool point_moved = std::any_of(moved.begin(), moved.end(),
                                             [](const std::string& a) { return a.find('.') != std::string::npos; });
        EXPECT_EQ(point_moved, out.dest().exists("dst/00010002.pnt"));
    }
}

// The label fills a 12-character column of the Busy and Copy lines.
TEST(DirectoryLabel, IsTheLastComponentCutToItsColumn) {
    // The cut comes after twelve characters: OUTBOUND.BIN has exactly twelve and stays whole,
    // while OUTBOUND.BINK loses its last letter. A drive's root has no last component and gives an
    // empty label.
    const std::pair<const char*, const char*> cases[] = {
        {"C:\\MAIL\\OUT\\", "OUT"},
        {"OUT\\", "OUT"},
        {"C:OUT\\", "OUT"},  // relative to the drive's current directory
        {"C:\\", ""},
        {"", ""},
        {"C:\\MAIL\\OUT.001\\", "OUT.001"},
        {"C:\\MAIL\\OUTBOUND.BIN\\", "OUTBOUND.BIN"},
        {"\\VAR\\OUTBOUND.BINK\\", "OUTBOUND.BIN"},
    };
    for (const auto& [directory, label] : cases) EXPECT_EQ(label, directory_label(directory)) << directory;
}

}  // namespace
}  // namespace tranship
