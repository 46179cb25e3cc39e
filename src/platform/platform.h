// The DOS services that the program takes from the system, built on POSIX.
//
// Every layer above this one speaks DOS: path texts in upper case with "\"
// separators, 8.3 names, a rename that never replaces, DOS error numbers.
// This is the only place that knows the host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tranship::platform {

/// The MS-DOS error numbers that the program names; host errors outside this
/// table keep their errno and are shown with the host's own text.
enum class DosErrorCode : int16_t {
    no_error = 0,
    invalid_function = 1,
    file_not_found = 2,
    path_not_found = 3,
    too_many_open_files = 4,
    access_denied = 5,
    invalid_handle = 6,
    memory_destroyed = 7,
    no_memory = 8,
    invalid_address = 9,
    other = -1,  // outside the table: see host_errno
};

/// Why a call failed: the DOS reason, and the host errno behind it.
struct DosError {
    DosErrorCode code = DosErrorCode::no_error;
    int host_errno = 0;
};

/// Maps a host errno to its DOS reason.
DosError dos_error_from_errno(int host_errno);

/// The reason as the log shows it: "no entity", "access error", ... for the
/// table's reasons, the host's own text in lower case for the others
/// ("file exists", "no space left on device").
std::string dos_error_text(const DosError& error);

/// The host's own text of the reason, in lower case ("no such file or
/// directory", "permission denied"): what a Linux user recognises.
std::string host_error_text(const DosError& error);

/// Whether the reason says for certain that a name is not there: file not
/// found or path not found. Any other failure says nothing about it.
bool is_missing(const DosError& error);

/// The reason of the latest failed call of this layer, like DOS's last error
/// (and C's errno); clear_last_error() resets it to no_error.
DosError last_error();
void clear_last_error();

/// The DOS open-mode word: access in the two lowest bits, 0x100 create,
/// 0x200 truncate, 0x400 with 0x100 exclusive creation, 8 append.
enum class OpenMode : uint16_t {
    read_only = 0,
    read_write = 0x002,  // an existing file only
    read_write_create = 0x102,
    write_create_new = 0x501,
    append_create = 0x109,  // write only, created when missing, at the end: the log file
};

/// DOS sharing modes, with their values in the open-mode word; POSIX has
/// none, so both open plainly.
enum class ShareMode : int16_t {
    compatibility = 0,
    deny_none = 0x40,
};

/// Opens a file by handle. Returns the handle (0 or more), or -1 with the
/// reason in *error (and in last_error()). New files get mode 0666 less the
/// umask and a lower-case final component on the host.
[[nodiscard]] int16_t dos_open(const std::string& path, OpenMode mode, ShareMode share_mode,
                               DosError* error);

/// Reads up to count bytes; returns the number read (0 at the end), or -1.
[[nodiscard]] int64_t dos_read(int16_t handle, void* buffer, std::size_t count, DosError* error);

/// Writes count bytes (retrying short host writes); returns the number
/// written, which is less than count only when the host stopped writing, or -1.
[[nodiscard]] int64_t dos_write(int16_t handle, const void* buffer, std::size_t count,
                                DosError* error);

enum class SeekOrigin { start, current, end };

/// Moves the file position; returns the new position, or -1.
[[nodiscard]] int64_t dos_seek(int16_t handle, int64_t offset, SeekOrigin origin,
                               DosError* error);

/// The file's length in bytes, or -1.
[[nodiscard]] int64_t dos_file_length(int16_t handle, DosError* error);

/// Cuts or extends the file to length bytes (DOS: a write of 0 bytes there).
[[nodiscard]] bool dos_set_length(int16_t handle, int64_t length, DosError* error);

/// Makes the file's contents and length durable (fdatasync).
[[nodiscard]] bool dos_flush(int16_t handle, DosError* error);

/// Makes the directory that holds path durable (fsync of the directory), so
/// that a name created or renamed there survives a power cut.
[[nodiscard]] bool dos_flush_directory_of(const std::string& path, DosError* error);

[[nodiscard]] bool dos_close(int16_t handle, DosError* error);

[[nodiscard]] bool dos_delete(const std::string& path, DosError* error);

/// Makes a directory (mode 0777 less the umask), its final component in
/// lower case on the host. Fails when the name exists, whatever it is.
/// Durability of the new name is the caller's: dos_flush_directory_of(path).
[[nodiscard]] bool dos_make_directory(const std::string& path, DosError* error);

/// Renames a file; fails when the target exists, never replacing it.
[[nodiscard]] bool dos_rename(const std::string& from, const std::string& to, DosError* error);

struct FileStatus {
    bool is_directory = false;
    bool is_regular = false;
    int64_t length = 0;
    int64_t modified = 0;  // seconds on the clock of clock_now()
};

/// The answer of a lookup. Only a host "no such entry" (ENOENT) or "not a
/// directory" (ENOTDIR) is `missing`, with file_not_found or path_not_found
/// in the error; any other failure on the way (a directory that cannot be
/// read or searched, an I/O error) is `error`, with its errno: the name may
/// well be there.
enum class Lookup { found, missing, error };

/// File status, three-valued: found (status filled), missing, or error.
[[nodiscard]] Lookup dos_lookup(const std::string& path, FileStatus* status, DosError* error);

/// dos_lookup() == found: for callers to whom "missing" and "error" are
/// the same answer.
[[nodiscard]] bool dos_stat(const std::string& path, FileStatus* status, DosError* error);

/// Whether the file's attributes allow reading.
[[nodiscard]] bool dos_read_access(const std::string& path);

/// Whether this process may write the file, or make and remove names in the
/// directory; false with the host's reason in *error.
[[nodiscard]] bool dos_write_access(const std::string& path, DosError* error);

/// Files and directories that a process running as root makes are given to
/// the owner and group of the directory they are made in, so that a mailer
/// running as that directory's owner can open, truncate and delete them.
/// Whether that has given one to another owner than root since the start.
bool new_files_given_to_directory_owner();

/// The host path that a DOS path text names: existing components in their
/// host spelling, a missing final component in lower case, as a create would
/// make it; always absolute, since other programs read it. False, with the
/// reason in *error when given, when a directory on the way does not exist,
/// the drive is not mapped, or a lookup or the current directory failed.
[[nodiscard]] bool host_path_of(const std::string& path, std::string* host_path,
                                DosError* error = nullptr);

/// A path text as messages show it: the host path it names, as the
/// configuration wrote it or a run made it (existing components in their
/// host spelling, relative when the text is; from a component that is not
/// there on, in lower case, as a run would make it), so that a sysop finds
/// /var/spool/ftn/outb/01180002.cut where the program says \VAR\...\.CUT.
/// Texts on a mapped drive letter, which only tests set up, stay as they are.
std::string shown_path(const std::string& path);

/// A directory search (find first / find next). Each search keeps its own
/// state, so several can be alive at once.
struct DirectorySearch {
    std::vector<std::string> names;  // matching names, upper case, sorted
    std::size_t next = 0;
};

/// Starts a search for a pattern such as C:\OUT\????????.?LO: ordinary,
/// non-hidden regular files whose names fit 8.3, matched with DOS wildcard
/// rules ignoring case. found: the first name (upper case) is in *name;
/// missing: nothing matches (or the directory is not there); error: the
/// directory could not be read, with the reason in *error, and its files
/// may be there.
[[nodiscard]] Lookup dos_find_first(const std::string& pattern, DirectorySearch* search,
                                    std::string* name, DosError* error);
[[nodiscard]] bool dos_find_next(DirectorySearch* search, std::string* name);

/// The sub-directories of a directory whose names fit 8.3 and match the
/// pattern of a search text such as C:\OUT\????????.PNT, with the rules of
/// dos_find_first: upper case, sorted, hidden names left out. Empty when none
/// match or the directory cannot be read; then *error (when given) tells
/// which: a missing directory, or a host error. A file search never returns
/// directories; this is the one call that does.
std::vector<std::string> dos_find_directories(const std::string& pattern, DosError* error = nullptr);

/// DOS wildcard matching of one 8.3 name against one pattern ("?", "*").
bool dos_name_matches(const std::string& pattern, const std::string& name);

// Clock and calendar.

struct LocalTime {
    int second = 0;
    int minute = 0;
    int hour = 0;
    int day = 1;       // day of the month, 1 to 31
    int month = 0;     // 0 to 11
    int year = 0;      // years since 1900
    int weekday = 0;   // 0 Sunday to 6 Saturday
};

/// Seconds since the epoch (64-bit: no 2038 overflow).
int64_t clock_now();
LocalTime local_time(int64_t seconds);
/// Local date and time back to seconds (weekday ignored); daylight saving
/// time as the host's zone has it.
int64_t make_time(const LocalTime& local);

// Console, keyboard, signals, multitasker.

/// Writes text to the standard error stream unchanged.
void console_write(const std::string& text);

/// Whether the standard error stream is a terminal (someone reads the
/// console on a screen), not a file, a pipe or the journal.
bool console_is_terminal();

/// Writes text to the standard output stream unchanged (--help, --version,
/// the configuration check), so that it can be piped into a pager.
void output_write(const std::string& text);

/// Whether a keystroke is waiting: only when standard input is a terminal,
/// or when a signal note (SIGINT, SIGTERM, SIGHUP) is pending.
bool key_waiting();
/// Reads one keystroke without echo (consumes a signal note first).
int read_key();

/// Puts the terminal into non-canonical mode without echo while it lives,
/// and restores it on every way out.
class KeyboardMode {
public:
    KeyboardMode();
    ~KeyboardMode();
    KeyboardMode(const KeyboardMode&) = delete;
    KeyboardMode& operator=(const KeyboardMode&) = delete;

private:
    bool active_ = false;
};

/// Installs the handlers that note SIGINT, SIGTERM and SIGHUP as a key press,
/// and ignores SIGPIPE, so that a console nobody reads cannot end the run.
void install_signal_notes();

/// Makes sure descriptors 0, 1 and 2 are open (on /dev/null when they were
/// closed), so that no file of the run is opened on one of them.
void open_standard_streams();
/// Whether a signal has been noted and not yet consumed by read_key().
bool signal_noted();

/// The multitasker pause of one wait cycle: gives the processor away for one
/// second.
void pause_one_second();

// Runs and files as the crash journal tells them apart.

/// Who a run is: enough to tell, after a crash, whether that process is still
/// the one that wrote a journal (a pid alone is reused, and a reboot starts
/// the numbering again).
struct RunIdentity {
    int64_t pid = 0;
    uint64_t start_ticks = 0;  // the process's start, in clock ticks since boot
    std::string boot_id;
    std::string host;
    std::string token;  // 16 hexadecimal digits drawn at random for this run
};

/// This process, read once (again in a forked child).
const RunIdentity& this_run();

/// A number drawn at random from the host's random source.
uint64_t random_number();

/// What dos_try_lock found. The lock is the run's proof of life: the kernel
/// drops it when the process ends, however it ends.
enum class LockResult {
    locked,       // this handle holds the file's lock now, until it is closed
    held,         // another open of the file holds it: a live run
    unsupported,  // the file system gives no such locks (some NFS set-ups)
};
/// Takes an exclusive lock on the whole file open in handle, without waiting;
/// one that stays with the open file, not the process, so that no other
/// open or close of the file in this process lets it go.
LockResult dos_try_lock(int16_t handle, DosError* error);

/// Sets a file's modification time to now.
[[nodiscard]] bool dos_touch(const std::string& path, DosError* error);

enum class RunState { alive, gone, unknown };
/// Whether the run still works: gone when its process has ended (or the
/// machine was rebooted since); unknown when it ran on another host.
RunState run_state(const RunIdentity& run);

/// A file as the host knows it, beyond its name: the same name created again
/// by another program is another file.
struct FileIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t born_ns = 0;  // creation time; a reused inode number is born again
    bool operator==(const FileIdentity&) const = default;
};
[[nodiscard]] bool dos_file_identity(int16_t handle, FileIdentity* identity, DosError* error);
[[nodiscard]] bool dos_path_identity(const std::string& path, FileIdentity* identity,
                                     DosError* error);

/// Reads up to count bytes at offset without moving the file position;
/// returns the bytes read (fewer only at the end of the file), or -1.
[[nodiscard]] int64_t dos_read_at(int16_t handle, int64_t offset, void* buffer, std::size_t count,
                                  DosError* error);
/// Writes all count bytes at offset without moving the file position.
[[nodiscard]] bool dos_write_at(int16_t handle, int64_t offset, const void* buffer, std::size_t count,
                                DosError* error);

/// Gives the file at from a second name; fails when to exists, never
/// replacing it (and where the file system has no hard links).
[[nodiscard]] bool dos_link(const std::string& from, const std::string& to, DosError* error);
/// Whether a failed call found its target already there.
bool is_existing(const DosError& error);
/// Whether a failed dos_link cannot work between those two names at all:
/// another file system, or one without hard links (or with too many).
bool is_link_refused(const DosError& error);
/// Whether a failed dos_link joined two file systems.
bool is_cross_device(const DosError& error);

/// Makes the files open in handles durable, their data and their names, and
/// the names changed in directories (paths of files in them): one barrier
/// for the lot: a syncfs of each file system they are on, where that is
/// known to make them durable (ext2/3/4, xfs, btrfs, on a kernel whose
/// syncfs reports write errors) and little else waits to be written there;
/// else their flushes issued at once, so that the file system commits them
/// together. False when any of it may not be durable.
[[nodiscard]] bool dos_barrier(const std::vector<int16_t>& handles, const std::vector<std::string>& directories,
                               DosError* error);

struct BarrierThread;

/// A barrier under way while the caller goes on with other work: what
/// dos_barrier_start began, whose outcome finish() takes, waiting for it
/// when it has not ended. Destroying one that is under way waits too. The
/// handles must stay open until then.
class PendingBarrier {
public:
    PendingBarrier();
    PendingBarrier(PendingBarrier&&) noexcept;
    PendingBarrier& operator=(PendingBarrier&&) noexcept;
    ~PendingBarrier();

    /// Whether finish() would not wait.
    [[nodiscard]] bool done() const;
    /// What dos_barrier would have returned; once only.
    [[nodiscard]] bool finish(DosError* error);

private:
    friend PendingBarrier dos_barrier_start(std::vector<int16_t> handles, std::vector<std::string> directories);
    std::vector<int16_t> handles_;
    std::vector<std::string> directories_;
    std::unique_ptr<BarrierThread> thread_;  // under way
    bool durable_ = true;
    DosError error_;
};

/// dos_barrier's work, in a thread of its own (started through the host
/// calls) that waits for the disk while this one goes on.
[[nodiscard]] PendingBarrier dos_barrier_start(std::vector<int16_t> handles, std::vector<std::string> directories);

/// A handle that closes itself; -1 means closed.
class FileHandle {
public:
    FileHandle() = default;
    explicit FileHandle(int16_t handle) : handle_(handle) {}
    FileHandle(FileHandle&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}
    FileHandle& operator=(FileHandle&& other) noexcept {
        if (this != &other) {
            reset();
            handle_ = std::exchange(other.handle_, -1);
        }
        return *this;
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle() { reset(); }

    int16_t get() const { return handle_; }
    bool is_open() const { return handle_ >= 0; }
    /// Takes a new handle, closing the old one.
    void reset(int16_t handle = -1) {
        if (handle_ >= 0) {
            DosError ignored;
            (void)dos_close(handle_, &ignored);
        }
        handle_ = handle;
    }
    /// Closes and reports the result, for the path that moves mail.
    [[nodiscard]] bool close(DosError* error) {
        if (handle_ < 0) return true;
        const bool closed = dos_close(std::exchange(handle_, -1), error);
        return closed;
    }

private:
    int16_t handle_ = -1;
};

}  // namespace tranship::platform
