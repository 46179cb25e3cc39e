/*
 * Tests how DOS paths are turned into host paths, how directory names are cached, which host calls
 * an operation costs and how failures are reported. Files are mostly made behind the platform's
 * back through TempDrive and then reached through the dos_ functions. A FaultPlan, in force while
 * a ScopedFaults lives, logs host calls and can fail a chosen one. Tests that count calls on a
 * known directory first read its names under ClockAhead, since an index read in the tick of the
 * last change is not kept.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <ctime>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>

#include "platform/clock.h"
#include "platform/durability.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/host_calls.h"
#include "platform/names.h"
#include "platform/run_identity.h"
#include "platform/testing.h"
#include "support/fault_plan.h"
#include "support/scoped_host_calls.h"
#include "support/temp_drive.h"

namespace tranship {
namespace {

using platform::DosError;
using platform::FileHandle;
using platform::OpenMode;
using platform::ShareMode;
using testing::TempDrive;

// Turns a failed resolution into a text that no expected path equals, so it shows up plainly in
// the message of a failed comparison.
std::string host_path(const std::string& dos_path) {
    std::string host;
    if (!platform::host_path_of(dos_path, &host)) return "(none)";
    return host;
}

int count_of(const std::vector<std::string>& log, const std::string& name) {
    return static_cast<int>(std::count(log.begin(), log.end(), name));
}

TEST(DosPaths, ExistingLowerCaseFileOpensUnderItsDosName) {
    TempDrive c('C');
    c.write("0118006b.hut", "packet");
    DosError error;
    FileHandle handle(platform::dos_open("C:\\0118006B.HUT", OpenMode::read_only,
                                         ShareMode::compatibility, &error));
    ASSERT_TRUE(handle.is_open());
    char buffer[16];
    // The buffer has room for 16 bytes but the file holds 6, so the read returns the shorter
    // count. The bytes carry no terminator, hence the explicit length in the next check.
    EXPECT_EQ(6, platform::dos_read(handle.get(), buffer, sizeof buffer, &error));
    EXPECT_EQ("packet", std::string(buffer, 6));
    EXPECT_EQ(c.host("0118006b.hut"), host_path("C:\\0118006B.HUT"));
}

TEST(DosPaths, CreatedFileGetsALowerCaseHostName) {
    TempDrive c('C');
    // Made in upper case on purpose: a create inside it must use the directory as it is spelled
    // and lower only the new name.
    c.make_dir("OUT");
    DosError error;
    {
        FileHandle handle(platform::dos_open("C:\\01180002.CUT", OpenMode::read_write_create,
                                             ShareMode::compatibility, &error));
        ASSERT_TRUE(handle.is_open());
    }
    {
        FileHandle handle(platform::dos_open("c:\\out\\NEW.BSY", OpenMode::write_create_new,
                                             ShareMode::compatibility, &error));
        ASSERT_TRUE(handle.is_open());
    }
    EXPECT_EQ((std::vector<std::string>{"01180002.cut", "OUT"}), c.list());
    EXPECT_EQ(std::vector<std::string>{"new.bsy"}, c.list("OUT"));
    // The missing final component is named as a create would make it.
    EXPECT_EQ(c.host("OUT/later.flo"), host_path("C:\\OUT\\LATER.FLO"));
}

TEST(DosPaths, EveryComponentIsFoundWithoutRegardToCase) {
    TempDrive c('C');
    c.write("out/SUB/file", "x");
    c.write("out/SUB/MiXed.Txt", "y");
    struct Case {
        const char* dos;
        const char* host;
    };
    // Besides case, the rows cover forward slashes, a doubled backslash that counts as one, and a
    // trailing backslash, which leaves no slash at the end of the host path.
    const Case cases[] = {
        {"C:\\OUT\\Sub\\FILE", "out/SUB/file"},
        {"C:/out/sub/file", "out/SUB/file"},
        {"c:\\OUT\\\\SUB\\MIXED.TXT", "out/SUB/MiXed.Txt"},
        {"C:\\OUT\\SUB\\", "out/SUB"},
    };
    for (const Case& row : cases) {
        EXPECT_EQ(c.host(row.host), host_path(row.dos)) << row.dos;
    }
    DosError error;
    FileHandle handle(platform::dos_open("C:\\OUT\\Sub\\FILE", OpenMode::read_only,
                                         ShareMode::compatibility, &error));
    EXPECT_TRUE(handle.is_open());
    {
        // The new file lands in the existing out/SUB as new.txt: found components keep their
        // spelling, and the created one is lowered.
        FileHandle created(platform::dos_open("C:\\Out\\sub\\NEW.TXT", OpenMode::read_write_create,
                                              ShareMode::compatibility, &error));
        ASSERT_TRUE(created.is_open());
    }
    EXPECT_TRUE(c.exists("out/SUB/new.txt"));
}

TEST(DosPaths, UnmappedDrivesAndMissingDirectoriesNameNothing) {
    TempDrive c('C');
    std::string host;
    EXPECT_FALSE(platform::host_path_of("Q:\\X.FLO", &host));
    EXPECT_FALSE(platform::host_path_of("C:\\MISSING\\X.FLO", &host));
    DosError error;
    // Even a mode that may create the file fails here, with a negative handle, because there is no
    // host directory to create it in.
    EXPECT_LT(platform::dos_open("Q:\\X.FLO", OpenMode::read_write_create,
                                 ShareMode::compatibility, &error), 0);
    EXPECT_EQ("no entity", platform::dos_error_text(error));
    // A mapping takes effect at the next call, and X.FLO need not exist for its path to resolve.
    platform::map_drive('Q', c.host_dir());
    EXPECT_TRUE(platform::host_path_of("Q:\\X.FLO", &host));
    platform::map_drive('Q', "");
    EXPECT_FALSE(platform::host_path_of("Q:\\X.FLO", &host));
}

// Messages show the host path a DOS text names: what is there in its host
// spelling, what is not (yet) there in lower case as a run would make it,
// relative where the text is.
TEST(DosPaths, MessagesShowTheHostPath) {
    testing::TempDir dir;
    testing::write_host_file(dir.host("Spool/outb/01180002.cut"), "");
    std::string dos = dir.path() + "/";
    // Spells the whole temporary path as DOS text, so "/tmp/ab/" would become "\TMP\AB\". The
    // directories above the fixture must then be found without regard to case too. The cast is
    // needed because toupper is undefined for negative char values.
    for (char& c : dos) c = c == '/' ? '\\' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // From the first missing component on, the rest is shown in lower case, as in
    // Spool/nosuch/01180002.bsy. A trailing separator is kept here, whereas host_path_of drops it.
    const struct Case {
        std::string text;
        std::string shown;
    } cases[] = {
        {dos + "SPOOL\\OUTB\\01180002.CUT", dir.path() + "/Spool/outb/01180002.cut"},
        {dos + "SPOOL\\OUTB\\01180002.BSY", dir.path() + "/Spool/outb/01180002.bsy"},
        {dos + "SPOOL\\OUTB\\", dir.path() + "/Spool/outb/"},
        {dos + "SPOOL\\NOSUCH\\01180002.BSY", dir.path() + "/Spool/nosuch/01180002.bsy"},
        {"\\NOSUCH-TRANSHIP\\OUT\\", "/nosuch-tranship/out/"},
        {"NOSUCH-TRANSHIP\\OUT", "nosuch-tranship/out"},
        {"C:\\OUT\\01180002.CUT", "C:\\OUT\\01180002.CUT"},  // a test's drive stays as it is
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.shown, platform::shown_path(c.text));
    }
}

TEST(DosPaths, SpellingsThatDifferOnlyInCaseFollowTheTiesRule) {
    TempDrive c('C');
    // Needs a host file system that tells case apart; otherwise the four writes would hit a single
    // file.
    for (const char* name : {"AB.FLO", "Ab.flo", "ab.flo", "aB.flo"}) c.write(name, name);
    struct Case {
        const char* dos;
        const char* host;
    };
    // The exact spelling first, then the all-lower one.
    const Case cases[] = {
        {"C:\\AB.FLO", "AB.FLO"},
        {"C:\\aB.flo", "aB.flo"},
        {"C:\\Ab.FLO", "ab.flo"},
    };
    // The third row has no exact match, as Ab.FLO differs from Ab.flo in its extension, so the
    // all-lower spelling wins over the other three.
    for (const Case& row : cases) {
        EXPECT_EQ(c.host(row.host), host_path(row.dos)) << row.dos;
    }
    // Then the first in byte order.
    c.remove("ab.flo");
    // The fixture removed the file without going through dos_delete, so the cached names are
    // dropped to make the next lookup read the directory afresh.
    platform::forget_name_indexes();
    // AB.FLO, Ab.flo and aB.flo are left. Upper-case letters have lower byte values, so AB.FLO
    // comes first, and once it is gone Ab.flo precedes aB.flo.
    EXPECT_EQ(c.host("AB.FLO"), host_path("C:\\ab.FlO"));
    c.remove("AB.FLO");
    EXPECT_EQ(c.host("Ab.flo"), host_path("C:\\ab.FlO"));
}

// Drops the error, so false covers a failed lookup as well as a missing name. The DosLookup tests
// call dos_lookup for that distinction.
bool found(const std::string& dos_path) {
    platform::FileStatus status;
    DosError error;
    return platform::dos_stat(dos_path, &status, &error);
}

// Uses a fresh DirectorySearch per call, so each list shows what the directory held when that
// search began. As in found, a failure is not told apart from an empty result.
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

// The time that fake_clock reports. It is a global because a plain function has no other place to
// take it from; a test sets it before the code under test reads the clock.
struct timespec fake_clock_time {};
// Ignores which clock is asked for, and reports success with 0 as clock_gettime does.
int fake_clock(clockid_t, struct timespec* time) {
    *time = fake_clock_time;
    return 0;
}

// A clock a second ahead: every reading of names falls in a later tick than
// the fixture's changes, as it would in a run that did not just make them.
int clock_ahead(clockid_t clock, struct timespec* time) {
    // Goes to the real calls directly: asking the table in force would lead back to this function.
    const int result = platform::real_host_calls().clock_gettime(clock, time);
    time->tv_sec += 1;
    return result;
}

// Keeps clock_ahead in force for as long as the object lives, through the guard it holds. It has
// to exist before the names are read, because the time of that reading decides whether the index
// is kept.
class ClockAhead {
public:
    ClockAhead() { fakes_.set(&platform::HostCalls::clock_gettime, clock_ahead); }

private:
    testing::ScopedHostCalls fakes_;
};

TEST(DosPaths, NameIndexIsReadOnceAndKeptUpToDateByOurOwnChanges) {
    TempDrive c('C');
    c.write("OUT/0001fffe.flo", "");
    // Comes after the fixture's write and before the first lookup, so that the one reading of OUT
    // counts as later than its last change.
    ClockAhead clock;
    testing::FaultPlan plan;
    testing::ScopedFaults faults(plan);
    for (const char* name : {"C:\\OUT\\00010002.BSY", "C:\\OUT\\00010003.BSY", "C:\\OUT\\X.FLO"}) {
        EXPECT_FALSE(found(name)) << name;
    }
    // Three misses cost one reading: the first lookup fills the index and the other two are
    // answered from it.
    EXPECT_EQ(1, count_of(plan.call_log, "opendir"));

    DosError error;
    {
        FileHandle flag(platform::dos_open("C:\\OUT\\TRANSHIP.00", OpenMode::write_create_new,
                                           ShareMode::compatibility, &error));
        ASSERT_TRUE(flag.is_open());
    }
    // The file is tranship.00 on the host, yet the index must hold it under its DOS name for this
    // search to report it.
    EXPECT_EQ(std::vector<std::string>{"TRANSHIP.00"}, search("C:\\OUT\\TRANSHIP.*"));
    ASSERT_TRUE(platform::dos_rename("C:\\OUT\\TRANSHIP.00", "C:\\OUT\\00010002.BSY", &error));
    EXPECT_EQ(std::vector<std::string>{"00010002.BSY"}, search("C:\\OUT\\*.BSY"));
    EXPECT_TRUE(search("C:\\OUT\\TRANSHIP.*").empty());
    ASSERT_TRUE(platform::dos_delete("C:\\OUT\\00010002.BSY", &error));
    EXPECT_TRUE(search("C:\\OUT\\*.BSY").empty());
    EXPECT_FALSE(found("C:\\OUT\\00010003.BSY"));
    EXPECT_EQ(std::vector<std::string>{"0001FFFE.FLO"}, search("C:\\OUT\\*.*"));
    // Still one reading after a create, a rename and a delete: each of them adjusted the index in
    // place. Dropping the index at each change would give correct answers too, but would raise
    // this count.
    EXPECT_EQ(1, count_of(plan.call_log, "opendir"));
}

TEST(DosPaths, NameIndexSeesNamesThatOtherProgramsCreate) {
    TempDrive c('C');
    c.make_dir("OUT");
    const int64_t old_time = platform::clock_now() - 100;
    c.set_mtime("OUT", old_time);
    // This miss reads the names of OUT, so the lookup after the write meets an index that lacks
    // the new file.
    EXPECT_FALSE(found("C:\\OUT\\MIXED.FLO"));
    // MiXed.Flo is neither the spelling asked for nor all lower case, so where case counts,
    // probing those two spellings does not find it; it takes a new reading of the names.
    c.write("OUT/MiXed.Flo", "");
    EXPECT_TRUE(found("C:\\OUT\\MIXED.FLO"));
    EXPECT_EQ(std::vector<std::string>{"MIXED.FLO"}, search("C:\\OUT\\*.FLO"));

    // Even with the directory's mtime put back, the change is seen.
    c.set_mtime("OUT", old_time);
    EXPECT_FALSE(found("C:\\OUT\\BEHIND.FLO"));
    c.write("OUT/Behind.Flo", "");
    // Setting the mtime also moves the directory's ctime, which cannot be set back this way. A
    // check of the mtime alone would keep the old index and miss Behind.Flo.
    c.set_mtime("OUT", old_time);
    EXPECT_TRUE(found("C:\\OUT\\BEHIND.FLO"));
}

// A directory changed in the same timestamp tick as the reading of its
// names may change again without its stamps moving: such an index is read
// again at its next use, whereas one read a tick later is kept.
TEST(DosPaths, NameIndexReadInTheTickOfTheLastChangeIsReadAgain) {
    TempDrive c('C');
    c.write("OUT/0001fffe.flo", "");
    struct stat status {};
    ASSERT_EQ(0, stat(c.host("OUT").c_str(), &status));
    for (const bool same_tick : {true, false}) {
        // Each pass must start without an index, or the second would inherit the one read in the
        // first.
        platform::forget_name_indexes();
        // The directory's ctime is the moment of its last change. Stopping the clock there makes
        // the reading fall in the same tick; one second more puts it safely after.
        fake_clock_time = status.st_ctim;
        if (!same_tick) fake_clock_time.tv_sec += 1;
        testing::FaultPlan plan;
        {
            testing::ScopedHostCalls fakes;
            fakes.set(&platform::HostCalls::clock_gettime, fake_clock);
            testing::ScopedFaults faults(plan);
            EXPECT_FALSE(found("C:\\OUT\\00010002.BSY"));
            EXPECT_FALSE(found("C:\\OUT\\00010003.BSY"));
        }
        // Two lookups of absent names follow each other: in the same tick both read the directory,
        // giving 2, and a second later the first reading serves both, giving 1.
        EXPECT_EQ(same_tick ? 2 : 1, count_of(plan.call_log, "opendir")) << same_tick;
    }
}

}  // namespace
}  // namespace tranship

namespace tranship {
namespace {

TEST(DosPaths, DirectoryReplacedBehindOurBackIsFoundAgain) {
    TempDrive c('C');
    c.write("mail/out/one.hut", "old");
    // Makes the resolution of MAIL\OUT to mail/out known, which is what the move below turns
    // stale.
    EXPECT_EQ(c.host("mail/out/one.hut"), host_path("C:\\MAIL\\OUT\\ONE.HUT"));
    // Another program moves the directory away and makes a new one under
    // another spelling.
    std::rename(c.host("mail/out").c_str(), c.host("mail/old").c_str());
    c.write("mail/OUT/one.hut", "new");
    EXPECT_EQ(c.host("mail/OUT/one.hut"), host_path("C:\\MAIL\\OUT\\ONE.HUT"));
    DosError error;
    // The open must take the new directory as well. The old file still exists under mail/old with
    // other contents, so the bytes read tell which one was reached.
    FileHandle handle(platform::dos_open("C:\\MAIL\\OUT\\ONE.HUT", OpenMode::read_only,
                                         ShareMode::compatibility, &error));
    char bytes[3];
    ASSERT_TRUE(handle.is_open());
    EXPECT_EQ(3, platform::dos_read(handle.get(), bytes, 3, &error));
    EXPECT_EQ("new", std::string(bytes, 3));
}

TEST(DosPaths, HostPathsHandedToOtherProgramsAreAbsolute) {
    // These texts have no drive letter, so they start from the current directory. The "."
    // component vanishes from the result, and the missing name is lowered as for a create.
    const std::string cwd = std::filesystem::current_path().string();
    EXPECT_EQ(cwd + "/notthere.flo", host_path("NOTTHERE.FLO"));
    EXPECT_EQ(cwd + "/notthere.flo", host_path(".\\NOTTHERE.FLO"));
}

}  // namespace
}  // namespace tranship

namespace tranship {
namespace {

// Only "no such entry" and "not a directory" are answers about a name; any
// other failure of the calls that find it leaves the question open, whichever
// call it hits: the probe of the file, the probe of a directory on the way,
// or the reading of a directory's names.
TEST(DosLookup, OnlyANoSuchEntryIsMissing) {
    using platform::Lookup;
    using testing::HostCallKind;
    // One fault per row: the call numbered fail_at among those of the given kind, counted from 1,
    // fails with error. The rows with 0 run without a fault.
    struct Row {
        const char* what;
        const char* path;
        HostCallKind kind;
        int fail_at;
        int error;
        Lookup expected;
    };
    // The numbers follow the order of calls in an uncached lookup: status call 1 probes the
    // directory, 3 the file, and 4 takes the file's status. A change to that order means new
    // numbers here. The last two rows ask for 00010003.HUT because an absent name forces a reading
    // of the directory, whereas 00010002.HUT is found by its exact spelling first.
    const Row rows[] = {
        {"no fault, present", "C:\\OUT\\00010002.HUT", HostCallKind::any, 0, 0, Lookup::found},
        {"no fault, absent", "C:\\OUT\\00010003.HUT", HostCallKind::any, 0, 0, Lookup::missing},
        {"no fault, directory absent", "C:\\NONE\\00010002.HUT", HostCallKind::any, 0, 0, Lookup::missing},
        {"a file under a file", "C:\\OUT\\00010002.HUT\\X", HostCallKind::any, 0, 0, Lookup::missing},
        {"probe of the directory fails", "C:\\OUT\\00010002.HUT", HostCallKind::status, 1, EIO, Lookup::error},
        {"directory not searchable", "C:\\OUT\\00010002.HUT", HostCallKind::status, 1, EACCES, Lookup::error},
        {"probe of the file fails", "C:\\OUT\\00010002.HUT", HostCallKind::status, 3, EIO, Lookup::error},
        {"status of the file fails", "C:\\OUT\\00010002.HUT", HostCallKind::status, 4, EIO, Lookup::error},
        {"names cannot be opened", "C:\\OUT\\00010003.HUT", HostCallKind::directory, 1, EIO, Lookup::error},
        {"names cannot be read", "C:\\OUT\\00010003.HUT", HostCallKind::directory, 2, EIO, Lookup::error},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Each row gets its own drive, so that its calls are counted from a directory not yet
        // looked up.
        TempDrive c('C');
        c.write("OUT/00010002.HUT", "packet");  // found by the first probes
        testing::FaultPlan plan;
        plan.kind = row.kind;
        plan.fail_at = row.fail_at;
        plan.error = row.error;
        platform::FileStatus status;
        DosError error;
        Lookup lookup;
        {
            // The plan covers the lookup alone, so the fixture's own calls are neither counted nor
            // failed.
            testing::ScopedFaults faults(plan);
            lookup = platform::dos_lookup(row.path, &status, &error);
        }
        EXPECT_EQ(row.expected, lookup);
        // The error has to agree with the result in both directions: is_missing holds for a
        // missing name and for neither a found one nor a failure.
        EXPECT_EQ(row.expected == Lookup::missing, platform::is_missing(error));
        if (row.expected == Lookup::error) {
            EXPECT_EQ(row.error, error.host_errno);
            EXPECT_EQ(row.error == EIO ? "input/output error" : "access error", platform::dos_error_text(error));
        }
    }
}

TEST(DosLookup, DirectorySearchTellsNoMatchFromAnUnreadableDirectory) {
    using platform::Lookup;
    TempDrive c('C');
    c.write("OUT/00010002.hut", "packet");
    platform::DirectorySearch search;
    std::string name;
    DosError error;
    EXPECT_EQ(Lookup::found, platform::dos_find_first("C:\\OUT\\*.HUT", &search, &name, &error));
    // A directory without a match and a directory that does not exist both count as missing. The
    // same DirectorySearch serves again, as each dos_find_first begins a new search.
    EXPECT_EQ(Lookup::missing, platform::dos_find_first("C:\\OUT\\*.FLO", &search, &name, &error));
    EXPECT_EQ(Lookup::missing, platform::dos_find_first("C:\\NONE\\*.FLO", &search, &name, &error));
    for (int fail_at : {1, 2}) {  // opendir, then readdir
        // The searches above have read the names of OUT. With that index kept, neither opendir nor
        // readdir need be called and the planned fault might never strike.
        platform::forget_name_indexes();
        testing::FaultPlan plan;
        plan.kind = testing::HostCallKind::directory;
        plan.fail_at = fail_at;
        plan.error = EIO;
        testing::ScopedFaults faults(plan);
        EXPECT_EQ(Lookup::error, platform::dos_find_first("C:\\OUT\\*.HUT", &search, &name, &error)) << fail_at;
        EXPECT_EQ(EIO, error.host_errno);
    }
}

// Without a current directory no absolute path can be formed, and the failure must come back with
// its errno instead of a relative path. No drive is needed, since the text names none.
TEST(DosLookup, HostPathNeedsTheCurrentDirectoryForARelativeText) {
    testing::FaultPlan plan;
    plan.kind = testing::HostCallKind::cwd;
    plan.fail_at = 1;
    plan.error = EACCES;
    testing::ScopedFaults faults(plan);
    std::string host;
    DosError error;
    EXPECT_FALSE(platform::host_path_of("NOTTHERE.FLO", &host, &error));
    EXPECT_EQ(EACCES, error.host_errno);
}

}  // namespace
}  // namespace tranship

namespace tranship {
namespace {

// The handle closes as the function returns, which is why the create rows below expect a close
// after the open.
bool create(const char* path) {
    DosError error;
    FileHandle file(platform::dos_open(path, OpenMode::write_create_new, ShareMode::compatibility, &error));
    return file.is_open();
}

// The host calls of a fault plan's log that touch files: the clock is read
// for free.
std::vector<std::string> file_calls(const testing::FaultPlan& plan) {
    // Keeps the calls in order, because the rows compare whole sequences and not totals.
    std::vector<std::string> calls;
    for (const std::string& call : plan.call_log) {
        // A run as root gives what it makes to the directory's owner: a call
        // on the file made, not on the path.
        if (call != "clock_gettime" && call != "now" && call != "geteuid" && call != "fchown") calls.push_back(call);
    }
    return calls;
}

// A directory whose names have been read and whose resolution is known
// costs one status call per operation besides the call that does the work,
// also right after our own change to it.
TEST(DosPathCosts, OneStatusCallOfAKnownDirectoryPerOperation) {
    using Calls = std::vector<std::string>;
    // The actions are lambdas without captures, so they fit a plain function pointer and name
    // their paths themselves.
    struct Row {
        const char* what;
        bool (*act)();
        Calls calls;
    };
    // An absent name costs one stat, of the directory: if that is unchanged, the index settles the
    // answer. A name that is there costs a second stat, for the file's own status. A search needs
    // the directory's stat alone, since the names come from the index.
    const Row rows[] = {
        {"lookup of a missing name", [] { return !found("C:\\OUT\\00010003.BSY"); }, {"stat"}},
        {"lookup of a name there", [] { return found("C:\\OUT\\00010002.HUT"); }, {"stat", "stat"}},
        {"create", [] { return create("C:\\OUT\\TRANSHIP.00"); }, {"stat", "open", "close"}},
        {"create, then a lookup",
         [] { return create("C:\\OUT\\TRANSHIP.00") && !found("C:\\OUT\\00010003.BSY"); },
         {"stat", "open", "close", "stat"}},
        {"rename in one directory",
         [] {
             // The first stat and the rename are the operation itself; the last two stats belong
             // to the lookup of the new name. No reading of the directory appears, so the index
             // already knows that name.
             DosError error;
             return platform::dos_rename("C:\\OUT\\00010002.HUT", "C:\\OUT\\00010002.PKT", &error) &&
                    found("C:\\OUT\\00010002.PKT");
         },
         {"stat", "rename_noreplace", "stat", "stat"}},
        {"delete, then a lookup",
         [] {
             // After the unlink a single stat is enough, because the delete has taken the name out
             // of the index.
             DosError error;
             return platform::dos_delete("C:\\OUT\\00010002.HUT", &error) && !found("C:\\OUT\\00010002.HUT");
         },
         {"stat", "unlink", "stat"}},
        {"flush of the directory",
         [] {
             // The flush makes no status call beforehand; a directory that has gone shows itself
             // when the flush fails.
             DosError error;
             return platform::dos_flush_directory_of("C:\\OUT\\00010002.HUT", &error);
         },
         {"fsync_directory"}},
        {"search", [] { return search("C:\\OUT\\*.HUT") == std::vector<std::string>{"00010002.HUT"}; }, {"stat"}},
        {"identity",
         [] {
             platform::FileIdentity identity;
             DosError error;
             return platform::dos_path_identity("C:\\OUT\\00010002.HUT", &identity, &error);
         },
         {"stat", "statx"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        TempDrive c('C');
        c.write("OUT/00010002.hut", "packet");
        // Without the clock ahead, the index read on the next line would not be kept and the rows
        // would show a further opendir.
        ClockAhead clock;
        EXPECT_FALSE(found("C:\\OUT\\X.BSY"));  // reads the names of OUT
        testing::FaultPlan plan;
        bool acted;
        {
            testing::ScopedFaults faults(plan);
            acted = row.act();
        }
        EXPECT_TRUE(acted);
        EXPECT_EQ(row.calls, file_calls(plan));
    }
}

// Another program changes a directory between our operations; the next
// operation sees the change, whatever the caches held: the resolution of
// the directory, its name index, and the index brought up to date by our
// own change just before.
TEST(DosPathCosts, ChangesByOtherProgramsBetweenOurOperationsAreSeen) {
    // Both functions return void because the ASSERT macros require it. A failed ASSERT in change
    // leaves that function alone; check still runs.
    struct Row {
        const char* what;
        void (*change)(const TempDrive& c);
        void (*check)(const TempDrive& c);
    };
    const Row rows[] = {
        {"directory moved away and made again in another spelling",
         [](const TempDrive& c) {
             ASSERT_EQ(0, std::rename(c.host("mail/out").c_str(), c.host("mail/old").c_str()));
             c.write("mail/OUT/one.hut", "new");
         },
         [](const TempDrive& c) {
             // The flush comes first: it takes the directory it knows on trust.
             DosError error;
             // The known path mail/out no longer exists, so this succeeds only if the directory is
             // resolved again and found as mail/OUT.
             EXPECT_TRUE(platform::dos_flush_directory_of("C:\\MAIL\\OUT\\ONE.HUT", &error));
             EXPECT_EQ(c.host("mail/OUT/one.hut"), host_path("C:\\MAIL\\OUT\\ONE.HUT"));
             // Our own TRANSHIP.00 went away with the old directory. An index carried over to the
             // new one would still report it.
             EXPECT_FALSE(found("C:\\MAIL\\OUT\\TRANSHIP.00"));
             EXPECT_EQ(std::vector<std::string>{"ONE.HUT"}, search("C:\\MAIL\\OUT\\*.*"));
         }},
        {"directory moved away",
         [](const TempDrive& c) {
             ASSERT_EQ(0, std::rename(c.host("mail/out").c_str(), c.host("mail/old").c_str()));
         },
         [](const TempDrive&) {
             EXPECT_FALSE(found("C:\\MAIL\\OUT\\ONE.HUT"));
             DosError error;
             // Here resolving again finds nothing either, so the flush has to fail, and with an
             // error that counts as missing.
             EXPECT_FALSE(platform::dos_flush_directory_of("C:\\MAIL\\OUT\\ONE.HUT", &error));
             EXPECT_TRUE(platform::is_missing(error));
             platform::DirectorySearch state;
             std::string name;
             EXPECT_EQ(platform::Lookup::missing,
                       platform::dos_find_first("C:\\MAIL\\OUT\\*.*", &state, &name, &error));
         }},
        {"file created",
         [](const TempDrive& c) { c.write("mail/out/00010002.bsy", ""); },
         [](const TempDrive&) {
             EXPECT_TRUE(found("C:\\MAIL\\OUT\\00010002.BSY"));
             // One name each from the other program, the fixture and our own create, so the new
             // reading must neither lose nor double the entry we added to the index.
             EXPECT_EQ((std::vector<std::string>{"00010002.BSY", "ONE.HUT", "TRANSHIP.00"}),
                       search("C:\\MAIL\\OUT\\*.*"));
         }},
        {"file renamed to the exact spelling",
         [](const TempDrive& c) {
             // The DOS name is ONE.HUT before and after, so a search could not show the
             // difference; the host spelling does.
             ASSERT_EQ(0, std::rename(c.host("mail/out/one.hut").c_str(), c.host("mail/out/ONE.HUT").c_str()));
         },
         [](const TempDrive& c) {
             EXPECT_EQ(c.host("mail/out/ONE.HUT"), host_path("C:\\MAIL\\OUT\\ONE.HUT"));
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        TempDrive c('C');
        c.write("mail/out/one.hut", "old");
        {
            // Names read a tick after the fixture made them, so that the
            // index is trusted from the start.
            ClockAhead clock;
            // Fills the index before our own create, so that the create has one to bring up to
            // date.
            EXPECT_FALSE(found("C:\\MAIL\\OUT\\X.BSY"));
        }
        DosError error;
        {
            FileHandle mine(platform::dos_open("C:\\MAIL\\OUT\\TRANSHIP.00", OpenMode::write_create_new,
                                               ShareMode::compatibility, &error));
            ASSERT_TRUE(mine.is_open());
        }
        // The other program comes a few timestamp ticks later.
        const struct timespec later {0, 30'000'000};
        // Waits 30 ms of real time. Without it the other program's change could carry the same
        // timestamp as our create and be impossible to tell from it.
        nanosleep(&later, nullptr);
        row.change(c);
        row.check(c);
    }
}

// A failing status call of a known directory is an error, not a miss; a
// failing flush of it is not taken for a directory that has gone.
TEST(DosPathCosts, FailuresOnAKnownDirectoryAreErrors) {
    // act returns true when the operation did not report an error, so a name wrongly reported as
    // missing counts as having gone through and fails the test.
    struct Row {
        const char* what;
        testing::HostCallKind kind;
        bool (*act)(DosError* error);
        // Zero means that the number of calls is not checked for the row.
        int calls;  // of the failing kind
    };
    const Row rows[] = {
        {"lookup of a missing name", testing::HostCallKind::status,
         [](DosError* error) {
             platform::FileStatus status;
             return platform::dos_lookup("C:\\OUT\\00010003.BSY", &status, error) != platform::Lookup::error;
         }, 0},
        {"lookup of a name there", testing::HostCallKind::status,
         [](DosError* error) {
             platform::FileStatus status;
             return platform::dos_lookup("C:\\OUT\\00010002.HUT", &status, error) != platform::Lookup::error;
         }, 0},
        {"flush", testing::HostCallKind::flush,
         [](DosError* error) { return platform::dos_flush_directory_of("C:\\OUT\\00010002.HUT", error); }, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        TempDrive c('C');
        c.write("OUT/00010002.hut", "packet");
        ClockAhead clock;
        // Makes OUT a known directory, so the fault below strikes an operation that relies on the
        // caches and not a first lookup.
        EXPECT_FALSE(found("C:\\OUT\\X.BSY"));
        testing::FaultPlan plan;
        plan.kind = row.kind;
        plan.fail_at = 1;
        // The fault stays on after the first failing call, so a second try cannot succeed and hide
        // the error.
        plan.persistent = true;
        plan.error = EIO;
        DosError error;
        bool went_through;
        {
            testing::ScopedFaults faults(plan);
            went_through = row.act(&error);
        }
        EXPECT_FALSE(went_through);
        EXPECT_EQ(EIO, error.host_errno);
        if (row.calls > 0) {
            // Exactly one flush shows that EIO did not set off the new resolution and second
            // attempt that a vanished directory calls for.
            EXPECT_EQ(row.calls, plan.calls);
        }
    }
}

}  // namespace
}  // namespace tranship
