/*
 * Compares an inventory of expected messages, bundle entries, flow lines and request lines with
 * what two outbound directories really hold, and reports what is lost, duplicated, torn or left
 * over. check_conservation first reads every file of both sides into memory and sorts it by name
 * into a kind; all later steps work on that one list. Packets go through walk_packet and bundles
 * through walk_archive, which picks a walker by the leading bytes. The walkers unpack nothing:
 * they follow the format's own lengths, name the first structural fault and keep what they had
 * found before it. Bundle entries count as present only when some flow file lists their bundle, so
 * flow files are read before bundles are judged.
 */
#include "support/conservation.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <tuple>

#include "common/crc32.h"
#include "support/temp_drive.h"

namespace tranship::testing {

namespace {

// Length of the fixed header before the first message. Its content is not examined, so the
// smallest whole packet is 60 bytes: this header and a two-byte zero terminator.
constexpr std::size_t packet_header_size = 58;

// Little-endian fields; the callers check the bounds first.
uint32_t u16_at(const std::string& bytes, std::size_t at) {
    // Without the casts a byte from 0x80 up could be sign-extended where char is signed and spoil
    // the upper bits. The bytes 34 12 give 0x1234.
    return static_cast<unsigned char>(bytes[at]) | static_cast<unsigned char>(bytes[at + 1]) << 8;
}
// The high half is already a uint32_t when it is shifted, so a value with its top bit set does not
// overflow a signed int.
uint32_t u32_at(const std::string& bytes, std::size_t at) {
    return u16_at(bytes, at) | u16_at(bytes, at + 2) << 16;
}
unsigned byte_at(const std::string& bytes, std::size_t at) { return static_cast<unsigned char>(bytes[at]); }

// Nothing is bounds-checked here: callers must have shown that from + length lies within bytes,
// which is why their size tests stand before the CRC test.
uint32_t crc_of(const std::string& bytes, std::size_t from, std::size_t length) {
    return crc32(reinterpret_cast<const unsigned char*>(bytes.data()) + from, length);
}

std::string lower(std::string text) {
    // tolower is only defined for unsigned char values and EOF, so a negative char must be
    // converted first. The same holds for upper.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}
std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// A zero-terminated field of at most limit bytes (terminator included);
// false when it runs past the end of the bytes or over its limit.
bool take_text(const std::string& bytes, std::size_t* at, std::size_t limit, std::string* text) {
    // The limit counts the terminator, so a limit of 20 admits 19 characters and a limit of 0
    // admits nothing. On failure *at and *text stay as they were. Passing npos as the limit leaves
    // only the end of the bytes as a bound.
    const std::size_t end = bytes.find('\0', *at);
    if (end == std::string::npos || end - *at >= limit) return false;
    if (text) *text = bytes.substr(*at, end - *at);
    *at = end + 1;
    return true;
}

// Appends the word after each "MARK:", up to a CR, LF, space or the end of the text:
// "MARK:a1\rMARK:b2" gives "a1" and "b2". Repeats are kept, because a marker seen twice is how a
// duplicated message shows up.
void collect_markers(const std::string& text, std::vector<std::string>* markers) {
    const std::string tag = "MARK:";
    for (std::size_t at = text.find(tag); at != std::string::npos; at = text.find(tag, at + 1)) {
        std::size_t end = at + tag.size();
        while (end < text.size() && text[end] != '\r' && text[end] != '\n' && text[end] != ' ') ++end;
        markers->push_back(text.substr(at + tag.size(), end - at - tag.size()));
    }
}

// One packed message at *at: its 14 fixed bytes, date, two names, subject,
// text. False when any of it is cut off.
bool take_message(const std::string& bytes, std::size_t* at, std::string* text) {
    // Works on a copy of the offset, so a cut message leaves *at on its first byte and the caller
    // can report where it began. Only the text is handed out; date, names and subject are merely
    // measured against their limits of 20, 36, 36 and 72 bytes.
    std::size_t position = *at + 14;
    if (position > bytes.size()) return false;
    if (!take_text(bytes, &position, 20, nullptr) || !take_text(bytes, &position, 36, nullptr) ||
        !take_text(bytes, &position, 36, nullptr) || !take_text(bytes, &position, 72, nullptr) ||
        !take_text(bytes, &position, std::string::npos, text)) {
        return false;
    }
    *at = position;
    return true;
}

std::string at_offset(const char* what, std::size_t offset) {
    return std::string(what) + " at offset " + std::to_string(offset);
}

// Works from the back: finds the end record, follows the central directory it points to, and
// checks each entry's local header and data. Entries accepted before a fault stay in the list, so
// a torn archive can still account for some of its files.
void walk_zip(const std::string& bytes, ArchiveWalk* walk) {
    const std::size_t size = bytes.size();
    // The end record is the last thing in the file, its comment included.
    std::size_t end = std::string::npos;
    if (size >= 22) {
        // The end record has 22 fixed bytes and a comment of at most 65535, which bounds how far
        // back it can start.
        const std::size_t lowest = size - 22 > 65535 ? size - 22 - 65535 : 0;
        // The comparison sees the value before the decrement, so the body runs from size - 22 down
        // to lowest inclusive and the unsigned counter is never used after wrapping. For 100 bytes
        // it starts at 78 and ends at 0.
        for (std::size_t at = size - 22 + 1; at-- > lowest;) {
            // The signature alone could also occur inside a comment or in data; the record's
            // comment length must also reach exactly to the end of the file.
            if (bytes.compare(at, 4, "PK\x05\x06") == 0 && at + 22 + u16_at(bytes, at + 20) == size) {
                end = at;
                break;
            }
        }
    }
    if (end == std::string::npos) {
        walk->whole = false;
        walk->fault = "no end record";
        return;
    }
    const uint32_t count = u16_at(bytes, end + 10);
    // Sizes and offsets are held in 64 bits so that the sums below cannot wrap, whatever 32-bit
    // values the archive claims.
    const uint64_t directory_size = u32_at(bytes, end + 12);
    const uint64_t directory = u32_at(bytes, end + 16);
    // Ties the directory's claimed place to the end record found. An offset of 500 and a size of
    // 120 need the record at 620; bytes inserted or dropped before it break the equation.
    if (directory + directory_size != end) {
        walk->whole = false;
        walk->fault = "central directory does not end at the end record";
        return;
    }
    std::size_t at = directory;
    for (uint32_t i = 0; i < count; ++i) {
        // The 46 fixed bytes must fit before any field is read; the name, extra field and comment
        // are checked again below once their lengths are known.
        if (at + 46 > end || bytes.compare(at, 4, "PK\x01\x02") != 0) {
            walk->whole = false;
            walk->fault = at_offset("bad central header", at);
            return;
        }
        const uint32_t flags = u16_at(bytes, at + 8);
        const uint32_t method = u16_at(bytes, at + 10);
        const uint32_t crc = u32_at(bytes, at + 16);
        const uint64_t packed = u32_at(bytes, at + 20);
        const std::size_t name_length = u16_at(bytes, at + 28);
        const std::size_t extra = u16_at(bytes, at + 30) + u16_at(bytes, at + 32);
        const uint64_t local = u32_at(bytes, at + 42);
        if (at + 46 + name_length + extra > end) {
            walk->whole = false;
            walk->fault = at_offset("central header cut", at);
            return;
        }
        const std::string name = bytes.substr(at + 46, name_length);
        at += 46 + name_length + extra;
        // Local entries must lie wholly before the central directory, so directory, not the file
        // size, is the bound here and for the data.
        if (local + 30 > directory || bytes.compare(local, 4, "PK\x03\x04") != 0) {
            walk->whole = false;
            walk->fault = "no local header for " + name;
            return;
        }
        // Uses the name and extra lengths of the local header, since the local extra field may
        // differ in length from the central one.
        const uint64_t data = local + 30 + u16_at(bytes, local + 26) + u16_at(bytes, local + 28);
        if (data + packed > directory || bytes.compare(local + 30, name_length, name) != 0) {
            walk->whole = false;
            walk->fault = "local entry of " + name + " cut or renamed";
            return;
        }
        // Only a stored entry (method 0) has its CRC checked, as its packed bytes are the file
        // itself. Bit 3 of the flags marks sizes and CRC kept in a data descriptor, and those
        // entries are passed over. For compressed entries only the headers and bounds are tested.
        if (method == 0 && (flags & 8) == 0 && crc_of(bytes, data, packed) != crc) {
            walk->whole = false;
            walk->fault = "bad CRC of " + name;
            return;
        }
        walk->entries.push_back(name);
    }
    // The count was satisfied, but headers or other bytes remain before the end record.
    if (at != end) {
        walk->whole = false;
        walk->fault = "central directory holds more than its count";
    }
}

// Follows the chain from the front: a main header without data, then a header and packed data for
// each file, until a header whose basic size is zero. Bytes after that end header are not looked
// at.
void walk_arj(const std::string& bytes, ArchiveWalk* walk) {
    const std::size_t size = bytes.size();
    std::size_t at = 0;
    for (bool main_header = true;; main_header = false) {
        if (at + 4 > size || byte_at(bytes, at) != 0x60 || byte_at(bytes, at + 1) != 0xEA) {
            walk->whole = false;
            walk->fault = at + 4 > size ? "no end header" : at_offset("bad header id", at);
            return;
        }
        const std::size_t basic_size = u16_at(bytes, at + 2);
        // A zero size ends the archive, which is only valid once the main header has been passed.
        // An archive with a main header and no files is whole.
        if (basic_size == 0) {
            if (main_header) {
                walk->whole = false;
                walk->fault = "no main header";
            }
            return;
        }
        const std::size_t basic = at + 4;
        // The order matters: the header and the four CRC bytes behind it must be inside the file
        // before the CRC is computed and read.
        if (basic_size < 30 || basic + basic_size + 4 > size ||
            crc_of(bytes, basic, basic_size) != u32_at(bytes, basic + basic_size)) {
            walk->whole = false;
            walk->fault = at_offset("bad or cut header", at);
            return;
        }
        std::size_t next = basic + basic_size + 4;
        // Each extended header is a two-byte size, that many bytes and a four-byte CRC; a zero
        // size ends the list. These CRCs are not compared. A size that leads past the end is
        // caught by the check at the top of the next round.
        for (;;) {
            if (next + 2 > size) {
                walk->whole = false;
                walk->fault = at_offset("extended headers cut", at);
                return;
            }
            const std::size_t extended = u16_at(bytes, next);
            next += 2;
            if (extended == 0) break;
            next += extended + 4;
        }
        if (main_header) {
            at = next;
            continue;
        }
        // The first byte gives the length of the header's fixed part, and the name starts right
        // behind it.
        const std::size_t first_size = byte_at(bytes, basic);
        std::size_t name_at = basic + first_size;
        std::string name;
        // first_size is tested first so that the subtraction for the name's limit cannot wrap. The
        // limit keeps the terminator inside the basic header, so a name cannot run on into the CRC
        // or data.
        if (first_size > basic_size || !take_text(bytes, &name_at, basic + basic_size - name_at, &name)) {
            walk->whole = false;
            walk->fault = at_offset("bad name", at);
            return;
        }
        const uint64_t packed = u32_at(bytes, basic + 12);
        if (next + packed > size) {
            walk->whole = false;
            walk->fault = "data of " + name + " cut";
            return;
        }
        // Method 0 is stored data, the one case where the CRC can be compared without unpacking.
        if (byte_at(bytes, basic + 5) == 0 && crc_of(bytes, next, packed) != u32_at(bytes, basic + 20)) {
            walk->whole = false;
            walk->fault = "bad CRC of " + name;
            return;
        }
        walk->entries.push_back(name);
        at = next + packed;
    }
}

// Steps from header to header by their sizes until a zero byte stands where the next header would
// begin. Header levels 0, 1 and 2 are understood; the packed data is only measured, and its CRC is
// not checked.
void walk_lzh(const std::string& bytes, ArchiveWalk* walk) {
    const std::size_t size = bytes.size();
    std::size_t at = 0;
    for (;;) {
        if (at >= size) {
            walk->whole = false;
            walk->fault = "no end mark";
            return;
        }
        if (bytes[at] == '\0') return;
        if (at + 22 > size) {
            walk->whole = false;
            walk->fault = at_offset("header cut", at);
            return;
        }
        const unsigned level = byte_at(bytes, at + 20);
        const uint64_t packed = u32_at(bytes, at + 7);
        std::string name;
        std::size_t data = 0;
        if (level == 0 || level == 1) {
            // The one-byte size leaves out itself and the checksum byte, hence the 2 added to it
            // here and below: a size byte of 30 means 32 bytes up to the data.
            const std::size_t header = byte_at(bytes, at);
            if (at + 2 + header > size) {
                walk->whole = false;
                walk->fault = at_offset("header cut", at);
                return;
            }
            unsigned sum = 0;
            for (std::size_t i = at + 2; i < at + 2 + header; ++i) sum += byte_at(bytes, i);
            // The checksum is the sum of the header bytes modulo 256, taken over the bytes after
            // these first two.
            if ((sum & 0xFF) != byte_at(bytes, at + 1)) {
                walk->whole = false;
                walk->fault = at_offset("bad header sum", at);
                return;
            }
            name = bytes.substr(at + 22, byte_at(bytes, at + 21));
            // Level 1 counts its extended headers in the packed size.
            data = at + 2 + header;
        } else if (level == 2) {
            // Level 2 stores the size of the whole header in its first two bytes, extensions
            // included. The least is 26: 24 fixed bytes and the size of the first extension.
            const std::size_t total = u16_at(bytes, at);
            if (total < 26 || at + total > size) {
                walk->whole = false;
                walk->fault = at_offset("header cut", at);
                return;
            }
            std::size_t next_size = u16_at(bytes, at + 24);
            std::size_t extension = at + 26;
            while (next_size != 0) {
                // An extension is a type byte, its data and the two-byte size of the one after it,
                // so fewer than 3 bytes cannot be valid, and a smaller size would wrap the
                // subtraction below.
                if (next_size < 3 || extension + next_size > at + total) {
                    walk->whole = false;
                    walk->fault = at_offset("bad extended header", at);
                    return;
                }
                // Type 1 carries the file name. An 8-character name makes an extension of 11
                // bytes: 1 for the type, 8 for the name, 2 for the next size.
                if (bytes[extension] == '\x01') name = bytes.substr(extension + 1, next_size - 3);
                const std::size_t following = u16_at(bytes, extension + next_size - 2);
                extension += next_size;
                next_size = following;
            }
            data = at + total;
        } else {
            walk->whole = false;
            walk->fault = at_offset("unknown header level", at);
            return;
        }
        if (data + packed > size) {
            walk->whole = false;
            walk->fault = "data of " + name + " cut";
            return;
        }
        walk->entries.push_back(name);
        at = data + packed;
    }
}

// Walks header by header until method 0, the end mark, which has only two bytes. No CRC is
// compared, so damage inside an entry's data goes unnoticed as long as the chain of sizes holds.
void walk_arc(const std::string& bytes, ArchiveWalk* walk) {
    const std::size_t size = bytes.size();
    std::size_t at = 0;
    for (;;) {
        if (at + 2 > size || bytes[at] != '\x1A') {
            walk->whole = false;
            walk->fault = at + 2 > size ? "no end mark" : at_offset("bad header mark", at);
            return;
        }
        const unsigned method = byte_at(bytes, at + 1);
        if (method == 0) return;
        // Method 1 is the old header without the four-byte original size, so its data begins 4
        // bytes earlier.
        const std::size_t header = method == 1 ? 25 : 29;
        if (at + header > size) {
            walk->whole = false;
            walk->fault = at_offset("header cut", at);
            return;
        }
        std::string name = bytes.substr(at + 2, 13);
        // The name field is always 13 bytes wide; what follows its first zero byte is not part of
        // the name.
        name.resize(name.find('\0') == std::string::npos ? name.size() : name.find('\0'));
        const uint64_t packed = u32_at(bytes, at + 15);
        if (at + header + packed > size) {
            walk->whole = false;
            walk->fault = "data of " + name + " cut";
            return;
        }
        walk->entries.push_back(name);
        at += header + packed;
    }
}

// What a file of an outbound directory is, by its name.
enum class FileKind { packet, flow_file, request_list, bundle, busy_flag, temporary, journal, stray };

// Eight hex digits, a dot and any three characters, such as "02180001.sep". The extension is left
// for the caller to judge.
bool is_outbound_base(const std::string& name) {
    if (name.size() != 12 || name[8] != '.') return false;
    return std::all_of(name.begin(), name.begin() + 8,
                       [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

// Whether a lower-case name fits journal_pattern.
bool is_journal_name(const std::string& name) {
    // Six is the shortest fit, "ts" and a four-character extension. It also guarantees that the
    // substr below starts inside the name.
    if (name.size() < 6 || name.compare(0, 2, "ts") != 0) return false;
    const std::string end = name.substr(name.size() - 4);
    return end[0] == '.' && end[1] == 'j' && (end[2] == 'n' || end[2] == 'r') && (end[3] == 'l' || end[3] == 'c');
}

// The order of the tests decides. Journals, temporaries and busy flags are recognised before the
// hex base is required, as their names need not have one; a name that fails everything is a stray.
FileKind kind_of(const std::string& host_name) {
    const std::string name = lower(host_name);
    if (is_journal_name(name)) return FileKind::journal;
    if (name.rfind("tranship", 0) == 0) return FileKind::temporary;
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".bsy") == 0) return FileKind::busy_flag;
    if (!is_outbound_base(name)) return FileKind::stray;
    const std::string extension = name.substr(9);
    // The first letter is left open, so "out" and "cut" are both packets; the same goes for "flo"
    // and "hlo" below.
    if (extension.compare(1, 2, "ut") == 0) return FileKind::packet;
    if (extension.compare(1, 2, "lo") == 0) return FileKind::flow_file;
    if (extension == "req") return FileKind::request_list;
    for (const char* day : {"su", "mo", "tu", "we", "th", "fr", "sa", "tz"}) {
        // Only the first two letters count, so the third character of a bundle's extension may be
        // anything: "mo0" and "moa" are both bundles.
        if (extension.compare(0, 2, day) == 0) return FileKind::bundle;
    }
    return FileKind::stray;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find_first_of("\r\n", start);
        if (end == std::string::npos) end = text.size();
        // CR and LF each end a line, and the empty piece between the two of a CRLF is dropped, as
        // are blank lines. A last line without an ending still counts.
        if (end > start) lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// One file of either side, read once. The first letter of label is more than display: line_counts
// tells source from destination by it, so labels must keep starting with "src/" or "dst/".
struct OutboundFile {
    std::string label;  // "src/NAME" or "dst/NAME"
    std::string dir;
    std::string name;  // host spelling
    FileKind kind;
    std::string bytes;
};

// A lone "/" is kept, since stripping it would turn the root into an empty path.
std::string without_trailing_slash(std::string path) {
    while (path.size() > 1 && (path.back() == '/' || path.back() == '\\')) path.pop_back();
    return path;
}

// A directory as flow lines and the tests may write it, in one form: upper
// case, "/" between the parts, no "/" at the end.
std::string comparable_dir(std::string path) {
    std::replace(path.begin(), path.end(), '\\', '/');
    return upper(without_trailing_slash(path));
}

// The file of either outbound that a flow line names, or nullptr. A line
// starts with its path (with "/" or a drive, "C:\\") or with one mark before it.
const OutboundFile* named_file(const std::string& line, const std::vector<OutboundFile>& files) {
    std::string path = line;
    const bool drive = path.size() > 1 && path[1] == ':';
    // Drops exactly one leading character when the line does not already start as a path:
    // "^/out/A.MO0" becomes "/out/A.MO0", while "C:\\OUT\\A.MO0" stays, as its second character is
    // a colon.
    if (!path.empty() && path[0] != '/' && path[0] != '\\' && !drive) path.erase(0, 1);
    std::replace(path.begin(), path.end(), '\\', '/');
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return nullptr;
    const std::string dir = comparable_dir(path.substr(0, slash));
    const std::string name = upper(path.substr(slash + 1));
    for (const OutboundFile& file : files) {
        // The result points into files, so it is valid only while that vector is neither changed
        // nor moved.
        if (comparable_dir(file.dir) == dir && upper(file.name) == name) return &file;
    }
    return nullptr;
}

std::string node_of(const OutboundFile& file) { return lower(file.name.substr(0, 8)); }

}  // namespace

// Reads messages up to the terminator and collects their markers. A fault ends the walk, but
// markers of the messages before it are kept, so one cut message does not make the earlier ones
// look lost.
PacketWalk walk_packet(const std::string& bytes) {
    PacketWalk walk;
    if (bytes.size() < packet_header_size) {
        walk.whole = false;
        walk.fault = "header cut (" + std::to_string(bytes.size()) + " bytes)";
        return walk;
    }
    std::size_t at = packet_header_size;
    for (;;) {
        if (at + 2 > bytes.size()) {
            walk.whole = false;
            walk.fault = "no terminator";
            return walk;
        }
        const uint32_t type = u16_at(bytes, at);
        if (type == 0) break;
        std::string text;
        if (type != 2 || !take_message(bytes, &at, &text)) {
            walk.whole = false;
            walk.fault = at_offset(type == 2 ? "message cut" : "no message", at);
            return walk;
        }
        collect_markers(text, &walk.markers);
    }
    // A tosser stops at the terminator; whatever follows is never read.
    at += 2;
    // Counts messages that lie behind the terminator, without collecting their markers. A message
    // found only there is therefore also reported as lost, which is what its reader would
    // experience.
    while (at + 2 <= bytes.size() && u16_at(bytes, at) == 2) {
        std::size_t next = at;
        std::string text;
        if (!take_message(bytes, &next, &text)) break;
        ++walk.messages_after_terminator;
        at = next;
    }
    if (at < bytes.size()) {
        walk.whole = false;
        walk.fault = std::to_string(bytes.size() - at) + " bytes after the terminator";
    }
    // Comes second on purpose: when messages follow the terminator, this more telling fault
    // replaces the byte count set just above.
    if (walk.messages_after_terminator > 0) {
        walk.whole = false;
        walk.fault = std::to_string(walk.messages_after_terminator) + " messages after the terminator";
    }
    return walk;
}

// Goes by content because a bundle's name does not tell its archiver. The LZH test must precede
// the ARC one: an LZH file begins with its header size, which can happen to be 0x1A, the ARC mark.
ArchiveWalk walk_archive(const std::string& bytes) {
    ArchiveWalk walk;
    if (bytes.empty()) return walk;  // a bundle the mailer has sent
    if (bytes.size() >= 2 && byte_at(bytes, 0) == 0x60 && byte_at(bytes, 1) == 0xEA) {
        walk_arj(bytes, &walk);
    } else if (bytes.compare(0, 2, "PK") == 0) {
        walk_zip(bytes, &walk);
    } else if (bytes.size() >= 7 && bytes[2] == '-' && bytes.compare(3, 2, "lh") == 0 && bytes[6] == '-') {
        walk_lzh(bytes, &walk);
    } else if (bytes[0] == '\x1A') {
        walk_arc(bytes, &walk);
    } else {
        walk.whole = false;
        walk.fault = "not an archive";
    }
    return walk;
}

std::string ConservationReport::summary() const {
    std::string text;
    // Adds one titled group, nothing for an empty list, and at most six items: eight lost ones
    // show six and ", +2 more".
    const auto part = [&text](const char* title, const std::vector<std::string>& items) {
        if (items.empty()) return;
        if (!text.empty()) text += "; ";
        text += title;
        text += ": ";
        constexpr std::size_t shown = 6;
        for (std::size_t i = 0; i < items.size() && i < shown; ++i) text += (i ? ", " : "") + items[i];
        if (items.size() > shown) text += ", +" + std::to_string(items.size() - shown) + " more";
    };
    part("lost", lost);
    part("dup", duplicated);
    part("torn", torn);
    part("left", leftovers);
    return text.empty() ? "conserved" : text;
}

ConservationReport check_conservation(const std::string& source_dir, const std::string& dest_dir,
                                      const Inventory& inventory) {
    ConservationReport report;
    std::vector<OutboundFile> files;
    std::vector<std::pair<std::string, std::string>> dirs = {{without_trailing_slash(source_dir), "src/"},
                                                             {without_trailing_slash(dest_dir), "dst/"}};
    // A tosser's separate-bundle directories ("NNNNnnnn.sep") hold bundles
    // too; they stay when emptied.
    for (const std::string& name : list_host_dir(dirs[0].first)) {
        const std::string path = dirs[0].first + "/" + name;
        // Only the source side is searched for these directories, and only one level deep. Their
        // files get labels such as "src/02180001.sep/NAME", so they count as source files.
        if (std::filesystem::is_directory(path) && is_outbound_base(lower(name)) && lower(name).substr(9) == "sep")
            dirs.push_back({path, "src/" + name + "/"});
    }
    for (const auto& [dir, label] : dirs) {
        for (const std::string& name : list_host_dir(dir)) {
            if (std::filesystem::is_directory(dir + "/" + name)) continue;
            OutboundFile file{label + name, dir, name, kind_of(name), read_host_file(dir + "/" + name)};
            // Leftovers are reported but not searched later, so a message that exists only in a
            // temporary or stray file is still lost.
            switch (file.kind) {
                case FileKind::busy_flag: report.leftovers.push_back(file.label); break;
                case FileKind::temporary: report.leftovers.push_back(file.label + " (temporary)"); break;
                case FileKind::journal: report.leftovers.push_back(file.label + " (journal)"); break;
                case FileKind::stray: report.leftovers.push_back(file.label + " (stray)"); break;
                default: break;
            }
            files.push_back(std::move(file));
        }
    }

    // Messages: whatever a tosser finds in the packets of both sides.
    std::map<std::string, std::vector<std::string>> message_places;
    // A place is recorded per occurrence, not per file: a marker found twice in one packet gives
    // two places and counts as duplicated.
    for (const OutboundFile& file : files) {
        if (file.kind != FileKind::packet) continue;
        const PacketWalk walk = walk_packet(file.bytes);
        if (!walk.whole) report.torn.push_back(file.label + " (" + walk.fault + ")");
        for (const std::string& marker : walk.markers) message_places[marker].push_back(file.label);
    }

    // Bundles: every one must be whole; only those that a flow file lists
    // are reachable.
    std::set<const OutboundFile*> listed;
    // Flow files of both sides are read, and either may list a bundle of the other. The set holds
    // addresses of elements of files, which must not grow from here on; a bundle listed twice is
    // still one bundle.
    for (const OutboundFile& file : files) {
        if (file.kind != FileKind::flow_file) continue;
        for (const std::string& line : lines_of(file.bytes)) {
            if (const OutboundFile* named = named_file(line, files); named && named->kind == FileKind::bundle)
                listed.insert(named);
        }
    }
    std::map<std::string, std::vector<std::string>> entry_places;
    std::map<std::string, std::string> unlisted_entries;
    for (const OutboundFile& file : files) {
        if (file.kind != FileKind::bundle) continue;
        const ArchiveWalk walk = walk_archive(file.bytes);
        if (!walk.whole) report.torn.push_back(file.label + " (" + walk.fault + ")");
        const bool reachable = listed.count(&file) != 0;
        // Entries of unlisted bundles do not count as places, so a copy there neither saves an
        // entry nor duplicates it. They are remembered only to explain a loss, with the last such
        // bundle winning.
        for (const std::string& entry : walk.entries) {
            if (reachable) {
                entry_places[entry].push_back(file.label);
            } else {
                unlisted_entries[entry] = file.label;
            }
        }
    }

    // Lines: counted per node in its flow files (or request lists) of each
    // side, as the merges tell them apart: flow lines byte for byte, request
    // lines blind to case.
    const auto line_counts = [&](FileKind kind, const NodeLine& item, int* source, int* dest) {
        *source = 0;
        *dest = 0;
        const auto key = [kind](const std::string& line) {
            return kind == FileKind::request_list ? upper(line) : line;
        };
        const std::string wanted = key(item.line);
        for (const OutboundFile& file : files) {
            // An item's node must be written as the eight-digit base of its files' names; letter
            // case does not matter.
            if (file.kind != kind || node_of(file) != lower(item.node)) continue;
            for (const std::string& line : lines_of(file.bytes)) {
                if (key(line) == wanted) ++(file.label[0] == 's' ? *source : *dest);
            }
        }
    };

    // Exactly one place is right and adds nothing to the report. None is a loss, with the hint
    // appended; more are a duplicate, listed as "src/A+dst/B".
    const auto judge = [&report](const std::string& what, const std::vector<std::string>& places,
                                 const std::string& hint) {
        if (places.empty()) {
            report.lost.push_back(what + hint);
        } else if (places.size() > 1) {
            std::string where;
            for (const std::string& place : places) where += (where.empty() ? "" : "+") + place;
            report.duplicated.push_back(what + " (" + where + ")");
        }
    };
    // The check runs from the inventory outwards: markers and entries found on disk but not
    // expected are not reported.
    for (const std::string& marker : inventory.messages) {
        const auto found = message_places.find(marker);
        judge("msg " + marker, found == message_places.end() ? std::vector<std::string>{} : found->second,
              "");
    }
    for (const std::string& entry : inventory.bundle_entries) {
        const auto found = entry_places.find(entry);
        const auto unlisted = unlisted_entries.find(entry);
        judge("entry " + entry, found == entry_places.end() ? std::vector<std::string>{} : found->second,
              unlisted == unlisted_entries.end() ? "" : " (in unlisted " + unlisted->second + ")");
    }
    // A line that waits in the source while the destination holds it is no
    // duplicate: the merge leaves it out when it gets there.
    const std::string root =
        without_trailing_slash(source_dir).substr(0, without_trailing_slash(source_dir).rfind('/') + 1);
    const auto short_line = [&root](std::string line) {
        for (std::size_t at = line.find(root); at != std::string::npos; at = line.find(root))
            line.erase(at, root.size());
        return line;
    };
    // Both kinds of line are judged alike; the tuples hold pointers so that the inventory's lists
    // are not copied.
    for (const auto& [kind, items, title] :
         {std::tuple{FileKind::flow_file, &inventory.flow_lines, "flow "},
          std::tuple{FileKind::request_list, &inventory.request_lines, "req "}}) {
        for (const NodeLine& item : *items) {
            int source = 0;
            int dest = 0;
            line_counts(kind, item, &source, &dest);
            const std::string what = title + item.node + " " + short_line(item.line);
            if (source + dest == 0) report.lost.push_back(what);
            // Each side is judged by itself: one line in the source and one in the destination
            // pass, while two in the source alone are reported as "(src 2, dst 0)".
            if (source > 1 || dest > 1)
                report.duplicated.push_back(what + " (src " + std::to_string(source) + ", dst " +
                                            std::to_string(dest) + ")");
        }
    }
    return report;
}

}  // namespace tranship::testing
