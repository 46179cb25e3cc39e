/*
 * Drives append_packet against pairs of packet files and checks the bytes left in the destination,
 * the source and the log. The tests share one layout: a 58-byte header, then the messages, then a
 * two-byte zero terminator. A join therefore drops the destination's last two bytes and the
 * source's first 58. In most tests an OutboundPair gets its files written first, then opens the
 * source, runs the call and compares the results. The later tests make host calls fail or stop
 * half way and demand that the destination is either the old packet or the complete joined one.
 */
#include "outbound/packet_append.h"

#include <gtest/gtest.h>

#include "outbound/flavour.h"
#include "outbound/outbound_fixture.h"
#include "platform/errors.h"
#include "platform/host_calls.h"
#include "support/fault_plan.h"
#include "support/fault_sweep.h"
#include "support/samples.h"
#include "support/scoped_host_calls.h"

namespace tranship {
namespace {

using testing::OutboundPair;

// The tag makes the source's bytes ('S') differ from the destination's ('D'), so a comparison
// shows whose header and messages survived. With 0 messages the result is 60 bytes, header and
// terminator only.
std::string packet(char tag, int messages) { return testing::mail_packet(tag, messages); }

TEST(AppendPacket, WritesTheWholePacketIntoAnEmptyOrHeaderOnlyDestination) {
    // A destination of exactly 58 bytes holds no mail and no terminator, so it is overwritten,
    // header included, rather than rejected as broken.
    for (const std::string& old : {std::string(), std::string(58, 'H')}) {
        OutboundPair out;
        const std::string source = packet('S', 2);
        out.source().write("src/00010002.OUT", source);
        if (!old.empty()) out.dest().write("dst/00010002.OUT", old);
        ASSERT_TRUE(out.open_source("00010002.OUT"));
        EXPECT_TRUE(append_packet(out.source_file(), OutboundPair::dest_dir(), "00010002.OUT"));
        // A new file gets a lower-case name even though the caller passes upper case, while a file
        // that already exists keeps the spelling it has on disk.
        const std::string name = old.empty() ? "dst/00010002.out" : "dst/00010002.OUT";
        EXPECT_EQ(source, out.dest().read(name));
        // No "Add" in the log line: replacing a bare header counts as a plain copy, not as an
        // append.
        EXPECT_EQ(std::vector<std::string>{"Copy 00010002.OUT -> DST              2:1/2"},
                  out.log().texts());
    }
}

TEST(AppendPacket, AppendsMessagesBehindTheDestinationsMessages) {
    OutboundPair out;
    const std::string dest = packet('D', 2);
    const std::string source = packet('S', 1);
    out.dest().write("dst/00010002.out", dest);
    out.source().write("src/00010002.out", source);
    ASSERT_TRUE(out.open_source("00010002.OUT"));
    EXPECT_TRUE(append_packet(out.source_file(), OutboundPair::dest_dir(), "00010002.OUT"));
    // The joined packet keeps the destination's header and ends with the source's terminator, so
    // its size is both sizes added, less 60.
    EXPECT_EQ(dest.substr(0, dest.size() - 2) + source.substr(58), out.dest().read("dst/00010002.out"));
    EXPECT_EQ(std::vector<std::string>{"Copy 00010002.OUT -> DST          Add 2:1/2"},
              out.log().texts());
}

TEST(AppendPacket, SourceWithoutMessagesLeavesTheDestinationAsItWas) {
    OutboundPair out;
    const std::string dest = packet('D', 1);
    out.dest().write("dst/00010002.out", dest);
    out.source().write("src/00010002.out", packet('S', 0));
    ASSERT_TRUE(out.open_source("00010002.OUT"));
    // Having nothing to add is a success, not an error, so the caller sees true although the
    // destination has not changed.
    EXPECT_TRUE(append_packet(out.source_file(), OutboundPair::dest_dir(), "00010002.OUT"));
    EXPECT_EQ(dest, out.dest().read("dst/00010002.out"));
}

// Takes the bytes by value, so the good packet it is given stays usable for the next case. The
// offset must lie inside the string.
std::string with_byte(std::string bytes, std::size_t at, char value) {
    bytes[at] = value;
    return bytes;
}

// Packets that a tosser would set aside, whole or in part. Offsets count from
// the packet's start; the message of packet('S', 1) begins at 58.
TEST(AppendPacket, BrokenSourcePacketIsNotJoined) {
    const std::string good = packet('S', 2);
    const std::string one = packet('S', 1);
    // Some reasons follow from the offsets. The overlong name starts at 58 + 2 + 12 + 20 = 92,
    // behind the message type, the fixed fields and the date. Overwriting the text's NUL at size -
    // 3 lets the text run on to the first terminator byte, which leaves a single zero where two
    // are needed: "cut short at its end".
    const struct {
        const char* what;
        std::string source;
        std::string reason;
    } cases[] = {
        {"cut in its header", good.substr(0, 40), "cut short in its header"},
        {"only a header", good.substr(0, 58), "no terminator"},
        {"cut in a message", good.substr(0, 100), "cut short in a message"},
        {"cut behind a message's text", one.substr(0, one.size() - 2), "no terminator"},
        {"cut in its terminator", good.substr(0, good.size() - 1), "cut short at its end"},
        {"packet type 1", with_byte(good, 18, 1), "not a type-2 packet"},
        {"garbage", std::string(300, 'x'), "not a type-2 packet"},
        {"message type 1", with_byte(good, 58, 1), "bad message type at offset 58"},
        {"text without its NUL", with_byte(one, one.size() - 3, 'x'), "cut short at its end"},
        {"bytes behind the terminator", good + "xy", "data behind the terminator at offset " +
                                                         std::to_string(good.size())},
        {"overlong name", testing::packet_header() + std::string("\2\0", 2) + std::string(12, '\0') + std::string(20, ' ') +
                              std::string(40, 'n') + '\0' + "F" + '\0' + "S" + '\0' + "T" +
                              '\0' + std::string(2, '\0'),
         "overlong name at offset 92"},
    };
    for (const auto& c : cases) {
        // Both ways are needed because they fail differently: with no destination a half-made file
        // could stay behind, and with one the old mail could be damaged.
        for (const bool into_empty : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (into_empty ? ", no destination" : ", appended"));
            OutboundPair out;
            const std::string dest = packet('D', 2);
            if (!into_empty) out.dest().write("dst/00010002.out", dest);
            out.source().write("src/00010002.out", c.source);
            ASSERT_TRUE(out.open_source("00010002.OUT"));
            // Clears what earlier calls left, so that the code checked below can only stem from
            // this append.
            platform::clear_last_error();
            EXPECT_FALSE(append_packet(out.source_file(), OutboundPair::dest_dir(), "00010002.OUT"));
            // Not access denied: the scan does not take it for pending.
            EXPECT_NE(platform::DosErrorCode::access_denied, platform::last_error().code);
            out.close_source();
            if (into_empty) {
                EXPECT_EQ(std::vector<std::string>{}, out.dest().list("dst"));
            } else {
                EXPECT_EQ(dest, out.dest().read("dst/00010002.out"));
            }
            // The source still holds its bytes after the refusal, so the mail in it is not lost.
            EXPECT_EQ(c.source, out.source().read("src/00010002.out"));
            const std::vector<std::string> texts = out.log().texts();
            // Stops here on a wrong count, since the next line indexes the second entry. The
            // source is found to be bad only after a first line has been logged.
            ASSERT_EQ(2u, texts.size());
            EXPECT_EQ("Bad packet C:\\SRC\\00010002.OUT: " + c.reason, texts[1]);
        }
    }
}

TEST(AppendPacket, DestinationThatDoesNotEndWithItsTerminatorIsNotAppendedTo) {
    const std::string dest = packet('D', 2);
    // The case cut by one byte still ends in two zeros, the text's NUL and half of the terminator.
    // Looking at the last two bytes alone would accept it, and the next message would then start
    // one byte off.
    const struct {
        const char* what;
        std::string dest;
        const char* reason;
    } cases[] = {
        {"cut in its terminator", dest.substr(0, dest.size() - 1), "no terminator"},
        {"cut behind a message's text", dest.substr(0, dest.size() - 2), "no terminator"},
        {"a header and one byte", dest.substr(0, 59), "no terminator"},
        {"bytes behind the terminator", dest + "xy", "no terminator"},
        {"packet type 0", with_byte(dest, 18, 0), "not a type-2 packet"},
        {"garbage", std::string(300, 'x'), "not a type-2 packet"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        OutboundPair out;
        out.dest().write("dst/00010002.out", c.dest);
        out.source().write("src/00010002.out", packet('S', 1));
        ASSERT_TRUE(out.open_source("00010002.OUT"));
        EXPECT_FALSE(append_packet(out.source_file(), OutboundPair::dest_dir(), "00010002.OUT"));
        EXPECT_EQ(c.dest, out.dest().read("dst/00010002.out"));
        // A single log line: the destination is refused before a copy is announced, unlike a bad
        // source, which is logged as the second line.
        EXPECT_EQ(std::vector<std::string>{"Bad packet D:\\DST\\00010002.OUT: " + std::string(c.reason)},
                  out.log().texts());
    }
    // A header and a terminator alone hold no messages, and take them.
    OutboundPair out;
    const std::string empty = packet('D', 0);
    out.dest().write("dst/00010002.out", empty);
    out.source().write("src/00010002.out", packet('S', 1));
    ASSERT_TRUE(out.open_source("00010002.OUT"));
    EXPECT_TRUE(append_packet(out.source_file(), OutboundPair::dest_dir(), "00010002.OUT"));
    EXPECT_EQ(empty.substr(0, 58) + packet('S', 1).substr(58), out.dest().read("dst/00010002.out"));
}

TEST(AppendPacket, CrashSourceJoinsAHoldPacketRenamedToCrash) {
    OutboundPair out;
    const std::string dest = packet('D', 1);
    const std::string source = packet('S', 1);
    out.dest().write("dst/00010002.hut", dest);
    out.source().write("src/00010002.cut", source);
    ASSERT_TRUE(out.open_source("00010002.CUT"));
    EXPECT_TRUE(append_packet(out.source_file(), OutboundPair::dest_dir(), "00010002.CUT"));
    // Only the crash name may remain. If the hold file stayed beside it, the node's mail would be
    // split over two packets or sent twice.
    EXPECT_EQ((std::vector<std::string>{"00010002.cut"}), out.dest().list("dst"));
    EXPECT_EQ(dest.substr(0, dest.size() - 2) + source.substr(58), out.dest().read("dst/00010002.cut"));
    // The order matters: the rename comes first, so the copy then finds a destination under its
    // own name and is logged as "Add".
    EXPECT_EQ((std::vector<std::string>{"Ren  00010002.HUT as 00010002.CUT     2:1/2",
                                        "Copy 00010002.CUT -> DST          Add 2:1/2"}),
              out.log().texts());
}

TEST(AppendPacket, NoHostFaultLosesMailOrTearsTheDestination) {
    const std::string dest = packet('D', 2);
    const std::string source = packet('S', 3);
    const std::string merged = dest.substr(0, dest.size() - 2) + source.substr(58);
    testing::SweepOptions options;
    options.kinds = {testing::HostCallKind::data, testing::HostCallKind::status,
                     testing::HostCallKind::directory, testing::HostCallKind::any};
    options.errors = {ENOSPC};
    testing::run_fault_sweep<OutboundPair>(
        options,
        [&](OutboundPair& out) {
            out.dest().write("dst/00010002.out", dest);
            out.source().write("src/00010002.out", source);
            ASSERT_TRUE(out.open_source("00010002.OUT"));
        },
        [](OutboundPair& out) { return append_packet(out.source_file(), OutboundPair::dest_dir(), "00010002.OUT"); },
        [&](OutboundPair& out, bool result, const testing::SweepRun& run) {
            out.close_source();
            std::string now = out.dest().read("dst/00010002.out");
            // A third state is accepted only if a move was left unresolved and can be settled now,
            // and only where the fault was persistent. Once settled, the file must again be the
            // old or the merged packet.
            if (now != dest && now != merged && testing::settle_unresolved_move()) {
                EXPECT_TRUE(run.persistent);
                now = out.dest().read("dst/00010002.out");
            }
            EXPECT_TRUE(now == dest || now == merged);
            // This holds one way only: true promises the merged packet, but after false the
            // destination may be either of the two.
            if (result) {
                EXPECT_EQ(merged, now);
            }
            EXPECT_EQ(source, out.source().read("src/00010002.out"));
            if (run.clean()) {
                EXPECT_TRUE(result);
            }
        });
}

TEST(AppendPacket, FailedMoveLeavesNoNewFileBehind) {
    OutboundPair out;
    out.source().write("src/00010002.cut", packet('S', 1));
    ASSERT_TRUE(out.open_source("00010002.CUT"));
    testing::FaultPlan plan;
    plan.kind = testing::HostCallKind::write;
    // Fails from the first write onwards, so no byte of the new packet can reach the disk.
    plan.fail_at = 1;
    plan.persistent = true;
    plan.error = ENOSPC;
    bool result;
    {
        // The faults end with this block, so the directory listing below runs on working host
        // calls.
        testing::ScopedFaults faults(plan);
        result = append_packet(out.source_file(), OutboundPair::dest_dir(), "00010002.CUT");
    }
    EXPECT_FALSE(result);
    // An empty crash packet left there would still make the mailer call.
    EXPECT_EQ(std::vector<std::string>{}, out.dest().list("dst"));
}

// The n-th write puts only part of its bytes and the write after it fails:
// what a disk that gives out in the middle of a write does.
int torn_write_at = 0;
// The replacement takes only the arguments of write, so its counters live outside it and must be
// reset before each run.
int writes_seen = 0;
bool tore = false;
ssize_t tearing_write(int fd, const void* buffer, size_t count) {
    ++writes_seen;
    // Half of a one-byte write would be zero bytes, so such a write passes whole and the one after
    // it is not failed either.
    if (writes_seen == torn_write_at && count > 1) {
        tore = true;
        return platform::real_host_calls().write(fd, buffer, count / 2);
    }
    // Only this one write fails. Later ones work again, so whatever append_packet writes after the
    // error does reach the disk.
    if (writes_seen == torn_write_at + 1 && tore) {
        errno = EIO;
        return -1;
    }
    return platform::real_host_calls().write(fd, buffer, count);
}

TEST(AppendPacket, AWriteThatStopsHalfWayTearsNothing) {
    const std::string source = packet('S', 3);
    const std::string appended = packet('D', 2);
    const std::string header_only(58, 'H');
    // The two destinations take different paths: the first is appended to, the second is replaced
    // by the whole source.
    const std::pair<std::string, std::string> cases[] = {
        {appended, appended.substr(0, appended.size() - 2) + source.substr(58)},
        {header_only, source},
    };
    for (const auto& [dest, merged] : cases) {
        // Moves the tear one write further each round until a run makes fewer writes than that. If
        // a run takes three writes, rounds 1 to 3 can tear one and round 4 ends the loop
        // undisturbed.
        for (torn_write_at = 1;; ++torn_write_at) {
            SCOPED_TRACE("destination of " + std::to_string(dest.size()) + " bytes, write " +
                         std::to_string(torn_write_at) + " is torn");
            OutboundPair out;
            out.dest().write("dst/00010002.out", dest);
            out.source().write("src/00010002.out", source);
            ASSERT_TRUE(out.open_source("00010002.OUT"));
            writes_seen = 0;
            tore = false;
            bool result = true;
            {
                testing::ScopedHostCalls fakes;
                fakes.set(&platform::HostCalls::write, tearing_write);
                result = append_packet(out.source_file(), OutboundPair::dest_dir(), "00010002.OUT");
            }
            out.close_source();
            const std::string now = out.dest().read("dst/00010002.out");
            EXPECT_TRUE(now == dest || now == merged);
            if (result) {
                EXPECT_EQ(merged, now);
            }
            // Tested after the checks, so the last, untorn run is verified too.
            if (writes_seen < torn_write_at) break;
        }
    }
}

}  // namespace
}  // namespace tranship
