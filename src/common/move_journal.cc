#include "common/move_journal.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <map>

#include "common/crc32.h"
#include "common/dos_names.h"
#include "common/move_support.h"
#include "common/path_names.h"
#include "common/point_dirs.h"
#include "common/run_settings.h"
#include "common/testing.h"
#include "log/log.h"
#include "platform/platform.h"

namespace tranship {

namespace {

using platform::DosError;
using platform::FileIdentity;

constexpr const char* journal_version = "1";

// The journal is written ahead in zeros, a megabyte at a time, so that a
// record lands in blocks that are already the file's: its flush then
// writes the block alone, with no change of the file's length for the file
// system to commit first, which costs several times as much. A reader stops
// at the first byte that is no record.
constexpr int64_t reserve_step = int64_t{1} << 20;

struct Journal {
    std::string dir;   // the destination outbound, as the COPY statement names it
    std::string path;  // dir + our name
    platform::FileHandle file;
    int64_t position = 0;  // where the next record goes
    int64_t reserved = 0;  // the length written ahead, in zeros
    bool kept = false;
    bool broken = false;  // could not be created or written: no more moves into dir
};

std::vector<Journal> journals;
std::size_t current = SIZE_MAX;
std::vector<std::string> deletion_dirs;  // directories to flush before a journal goes

std::string own_name(const char* extension) {
    char name[32];
    std::snprintf(name, sizeof name, "TS%06" PRIX64 "%s",
                  static_cast<uint64_t>(platform::this_run().pid) & 0xFFFFFF, extension);
    return name;
}

// Paths and texts go into a record without blanks or line ends.
std::string escaped(const std::string& text) {
    if (text.empty()) return "-";
    std::string out;
    for (unsigned char c : text) {
        if (c <= ' ' || c >= 0x7F || c == '%' || (c == '-' && text.size() == 1)) {
            char code[4];
            std::snprintf(code, sizeof code, "%%%02X", c);
            out += code;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool unescaped(const std::string& field, std::string* text) {
    text->clear();
    if (field == "-") return true;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] != '%') {
            *text += field[i];
            continue;
        }
        if (i + 2 >= field.size() + 0 || hex_value(field[i + 1]) < 0 || hex_value(field[i + 2]) < 0)
            return false;
        *text += static_cast<char>(hex_value(field[i + 1]) * 16 + hex_value(field[i + 2]));
        i += 2;
    }
    return true;
}

std::string hex_bytes(const std::vector<unsigned char>& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out = bytes.empty() ? "-" : "";
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

bool parse_hex_bytes(const std::string& field, std::vector<unsigned char>* bytes) {
    bytes->clear();
    if (field == "-") return true;
    if (field.size() % 2 != 0) return false;
    for (std::size_t i = 0; i < field.size(); i += 2) {
        const int high = hex_value(field[i]);
        const int low = hex_value(field[i + 1]);
        if (high < 0 || low < 0) return false;
        bytes->push_back(static_cast<unsigned char>(high * 16 + low));
    }
    return true;
}

std::string number(uint64_t value) { return std::to_string(value); }
std::string number(int64_t value) { return std::to_string(value); }

bool parse_number(const std::string& field, int64_t* value) {
    if (field.empty()) return false;
    char* end = nullptr;
    *value = std::strtoll(field.c_str(), &end, 10);
    return end && *end == '\0';
}

bool parse_unsigned(const std::string& field, uint64_t* value) {
    if (field.empty() || field[0] == '-') return false;
    char* end = nullptr;
    *value = std::strtoull(field.c_str(), &end, 10);
    return end && *end == '\0';
}

std::string identity_fields(const FileIdentity& identity) {
    return number(identity.device) + " " + number(identity.inode) + " " + number(identity.born_ns);
}

std::string run_fields(const platform::RunIdentity& run) {
    return number(run.pid) + " " + number(run.start_ticks) + " " + escaped(run.boot_id) + " " +
           escaped(run.host);
}

// One record: its fields, a blank, the CRC-32 of what precedes it, a line end.
std::string framed(const std::string& fields) {
    const uint32_t crc =
        crc32(reinterpret_cast<const unsigned char*>(fields.data()), fields.size());
    char tail[16];
    std::snprintf(tail, sizeof tail, " %08" PRIX32 "\n", crc);
    return fields + tail;
}

Journal* selected() { return current < journals.size() ? &journals[current] : nullptr; }

bool write_record(Journal& journal, const std::string& fields, bool durable);

// Creates the journal on its first record: the header and the directory
// entry are made durable once, so that every later record can be found.
bool open_journal(Journal& journal) {
    if (journal.file.is_open()) return true;
    if (journal.broken) return false;
    DosError error;
    journal.path = journal.dir + own_name(".JNL");
    journal.file.reset(platform::dos_open(journal.path, platform::OpenMode::write_create_new,
                                          platform::ShareMode::compatibility, &error));
    if (!journal.file.is_open()) {
        log_message(0, "Unable to create journal %s: %s", journal.path.c_str(),
                    platform::dos_error_text(error).c_str());
        journal.broken = true;
        return false;
    }
    const std::string header = std::string("H ") + journal_version + " " +
                               run_fields(platform::this_run()) + " " +
                               number(static_cast<int64_t>(settings().task_number));
    if (!write_record(journal, header, true) ||
        !platform::dos_flush_directory_of(journal.path, &error)) {
        log_message(0, "Unable to write journal %s: %s", journal.path.c_str(),
                    platform::dos_error_text(platform::last_error()).c_str());
        journal.file.reset();
        (void)platform::dos_delete(journal.path, &error);
        journal.broken = true;
        return false;
    }
    return true;
}

// Writes zeros ahead of the records until length bytes are the file's.
bool reserve(Journal& journal, int64_t length, DosError* error) {
    if (length <= journal.reserved) return true;
    const int64_t target = std::max(length, journal.reserved + reserve_step);
    static const std::vector<char> zeros(static_cast<std::size_t>(reserve_step), '\0');
    if (platform::dos_seek(journal.file.get(), journal.reserved, platform::SeekOrigin::start, error) !=
        journal.reserved)
        return false;
    while (journal.reserved < target) {
        const int64_t count = std::min<int64_t>(target - journal.reserved, reserve_step);
        if (platform::dos_write(journal.file.get(), zeros.data(), static_cast<std::size_t>(count), error) !=
            count)
            return false;
        journal.reserved += count;
    }
    return true;
}

bool write_record(Journal& journal, const std::string& fields, bool durable) {
    if (!open_journal(journal)) return false;
    const std::string record = framed(fields);
    const int64_t size = static_cast<int64_t>(record.size());
    DosError error;
    if (!reserve(journal, journal.position + size, &error) ||
        platform::dos_seek(journal.file.get(), journal.position, platform::SeekOrigin::start, &error) !=
            journal.position ||
        platform::dos_write(journal.file.get(), record.data(), record.size(), &error) != size ||
        (durable && !platform::dos_flush(journal.file.get(), &error))) {
        // A journal that may hold half a record cannot take more: whatever
        // follows would be read as damage.
        log_message(0, "Unable to write journal %s: %s", journal.path.c_str(),
                    platform::dos_error_text(error).c_str());
        journal.broken = true;
        journal.kept = true;
        journal.file.reset();
        return false;
    }
    journal.position += size;
    return true;
}

bool record(const std::string& fields, bool durable) {
    Journal* journal = selected();
    if (!journal) return true;
    return write_record(*journal, fields, durable);
}

std::string move_field(uint64_t move) { return number(move); }

void note_deletion_dir(const std::string& path) {
    const std::string directory = split_path(path).directory;
    const std::string key = upper_case(directory);
    for (const std::string& known : deletion_dirs) {
        if (upper_case(known) == key) return;
    }
    deletion_dirs.push_back(directory);
}

// ---- Reading a journal back ----

struct FileChangeRecord {
    std::string path;
    std::string renamed_from;
    bool created = false;
    int64_t old_length = 0;
    std::vector<SavedBytes> saved;
};

struct MoveRecord {
    uint64_t id = 0;
    std::vector<FileChangeRecord> changes;
    bool committed = false;
    bool done = false;
    bool undone = false;
    std::vector<std::pair<std::string, FileIdentity>> sources;
};

struct FlagRecord {
    std::string flag;
    std::string temp;
    bool claimed = false;  // the temporary file existed, identity known
    FileIdentity identity;
    bool released = false;
};

struct ParsedJournal {
    platform::RunIdentity owner;
    bool owner_known = false;
    int64_t task = 0;
    std::vector<MoveRecord> moves;  // in journal order
    std::vector<FlagRecord> flags;
    std::string damage;             // non-empty: leave the journal alone
    bool empty = false;             // not one whole record
    std::size_t valid_length = 0;   // the bytes up to the end of the last whole record
};

std::vector<std::string> split_fields(const std::string& line) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    while (start <= line.size()) {
        const std::size_t blank = line.find(' ', start);
        if (blank == std::string::npos) {
            fields.push_back(line.substr(start));
            break;
        }
        fields.push_back(line.substr(start, blank - start));
        start = blank + 1;
    }
    return fields;
}

bool parse_identity(const std::vector<std::string>& f, std::size_t at, FileIdentity* identity) {
    int64_t born = 0;
    return f.size() >= at + 3 && parse_unsigned(f[at], &identity->device) &&
           parse_unsigned(f[at + 1], &identity->inode) && parse_number(f[at + 2], &born) &&
           ((identity->born_ns = born), true);
}

bool parse_run(const std::vector<std::string>& f, std::size_t at, platform::RunIdentity* run) {
    return f.size() >= at + 4 && parse_number(f[at], &run->pid) &&
           parse_unsigned(f[at + 1], &run->start_ticks) && unescaped(f[at + 2], &run->boot_id) &&
           unescaped(f[at + 3], &run->host);
}

MoveRecord& move_of(ParsedJournal& parsed, uint64_t id) {
    for (MoveRecord& move : parsed.moves) {
        if (move.id == id) return move;
    }
    parsed.moves.push_back(MoveRecord{});
    parsed.moves.back().id = id;
    return parsed.moves.back();
}

// The latest claim of a flag; a new one when fresh is asked for. A node's
// flag is claimed again for each of its files, and every claim's file must
// be found after a cut, not only the last one's.
FlagRecord& flag_of(ParsedJournal& parsed, const std::string& flag, bool fresh) {
    if (!fresh) {
        for (auto known = parsed.flags.rbegin(); known != parsed.flags.rend(); ++known) {
            if (upper_case(known->flag) == upper_case(flag)) return *known;
        }
    }
    parsed.flags.push_back(FlagRecord{});
    parsed.flags.back().flag = flag;
    return parsed.flags.back();
}

// One record whose frame checked out; false when its contents make no sense.
bool apply_record(const std::vector<std::string>& f, int64_t owner_pid, ParsedJournal* parsed) {
    const std::string& type = f[0];
    uint64_t id = 0;
    if (type == "H") {
        platform::RunIdentity run;
        if (f.size() < 7 || f[1] != journal_version || !parse_run(f, 2, &run)) return false;
        if (!parse_number(f[6], &parsed->task)) return false;
        if (run.pid == owner_pid || owner_pid < 0) {
            parsed->owner = run;
            parsed->owner_known = true;
        }
        return true;
    }
    if (type == "O") {
        platform::RunIdentity run;
        if (!parse_run(f, 1, &run)) return false;
        if (run.pid == owner_pid) {
            parsed->owner = run;
            parsed->owner_known = true;
        }
        return true;
    }
    if (type == "T" || type == "F" || type == "R") {
        std::string flag;
        if (f.size() < 2 || !unescaped(f[1], &flag)) return false;
        FlagRecord& entry = flag_of(*parsed, flag, type == "T");
        if (type == "R") {
            entry.released = true;
            return true;
        }
        if (f.size() < 3 || !unescaped(f[2], &entry.temp)) return false;
        entry.released = false;
        entry.claimed = type == "F";
        return type == "T" || parse_identity(f, 3, &entry.identity);
    }
    if (f.size() < 2 || !parse_unsigned(f[1], &id)) return false;
    MoveRecord& move = move_of(*parsed, id);
    if (type == "N" || type == "C") {
        FileChangeRecord change;
        if (f.size() < 3 || !unescaped(f[2], &change.path)) return false;
        change.created = type == "N";
        if (type == "C") {
            int64_t count = 0;
            if (f.size() < 6 || !unescaped(f[3], &change.renamed_from) ||
                !parse_number(f[4], &change.old_length) || !parse_number(f[5], &count) ||
                count < 0 || f.size() != 6 + 2 * static_cast<std::size_t>(count))
                return false;
            for (int64_t i = 0; i < count; ++i) {
                SavedBytes saved;
                if (!parse_number(f[6 + 2 * i], &saved.offset) ||
                    !parse_hex_bytes(f[7 + 2 * i], &saved.bytes))
                    return false;
                change.saved.push_back(std::move(saved));
            }
        }
        move.changes.push_back(std::move(change));
        return true;
    }
    if (type == "K") {
        int64_t count = 0;
        if (f.size() < 3 || !parse_number(f[2], &count) || count < 0 ||
            f.size() != 3 + 4 * static_cast<std::size_t>(count))
            return false;
        for (int64_t i = 0; i < count; ++i) {
            std::string path;
            FileIdentity identity;
            if (!unescaped(f[3 + 4 * i], &path) || !parse_identity(f, 4 + 4 * i, &identity))
                return false;
            move.sources.emplace_back(path, identity);
        }
        move.committed = true;
        return true;
    }
    if (type == "X") {
        move.done = true;
        return true;
    }
    if (type == "A") {
        move.undone = true;
        return true;
    }
    return false;
}

// Reads a journal. A last record cut short (or whose bytes never reached the
// disk) ends it: its move had not started writing. A record whose frame is
// sound but whose contents are not is damage.
ParsedJournal parse_journal(const std::string& text, int64_t owner_pid) {
    ParsedJournal parsed;
    std::size_t start = 0;
    bool first = true;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string::npos) break;
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        const std::size_t blank = line.rfind(' ');
        if (blank == std::string::npos || line.size() - blank != 9) break;
        const std::string fields = line.substr(0, blank);
        char expected[16];
        std::snprintf(expected, sizeof expected, "%08" PRIX32,
                      crc32(reinterpret_cast<const unsigned char*>(fields.data()), fields.size()));
        if (line.compare(blank + 1, 8, expected) != 0) break;
        const std::vector<std::string> f = split_fields(fields);
        if (first && f[0] != "H") {
            parsed.damage = "no header";
            return parsed;
        }
        first = false;
        if (!apply_record(f, owner_pid, &parsed)) {
            parsed.damage = "bad record";
            return parsed;
        }
        parsed.valid_length = start;
    }
    // No whole record at all: the header itself was cut short, so the run
    // had not yet claimed or changed anything.
    if (first) parsed.empty = true;
    return parsed;
}

bool exists(const std::string& path) {
    platform::FileStatus status;
    DosError error;
    return platform::dos_stat(path, &status, &error);
}

bool identity_matches(const std::string& path, const FileIdentity& identity) {
    if (identity == FileIdentity{}) return false;
    FileIdentity now;
    DosError error;
    return platform::dos_path_identity(path, &now, &error) && now == identity;
}

bool delete_path(const std::string& path) {
    DosError error;
    if (!platform::dos_delete(path, &error)) return false;
    note_deletion_dir(path);
    return true;
}

// Puts one file back as it was before an uncommitted change.
bool roll_back(const FileChangeRecord& change) {
    if (change.created) return !exists(change.path) || delete_path(change.path);
    std::string path = change.path;
    if (!exists(path) && !change.renamed_from.empty() && exists(change.renamed_from))
        path = change.renamed_from;
    DosError error;
    platform::FileHandle file(platform::dos_open(path, platform::OpenMode::read_write_create,
                                                 platform::ShareMode::compatibility, &error));
    if (!file.is_open()) return false;
    for (const SavedBytes& saved : change.saved) {
        if (platform::dos_seek(file.get(), saved.offset, platform::SeekOrigin::start, &error) !=
                saved.offset ||
            platform::dos_write(file.get(), saved.bytes.data(), saved.bytes.size(), &error) !=
                static_cast<int64_t>(saved.bytes.size()))
            return false;
    }
    const int64_t length = platform::dos_file_length(file.get(), &error);
    if (length < 0) return false;
    // Never lengthen: a file shorter than before the move lost nothing of ours.
    if (length > change.old_length && !platform::dos_set_length(file.get(), change.old_length, &error))
        return false;
    return platform::dos_flush(file.get(), &error) && file.close(&error);
}

struct RecoveryCounts {
    int undone = 0;
    int completed = 0;
    int flags = 0;
    bool failed = false;
};

// What a journal's records say is done (a move undone, its sources gone, a
// flag released) may have reached the disk before the changes it speaks of,
// which a power cut can still take back. So those records are hints: every
// step is taken again, each safe to repeat, and each deletion only of the
// very file the journal names by its identity.
void recover_parsed(const ParsedJournal& parsed, RecoveryCounts* counts) {
    // A file is put back to its state before the last move that changed it,
    // when that move did not commit; the moves before it are settled.
    std::map<std::string, std::size_t> last_move_of;
    for (std::size_t i = 0; i < parsed.moves.size(); ++i) {
        for (const FileChangeRecord& change : parsed.moves[i].changes)
            last_move_of[upper_case(change.path)] = i;
    }
    for (std::size_t i = parsed.moves.size(); i-- > 0;) {
        const MoveRecord& move = parsed.moves[i];
        if (move.committed) continue;
        bool rolled = false;
        for (auto change = move.changes.rbegin(); change != move.changes.rend(); ++change) {
            if (last_move_of[upper_case(change->path)] != i) continue;
            rolled = true;
            if (!roll_back(*change)) {
                log_message(0, "Unable to undo the change of %s", change->path.c_str());
                counts->failed = true;
            }
        }
        if (rolled && !move.undone) ++counts->undone;
    }
    for (const MoveRecord& move : parsed.moves) {
        if (!move.committed) continue;
        for (const auto& [path, identity] : move.sources) {
            // Only the file that was moved: a new one of the same name is
            // new mail.
            if (identity_matches(path, identity) && !delete_path(path)) counts->failed = true;
        }
        if (!move.done) ++counts->completed;
    }
    for (const FlagRecord& flag : parsed.flags) {
        if (flag.claimed && identity_matches(flag.flag, flag.identity)) {
            if (delete_path(flag.flag)) ++counts->flags;
            else counts->failed = true;
        }
        // A temporary file is only ever ours; one left between its creation
        // and its rename goes too.
        if (!flag.temp.empty() && exists(flag.temp) &&
            (!flag.claimed || identity_matches(flag.temp, flag.identity)))
            (void)delete_path(flag.temp);
    }
}

// Flushes the directories in which names were deleted; false when one
// could not be, and the journal that covers the deletions must stay.
bool flush_deletion_dirs() {
    bool flushed = true;
    for (const std::string& directory : deletion_dirs) {
        DosError error;
        // The directory of a name in it: the name itself need not exist.
        if (!platform::dos_flush_directory_of(directory + "X", &error) &&
            error.code != platform::DosErrorCode::path_not_found) {
            log_message(0, "Unable to flush %s: %s", directory.c_str(),
                        platform::dos_error_text(error).c_str());
            flushed = false;
        }
    }
    deletion_dirs.clear();
    return flushed;
}

bool read_whole(const std::string& path, std::string* text) {
    DosError error;
    platform::FileHandle file(platform::dos_open(path, platform::OpenMode::read_only,
                                                 platform::ShareMode::compatibility, &error));
    return file.is_open() && read_to_end(file.get(), text);
}

int64_t pid_of_name(const std::string& name) {
    if (name.size() < 8) return -1;
    int64_t pid = 0;
    for (std::size_t i = 2; i < 8; ++i) {
        const int digit = hex_value(name[i]);
        if (digit < 0) return -1;
        pid = pid * 16 + digit;
    }
    return pid;
}

bool is_own_journal(const std::string& path) {
    for (const Journal& journal : journals) {
        if (journal.file.is_open() && upper_case(journal.path) == upper_case(path)) return true;
    }
    return false;
}

// A temporary flag file of the dead run's task in each directory where it
// claimed flags: one whose creation reached the disk before the journal's
// record of it would otherwise keep every later claim there failing.
void sweep_temporary_files(const std::vector<std::string>& dirs, int64_t task) {
    char extension[8];
    std::snprintf(extension, sizeof extension, ".%02x", static_cast<unsigned>(task & 0xff));
    for (const std::string& dir : dirs) {
        std::vector<std::string> all{dir};
        for (const std::string& point : point_directories(dir)) all.push_back(dir + point + "\\");
        for (const std::string& directory : all) {
            const std::string temp = join_path(directory, "TRANSHIP", extension);
            if (exists(temp)) (void)delete_path(temp);
        }
    }
}

// Recovers one journal found in dest_dir.
void recover_one(const std::string& dest_dir, const std::vector<std::string>& flag_dirs,
                 const std::string& name) {
    const std::string path = dest_dir + name;
    if (is_own_journal(path)) return;
    const int64_t owner_pid = pid_of_name(name);
    std::string text;
    if (!read_whole(path, &text)) {
        log_message(0, "Unable to read journal %s: %s", path.c_str(),
                    platform::dos_error_text(platform::last_error()).c_str());
        return;
    }
    ParsedJournal parsed = parse_journal(text, owner_pid);
    if (parsed.empty) {
        platform::RunIdentity writer;
        writer.pid = owner_pid;
        writer.host = platform::this_run().host;
        DosError error;
        if (platform::run_state(writer) == platform::RunState::gone &&
            !platform::dos_delete(path, &error))
            log_message(0, "Unable to delete %s: %s", path.c_str(),
                        platform::dos_error_text(error).c_str());
        return;
    }
    if (!parsed.damage.empty()) {
        log_message(0, "Damaged journal %s (%s) left in place", path.c_str(), parsed.damage.c_str());
        return;
    }
    // A journal handed over to a recovering run that has not yet said who
    // it is belongs to a run that is just starting its recovery.
    if (!parsed.owner_known) return;
    if (platform::run_state(parsed.owner) != platform::RunState::gone) return;

    // Take it over by renaming it to our own name: of two runs that start
    // at once, only one rename succeeds.
    const std::string taken = dest_dir + own_name(".JRC");
    DosError error;
    if (!platform::dos_rename(path, taken, &error)) return;
    {
        platform::FileHandle file(platform::dos_open(taken, platform::OpenMode::read_write_create,
                                                     platform::ShareMode::compatibility, &error));
        // A record cut short at the end would swallow the new owner's line.
        const std::string owner = framed("O " + run_fields(platform::this_run()));
        const int64_t valid = static_cast<int64_t>(parsed.valid_length);
        if (!file.is_open() || !platform::dos_set_length(file.get(), valid, &error) ||
            platform::dos_seek(file.get(), valid, platform::SeekOrigin::start, &error) != valid ||
            platform::dos_write(file.get(), owner.data(), owner.size(), &error) !=
                static_cast<int64_t>(owner.size()) ||
            !platform::dos_flush(file.get(), &error)) {
            log_message(0, "Unable to write journal %s: %s", taken.c_str(),
                        platform::dos_error_text(error).c_str());
            return;
        }
    }

    RecoveryCounts counts;
    recover_parsed(parsed, &counts);
    sweep_temporary_files(flag_dirs, parsed.task);
    if (!flush_deletion_dirs()) counts.failed = true;
    log_message(1, "Recovered %s of run %lld: %d undone, %d completed, %d flags removed",
                name.c_str(), static_cast<long long>(parsed.owner.pid), counts.undone,
                counts.completed, counts.flags);
    if (counts.failed) {
        log_message(0, "Journal %s kept: not everything could be put right", taken.c_str());
        return;
    }
    if (!platform::dos_delete(taken, &error))
        log_message(0, "Unable to delete %s: %s", taken.c_str(),
                    platform::dos_error_text(error).c_str());
}

}  // namespace

bool journal_enabled = true;

void use_journal(const std::string& dest_dir) {
    if (!journal_enabled) {
        current = SIZE_MAX;
        return;
    }
    const std::string key = upper_case(dest_dir);
    for (std::size_t i = 0; i < journals.size(); ++i) {
        if (upper_case(journals[i].dir) == key) {
            current = i;
            return;
        }
    }
    journals.push_back(Journal{});
    journals.back().dir = dest_dir;
    current = journals.size() - 1;
}

bool journal_selected() { return selected() != nullptr; }

bool journal_flag_intent(const std::string& flag_path, const std::string& temp_path) {
    // Not flushed: it only lets the next run remove a temporary file left
    // behind by a kill before the claim could say which file it made.
    return record("T " + escaped(flag_path) + " " + escaped(temp_path), false);
}

bool journal_flag_claimed(const std::string& flag_path, const std::string& temp_path,
                          const FileIdentity& identity) {
    return record("F " + escaped(flag_path) + " " + escaped(temp_path) + " " +
                      identity_fields(identity),
                  false);
}

bool journal_flush() {
    Journal* journal = selected();
    if (!journal || !journal->file.is_open()) return true;
    DosError error;
    if (platform::dos_flush(journal->file.get(), &error)) return true;
    log_message(0, "Unable to write journal %s: %s", journal->path.c_str(),
                platform::dos_error_text(error).c_str());
    journal->broken = true;
    journal->kept = true;
    journal->file.reset();
    return false;
}

void journal_flag_released(const std::string& flag_path) {
    note_deletion_dir(flag_path);
    (void)record("R " + escaped(flag_path), false);
}

bool journal_new_file(uint64_t move, const std::string& path) {
    return record("N " + move_field(move) + " " + escaped(path), true);
}

bool journal_changed_file(uint64_t move, const std::string& path, const std::string& renamed_from,
                          int64_t old_length, const std::vector<SavedBytes>& saved) {
    std::string fields = "C " + move_field(move) + " " + escaped(path) + " " +
                         escaped(renamed_from) + " " + number(old_length) + " " +
                         number(static_cast<int64_t>(saved.size()));
    for (const SavedBytes& bytes : saved) fields += " " + number(bytes.offset) + " " + hex_bytes(bytes.bytes);
    return record(fields, true);
}

bool journal_commit(uint64_t move, const std::vector<std::string>& sources,
                    const std::vector<FileIdentity>& identities) {
    std::string fields = "K " + move_field(move) + " " + number(static_cast<int64_t>(sources.size()));
    for (std::size_t i = 0; i < sources.size(); ++i)
        fields += " " + escaped(sources[i]) + " " + identity_fields(identities[i]);
    return record(fields, true);
}

void journal_move_done(uint64_t move) { (void)record("X " + move_field(move), false); }

void journal_move_undone(uint64_t move) { (void)record("A " + move_field(move), false); }

void journal_deleted_in(const std::string& path) { note_deletion_dir(path); }

void journal_keep() {
    if (Journal* journal = selected()) journal->kept = true;
}

bool close_journals() {
    // Deleted sources and flags must not come back after a power cut once
    // no journal says that they are gone.
    const bool dirs_flushed = flush_deletion_dirs();
    bool all_gone = true;
    for (Journal& journal : journals) {
        if (!journal.file.is_open()) continue;
        DosError error;
        const bool flushed = platform::dos_flush(journal.file.get(), &error);
        journal.file.reset();
        if (journal.kept || !flushed || !dirs_flushed) {
            log_message(0, "Journal %s kept for the next run", journal.path.c_str());
            all_gone = false;
            continue;
        }
        if (!platform::dos_delete(journal.path, &error)) {
            log_message(0, "Unable to delete %s: %s", journal.path.c_str(),
                        platform::dos_error_text(error).c_str());
            all_gone = false;
        }
    }
    journals.clear();
    current = SIZE_MAX;
    return all_gone;
}

void recover_journals(const std::string& dest_dir, const std::vector<std::string>& source_dirs) {
    std::vector<std::string> flag_dirs{dest_dir};
    flag_dirs.insert(flag_dirs.end(), source_dirs.begin(), source_dirs.end());
    for (const char* pattern : {"TS??????.JNL", "TS??????.JRC"}) {
        platform::DirectorySearch search;
        std::string name;
        std::vector<std::string> names;
        DosError error;
        const platform::Lookup first = platform::dos_find_first(dest_dir + pattern, &search, &name, &error);
        if (first == platform::Lookup::error)
            log_message(0, "Unable to search %s: %s", (dest_dir + pattern).c_str(),
                        platform::dos_error_text(error).c_str());
        for (bool found = first == platform::Lookup::found; found;
             found = platform::dos_find_next(&search, &name))
            names.push_back(name);
        for (const std::string& found : names) recover_one(dest_dir, flag_dirs, found);
    }
}



void set_journal_enabled(bool enabled) { journal_enabled = enabled; }

void forget_journals() {
    journals.clear();
    current = SIZE_MAX;
    deletion_dirs.clear();
}

}  // namespace tranship
