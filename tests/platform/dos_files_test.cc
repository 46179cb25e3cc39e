/*
 * Checks the DOS-style file layer: error mapping, opens, transfers, status, renames, the fault
 * plans used to test it, and the barrier that makes a batch of files durable. Tests call the dos_
 * functions with DOS paths, while TempDrive handles the same files under their host spelling. Host
 * behaviour is changed by a FaultPlan, which makes chosen calls fail and logs them, or by
 * ScopedHostCalls, which swaps entries of the host-call table for functions with their script and
 * record in globals. Those globals and the barrier kind outlive a single call, so the tests set
 * them beforehand and put the kind back.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/utsname.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/durability.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/host_calls.h"
#include "platform/names.h"
#include "platform/testing.h"
#include "support/fault_plan.h"
#include "support/scoped_host_calls.h"
#include "support/self_child.h"
#include "support/temp_drive.h"

namespace tranship {
namespace {

using platform::DosError;
using platform::DosErrorCode;
using platform::FileHandle;
using platform::OpenMode;
using platform::ShareMode;
using testing::TempDrive;

TEST(DosErrors, HostErrorsMapToDosReasonsAndTexts) {
    struct Case {
        int host_errno;
        DosErrorCode code;
        const char* text;
    };
    // Several host errors share one DOS code, as EACCES, EPERM, EROFS and EISDIR do. An error with
    // no DOS code of its own becomes other, and its text is then the host's message in lower case,
    // such as "no space left on device".
    const Case cases[] = {
        {0, DosErrorCode::no_error, "no error"},
        {ENOSYS, DosErrorCode::invalid_function, "invalid function"},
        {ENOENT, DosErrorCode::file_not_found, "no entity"},
        {ENOTDIR, DosErrorCode::path_not_found, "not a directory"},
        {EMFILE, DosErrorCode::too_many_open_files, "too many open files"},
        {ENFILE, DosErrorCode::too_many_open_files, "too many open files"},
        {EACCES, DosErrorCode::access_denied, "access error"},
        {EPERM, DosErrorCode::access_denied, "access error"},
        {EROFS, DosErrorCode::access_denied, "access error"},
        {EISDIR, DosErrorCode::access_denied, "access error"},
        {EBADF, DosErrorCode::invalid_handle, "bad file handle"},
        {ENOMEM, DosErrorCode::no_memory, "no memory"},
        {EFAULT, DosErrorCode::invalid_address, "invalid address"},
        {EEXIST, DosErrorCode::other, "file exists"},
        {ENOSPC, DosErrorCode::other, "no space left on device"},
        {EIO, DosErrorCode::other, "input/output error"},
    };
    for (const Case& row : cases) {
        const DosError error = platform::dos_error_from_errno(row.host_errno);
        EXPECT_EQ(row.code, error.code) << row.host_errno;
        // The host's number has to survive the mapping, because ENOSPC and EIO have the same code
        // and only the number tells their texts apart.
        EXPECT_EQ(row.host_errno, error.host_errno);
        EXPECT_EQ(row.text, platform::dos_error_text(error)) << row.host_errno;
    }
    // No host error in the table leads to this code, so the value is built by hand.
    EXPECT_EQ("memory corrupted", platform::dos_error_text({DosErrorCode::memory_destroyed, 0}));
}

TEST(DosErrors, FailedOpensGiveTheirReasonAndSetTheLastError) {
    TempDrive c('C');
    c.write("TRANSHIP.00", "");
    c.make_dir("OUT");
    struct Case {
        const char* path;
        OpenMode mode;
        const char* text;
    };
    // Linux lets a directory be opened for reading only, so dos_open has to refuse that row
    // itself; with read_write_create the host refuses it. Both must give the same reason.
    const Case cases[] = {
        {"C:\\MISSING.REQ", OpenMode::read_only, "no entity"},
        {"C:\\TRANSHIP.00", OpenMode::write_create_new, "file exists"},
        {"C:\\OUT", OpenMode::read_write_create, "access error"},
        {"C:\\OUT", OpenMode::read_only, "access error"},
        {"C:\\TRANSHIP.00\\X", OpenMode::read_only, "not a directory"},
    };
    for (const Case& row : cases) {
        // Cleared for every row, so that the reason found in last_error afterwards can only come
        // from this open and not from the row before.
        platform::clear_last_error();
        DosError error;
        EXPECT_LT(platform::dos_open(row.path, row.mode, platform::ShareMode::deny_none, &error), 0);
        EXPECT_EQ(row.text, platform::dos_error_text(error)) << row.path;
        EXPECT_EQ(row.text, platform::dos_error_text(platform::last_error())) << row.path;
    }
    platform::clear_last_error();
    EXPECT_EQ(DosErrorCode::no_error, platform::last_error().code);

    // Running as root, permissions deny nothing; the host's answer is faked.
    testing::FaultPlan plan;
    plan.kind = testing::HostCallKind::open;
    // The first open fails and later ones would go through. The plan is declared before
    // ScopedFaults and so outlives it, which matters because the counts are written back into it.
    plan.fail_at = 1;
    plan.error = EACCES;
    testing::ScopedFaults faults(plan);
    DosError error;
    EXPECT_LT(platform::dos_open("C:\\TRANSHIP.00", OpenMode::read_only,
                                 ShareMode::compatibility, &error), 0);
    EXPECT_EQ("access error", platform::dos_error_text(error));
}

TEST(DosFiles, OpenModesReadWriteSeekAndLength) {
    TempDrive c('C');
    c.write("old.pkt", "0123456789");
    DosError error;
    // read_write_create keeps the content of a file that exists: the length below is still 10. The
    // name is found although the host spells it in lower case.
    FileHandle file(platform::dos_open("C:\\OLD.PKT", OpenMode::read_write_create,
                                       ShareMode::compatibility, &error));
    ASSERT_TRUE(file.is_open());
    EXPECT_EQ(10, platform::dos_file_length(file.get(), &error));
    // Moving by 0 from the current place tells the position; it must still be 0 after the length
    // was asked for.
    EXPECT_EQ(0, platform::dos_seek(file.get(), 0, platform::SeekOrigin::current, &error));
    char buffer[32];
    EXPECT_EQ(4, platform::dos_read(file.get(), buffer, 4, &error));
    EXPECT_EQ("0123", std::string(buffer, 4));
    // Two before the end of 10 bytes is 8, so the next read gets 2 of the 32 bytes it asks for,
    // and the one after gets 0, which means the end and not a failure.
    EXPECT_EQ(8, platform::dos_seek(file.get(), -2, platform::SeekOrigin::end, &error));
    EXPECT_EQ(2, platform::dos_read(file.get(), buffer, sizeof buffer, &error));
    EXPECT_EQ(0, platform::dos_read(file.get(), buffer, sizeof buffer, &error));
    EXPECT_EQ(8, platform::dos_seek(file.get(), 8, platform::SeekOrigin::start, &error));
    // Ten bytes from position 8 on overwrite the last two and add eight, 18 in all. Cutting to 12
    // leaves the 8 old bytes and "abcd".
    EXPECT_EQ(10, platform::dos_write(file.get(), "abcdefghij", 10, &error));
    EXPECT_EQ(18, platform::dos_file_length(file.get(), &error));
    EXPECT_TRUE(platform::dos_set_length(file.get(), 12, &error));
    EXPECT_TRUE(platform::dos_flush(file.get(), &error));
    EXPECT_TRUE(file.close(&error));
    EXPECT_EQ("01234567abcd", c.read("old.pkt"));

    {
        FileHandle log(platform::dos_open("C:\\TRANSHIP.LOG", OpenMode::append_create,
                                          ShareMode::compatibility, &error));
        ASSERT_TRUE(log.is_open());
        EXPECT_EQ(4, platform::dos_write(log.get(), "one\n", 4, &error));
    }
    {
        // A second open must continue after "one\n" and not begin the file anew. The block above
        // ended first, so its handle is closed by then.
        FileHandle log(platform::dos_open("C:\\TRANSHIP.LOG", OpenMode::append_create,
                                          ShareMode::compatibility, &error));
        EXPECT_EQ(4, platform::dos_write(log.get(), "two\n", 4, &error));
    }
    // The log was created under an upper-case DOS name, and the host file has a lower-case one.
    EXPECT_EQ("one\ntwo\n", c.read("tranship.log"));

    EXPECT_FALSE(platform::dos_close(-1, &error));
    EXPECT_EQ("bad file handle", platform::dos_error_text(error));
    EXPECT_TRUE(platform::dos_flush_directory_of("C:\\OLD.PKT", &error));
}

// What each host call of a transfer answers, one letter a call: i
// interrupted, 1 one byte, a all the rest, 0 nothing, e a failure (ENOSPC).
std::string host_answers;
// Index of the next letter in host_answers. Both are globals because the fakes are plain function
// pointers and cannot capture anything; they must be set again before each call under test.
std::size_t next_answer = 0;

// Takes one letter from the script and answers as the host would. Once the letters are used up it
// answers 'a', so a transfer that calls too often still ends. No bytes are moved: only counts and
// errno matter here.
ssize_t scripted(std::size_t count) {
    const char answer = next_answer < host_answers.size() ? host_answers[next_answer++] : 'a';
    switch (answer) {
        case 'i': errno = EINTR; return -1;
        case 'e': errno = ENOSPC; return -1;
        case '1': return 1;
        case '0': return 0;
        // count is what the caller still wants, so after two single bytes of four this answers 2.
        default: return static_cast<ssize_t>(count);
    }
}

TEST(DosFiles, ReadsAndWritesRetryInterruptedAndShortCallsAndTellEndFromFailure) {
    testing::ScopedHostCalls fakes;
    fakes.set(&platform::HostCalls::read, [](int, void*, size_t count) { return scripted(count); })
        .set(&platform::HostCalls::write, [](int, const void*, size_t count) { return scripted(count); })
        .set(&platform::HostCalls::pread, [](int, void*, size_t count, off_t) { return scripted(count); })
        .set(&platform::HostCalls::pwrite, [](int, const void*, size_t count, off_t) { return scripted(count); });
    // Answers of dos_read, dos_write, dos_read_at and dos_write_at (1 for
    // true, -1 for false) for 4 bytes.
    struct Case {
        const char* answers;
        int64_t read, write, read_at, write_at;
    };
    // In "11ia" two single bytes, an interruption and the remaining two make 4. In "1e" one byte
    // has gone through before the failure, yet the answer is -1: a failure is not hidden behind a
    // short count.
    const Case cases[] = {
        {"iia", 4, 4, 4, 1},
        {"11ia", 4, 4, 4, 1},
        // Nothing more: the end of the file for a read; a full disk for
        // dos_write, whose count shows it, and a failure for dos_write_at.
        {"10", 1, 1, 1, -1},
        {"0", 0, 0, 0, -1},
        {"1e", -1, -1, -1, -1},
    };
    char bytes[4] = {};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answers);
        // Plays the row's script from its beginning for one function. The two checks inside hold
        // for all four: every letter was used, so no call stopped early, and the error is set
        // exactly when the result is negative.
        const auto run = [&c](auto call) {
            host_answers = c.answers;
            next_answer = 0;
            DosError error;
            const int64_t result = call(&error);
            EXPECT_EQ(host_answers.size(), next_answer);
            // This also covers dos_write_at when the host writes nothing and sets no errno: the
            // function has to supply an error of its own along with its false.
            EXPECT_EQ(result < 0, error.host_errno != 0);
            return result;
        };
        // Descriptor 5 and, further down, offset 9 are arbitrary, since the fakes ignore them.
        EXPECT_EQ(c.read, run([&](DosError* e) { return platform::dos_read(5, bytes, 4, e); }));
        EXPECT_EQ(c.write, run([&](DosError* e) { return platform::dos_write(5, bytes, 4, e); }));
        EXPECT_EQ(c.read_at, run([&](DosError* e) { return platform::dos_read_at(5, 9, bytes, 4, e); }));
        EXPECT_EQ(c.write_at, run([&](DosError* e) {
                      return platform::dos_write_at(5, 9, bytes, 4, e) ? int64_t{1} : int64_t{-1};
                  }));
    }
}

TEST(DosFiles, StatusAccessAndModificationTime) {
    TempDrive c('C');
    c.write("out/0001fffe.flo", "12345");
    c.make_dir("out/sub");
    DosError error;
    platform::FileStatus status;
    ASSERT_TRUE(platform::dos_stat("C:\\OUT\\0001FFFE.FLO", &status, &error));
    EXPECT_TRUE(status.is_regular);
    EXPECT_FALSE(status.is_directory);
    EXPECT_EQ(5, status.length);
    ASSERT_TRUE(platform::dos_stat("C:\\OUT\\SUB", &status, &error));
    EXPECT_TRUE(status.is_directory);
    EXPECT_FALSE(platform::dos_stat("C:\\OUT\\NONE", &status, &error));
    EXPECT_EQ("no entity", platform::dos_error_text(error));

    // Past January 2038: the times are 64-bit.
    const int64_t after_2038 = int64_t{1} << 32;
    ASSERT_TRUE(platform::dos_set_modified("C:\\OUT\\0001FFFE.FLO", after_2038, &error));
    ASSERT_TRUE(platform::dos_stat("C:\\OUT\\0001FFFE.FLO", &status, &error));
    // In 32 bits the time would come back as 0, because 1 << 32 has its only set bit just above
    // them.
    EXPECT_EQ(after_2038, status.modified);
    EXPECT_TRUE(platform::dos_read_access("C:\\OUT\\0001FFFE.FLO"));
    EXPECT_FALSE(platform::dos_read_access("C:\\OUT\\NONE"));
}

TEST(DosFiles, DeleteRemovesUnderTheHostSpelling) {
    TempDrive c('C');
    c.write("Out/0001FFFE.Flo", "");
    DosError error;
    // The host name is in mixed case, so the delete has to look up the real spelling; handing the
    // DOS name to the host as it stands would find nothing.
    EXPECT_TRUE(platform::dos_delete("C:\\OUT\\0001FFFE.FLO", &error));
    EXPECT_TRUE(c.list("Out").empty());
    EXPECT_FALSE(platform::dos_delete("C:\\OUT\\0001FFFE.FLO", &error));
    EXPECT_EQ("no entity", platform::dos_error_text(error));
}

TEST(DosFiles, MakeDirectoryInLowerCaseForEveryUser) {
    TempDrive c('C');
    c.make_dir("Out");
    DosError error;
    // With a known mask the expected mode is known too: 0777 without 022 is 0755. The mask belongs
    // to the whole process, so it is put back before an assertion can leave the test.
    const mode_t old_mask = ::umask(022);
    const bool made = platform::dos_make_directory("C:\\OUT\\0118006B.PNT", &error);
    ::umask(old_mask);
    ASSERT_TRUE(made);
    struct stat status {};
    // The parent that exists keeps its spelling "Out", and only the new directory gets a
    // lower-case name.
    ASSERT_EQ(0, ::stat(c.host("Out/0118006b.pnt").c_str(), &status));
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    // 07777 drops the file type and keeps the set-id and sticky bits, so one of those would show
    // up as a difference.
    EXPECT_EQ(0755u, status.st_mode & 07777);
    // Files go in under the DOS name at once, whatever the name index held.
    platform::FileHandle file(platform::dos_open("C:\\OUT\\0118006B.PNT\\00000001.CUT",
                                                 OpenMode::read_write_create,
                                                 ShareMode::compatibility, &error));
    EXPECT_TRUE(file.is_open());
    EXPECT_TRUE(c.exists("Out/0118006b.pnt/00000001.cut"));

    EXPECT_FALSE(platform::dos_make_directory("C:\\OUT\\0118006b.pnt", &error));
    EXPECT_EQ("file exists", platform::dos_error_text(error));
    // A plain file takes the name just as a directory does.
    c.write("Out/00010002.pnt", "");
    EXPECT_FALSE(platform::dos_make_directory("C:\\OUT\\00010002.PNT", &error));
    EXPECT_FALSE(platform::dos_make_directory("C:\\MISSING\\00010002.PNT", &error));
    // The missing parent is reported as file_not_found, the code that ENOENT maps to, and not as
    // path_not_found, which belongs to ENOTDIR.
    EXPECT_EQ(platform::DosErrorCode::file_not_found, error.code);
}

// A flow line can hold any byte; one with a NUL must not reach the file
// that the text before the NUL names (the flow file itself, say).
TEST(DosFiles, APathWithANulNamesNothing) {
    TempDrive c('C');
    c.write("00010002.FLO", "flow");
    // Joined from pieces, because a single literal with a NUL in it would be cut there when turned
    // into a string, and the test would name the real file.
    const std::string path = std::string("C:\\00010002.FLO") + '\0' + "X.MO1";
    DosError error;
    EXPECT_LT(platform::dos_open(path, platform::OpenMode::read_only,
                                 platform::ShareMode::compatibility, &error), 0);
    EXPECT_EQ("no entity", platform::dos_error_text(error));
    platform::FileStatus status;
    EXPECT_FALSE(platform::dos_stat(path, &status, &error));
    EXPECT_FALSE(platform::dos_delete(path, &error));
    EXPECT_LT(platform::dos_open(path, platform::OpenMode::write_create_new,
                                 platform::ShareMode::compatibility, &error), 0);
    EXPECT_EQ("flow", c.read("00010002.FLO"));
    // The create that was refused must not have left a file under the text before the NUL or under
    // the whole name.
    EXPECT_EQ(std::vector<std::string>{"00010002.FLO"}, c.list());
}

TEST(DosFiles, RenameNeverReplacesAnExistingFile) {
    TempDrive c('C');
    c.write("tranship.00", "mine");
    c.write("00010002.BSY", "theirs");
    DosError error;
    // Another spelling of the same DOS name is the same target.
    for (const char* target : {"C:\\00010002.BSY", "C:\\00010002.bsy", "C:\\00010002.Bsy"}) {
        EXPECT_FALSE(platform::dos_rename("C:\\TRANSHIP.00", target, &error)) << target;
        EXPECT_EQ("file exists", platform::dos_error_text(error));
    }
    // After three refused renames both files stand under their old names; the contents are checked
    // too, since a replaced target would keep its name.
    EXPECT_EQ((std::vector<std::string>{"00010002.BSY", "tranship.00"}), c.list());
    EXPECT_EQ("mine", c.read("tranship.00"));
    EXPECT_EQ("theirs", c.read("00010002.BSY"));

    ASSERT_TRUE(platform::dos_rename("C:\\TRANSHIP.00", "C:\\00010003.BSY", &error));
    // A target that does not exist yet is created in lower case, although the rename asked for
    // upper case.
    EXPECT_EQ((std::vector<std::string>{"00010002.BSY", "00010003.bsy"}), c.list());
    EXPECT_EQ("mine", c.read("00010003.bsy"));
}

TEST(DosFiles, RenameFallsBackToLinkWhereTheFileSystemCannotRefuse) {
    TempDrive c('C');
    c.write("tranship.00", "mine");
    c.write("00010002.bsy", "theirs");
    testing::FaultPlan plan;
    // The rename kind covers both rename_noreplace and link. Only the first call fails, so the
    // link that follows is the real one and refuses a name that is taken; its "file exists" is
    // what the caller gets.
    plan.kind = testing::HostCallKind::rename;
    plan.fail_at = 1;
    plan.error = ENOSYS;
    DosError error;
    {
        testing::ScopedFaults faults(plan);
        EXPECT_FALSE(platform::dos_rename("C:\\TRANSHIP.00", "C:\\00010002.BSY", &error));
    }
    EXPECT_EQ("file exists", platform::dos_error_text(error));
    EXPECT_EQ(2, plan.calls);  // rename_noreplace, then link
    EXPECT_EQ("mine", c.read("tranship.00"));
    EXPECT_EQ("theirs", c.read("00010002.bsy"));

    // The plan carries its counts from the first run, so it starts afresh instead of only getting
    // a new error.
    plan = testing::FaultPlan{};
    plan.kind = testing::HostCallKind::rename;
    plan.fail_at = 1;
    // Hosts answer EINVAL when the file system does not know the no-replace flag, and ENOSYS when
    // the call itself is missing. Either has to lead to the link.
    plan.error = EINVAL;
    {
        testing::ScopedFaults faults(plan);
        EXPECT_TRUE(platform::dos_rename("C:\\TRANSHIP.00", "C:\\00010003.BSY", &error));
    }
    // A link alone would leave the file under both names, so this also shows that the old name was
    // removed.
    EXPECT_EQ((std::vector<std::string>{"00010002.bsy", "00010003.bsy"}), c.list());
    EXPECT_EQ("mine", c.read("00010003.bsy"));
}

// Claims the flag names of each round through a new temporary file and a
// rename, as busy flags are claimed; wins gets who or '-' for each round.
constexpr int racing_rounds = 300;

// Each round writes who into a new temporary file, closes it and renames it to the flag of that
// round, so a flag has its content from the moment it appears. Returns false only when a step
// other than the rename fails; a lost rename is an ordinary result and becomes '-'.
bool claim_flags(char who, std::string* wins) {
    // Each side has its own temporary name, TRANSHIP.0a or TRANSHIP.0b, so the two meet only at
    // the flags.
    const std::string temporary = std::string("C:\\TRANSHIP.0") + who;
    for (int round = 0; round < racing_rounds; ++round) {
        DosError error;
        FileHandle file(platform::dos_open(temporary, OpenMode::write_create_new, ShareMode::compatibility, &error));
        if (!file.is_open()) return false;
        if (platform::dos_write(file.get(), &who, 1, &error) != 1 || !file.close(&error)) return false;
        // "C:\" with 3 characters, 8 hex digits, ".BSY" with 4 and the closing NUL fill the 16
        // bytes exactly.
        char flag[16];
        std::snprintf(flag, sizeof flag, "C:\\%08X.BSY", round);
        const bool won = platform::dos_rename(temporary, flag, &error);
        // A lost rename leaves the temporary file in place, and the next round's write_create_new
        // would then fail on it. After a win the rename has already taken the name away.
        if (!won && !platform::dos_delete(temporary, &error)) return false;
        // One letter for every round, won or lost, so that position in the string and round number
        // agree when the two sides are compared.
        wins->push_back(won ? who : '-');
    }
    return true;
}

// The other process: drive C is the host directory it is given; it says it
// is ready just before it starts, and writes down its wins.
int claim_flags_in_child(const std::vector<std::string>& words) {
    const std::string dir = words.at(0);
    platform::map_drive('C', dir);
    // Written only after the drive is mapped, since the parent begins its own rounds as soon as it
    // sees this file.
    testing::write_host_file(dir + "/ready.b", "");
    std::string wins;
    const bool ok = claim_flags('b', &wins);
    testing::write_host_file(dir + "/wins.b", wins);
    return ok ? 0 : 1;
}

// Registered while the program starts up, because the child is this same program run again and
// finds the body by its name; the name must match the one in start.task. The variable exists only
// to make the call happen.
[[maybe_unused]] const bool claim_flags_registered = testing::register_child_body("claim flags", claim_flags_in_child);

// Two processes claim the same flag names at once: every name has exactly
// one owner.
TEST(DosFiles, TwoProcessesRacingForOneNameNeverBothWin) {
    TempDrive c('C');
    constexpr int rounds = racing_rounds;
    testing::ChildStart start;
    start.task = {"claim flags", {c.host_dir()}};
    testing::SelfChild child(start);
    // Started afresh, the child takes longer to begin than the parent: the
    // parent waits for it, so that the two really race.
    while (!c.exists("ready.b") && !child.ended()) std::this_thread::yield();
    std::string parent_wins;
    // The result is kept in a variable and the child is waited for before wins.b is read, as the
    // child writes that file only after its last round.
    const bool parent_ok = claim_flags('a', &parent_wins);
    ASSERT_TRUE(parent_ok);
    ASSERT_EQ(0, child.wait().exit_code);
    const std::string child_wins = c.read("wins.b");
    ASSERT_EQ(static_cast<std::size_t>(rounds), parent_wins.size());
    ASSERT_EQ(static_cast<std::size_t>(rounds), child_wins.size());
    for (int round = 0; round < rounds; ++round) {
        // If the parent did not win, the child's letter is taken; were that '-', the content check
        // below would fail as well.
        const char owner = parent_wins[round] == 'a' ? 'a' : child_wins[round];
        // The two sides differ only when exactly one of them won: both winning and neither winning
        // both fail here.
        EXPECT_NE(parent_wins[round] == 'a', child_wins[round] == 'b') << round;
        char flag[16];
        std::snprintf(flag, sizeof flag, "%08x.bsy", round);
        // The single byte in the flag is the winner's own letter, which proves that the file now
        // there is the one the winner renamed and that the loser did not replace it.
        EXPECT_EQ(std::string(1, owner), c.read(flag)) << round;
    }
    EXPECT_FALSE(c.exists("tranship.0a"));
    EXPECT_FALSE(c.exists("tranship.0b"));
}

TEST(FaultPlans, FailTheNthCallOnceOrFromThenOn) {
    TempDrive c('C');
    for (const bool persistent : {false, true}) {
        DosError error;
        FileHandle file(platform::dos_open("C:\\X.PKT", OpenMode::read_write_create,
                                           ShareMode::compatibility, &error));
        ASSERT_TRUE(file.is_open());
        testing::FaultPlan plan;
        plan.kind = testing::HostCallKind::write;
        plan.fail_at = 2;
        plan.persistent = persistent;
        plan.error = ENOSPC;
        std::vector<int64_t> results;
        {
            testing::ScopedFaults faults(plan);
            for (int i = 0; i < 3; ++i) results.push_back(platform::dos_write(file.get(), "ab", 2, &error));
            EXPECT_TRUE(platform::dos_flush(file.get(), &error));
        }
        // The second write fails in both rounds. The third goes through if the plan fails once and
        // fails too if it is persistent.
        EXPECT_EQ((std::vector<int64_t>{2, -1, persistent ? -1 : 2}), results) << persistent;
        EXPECT_EQ(3, plan.calls);
        EXPECT_EQ(persistent ? 2 : 1, plan.faults);
        // The log has the flush in it as well, while calls above counts only the writes that the
        // plan is about.
        EXPECT_EQ((std::vector<std::string>{"write", "write", "write", "fdatasync"}), plan.call_log);
        // The real calls are back.
        EXPECT_EQ(platform::real_host_calls().write, platform::host_calls().write);
        EXPECT_EQ(2, platform::dos_write(file.get(), "cd", 2, &error));
        EXPECT_TRUE(file.close(&error));
        // Failed writes leave no bytes: one "ab" and the "cd" in the persistent round, two "ab"
        // and the "cd" in the other.
        EXPECT_EQ(persistent ? "abcd" : "ababcd", c.read("x.pkt"));
        // The second round opens with read_write_create, which would keep the old bytes and spoil
        // the expected content.
        c.remove("x.pkt");
    }
    EXPECT_EQ("no space left on device",
              platform::dos_error_text(platform::dos_error_from_errno(ENOSPC)));
}

TEST(FaultPlans, FlushCountsFileAndDirectorySyncs) {
    TempDrive c('C');
    c.write("x.pkt", "");
    testing::FaultPlan plan;
    plan.kind = testing::HostCallKind::flush;
    // The file's flush is the first call of the kind and goes through; the directory's is the
    // second and fails. That both are counted together is the point of the test.
    plan.fail_at = 2;
    plan.error = EIO;
    testing::ScopedFaults faults(plan);
    DosError error;
    FileHandle file(platform::dos_open("C:\\X.PKT", OpenMode::read_only, ShareMode::compatibility, &error));
    EXPECT_TRUE(platform::dos_flush(file.get(), &error));
    EXPECT_FALSE(platform::dos_flush_directory_of("C:\\X.PKT", &error));
    EXPECT_EQ("input/output error", platform::dos_error_text(error));
    EXPECT_EQ(1, plan.faults);
}

// The seam has no holes: every field of the host-call table fails under its
// kind with the planned errno, and under `any` when it touches files.
TEST(FaultPlans, EveryHostCallFailsUnderItsKind) {
    using testing::HostCallKind;
    TempDrive c('C');
    c.write("x.pkt", "abc");
    const std::string file = c.host("x.pkt");
    const std::string directory = c.host("");
    struct Call {
        const char* name;
        HostCallKind kind;
        // Makes the one host call and tells whether it failed as planned. Every row takes both
        // paths, though most need one or none, so that they all fit the same pointer type.
        bool (*fails)(const std::string& file, const std::string& directory);
    };
    // Rows whose arguments are good fail only because of the plan. Rows with -1 or an empty path
    // would fail on the real host too, with another errno, so they also ask for EIO. Set-up and
    // clean-up mostly go through the real table, where the plan does not count them.
    const Call table[] = {
        {"open", HostCallKind::open, [](const std::string& f, const std::string&) {
             const int fd = platform::host_calls().open(f.c_str(), O_RDONLY, 0);
             // Reached when the plan let the open through; the real call closes the descriptor
             // again so that it does not leak.
             if (fd >= 0) platform::real_host_calls().close(fd);
             return fd < 0; }},
        {"close", HostCallKind::close, [](const std::string& f, const std::string&) {
             const int fd = platform::real_host_calls().open(f.c_str(), O_RDONLY, 0);
             return platform::host_calls().close(fd) < 0; }},
        {"read", HostCallKind::read, [](const std::string&, const std::string&) {
             // Reading zero bytes takes nothing from standard input.
             char byte; return platform::host_calls().read(0, &byte, 0) < 0; }},
        {"write", HostCallKind::write, [](const std::string&, const std::string&) {
             return platform::host_calls().write(2, "", 0) < 0; }},
        {"lseek", HostCallKind::seek, [](const std::string&, const std::string&) {
             return platform::host_calls().lseek(2, 0, SEEK_CUR) < 0; }},
        {"ftruncate", HostCallKind::truncate, [](const std::string&, const std::string&) {
             return platform::host_calls().ftruncate(-1, 0) < 0 && errno == EIO; }},
        {"fstat", HostCallKind::status, [](const std::string&, const std::string&) {
             struct stat status {}; return platform::host_calls().fstat(2, &status) < 0; }},
        {"stat", HostCallKind::status, [](const std::string& f, const std::string&) {
             struct stat status {}; return platform::host_calls().stat(f.c_str(), &status) < 0; }},
        {"fdatasync", HostCallKind::flush, [](const std::string&, const std::string&) {
             return platform::host_calls().fdatasync(-1) < 0 && errno == EIO; }},
        {"fsync_directory", HostCallKind::flush, [](const std::string&, const std::string& d) {
             return platform::host_calls().fsync_directory(d.c_str()) < 0; }},
        {"unlink", HostCallKind::remove, [](const std::string&, const std::string&) {
             return platform::host_calls().unlink("") < 0 && errno == EIO; }},
        {"rename_noreplace", HostCallKind::rename, [](const std::string&, const std::string&) {
             return platform::host_calls().rename_noreplace("", "") < 0 && errno == EIO; }},
        {"link", HostCallKind::rename, [](const std::string&, const std::string&) {
             return platform::host_calls().link("", "") < 0 && errno == EIO; }},
        {"access", HostCallKind::access, [](const std::string& f, const std::string&) {
             return platform::host_calls().access(f.c_str(), R_OK) < 0; }},
        {"utimens", HostCallKind::times, [](const std::string&, const std::string&) {
             return platform::host_calls().utimens("", nullptr) < 0 && errno == EIO; }},
        {"opendir", HostCallKind::directory, [](const std::string&, const std::string& d) {
             DIR* stream = platform::host_calls().opendir(d.c_str());
             if (stream) platform::real_host_calls().closedir(stream);
             return stream == nullptr; }},
        {"readdir", HostCallKind::directory, [](const std::string&, const std::string& d) {
             DIR* stream = platform::real_host_calls().opendir(d.c_str());
             // A null pointer also marks the end of the directory, so errno has to tell the
             // planned failure from it.
             const bool failed = platform::host_calls().readdir(stream) == nullptr && errno == EIO;
             platform::real_host_calls().closedir(stream);
             return failed; }},
        {"closedir", HostCallKind::directory, [](const std::string&, const std::string& d) {
             return platform::host_calls().closedir(platform::real_host_calls().opendir(d.c_str())) < 0; }},
        {"getcwd", HostCallKind::cwd, [](const std::string&, const std::string&) {
             char buffer[4096]; return platform::host_calls().getcwd(buffer, sizeof buffer) == nullptr; }},
        {"now", HostCallKind::clock, [](const std::string&, const std::string&) {
             return platform::host_calls().now() == static_cast<time_t>(-1); }},
        {"clock_gettime", HostCallKind::clock, [](const std::string&, const std::string&) {
             struct timespec time {}; return platform::host_calls().clock_gettime(CLOCK_REALTIME, &time) < 0; }},
        {"nanosleep", HostCallKind::sleep, [](const std::string&, const std::string&) {
             const struct timespec zero {}; return platform::host_calls().nanosleep(&zero, nullptr) < 0; }},
        {"isatty", HostCallKind::terminal, [](const std::string&, const std::string&) {
             return platform::host_calls().isatty(0) == 0 && errno == EIO; }},
        {"poll", HostCallKind::terminal, [](const std::string&, const std::string&) {
             return platform::host_calls().poll(nullptr, 0, 0) < 0; }},
        {"tcgetattr", HostCallKind::terminal, [](const std::string&, const std::string&) {
             struct termios mode {}; return platform::host_calls().tcgetattr(0, &mode) < 0 && errno == EIO; }},
        {"tcsetattr", HostCallKind::terminal, [](const std::string&, const std::string&) {
             struct termios mode {}; return platform::host_calls().tcsetattr(-1, TCSANOW, &mode) < 0 && errno == EIO; }},
        {"mkdir", HostCallKind::make_directory, [](const std::string&, const std::string& d) {
             return platform::host_calls().mkdir((d + "/new").c_str(), 0777) < 0 && errno == EIO; }},
        {"getpid", HostCallKind::process, [](const std::string&, const std::string&) {
             return true; }},  // cannot fail: the plan leaves it alone
        {"kill", HostCallKind::process, [](const std::string&, const std::string&) {
             // Signal 0 is not delivered; it only asks whether the process could be signalled.
             return platform::host_calls().kill(getpid(), 0) < 0 && errno == EIO; }},
        {"gethostname", HostCallKind::process, [](const std::string&, const std::string&) {
             char name[256]; return platform::host_calls().gethostname(name, sizeof name) < 0; }},
        {"statx", HostCallKind::status, [](const std::string& f, const std::string&) {
             struct statx status {};
             return platform::host_calls().statx(AT_FDCWD, f.c_str(), 0, STATX_INO, &status) < 0; }},
        {"pread", HostCallKind::read, [](const std::string&, const std::string&) {
             char byte; return platform::host_calls().pread(0, &byte, 0, 0) < 0; }},
        {"pwrite", HostCallKind::write, [](const std::string&, const std::string&) {
             return platform::host_calls().pwrite(2, "", 0, 0) < 0; }},
        {"syncfs", HostCallKind::flush, [](const std::string&, const std::string&) {
             return platform::host_calls().syncfs(-1) < 0 && errno == EIO; }},
        {"geteuid", HostCallKind::process, [](const std::string&, const std::string&) {
             return true; }},  // cannot fail: the plan leaves it alone
        {"fchown", HostCallKind::times, [](const std::string&, const std::string&) {
             return platform::host_calls().fchown(-1, 0, 0) < 0 && errno == EIO; }},
        {"lock_file", HostCallKind::process, [](const std::string&, const std::string&) {
             struct flock lock {};
             // F_OFD_GETLK only asks about a lock and sets none.
             return platform::host_calls().lock_file(-1, F_OFD_GETLK, &lock) < 0 && errno == EIO; }},
        {"fstatfs", HostCallKind::status, [](const std::string&, const std::string&) {
             struct statfs status {}; return platform::host_calls().fstatfs(2, &status) < 0; }},
        {"uname", HostCallKind::process, [](const std::string&, const std::string&) {
             struct utsname name {}; return platform::host_calls().uname(&name) < 0; }},
        {"pthread_create", HostCallKind::process, [](const std::string&, const std::string&) {
             pthread_t thread{};
             // pthread_create returns its error instead of setting errno, and a planned failure
             // comes back as EAGAIN, not as the EIO of the plan.
             const int result = platform::host_calls().pthread_create(
                 &thread, nullptr, [](void*) -> void* { return nullptr; }, nullptr);
             // If the thread did start it must be joined, or it would be left over after the row.
             if (result == 0) platform::host_calls().pthread_join(thread, nullptr);
             return result == EAGAIN; }},
        {"pthread_join", HostCallKind::process, [](const std::string&, const std::string&) {
             return true; }},  // cannot fail on a thread we started: the plan leaves it alone
        {"start_writeback", HostCallKind::flush, [](const std::string&, const std::string&) {
             return platform::host_calls().start_writeback(-1) < 0 && errno == EIO; }},
    };
    // One row per field of the table.
    EXPECT_EQ(sizeof(platform::HostCalls) / sizeof(void*), std::size(table));
    for (const Call& call : table) {
        SCOPED_TRACE(call.name);
        // getpid cannot fail on any host; its row only counts the field.
        if (std::string(call.name) == "getpid" || std::string(call.name) == "geteuid" ||
            std::string(call.name) == "pthread_join")
            continue;
        // Each call is tried twice: under its own kind, where it must fail, and under any, where
        // that depends on what it touches.
        for (const HostCallKind kind : {call.kind, HostCallKind::any}) {
            testing::FaultPlan plan;
            plan.kind = kind;
            plan.fail_at = 1;
            plan.error = EIO;
            bool failed;
            {
                testing::ScopedFaults faults(plan);
                failed = call.fails(file, directory);
            }
            // any leaves out clock, sleep, terminal and process calls. So nanosleep fails under
            // sleep, but under any it goes through and the plan counts no fault.
            const bool touches_files = call.kind != HostCallKind::clock &&
                                       call.kind != HostCallKind::sleep &&
                                       call.kind != HostCallKind::terminal &&
                                       call.kind != HostCallKind::process;
            EXPECT_EQ(kind == call.kind || touches_files, failed) << testing::host_call_kind_name(kind);
            EXPECT_EQ(failed ? 1 : 0, plan.faults);
            // Only the first entry is compared, as a row may make a second call, such as the join
            // after a thread that started. A call that was let through is logged too, so the entry
            // is there in either case.
            ASSERT_EQ(std::vector<std::string>{call.name}, std::vector<std::string>(plan.call_log.begin(),
                                                                                   plan.call_log.begin() + 1));
        }
    }
}

}  // namespace
}  // namespace tranship

namespace tranship {
namespace {

// The answer and errno that noted_syncfs gives; the test sets both before each run.
int barrier_syncfs_result = 0;
int barrier_syncfs_errno = 0;
// Names of the faked calls in the order they came. The fakes do no real work, so this list is all
// a barrier leaves behind, and it has to be cleared before the next one.
std::vector<std::string> barrier_calls;

int noted_syncfs(int) {
    barrier_calls.push_back("syncfs");
    errno = barrier_syncfs_errno;
    return barrier_syncfs_result;
}
int noted_fdatasync(int) {
    barrier_calls.push_back("fdatasync");
    return 0;
}
int noted_fsync_directory(const char*) {
    barrier_calls.push_back("fsync_directory");
    return 0;
}

// Two files open on C:, for a barrier to make durable.
struct TwoOpenFiles {
    // The drive is declared first and so destroyed last, after both handles have been closed.
    testing::TempDrive c{'C'};
    FileHandle a;
    FileHandle b;
    // A failed open only shows as a handle that is not open, so the tests check both handles
    // before they use them.
    TwoOpenFiles() {
        c.write("a.out", "a");
        c.write("b.out", "b");
        DosError error;
        a = FileHandle(platform::dos_open("C:\\A.OUT", OpenMode::read_write_create, ShareMode::compatibility, &error));
        b = FileHandle(platform::dos_open("C:\\B.OUT", OpenMode::read_write_create, ShareMode::compatibility, &error));
    }
};

// The barrier of a batch: one syncfs for the file system of all its files;
// where the host has none, each file's flush and one flush of each directory
// of new names; a syncfs that fails fails the barrier.
TEST(Barrier, SyncsTheFileSystemOnceOrFlushesEachFileWhereItCannot) {
    struct Case {
        int syncfs_result;
        int syncfs_errno;
        bool succeeds;
        std::vector<std::string> calls;
    };
    // Only ENOSYS leads on to the single flushes. EIO is a real failure, and flushing afterwards
    // could hide it, so the list ends with syncfs. Both names lie in the same directory, hence one
    // fsync_directory for two files.
    const Case cases[] = {
        {0, 0, true, {"syncfs"}},
        {-1, ENOSYS, true, {"syncfs", "fdatasync", "fdatasync", "fsync_directory"}},
        {-1, EIO, false, {"syncfs"}},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.syncfs_errno);
        TwoOpenFiles files;
        ASSERT_TRUE(files.a.is_open() && files.b.is_open());
        FileHandle& a = files.a;
        FileHandle& b = files.b;
        DosError error;
        barrier_calls.clear();
        barrier_syncfs_result = row.syncfs_result;
        barrier_syncfs_errno = row.syncfs_errno;
        // The setter hands back the kind that was in force. It is process-wide, so it is restored
        // after the fakes are gone and before the results are checked.
        const platform::BarrierKind before = platform::set_barrier_kind(platform::BarrierKind::file_system_sync);
        bool durable;
        bool started_durable;
        std::vector<std::string> started_calls;
        {
            testing::ScopedHostCalls fakes;
            fakes.set(&platform::HostCalls::syncfs, noted_syncfs)
                .set(&platform::HostCalls::fdatasync, noted_fdatasync)
                .set(&platform::HostCalls::fsync_directory, noted_fsync_directory);
            durable = platform::dos_barrier({a.get(), b.get()}, {"C:\\A.OUT", "C:\\B.OUT"}, &error);
            // Started in a thread of its own, which a test's fakes run to its
            // end as it starts.
            started_calls.swap(barrier_calls);
            platform::PendingBarrier pending =
                platform::dos_barrier_start({a.get(), b.get()}, {"C:\\A.OUT", "C:\\B.OUT"});
            EXPECT_TRUE(pending.done());
            started_durable = pending.finish(&error);
            // The first swap put the direct barrier's calls aside and left barrier_calls empty for
            // the started one. This one exchanges the two again: barrier_calls now has the direct
            // calls and started_calls those of the started barrier.
            started_calls.swap(barrier_calls);
        }
        platform::set_barrier_kind(before);
        EXPECT_EQ(row.succeeds, durable);
        EXPECT_EQ(row.calls, barrier_calls);
        EXPECT_EQ(row.succeeds, started_durable);
        EXPECT_EQ(row.calls, started_calls);
    }
}

int barrier_writeback_errno = 0;
// Takes its result from the errno it is given: 0 means the start worked, anything else gives -1
// with that errno.
int noted_start_writeback(int) {
    barrier_calls.push_back("start_writeback");
    errno = barrier_writeback_errno;
    return barrier_writeback_errno == 0 ? 0 : -1;
}

// The files' flushes come after every file's writeback was started, so that
// the file system writes the batch in one go; a host that cannot start it
// early still flushes, and any other failure to start fails the barrier.
TEST(Barrier, StartsEveryFileWritingBeforeTheFlushes) {
    struct Case {
        int writeback_errno;
        bool succeeds;
    };
    // ENOSYS, EINVAL and EOPNOTSUPP say that the host cannot start writeback early, which costs
    // only speed, because the flush does the work anyway. EIO and ENOSPC are about the data itself
    // and count.
    const Case cases[] = {{0, true}, {ENOSYS, true}, {EINVAL, true}, {EOPNOTSUPP, true}, {EIO, false}, {ENOSPC, false}};
    TwoOpenFiles files;
    ASSERT_TRUE(files.a.is_open() && files.b.is_open());
    FileHandle& a = files.a;
    FileHandle& b = files.b;
    DosError error;
    // The same for every row: even after a failed start the other file is started and both are
    // flushed.
    const std::vector<std::string> expected = {"start_writeback", "start_writeback", "fdatasync", "fdatasync"};
    const platform::BarrierKind before = platform::set_barrier_kind(platform::BarrierKind::file_flushes);
    for (const Case& row : cases) {
        SCOPED_TRACE(row.writeback_errno);
        barrier_writeback_errno = row.writeback_errno;
        testing::ScopedHostCalls fakes;
        fakes.set(&platform::HostCalls::start_writeback, noted_start_writeback)
            .set(&platform::HostCalls::fdatasync, noted_fdatasync);
        barrier_calls.clear();
        // Emptied so that the number checked below belongs to this barrier and not to the row
        // before.
        error = DosError{};
        // No new names are given, so no directory is flushed and fsync_directory needs no fake.
        EXPECT_EQ(row.succeeds, platform::dos_barrier({a.get(), b.get()}, {}, &error));
        if (!row.succeeds) {
            // Both flushes succeed here, so the error must be the one kept from the failed start.
            EXPECT_EQ(row.writeback_errno, error.host_errno);
        }
        EXPECT_EQ(expected, barrier_calls);
        barrier_calls.clear();
        error = DosError{};
        platform::PendingBarrier pending = platform::dos_barrier_start({a.get(), b.get()}, {});
        EXPECT_EQ(row.succeeds, pending.finish(&error));
        if (!row.succeeds) {
            EXPECT_EQ(row.writeback_errno, error.host_errno);
        }
        EXPECT_EQ(expected, barrier_calls);
    }
    platform::set_barrier_kind(before);
}

// Without a seam the barrier runs in a thread of its own while the caller
// goes on, in either form; the caller's later calls do not disturb it.
TEST(Barrier, StartedOnItsOwnEndsWithTheOutcomeOfTheFlushes) {
    for (const platform::BarrierKind kind : {platform::BarrierKind::file_system_sync, platform::BarrierKind::file_flushes}) {
        SCOPED_TRACE(static_cast<int>(kind));
        testing::TempDrive c('C');
        c.make_dir("sub");
        c.write("a.out", "a");
        DosError error;
        FileHandle a(platform::dos_open("C:\\A.OUT", OpenMode::read_write_create, ShareMode::compatibility, &error));
        FileHandle b(platform::dos_open("C:\\SUB\\B.OUT", OpenMode::read_write_create, ShareMode::compatibility, &error));
        ASSERT_TRUE(a.is_open() && b.is_open());
        const platform::BarrierKind before = platform::set_barrier_kind(kind);
        // Only B.OUT is passed as a new name, and it lies in another directory than A.OUT, so the
        // batch spans two directories.
        platform::PendingBarrier pending = platform::dos_barrier_start({a.get(), b.get()}, {"C:\\SUB\\B.OUT"});
        c.write("c.out", "c");
        // Writes to a file of the batch while its barrier may still be running; neither may make
        // the other fail.
        EXPECT_TRUE(platform::dos_write_at(a.get(), 1, "b", 1, &error));
        EXPECT_TRUE(pending.finish(&error));
        // A file that cannot be flushed fails the barrier, from the thread too.
        const int16_t not_open = 30000;
        // The first file is good and only the second is not, so one bad file is enough to fail the
        // whole batch, and its EBADF has to travel from the thread to finish.
        platform::PendingBarrier failing = platform::dos_barrier_start({a.get(), not_open}, {});
        EXPECT_FALSE(failing.finish(&error));
        EXPECT_EQ(EBADF, error.host_errno);
        platform::set_barrier_kind(before);
    }
    DosError error;
    // One that was never started has nothing to wait for.
    platform::PendingBarrier none;
    EXPECT_TRUE(none.done());
    EXPECT_TRUE(none.finish(&error));
}


// What the machine tells the barrier, for the test of its choice.
const char* kernel_release = "";
std::map<int, uint32_t> file_system_types;  // by descriptor
// Host path of the file that takes the place of /proc/meminfo; the test rewrites it for every row.
std::string meminfo_path;

int noted_uname(struct utsname* name) {
    if (!*kernel_release) {
        errno = EFAULT;
        return -1;
    }
    // Cleared first, and the copy below stops one byte short, so the release ends in a NUL however
    // long it is.
    std::memset(name, 0, sizeof *name);
    std::strncpy(name->release, kernel_release, sizeof name->release - 1);
    return 0;
}
int noted_fstatfs(int fd, struct statfs* status) {
    std::memset(status, 0, sizeof *status);
    // The type of f_type differs between hosts, so the cast follows the field. A descriptor
    // missing from the map would get type 0.
    status->f_type = static_cast<decltype(status->f_type)>(file_system_types[fd]);
    return 0;
}
// Redirects one path and passes all others on. It has to use the real table, since a call through
// host_calls would come straight back here.
int meminfo_open(const char* path, int flags, mode_t mode) {
    if (std::strcmp(path, "/proc/meminfo") == 0) path = meminfo_path.c_str();
    return platform::real_host_calls().open(path, flags, mode);
}

// The program's own barrier is a syncfs only where a syncfs is known to make
// the files durable and to report a failure: ext2/3/4, xfs and btrfs, on a
// kernel of 5.8 or later, and only while little else waits to be written;
// everywhere else (FUSE answers a syncfs with success and keeps nothing) the
// files are flushed one by one. In its own thread the same.
TEST(Barrier, SyncsTheFileSystemOnlyWhereThatIsKnownToBeDurable) {
    // Type numbers as statfs reports them. They are unsigned because 0x9123683E does not fit into
    // a signed 32-bit number.
    constexpr uint32_t ext = 0xEF53, xfs = 0x58465342, btrfs = 0x9123683E, fuse = 0x65735546, nfs = 0x6969,
                       overlay = 0x794C7630;
    struct Case {
        const char* release;  // "": uname fails
        uint32_t type_a;
        uint32_t type_b;
        int64_t dirty_kb;
        bool syncs;
    };
    // "10.0" catches a comparison of releases as text, where it would sort before "5.8", and
    // "5.7.19" lies just below the limit. "linux" has no number to read and counts as too old. In
    // the ext and fuse row one unsuitable file turns the syncfs off for both. The last row has 64
    // * 1024 kB, that is 64 MB, still to be written.
    const Case cases[] = {
        {"5.8.0", ext, ext, 100, true},
        {"6.1.0-13-amd64", xfs, xfs, 100, true},
        {"10.0", btrfs, btrfs, 100, true},
        {"5.7.19", ext, ext, 100, false},
        {"4.19.0-26-amd64", xfs, xfs, 100, false},
        {"", ext, ext, 100, false},
        {"linux", ext, ext, 100, false},
        {"6.1.0", fuse, fuse, 100, false},
        {"6.1.0", nfs, nfs, 100, false},
        {"6.1.0", overlay, overlay, 100, false},
        {"6.1.0", ext, fuse, 100, false},
        {"6.1.0", ext, ext, 64 * 1024, false},
    };
    testing::TempDrive c('C');
    c.write("a.out", "a");
    c.write("b.out", "b");
    meminfo_path = c.host("meminfo");
    DosError error;
    FileHandle a(platform::dos_open("C:\\A.OUT", OpenMode::read_write_create, ShareMode::compatibility, &error));
    FileHandle b(platform::dos_open("C:\\B.OUT", OpenMode::read_write_create, ShareMode::compatibility, &error));
    ASSERT_TRUE(a.is_open() && b.is_open());
    const platform::BarrierKind before = platform::set_barrier_kind(platform::BarrierKind::adaptive);
    for (const Case& row : cases) {
        SCOPED_TRACE(std::string(row.release) + " " + std::to_string(row.type_a) + "/" +
                     std::to_string(row.type_b) + " " + std::to_string(row.dirty_kb) + " kB");
        kernel_release = row.release;
        // Replaced as a whole for every row, keyed by the two descriptors that the barrier will
        // ask about.
        file_system_types = {{a.get(), row.type_a}, {b.get(), row.type_b}};
        // The Dirty line stands between others, so it has to be found by its name and not by its
        // place.
        c.write("meminfo", "MemTotal:       16000000 kB\nDirty:     " + std::to_string(row.dirty_kb) +
                               " kB\nWriteback:         0 kB\n");
        // The faked syncfs would succeed in every row, so a row without it shows the barrier's
        // choice and not a fallback after a failure.
        barrier_syncfs_result = 0;
        barrier_syncfs_errno = 0;
        const std::vector<std::string> expected =
            row.syncs ? std::vector<std::string>{"syncfs"} : std::vector<std::string>{"fdatasync", "fdatasync"};
        testing::ScopedHostCalls fakes;
        fakes.set(&platform::HostCalls::uname, noted_uname)
            .set(&platform::HostCalls::fstatfs, noted_fstatfs)
            .set(&platform::HostCalls::open, meminfo_open)
            .set(&platform::HostCalls::syncfs, noted_syncfs)
            .set(&platform::HostCalls::fdatasync, noted_fdatasync)
            .set(&platform::HostCalls::fsync_directory, noted_fsync_directory);
        barrier_calls.clear();
        EXPECT_TRUE(platform::dos_barrier({a.get(), b.get()}, {}, &error));
        EXPECT_EQ(expected, barrier_calls);
        barrier_calls.clear();
        // Runs the decision a second time through the started form, which must come to the same
        // list for the same machine.
        platform::PendingBarrier pending = platform::dos_barrier_start({a.get(), b.get()}, {});
        EXPECT_TRUE(pending.finish(&error));
        EXPECT_EQ(expected, barrier_calls);
    }
    platform::set_barrier_kind(before);
}

}  // namespace
}  // namespace tranship
