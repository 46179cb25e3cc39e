#include "fuzz_support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "bundle/arc_merge.h"
#include "bundle/arj_merge.h"
#include "bundle/lzh_merge.h"
#include "bundle/zip_merge.h"
#include "common/run_settings.h"
#include "log/log.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/host_calls.h"
#include "platform/testing.h"

#include <fcntl.h>

namespace fs = std::filesystem;

namespace tranship::fuzz {

namespace {

// The drives' directories, removed when the process ends (libFuzzer ends
// with exit).
struct Drives {
    // Maps a drive letter to its host directory, held without a trailing slash.
    std::map<char, std::string> dirs;
    // The error code keeps a failed removal from throwing out of the destructor. An abort skips
    // static destructors, so after a broken invariant the directories stay on disk.
    ~Drives() {
        std::error_code ignored;
        for (const auto& [letter, dir] : dirs) fs::remove_all(dir, ignored);
    }
};

// Built on first use and destroyed at exit. The map is empty until begin_input fills it.
std::map<char, std::string>& drives() {
    static Drives drives;
    return drives.dirs;
}

// mkdtemp replaces the six X's in the string's own buffer, so the pattern returned is the name of
// the new directory.
std::string make_temp_dir() {
    std::string pattern = (fs::temp_directory_path() / "tranship-fuzz-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    return pattern;
}

// Nothing is checked here: the caller makes sure that both bytes exist. The casts stop bytes from
// 0x80 up being sign-extended; 0x34 0x12 gives 0x1234.
uint16_t le16(const std::string& bytes, std::size_t at) {
    return static_cast<uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                 (static_cast<unsigned char>(bytes[at + 1]) << 8));
}
uint32_t le32(const std::string& bytes, std::size_t at) {
    // The upper half is widened before the shift, since a value from 0x8000 up would overflow a
    // signed int.
    return le16(bytes, at) | (static_cast<uint32_t>(le16(bytes, at + 2)) << 16);
}

// ARC and LZH: entries one behind the other up to an end marker or the end
// of the file.
bool list_sequential(ArchiveKind kind, const std::string& bytes, std::vector<std::string>* entries) {
    std::size_t position = 0;
    while (position < bytes.size()) {
        const std::size_t left = bytes.size() - position;
        uint64_t length = 0;
        if (kind == ArchiveKind::arc) {
            if (bytes[position] != 0x1A || left < 2) return false;
            const unsigned char method = static_cast<unsigned char>(bytes[position + 1]);
            // The end marker needs only its two bytes, and whatever follows it is ignored.
            if (method == 0) return true;
            if (method >= 128) return false;
            // Method 1 has a header four bytes shorter than the others. With method 2 and a packed
            // size of 100 the entry is 29 + 100 = 129 bytes long.
            const std::size_t header = method == 1 ? 25 : 29;
            if (left < header) return false;
            length = header + uint64_t{le32(bytes, position + 15)};
        } else {
            const unsigned char first = static_cast<unsigned char>(bytes[position]);
            if (first == 0) return true;
            // The checks below read up to offset 20, so 21 bytes must be there.
            if (left < 21) return false;
            if (bytes.compare(position + 2, 3, "-lh") != 0 || bytes[position + 6] != '-') return false;
            const unsigned char level = static_cast<unsigned char>(bytes[position + 20]);
            uint64_t header = 0;
            if (level <= 1) {
                // At levels 0 and 1 the first byte leaves out the two bytes at the header's start:
                // 20 means a header of 22, the shortest taken. Level 2 stores the whole header's
                // length in 16 bits.
                header = 2u + first;
                if (header < 22) return false;
            } else if (level == 2) {
                header = le16(bytes, position);
                if (header < 26) return false;
            } else {
                return false;
            }
            // At level 1 this size field also covers the extended headers, so they need no walk of
            // their own.
            length = header + uint64_t{le32(bytes, position + 7)};
        }
        // An entry must end within the file. Its length is never zero, so the walk always moves
        // on.
        if (length > left) return false;
        entries->push_back(bytes.substr(position, static_cast<std::size_t>(length)));
        position += static_cast<std::size_t>(length);
    }
    // A file that ends right behind an entry, without a marker, is accepted, and so is an empty
    // one.
    return true;
}

// ARJ: every header block with the data of file entries, the main header
// first; "!" marks the blocks that carry data (those a merge moves). Only a
// destination may end without its end-of-archive header, behind an entry.
bool list_arj(const std::string& bytes, bool end_required, std::vector<std::string>* entries) {
    std::size_t position = 0;
    for (;;) {
        if (!end_required && position > 0 && position == bytes.size()) return true;
        if (bytes.size() - position < 4) return false;
        if (static_cast<unsigned char>(bytes[position]) != 0x60 ||
            static_cast<unsigned char>(bytes[position + 1]) != 0xEA)
            return false;
        const std::size_t basic = le16(bytes, position + 2);
        if (basic == 0) return true;
        std::size_t at = position + 4 + basic + 4;
        if (basic < 16 || at + 2 > bytes.size()) return false;
        for (;;) {
            const std::size_t extended = le16(bytes, at);
            at += 2;
            if (extended == 0) break;
            at += extended + 4;
            if (at + 2 > bytes.size()) return false;
        }
        const unsigned char type = static_cast<unsigned char>(bytes[position + 4 + 6]);
        const bool data = type == 0 || type == 1;
        if (data) at += le32(bytes, position + 4 + 12);
        if (at > bytes.size()) return false;
        entries->push_back((data ? "!" : "") + bytes.substr(position, at - position));
        position = at;
    }
}

uint64_t le64(const std::string& bytes, std::size_t at) {
    return le32(bytes, at) | (uint64_t{le32(bytes, at + 4)} << 32);
}

constexpr uint32_t marker32 = 0xFFFFFFFF;

// The values of a ZIP header as readers take them: each 32-bit value that
// holds 0xFFFFFFFF comes, in order, from the header's Zip64 extra field.
struct ZipValues {
    bool zip64_field = false;  // the header has one
    std::size_t next = 0;      // where its next value stands
    std::size_t end = 0;
};

ZipValues zip64_values(const std::string& bytes, std::size_t extra, std::size_t extra_length) {
    for (std::size_t at = 0; at + 4 <= extra_length;) {
        const std::size_t length = le16(bytes, extra + at + 2);
        if (at + 4 + length > extra_length) break;
        if (le16(bytes, extra + at) == 1) return {true, extra + at + 4, extra + at + 4 + length};
        at += 4 + length;
    }
    return {};
}

bool widen(const std::string& bytes, ZipValues& values, uint64_t* value, std::size_t* at = nullptr) {
    if (*value != marker32) return true;
    if (!values.zip64_field || values.end - values.next < 8) return false;
    if (at) *at = values.next;
    *value = le64(bytes, values.next);
    values.next += 8;
    return true;
}

// What one central header says of its entry.
struct ZipCentral {
    std::size_t at = 0;
    std::string header;  // its bytes, the local offset left out
    uint16_t flags = 0;
    uint16_t method = 0;
    uint32_t crc = 0;
    uint64_t packed = 0;
    uint64_t size = 0;
    uint64_t local = 0;
};

// Reads the entry at central.local through its local header, as a reader
// that streams the archive does: it must name the same entry, with the same
// method, flags, CRC and sizes (or, behind bit 3, a descriptor that
// gives them), and end where the next entry begins (at end).
bool local_reads_as_central(const std::string& bytes, const ZipCentral& central, uint64_t end) {
    const uint64_t at = central.local;
    if (at + 30 > end || le32(bytes, at) != 0x04034B50) return false;
    const std::size_t name_length = le16(bytes, at + 26);
    const std::size_t extra_length = le16(bytes, at + 28);
    if (at + 30 + name_length + extra_length > end) return false;
    if (bytes.compare(at + 30, name_length, central.header, 46, le16(central.header, 28)) != 0) return false;
    // The same flags, but for deflate's compression option (bits 1 and 2).
    const uint16_t compared = central.method == 8 ? 0xFFF9 : 0xFFFF;
    const uint16_t flags = le16(bytes, at + 6);
    if (le16(bytes, at + 8) != central.method || ((flags ^ central.flags) & compared) != 0) return false;
    ZipValues values = zip64_values(bytes, at + 30 + name_length, extra_length);
    uint64_t size = le32(bytes, at + 22);
    uint64_t packed = le32(bytes, at + 18);
    const uint32_t crc = le32(bytes, at + 14);
    if (!widen(bytes, values, &size) || !widen(bytes, values, &packed)) return false;
    const bool later = (flags & 0x0008) != 0;
    const auto agrees = [later](uint64_t value, uint64_t expected) {
        return value == expected || (later && value == 0);
    };
    if (!agrees(crc, central.crc) || !agrees(packed, central.packed) || !agrees(size, central.size))
        return false;
    uint64_t data_end = at + 30 + name_length + extra_length + central.packed;
    if (later) {
        // With a Zip64 field, the descriptor's sizes are 8 bytes each.
        const std::size_t fields = values.zip64_field ? 20 : 12;
        if (data_end + 4 <= end && le32(bytes, data_end) == 0x08074B50) data_end += 4;
        if (data_end + fields > end) return false;
        const uint64_t d_packed = values.zip64_field ? le64(bytes, data_end + 4) : le32(bytes, data_end + 4);
        const uint64_t d_size = values.zip64_field ? le64(bytes, data_end + 12) : le32(bytes, data_end + 8);
        if (le32(bytes, data_end) != central.crc || d_packed != central.packed || d_size != central.size)
            return false;
        data_end += fields;
    }
    return data_end == end;
}

// ZIP: the central headers (with their offsets left out) in directory
// order, each with its local entry up to the next local header; every
// entry must read the same through its local header.
bool list_zip(const std::string& bytes, std::vector<std::string>* entries) {
    if (bytes.size() < 22) return false;
    for (std::size_t at = bytes.size() - 22 + 1; at-- > 0;) {
        // An end record whose comment would run past the file is none.
        if (le32(bytes, at) != 0x06054B50 || 22u + le16(bytes, at + 20) > bytes.size() - at) continue;
        uint64_t size = le32(bytes, at + 12);
        uint64_t offset = le32(bytes, at + 16);
        uint64_t count = le16(bytes, at + 10);
        uint64_t directory_end = at;
        if (at >= 20 && le32(bytes, at - 20) == 0x07064B50) {
            const uint64_t zip64_at = le64(bytes, at - 12);
            if (zip64_at > at - 20 || at - 20 - zip64_at < 56 || le32(bytes, zip64_at) != 0x06064B50)
                return false;
            count = le64(bytes, zip64_at + 32);
            size = le64(bytes, zip64_at + 40);
            offset = le64(bytes, zip64_at + 48);
            directory_end = zip64_at;
        }
        // The end record the merger takes: the last that describes a
        // directory ending where it (or the Zip64 end record) begins.
        if (offset > directory_end || directory_end - offset != size || le16(bytes, at + 4) != 0 ||
            le16(bytes, at + 6) != 0 || le16(bytes, at + 8) != le16(bytes, at + 10))
            continue;
        std::vector<ZipCentral> central;
        for (std::size_t position = static_cast<std::size_t>(offset); position < directory_end;) {
            if (directory_end - position < 46 || le32(bytes, position) != 0x02014B50) return false;
            const std::size_t name_length = le16(bytes, position + 28);
            const std::size_t extra_length = le16(bytes, position + 30);
            const std::size_t length = 46u + name_length + extra_length + le16(bytes, position + 32);
            if (length > directory_end - position) return false;
            ZipCentral entry;
            entry.at = position;
            entry.header = bytes.substr(position, length);
            entry.flags = le16(bytes, position + 8);
            entry.method = le16(bytes, position + 10);
            entry.crc = le32(bytes, position + 16);
            entry.packed = le32(bytes, position + 20);
            entry.size = le32(bytes, position + 24);
            entry.local = le32(bytes, position + 42);
            ZipValues values = zip64_values(bytes, position + 46 + name_length, extra_length);
            std::size_t wide_offset = std::string::npos;
            if (!widen(bytes, values, &entry.size) || !widen(bytes, values, &entry.packed) ||
                !widen(bytes, values, &entry.local, &wide_offset))
                return false;
            entry.header.replace(42, 4, 4, '\0');
            if (wide_offset != std::string::npos) entry.header.replace(wide_offset - position, 8, 8, '\0');
            central.push_back(entry);
            position += length;
        }
        if (central.size() != count) return false;
        std::vector<uint64_t> starts;
        for (const ZipCentral& entry : central) starts.push_back(entry.local);
        std::sort(starts.begin(), starts.end());
        // The entries tile the archive from its start, one local header each.
        if ((starts.empty() ? offset : starts[0]) != 0 ||
            std::adjacent_find(starts.begin(), starts.end()) != starts.end())
            return false;
        for (const ZipCentral& entry : central) {
            const auto next = std::upper_bound(starts.begin(), starts.end(), entry.local);
            const uint64_t end = next == starts.end() ? offset : *next;
            if (entry.local > end || !local_reads_as_central(bytes, entry, end)) return false;
            entries->push_back(entry.header +
                               bytes.substr(entry.local, static_cast<std::size_t>(end - entry.local)));
        }
        return true;
    }
    return false;
}

bool run_merge(ArchiveKind kind) {
    platform::DosError error;
    const std::string source_path = "C:\\SOURCE";
    DestinationFile dest;
    dest.path = "D:\\DEST";
    dest.handle.reset(platform::dos_open(dest.path, platform::OpenMode::read_write_create,
                                         platform::ShareMode::deny_none, &error));
    platform::FileHandle source(
        platform::dos_open(source_path, platform::OpenMode::read_only,
                           platform::ShareMode::deny_none, &error));
    require(dest.handle.is_open() && source.is_open(), "the two archives open");
    std::vector<unsigned char> work_area;
    switch (kind) {
    case ArchiveKind::arc: return merge_arc_bundle(dest, source);
    case ArchiveKind::lzh: return merge_lzh_bundle(dest, source);
    case ArchiveKind::zip: return merge_zip_bundle(dest, source, work_area);
    case ArchiveKind::arj: return merge_arj_bundle(dest, source, source_path);
    case ArchiveKind::none: break;
    }
    return false;
}

// Whether a host path lies inside one of the drives' directories: a
// configuration names any path it likes, and a fuzzed one must not write
// into the real file system.
bool inside_drives(const char* path) {
    const std::string text = path;
    // Any "/.." is refused, even one that would lead back inside, because the path is compared as
    // text and not resolved.
    if (text.find("/..") != std::string::npos || text.rfind("..", 0) == 0) return false;
    for (const auto& [letter, dir] : drives())
        if (text.rfind(dir + "/", 0) == 0) return true;
    return false;
}

int sandboxed_open(const char* path, int flags, mode_t mode) {
    // Opening only to read is allowed anywhere. A refusal looks to the program like an ordinary
    // permission error.
    if ((flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0 && !inside_drives(path)) {
        errno = EACCES;
        return -1;
    }
    // Goes to the real calls, not through host_calls(), which holds this very function and would
    // recurse.
    return platform::real_host_calls().open(path, flags, mode);
}
int sandboxed_unlink(const char* path) {
    if (!inside_drives(path)) {
        errno = EACCES;
        return -1;
    }
    return platform::real_host_calls().unlink(path);
}
int sandboxed_rename(const char* from, const char* to) {
    // A rename changes the directories at both ends, so both must lie inside the drives.
    if (!inside_drives(from) || !inside_drives(to)) {
        errno = EACCES;
        return -1;
    }
    return platform::real_host_calls().rename_noreplace(from, to);
}
int sandboxed_link(const char* from, const char* to) {
    if (!inside_drives(from) || !inside_drives(to)) {
        errno = EACCES;
        return -1;
    }
    return platform::real_host_calls().link(from, to);
}
int sandboxed_utimens(const char* path, const struct timespec times[2]) {
    if (!inside_drives(path)) {
        errno = EACCES;
        return -1;
    }
    return platform::real_host_calls().utimens(path, times);
}

}  // namespace

void begin_input() {
    // The directories and hooks are set up with the first input and then serve the whole process.
    if (drives().empty()) {
        drives()['C'] = make_temp_dir();
        drives()['D'] = make_temp_dir();
        // Nothing is written outside the two directories (a relative path
        // is outside too: libFuzzer's corpus lives in the current one).
        platform::HostCalls& calls = platform::host_calls();
        calls.open = sandboxed_open;
        calls.unlink = sandboxed_unlink;
        calls.rename_noreplace = sandboxed_rename;
        calls.link = sandboxed_link;
        calls.utimens = sandboxed_utimens;
    }
    reset_run_state();
    reset_log_state();
    // FUZZ_VERBOSE=1 shows the console lines, to see what an input did.
    static const bool verbose = std::getenv("FUZZ_VERBOSE") != nullptr;
    if (verbose) {
        set_console_sink([](const std::string& line) { std::fputs(line.c_str(), stderr); });
    } else {
        set_console_sink([](const std::string&) {});
    }
    for (const auto& [letter, dir] : drives()) {
        platform::map_drive(letter, dir);
        std::error_code ignored;
        // Only the contents go, so no file of an earlier input can affect this one; the
        // directories themselves are kept for the next.
        for (const auto& entry : fs::directory_iterator(dir, ignored)) fs::remove_all(entry.path(), ignored);
    }
}

// Throws for a letter other than C or D, and for any letter before the first begin_input.
std::string host_file(char drive, const std::string& name) { return drives().at(drive) + "/" + name; }

void write_file(char drive, const std::string& name, const std::string& bytes) {
    std::ofstream out(host_file(drive, name), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    require(out.good(), "a test file is written");
}

void make_dir(char drive, const std::string& name) {
    std::error_code ignored;
    fs::create_directories(host_file(drive, name), ignored);
}

// A missing file reads as an empty string; pass exists to tell it from an empty file, or null when
// that doesn't matter.
std::string read_file(char drive, const std::string& name, bool* exists) {
    std::ifstream in(host_file(drive, name), std::ios::binary);
    if (exists) *exists = in.is_open();
    std::ostringstream text;
    if (in.is_open()) text << in.rdbuf();
    return text.str();
}

SplitInput split_input(const uint8_t* data, std::size_t size) {
    SplitInput parts;
    if (size < 2) return parts;
    // The first two bytes, low byte first, give the first part's length, capped at what is left.
    // In an 8-byte input, 05 00 splits the other six bytes into 5 and 1, and FF FF gives all six
    // to the first part. Inputs under two bytes give two empty parts.
    const std::size_t first = std::min<std::size_t>(static_cast<std::size_t>(data[0] | (data[1] << 8)), size - 2);
    parts.first.assign(reinterpret_cast<const char*>(data) + 2, first);
    parts.second.assign(reinterpret_cast<const char*>(data) + 2 + first, size - 2 - first);
    return parts;
}

void invariant_failed(const char* what) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::fflush(stderr);
    // The abort is what makes libFuzzer report the input as a crash and keep it.
    std::abort();
}

bool list_entries(ArchiveKind kind, const std::string& bytes, std::vector<std::string>* entries) {
    switch (kind) {
    case ArchiveKind::arc:
    case ArchiveKind::lzh: return list_sequential(kind, bytes, entries);
    case ArchiveKind::zip: return list_zip(bytes, entries);
    case ArchiveKind::arj: return list_arj(bytes, true, entries);
    case ArchiveKind::none: break;
    }
    return false;
}

void check_archive_merge(ArchiveKind kind, const uint8_t* data, std::size_t size) {
    begin_input();
    const SplitInput input = split_input(data, size);
    write_file('D', "dest", input.first);
    write_file('C', "source", input.second);
    const bool merged = run_merge(kind);
    const std::string result = read_file('D', "dest");
    require(read_file('C', "source") == input.second, "the source is never written");
    if (!merged) {
        require(result == input.first, "a refused merge leaves the destination byte for byte");
        return;
    }
    std::vector<std::string> dest_entries;
    std::vector<std::string> source_entries;
    std::vector<std::string> merged_entries;
    require(kind == ArchiveKind::arj ? list_arj(input.first, false, &dest_entries)
                                     : list_entries(kind, input.first, &dest_entries),
            "a merged destination reads as an archive");
    require(list_entries(kind, input.second, &source_entries), "a merged source reads as an archive");
    require(list_entries(kind, result, &merged_entries), "the merged archive reads as an archive");
    std::vector<std::string> expected = dest_entries;
    if (kind == ArchiveKind::arj) {
        // The main header comes from the destination (its versions may
        // rise), or from the source when the destination had none; the
        // source's entries without data stay behind.
        if (!merged_entries.empty()) {
            require(merged_entries[0][0] != '!', "the merged archive begins with a main header");
            if (expected.empty()) expected.push_back(merged_entries[0]);
            expected[0] = merged_entries[0];
        }
        for (std::size_t i = 0; i < source_entries.size(); ++i)
            if (source_entries[i][0] == '!') expected.push_back(source_entries[i]);
    } else {
        expected.insert(expected.end(), source_entries.begin(), source_entries.end());
    }
    require(merged_entries == expected, "the merged archive holds every entry of both, in order");

    // The same walker takes the merged archive again as a destination.
    write_file('D', "dest", result);
    require(run_merge(kind), "the merged archive is taken again as a destination");
}

}  // namespace tranship::fuzz
