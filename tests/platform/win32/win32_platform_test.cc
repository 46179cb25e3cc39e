// The Win32 platform layer against the real system (wine, on the test
// machines): sharing modes, exclusive creation, renames that never
// replace, directory searches by long names only, file identity and the
// lock that is a run's proof of life; the console through the seam.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/durability.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/names.h"
#include "platform/run_identity.h"
#include "platform/win32/win32_internal.h"
#include "support/scoped_host_calls.h"
#include "support/temp_drive.h"

namespace tranship {
namespace {

using platform::DosError;
using platform::DosErrorCode;
using platform::OpenMode;
using platform::ShareMode;
using testing::TempDrive;

// Another program's open of a host file, as a mailer makes it: the access
// and the sharing it allows others.
class HostOpen {
public:
    // OPEN_EXISTING means a path that isn't there fails instead of being created, and a failed
    // open leaves INVALID_HANDLE_VALUE in handle_ for is_open() to see.
    HostOpen(const std::string& path, DWORD access, DWORD share)
        : handle_(CreateFileW(platform::win32::widen(path).c_str(), access, share, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr)) {}
    ~HostOpen() { close(); }
    // Two copies would own one handle, and the second destructor would close a handle that is
    // already gone.
    HostOpen(const HostOpen&) = delete;
    HostOpen& operator=(const HostOpen&) = delete;
    bool is_open() const { return handle_ != INVALID_HANDLE_VALUE; }
    // The reason for a failed open isn't stored. GetLastError() is asked at the time of the call,
    // so read this right after the constructor, before another Win32 call on the thread can
    // overwrite it.
    DWORD error() const { return is_open() ? ERROR_SUCCESS : GetLastError(); }
    void close() {
        if (is_open()) CloseHandle(handle_);
        // Marks the handle as given up, so a second close(), or the destructor after an explicit
        // one, does nothing.
        handle_ = INVALID_HANDLE_VALUE;
    }

private:
    HANDLE handle_;
};

// Gathers the names a DOS pattern finds, in the order the search yields them, which the callers
// compare exactly. The error isn't looked at, so a failed search and one without matches both come
// back empty.
std::vector<std::string> search(const std::string& pattern) {
    std::vector<std::string> names;
    platform::DirectorySearch state;
    std::string name;
    DosError error;
    for (bool more = platform::dos_find_first(pattern, &state, &name, &error) == platform::Lookup::found; more;
         more = platform::dos_find_next(&state, &name)) {
        names.push_back(name);
    }
    return names;
}

TEST(Win32Sharing, AFileHeldWithoutSharingIsRefusedAsAnAccessError) {
    TempDrive c('C');
    c.write("out/00010002.flo", "^c:\\files\\report.txt\r\n");
    const DWORD read_only = FILE_SHARE_READ;
    const DWORD everything = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    struct Case {
        const char* what;
        DWORD held_share;
        OpenMode mode;
        bool opens;
    };
    // Windows lets the second open through only if the first one's share mask covers the access it
    // asks for. In the fourth row the mailer shares FILE_SHARE_READ alone, and read_write also
    // needs write access, so the open is refused; read_only in the third row fits.
    const Case cases[] = {
        {"DENYALL refuses a read", 0, OpenMode::read_only, false},
        {"DENYALL refuses a write", 0, OpenMode::read_write, false},
        {"DENYWR lets a read through", read_only, OpenMode::read_only, true},
        {"DENYWR refuses a write", read_only, OpenMode::read_write, false},
        {"DENYNONE lets a write through", everything, OpenMode::read_write, true},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.what);
        HostOpen mailer(c.host("out/00010002.flo"), GENERIC_READ, row.held_share);
        ASSERT_TRUE(mailer.is_open()) << mailer.error();
        // The mailer's handle stays open through both share modes: what we're willing to share
        // must not change whether its mask lets us in.
        for (const ShareMode share : {ShareMode::compatibility, ShareMode::deny_none}) {
            DosError error;
            platform::FileHandle handle(platform::dos_open("C:\\OUT\\00010002.FLO", row.mode, share, &error));
            EXPECT_EQ(row.opens, handle.is_open());
            // The reason the shared open retries on, and the scan counts
            // the node pending for.
            if (!row.opens) {
                // The layer must report the host's sharing violation as access_denied, not as a
                // code of its own.
                EXPECT_EQ(DosErrorCode::access_denied, error.code);
            }
        }
    }
}

TEST(Win32Sharing, OurOpensLetAMailerReadWriteAndDeleteButNotHoldTheFileAlone) {
    TempDrive c('C');
    c.write("out/00010002.out", "packet");
    for (const ShareMode share : {ShareMode::compatibility, ShareMode::deny_none}) {
        DosError error;
        platform::FileHandle ours(platform::dos_open("C:\\OUT\\00010002.OUT", OpenMode::read_only, share, &error));
        ASSERT_TRUE(ours.is_open());
        // Sharing is checked both ways: our handle must permit the reading and writing asked for
        // here, and this open must in turn share the read access we already hold.
        HostOpen sharing(c.host("out/00010002.out"), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
        EXPECT_TRUE(sharing.is_open()) << sharing.error();
        // A share mask of 0 clashes with a handle that already has read access, so a mailer can't
        // get the file to itself while ours is open.
        HostOpen alone(c.host("out/00010002.out"), GENERIC_READ, 0);
        EXPECT_FALSE(alone.is_open());
        EXPECT_EQ(static_cast<DWORD>(ERROR_SHARING_VIOLATION), alone.error());
    }
}

TEST(Win32Names, CreatedNamesAreLowerCaseAndExclusiveCreationRefusesAnyCase) {
    TempDrive c('C');
    c.make_dir("out");
    DosError error;
    ASSERT_TRUE(platform::dos_make_directory("C:\\OUT\\0118006B.PNT", &error));
    platform::FileHandle flag(
        platform::dos_open("C:\\OUT\\00010002.BSY", OpenMode::write_create_new, ShareMode::compatibility, &error));
    ASSERT_TRUE(flag.is_open());
    // Closed before the name is tried again, so the refusal below comes from the file being there
    // and not from a handle still open on it.
    ASSERT_TRUE(flag.close(&error));
    EXPECT_EQ((std::vector<std::string>{"00010002.bsy", "0118006b.pnt"}), c.list("out"));
    // CREATE_NEW: a flag that exists, in whatever spelling, is another run's.
    c.write("out/0001FFFE.Bsy", "");
    // The pair covers both directions: an upper-case request against a lower-case name on disk,
    // then a lower-case request against the mixed-case 0001FFFE.Bsy.
    for (const char* path : {"C:\\OUT\\00010002.BSY", "c:\\out\\0001fffe.bsy"}) {
        SCOPED_TRACE(path);
        // The raw result is compared here, with no FileHandle around it: -1 is the failed open,
        // and the error then says why.
        EXPECT_EQ(-1, platform::dos_open(path, OpenMode::write_create_new, ShareMode::compatibility, &error));
        EXPECT_TRUE(platform::is_existing(error));
    }
    EXPECT_FALSE(platform::dos_make_directory("C:\\out\\0118006b.PNT", &error));
    EXPECT_TRUE(platform::is_existing(error));
}

TEST(Win32Names, RenameNeverReplacesAndLinksShareOneFile) {
    TempDrive c('C');
    c.write("out/tranship.00", "new flag");
    c.write("out/00010002.Bsy", "binkd");
    DosError error;
    // The target exists on disk as 00010002.Bsy, so the clash must be found regardless of case.
    // The two reads below show that neither file was touched by the refused rename.
    EXPECT_FALSE(platform::dos_rename("C:\\OUT\\TRANSHIP.00", "C:\\OUT\\00010002.BSY", &error));
    EXPECT_TRUE(platform::is_existing(error));
    EXPECT_EQ("binkd", c.read("out/00010002.Bsy"));
    EXPECT_EQ("new flag", c.read("out/tranship.00"));
    ASSERT_TRUE(platform::dos_rename("C:\\OUT\\TRANSHIP.00", "C:\\OUT\\00010003.BSY", &error));
    // The renamed file takes the lower-case form of its new DOS name, while a file that was
    // already there keeps its own spelling.
    EXPECT_EQ((std::vector<std::string>{"00010002.Bsy", "00010003.bsy"}), c.list("out"));

    platform::FileIdentity flag;
    platform::FileIdentity linked;
    // A link adds a second name and copies nothing, which is why both paths must give the same
    // identity below.
    ASSERT_TRUE(platform::dos_link("C:\\OUT\\00010003.BSY", "C:\\OUT\\TS000001.FLG", &error));
    ASSERT_TRUE(platform::dos_path_identity("C:\\OUT\\00010003.BSY", &flag, &error));
    ASSERT_TRUE(platform::dos_path_identity("C:\\OUT\\TS000001.FLG", &linked, &error));
    EXPECT_EQ(flag, linked);
    EXPECT_FALSE(platform::dos_link("C:\\OUT\\00010003.BSY", "C:\\OUT\\00010002.BSY", &error));
    EXPECT_TRUE(platform::is_existing(error));
}

TEST(Win32Names, SearchesMatchLongNamesNeverTheirShortAliases) {
    TempDrive c('C');
    // Each long name has an 8.3 alias (MIXEDC~1.FLO, LONGNA~1.FLO) that
    // a pattern such as ????????.?LO would match.
    for (const char* name : {"MixedCase.Flo", "longname.flow", "0001fffe.hlo", "0118006B.Flo"}) c.write("out/" + std::string(name), "x");
    // Only names that are 8.3 themselves come back, and in upper case. MixedCase has nine letters
    // and .flow a four-character extension, so neither counts, whatever its alias looks like.
    EXPECT_EQ((std::vector<std::string>{"0001FFFE.HLO", "0118006B.FLO"}), search("C:\\OUT\\????????.?LO"));
    // Even a pattern that takes everything leaves the two long names out, so they are dropped for
    // their form and not for failing to match.
    EXPECT_EQ((std::vector<std::string>{"0001FFFE.HLO", "0118006B.FLO"}), search("C:\\OUT\\*.*"));
    EXPECT_TRUE(search("C:\\OUT\\MIXEDC~1.FLO").empty());
}

TEST(Win32Identity, AFileKeepsItsIdentityThroughARenameAndANewOneHasAnother) {
    TempDrive c('C');
    c.write("out/00010002.out", "packet");
    DosError error;
    platform::FileIdentity before;
    ASSERT_TRUE(platform::dos_path_identity("C:\\OUT\\00010002.OUT", &before, &error));
    // Identities left at zero would also compare equal, and the equalities below would then prove
    // nothing.
    EXPECT_NE(0u, before.inode);
    platform::FileHandle handle(
        platform::dos_open("C:\\OUT\\00010002.OUT", OpenMode::read_only, ShareMode::compatibility, &error));
    platform::FileIdentity by_handle;
    ASSERT_TRUE(platform::dos_file_identity(handle.get(), &by_handle, &error));
    EXPECT_EQ(before, by_handle);
    // Lets go of the file first, so the rename doesn't meet a handle of the test's own.
    handle.reset();
    ASSERT_TRUE(platform::dos_rename("C:\\OUT\\00010002.OUT", "C:\\OUT\\00010002.TUE", &error));
    platform::FileIdentity renamed;
    ASSERT_TRUE(platform::dos_path_identity("C:\\OUT\\00010002.TUE", &renamed, &error));
    EXPECT_EQ(before, renamed);
    // The first packet still exists as 00010002.TUE, so the host can't hand its file number to
    // this new file. Both are alive at once and must differ, although the path is the one first
    // asked about.
    c.write("out/00010002.out", "another packet");
    platform::FileIdentity again;
    ASSERT_TRUE(platform::dos_path_identity("C:\\OUT\\00010002.OUT", &again, &error));
    EXPECT_NE(before, again);
    EXPECT_FALSE(platform::dos_path_identity("C:\\OUT\\MISSING.OUT", &again, &error));
    EXPECT_TRUE(platform::is_missing(error));
}

TEST(Win32Lock, OneOpenHoldsTheLockUntilItClosesAndTheDataStaysReadable) {
    TempDrive c('C');
    c.write("out/ts000001.jnl", "H 2 journal header\n");
    DosError error;
    platform::FileHandle first(
        platform::dos_open("C:\\OUT\\TS000001.JNL", OpenMode::read_write, ShareMode::compatibility, &error));
    // A second open in the same process stands in for another run, which works because the lock
    // belongs to the open handle and not to the process.
    platform::FileHandle second(
        platform::dos_open("C:\\OUT\\TS000001.JNL", OpenMode::read_only, ShareMode::compatibility, &error));
    ASSERT_TRUE(first.is_open());
    ASSERT_TRUE(second.is_open());
    ASSERT_EQ(platform::LockResult::locked, platform::dos_try_lock(first.get(), &error));
    EXPECT_EQ(platform::LockResult::held, platform::dos_try_lock(second.get(), &error));
    // The next run reads the journal of a run that still lives.
    std::string text(64, '\0');
    // Windows enforces an exclusive lock against reads through other handles, so this succeeds
    // only if the locked range lies clear of the journal's text. The buffer is longer than the
    // file: 19 bytes are expected, and a failed read counts as 0 and gives an empty string.
    const int64_t got = platform::dos_read(second.get(), text.data(), text.size(), &error);
    EXPECT_EQ("H 2 journal header\n", text.substr(0, static_cast<std::size_t>(got > 0 ? got : 0)));
    // Closing the handle is all it takes to drop the lock; the second handle, opened read-only,
    // can then take it.
    first.reset();
    EXPECT_EQ(platform::LockResult::locked, platform::dos_try_lock(second.get(), &error));
}

TEST(Win32Paths, HostPathsAreWholeInTheHostsFormAndSpelling) {
    TempDrive c('C');
    c.write("Ftn/OutBound/0000ffff.mo0", "bundle");
    std::string host;
    ASSERT_TRUE(platform::host_path_of("C:\\FTN\\OUTBOUND\\0000FFFF.MO0", &host));
    EXPECT_EQ(c.host("Ftn/OutBound/0000ffff.mo0"), host);
    // The file needn't exist, only its directory. Ftn/OutBound comes back as spelled on disk, the
    // last part in lower case as it would be created, and forward slashes are accepted.
    ASSERT_TRUE(platform::host_path_of("c:/ftn/outbound/0001FFFE.TU0", &host));
    EXPECT_EQ(c.host("Ftn/OutBound/0001fffe.tu0"), host);
    EXPECT_FALSE(platform::host_path_of("C:\\FTN\\MISSING\\0001FFFE.TU0", &host));
}

// The console through the seam: keys are key-down events of the console's
// input, other events are passed over, and without a console (a pipe, a
// missing handle under the Task Scheduler) no key is ever waiting.
std::deque<INPUT_RECORD> console_events;
// The fakes below are lambdas without captures, so what they answer from has to live at namespace
// scope. Each row sets all of it afresh.
bool has_console = true;
bool has_handles = true;

INPUT_RECORD key_event(wchar_t key, bool down) {
    INPUT_RECORD record{};
    record.EventType = KEY_EVENT;
    record.Event.KeyEvent.bKeyDown = down;
    record.Event.KeyEvent.uChar.UnicodeChar = key;
    return record;
}

TEST(Win32Console, KeysAreKeyDownEventsOfAConsoleOnly) {
    testing::ScopedHostCalls fakes;
    // 42 is merely a handle that isn't null; the other fakes ignore it. Null is what GetStdHandle
    // returns when a process has no standard handles.
    fakes.set(&platform::HostCalls::GetStdHandle,
              [](DWORD) -> HANDLE { return has_handles ? reinterpret_cast<HANDLE>(42) : nullptr; })
        .set(&platform::HostCalls::GetFileType, [](HANDLE) -> DWORD { return has_console ? FILE_TYPE_CHAR : FILE_TYPE_PIPE; })
        .set(&platform::HostCalls::GetConsoleMode, [](HANDLE, LPDWORD mode) -> BOOL {
            *mode = 0;
            // GetConsoleMode fails on anything but a console, so this follows the same flag as the
            // file type.
            return has_console;
        })
        .set(&platform::HostCalls::GetNumberOfConsoleInputEvents, [](HANDLE, LPDWORD count) -> BOOL {
            *count = static_cast<DWORD>(console_events.size());
            return TRUE;
        })
        .set(&platform::HostCalls::PeekConsoleInputW, [](HANDLE, PINPUT_RECORD record, DWORD, LPDWORD read) -> BOOL {
            *read = console_events.empty() ? 0 : 1;
            // Peeking leaves the event in the queue; only ReadConsoleInputW below removes one,
            // which is how events that aren't keys get passed over.
            if (*read) *record = console_events.front();
            return TRUE;
        })
        .set(&platform::HostCalls::ReadConsoleInputW, [](HANDLE, PINPUT_RECORD record, DWORD, LPDWORD read) -> BOOL {
            // An empty queue would block; the test never reads one.
            if (console_events.empty()) return FALSE;
            *record = console_events.front();
            console_events.pop_front();
            *read = 1;
            return TRUE;
        })
        .set(&platform::HostCalls::WriteFile, [](HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED) -> BOOL { return FALSE; });
    struct Case {
        const char* what;
        bool console;
        bool handles;
        std::vector<INPUT_RECORD> events;
        bool waiting;
        int key;
    };
    INPUT_RECORD mouse{};
    mouse.EventType = MOUSE_EVENT;
    // In the second row key_waiting() has to get past the release of x and the mouse event to find
    // q going down. read_key() then returns 'q' and the queue is empty. The last two rows have a
    // key queued that must never be reported.
    const Case cases[] = {
        {"nothing typed", true, true, {}, false, 0},
        {"a key let go, the mouse, then a key", true, true, {key_event(L'x', false), mouse, key_event(L'q', true)}, true, 'q'},
        {"a pipe on standard input", false, true, {key_event(L'z', true)}, false, 0},
        {"no standard handles at all", true, false, {key_event(L'z', true)}, false, 0},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.what);
        has_console = row.console;
        has_handles = row.handles;
        console_events.assign(row.events.begin(), row.events.end());
        // Must not use up the key it finds, since read_key() is expected to return that same key
        // next.
        EXPECT_EQ(row.waiting, platform::key_waiting());
        if (row.waiting) {
            EXPECT_EQ(row.key, platform::read_key());
        }
        EXPECT_FALSE(platform::key_waiting());
        EXPECT_EQ(row.console && row.handles, platform::console_is_terminal());
        // A console nobody reads, or none at all, takes the line without harm.
        platform::console_write("a line nobody reads\n");
    }
    EXPECT_FALSE(platform::signal_noted());
}

}  // namespace
}  // namespace tranship
