#include "common/journal_format.h"

#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include "common/crc32.h"
#include "common/dos_names.h"
#include "platform/run_identity.h"

namespace tranship::journal {

using platform::FileIdentity;

std::string fresh_name(const char* extension) {
    char name[32];
    std::snprintf(name, sizeof name, "TS%06" PRIX64 "%s", platform::random_number() & 0xFFFFFF, extension);
    return name;
}

std::string opening(char type) { return std::string(1, type); }
std::string opening(char type, uint64_t move) { return opening(type) + " " + number(move); }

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

std::string hex_bytes(const std::vector<unsigned char>& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out = bytes.empty() ? "-" : "";
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::string number(uint64_t value) { return std::to_string(value); }
std::string number(int64_t value) { return std::to_string(value); }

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

namespace {

bool unescaped(const std::string& field, std::string* text) {
    text->clear();
    if (field == "-") return true;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] != '%') {
            *text += field[i];
            continue;
        }
        if (i + 2 >= field.size() + 0 || hex_digit(field[i + 1]) < 0 || hex_digit(field[i + 2]) < 0)
            return false;
        *text += static_cast<char>(hex_digit(field[i + 1]) * 16 + hex_digit(field[i + 2]));
        i += 2;
    }
    return true;
}

bool parse_hex_bytes(const std::string& field, std::vector<unsigned char>* bytes) {
    bytes->clear();
    if (field == "-") return true;
    if (field.size() % 2 != 0) return false;
    for (std::size_t i = 0; i < field.size(); i += 2) {
        const int high = hex_digit(field[i]);
        const int low = hex_digit(field[i + 1]);
        if (high < 0 || low < 0) return false;
        bytes->push_back(static_cast<unsigned char>(high * 16 + low));
    }
    return true;
}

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

// A header (H) names the run that wrote the journal, a hand-over (O) the
// run that took it over for recovery; the owner is the one named by the
// journal's file name.
// Version 2 adds the run's token to both and holds the journal's lock for
// the run's life: its owner is the header's run, and whether it lives is
// the lock's to say.
bool apply_owner(const std::vector<std::string>& f, int64_t owner_pid, ParsedJournal* parsed) {
    platform::RunIdentity run;
    if (f[0] == "H") {
        if (f.size() < 7 || !parse_run(f, 2, &run)) return false;
        if (f[1] == "1" && f.size() == 7) {
            parsed->version = 1;
        } else if (f[1] == "2" && f.size() == 8 && unescaped(f[7], &run.token)) {
            parsed->version = 2;
            parsed->lock_kept = true;
        } else {
            return false;
        }
        if (!parse_number(f[6], &parsed->task)) return false;
        if (parsed->version == 2 || run.pid == owner_pid || owner_pid < 0) {
            parsed->owner = run;
            parsed->owner_known = true;
        }
        return true;
    }
    if (!parse_run(f, 1, &run)) return false;
    if (f.size() == 6) {
        // A taker of version 2 held the lock while it recovered.
        parsed->lock_kept = true;
        return true;
    }
    if (run.pid == owner_pid && parsed->version == 1) {
        parsed->owner = run;
        parsed->owner_known = true;
    }
    return true;
}

// A flag's claim begun (T), its temporary file made (F) or the flag released (R).
bool apply_flag(const std::vector<std::string>& f, ParsedJournal* parsed) {
    const std::string& type = f[0];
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

// The old bytes of one range: hexadecimal in the field, or stored behind
// the record.
bool saved_bytes_of(const std::string& field, StoredBehind* behind, std::vector<unsigned char>* bytes) {
    return !field.empty() && field[0] == '=' ? stored_bytes_of(field, behind, bytes) : parse_hex_bytes(field, bytes);
}

// A file the move creates (N) or changes (C), with the old bytes it overwrites.
bool apply_change(const std::vector<std::string>& f, int version, StoredBehind* behind, MoveRecord* move) {
    const std::string& type = f[0];
    FileChangeRecord change;
    if (f.size() < 3 || !unescaped(f[2], &change.path)) return false;
    change.created = type == "N";
    if (type == "C") {
        int64_t count = 0;
        const std::size_t extra = version == 2 ? 1 : 0;  // the file's inode
        if (f.size() < 6 || !unescaped(f[3], &change.renamed_from) ||
            !parse_number(f[4], &change.old_length) || !parse_number(f[5], &count) ||
            count < 0 || f.size() != 6 + 2 * static_cast<std::size_t>(count) + extra ||
            (extra && !parse_unsigned(f.back(), &change.inode)))
            return false;
        for (int64_t i = 0; i < count; ++i) {
            SavedBytes saved;
            if (!parse_number(f[6 + 2 * i], &saved.offset) || !saved_bytes_of(f[7 + 2 * i], behind, &saved.bytes))
                return false;
            change.saved.push_back(std::move(saved));
        }
    }
    move->changes.push_back(std::move(change));
    return true;
}

// The move's commit (K), with the sources it deletes and their identities.
// Version 1 names each source by its identity, version 2 by its length,
// the CRC of its sampled bytes and a field kept for later use.
bool apply_commit(const std::vector<std::string>& f, int version, MoveRecord* move) {
    int64_t count = 0;
    if (f.size() < 3 || !parse_number(f[2], &count) || count < 0 ||
        f.size() != 3 + 4 * static_cast<std::size_t>(count))
        return false;
    for (int64_t i = 0; i < count; ++i) {
        SourceRecord source;
        if (!unescaped(f[3 + 4 * i], &source.path)) return false;
        if (version == 1) {
            if (!parse_identity(f, 4 + 4 * i, &source.identity)) return false;
        } else {
            uint64_t crc = 0;
            if (!parse_number(f[4 + 4 * i], &source.length) || !parse_unsigned(f[5 + 4 * i], &crc)) return false;
            source.crc = static_cast<uint32_t>(crc);
        }
        move->sources.push_back(std::move(source));
    }
    move->committed = true;
    return true;
}

// One record whose frame checked out; false when its contents make no sense.
bool apply_record(const std::vector<std::string>& f, int64_t owner_pid, StoredBehind* behind, ParsedJournal* parsed) {
    const std::string& type = f[0];
    if (type == "H" || type == "O") return apply_owner(f, owner_pid, parsed);
    if (type == "T" || type == "F" || type == "R") return apply_flag(f, parsed);
    if (type == "L") {
        AnchorRecord anchor;
        if (f.size() != 5 || !unescaped(f[1], &anchor.path) || !parse_identity(f, 2, &anchor.identity))
            return false;
        parsed->anchors.push_back(std::move(anchor));
        return true;
    }
    uint64_t id = 0;
    if (f.size() < 2 || !parse_unsigned(f[1], &id)) return false;
    MoveRecord& move = move_of(*parsed, id);
    if (type == "N" || type == "C") return apply_change(f, parsed->version, behind, &move);
    if (type == "K") return apply_commit(f, parsed->version, &move);
    if (type == "M" || type == "I") {
        std::string path;
        if (f.size() != (type == "M" ? 3u : 4u) || !unescaped(f[2], &path)) return false;
        if (type == "M") {
            move.moving.push_back(path);
            return true;
        }
        uint64_t inode = 0;
        if (!parse_unsigned(f[3], &inode)) return false;
        for (auto change = move.changes.rbegin(); change != move.changes.rend(); ++change) {
            if (change->created && change->path == path) {
                change->inode = inode;
                return true;
            }
        }
        return false;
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

}  // namespace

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
        StoredBehind behind{&text, start};
        if (!apply_record(f, owner_pid, &behind, &parsed)) {
            // Stored bytes cut short end the journal as a record cut short
            // does: the change they belong to had not begun.
            if (behind.torn) {
                const MoveRecord& last = parsed.moves.back();
                if (last.moving.empty() && last.changes.empty() && !last.committed) parsed.moves.pop_back();
                break;
            }
            parsed.damage = "bad record";
            return parsed;
        }
        start = behind.at;
        parsed.valid_length = start;
        ++parsed.records;
    }
    // No whole record at all: the header itself was cut short, so the run
    // had not yet claimed or changed anything.
    if (first) parsed.empty = true;
    return parsed;
}

}  // namespace tranship::journal
