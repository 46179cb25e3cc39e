// Small archives built in memory, byte by byte, for the merger tests, and
// one way to run a merger on two files of a temporary drive.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/crc32.h"

namespace tranship::testing {

inline std::string le16(uint32_t value) {
    return std::string{static_cast<char>(value & 0xFF), static_cast<char>((value >> 8) & 0xFF)};
}
inline std::string le32(uint32_t value) { return le16(value & 0xFFFF) + le16(value >> 16); }

inline uint32_t crc_of(const std::string& bytes) {
    return crc32(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

/// Overwrites bytes at offset (a damaged copy of an archive).
inline std::string patched(std::string bytes, std::size_t offset, const std::string& with) {
    bytes.replace(offset, with.size(), with);
    return bytes;
}

// ARC: a header of 29 bytes (25 for method 1) and the data; 0x1A 0x00 ends it.

inline std::string arc_entry(const std::string& name, const std::string& data,
                             unsigned char method = 2) {
    std::string header = "\x1A";
    header += static_cast<char>(method);
    std::string field = name.substr(0, 12);
    field.resize(13, '\0');
    header += field;
    header += le32(static_cast<uint32_t>(data.size()));
    header += le16(0x5A21) + le16(0x6000) + le16(crc_of(data) & 0xFFFF);
    if (method != 1) header += le32(static_cast<uint32_t>(data.size()));
    return header + data;
}
inline std::string arc_end() { return std::string("\x1A\x00", 2); }

// LZH: levels 0, 1 and 2; a 0 byte ends the archive.

/// Extended headers (type byte and data each), each followed by the next
/// one's size; the first one's size goes into the base header.
inline std::string lzh_extensions(const std::vector<std::string>& bodies) {
    std::string bytes;
    for (std::size_t i = 0; i < bodies.size(); ++i) {
        bytes += bodies[i];
        bytes += le16(i + 1 < bodies.size() ? static_cast<uint32_t>(bodies[i + 1].size() + 2) : 0);
    }
    return bytes;
}

inline std::string lzh_entry(const std::string& name, const std::string& data, int level = 0,
                             const std::string& method = "-lh0-") {
    const std::string crc = le16(crc_of(data) & 0xFFFF);
    if (level == 2) {
        const std::vector<std::string> bodies = {std::string("\x01", 1) + name};
        const std::string extensions = lzh_extensions(bodies);
        const uint32_t total = static_cast<uint32_t>(26 + extensions.size());
        return le16(total) + method + le32(static_cast<uint32_t>(data.size())) +
               le32(static_cast<uint32_t>(data.size())) + le32(0x5A216000) + "\x20" + "\x02" +
               crc + "U" + le16(static_cast<uint32_t>(bodies[0].size() + 2)) + extensions + data;
    }
    std::string extensions;
    std::string body = method;
    std::string tail = crc;
    if (level == 1) {
        const std::vector<std::string> bodies = {std::string("\x40", 1) + le16(0x20)};
        extensions = lzh_extensions(bodies);
        tail += "U" + le16(static_cast<uint32_t>(bodies[0].size() + 2));
    }
    // Level 1 counts its extended headers in the packed size.
    body += le32(static_cast<uint32_t>(data.size() + extensions.size())) +
            le32(static_cast<uint32_t>(data.size())) + le32(0x5A216000);
    body += static_cast<char>(level == 1 ? 0x20 : 0x00);
    body += static_cast<char>(level);
    body += static_cast<char>(name.size());
    body += name + tail;
    unsigned char sum = 0;
    for (char c : body) sum = static_cast<unsigned char>(sum + static_cast<unsigned char>(c));
    return std::string(1, static_cast<char>(body.size())) + static_cast<char>(sum) + body +
           extensions + data;
}
inline std::string lzh_end() { return std::string(1, '\0'); }

// ZIP: stored entries, central directory, end record.

struct ZipMember {
    std::string name;
    std::string data;
};

inline std::string zip_local(const ZipMember& member, uint16_t flags = 0) {
    return "PK\x03\x04" + le16(10) + le16(flags) + le16(0) + le16(0x6000) + le16(0x5A21) +
           le32(crc_of(member.data)) + le32(static_cast<uint32_t>(member.data.size())) +
           le32(static_cast<uint32_t>(member.data.size())) +
           le16(static_cast<uint32_t>(member.name.size())) + le16(0) + member.name + member.data;
}

inline std::string zip_central(const ZipMember& member, uint32_t local_offset,
                               const std::string& comment = "") {
    return "PK\x01\x02" + le16(0x031E) + le16(10) + le16(0) + le16(0) + le16(0x6000) +
           le16(0x5A21) + le32(crc_of(member.data)) +
           le32(static_cast<uint32_t>(member.data.size())) +
           le32(static_cast<uint32_t>(member.data.size())) +
           le16(static_cast<uint32_t>(member.name.size())) + le16(0) +
           le16(static_cast<uint32_t>(comment.size())) + le16(0) + le16(0) + le32(0) +
           le32(local_offset) + member.name + comment;
}

inline std::string zip_end(uint32_t entries, uint32_t directory_size, uint32_t directory_offset,
                           const std::string& comment = "") {
    return "PK\x05\x06" + le16(0) + le16(0) + le16(entries) + le16(entries) +
           le32(directory_size) + le32(directory_offset) +
           le16(static_cast<uint32_t>(comment.size())) + comment;
}

inline std::string zip_archive(const std::vector<ZipMember>& members,
                               const std::string& comment = "") {
    std::string locals;
    std::string directory;
    for (const ZipMember& member : members) {
        directory += zip_central(member, static_cast<uint32_t>(locals.size()));
        locals += zip_local(member);
    }
    return locals + directory +
           zip_end(static_cast<uint32_t>(members.size()), static_cast<uint32_t>(directory.size()),
                   static_cast<uint32_t>(locals.size()), comment);
}

// ARJ: main header, file entries, end-of-archive header 0x60 0xEA 0 0.

struct ArjVersions {
    unsigned char version = 11;
    unsigned char minimum = 1;
};

/// A header block: id, size, basic header, its CRC, the extended headers
/// (each with its CRC) and the size word 0 that ends them.
inline std::string arj_block(const std::string& basic,
                             const std::vector<std::string>& extended = {}) {
    std::string block = "\x60\xEA" + le16(static_cast<uint32_t>(basic.size())) + basic +
                        le32(crc_of(basic));
    for (const std::string& header : extended)
        block += le16(static_cast<uint32_t>(header.size())) + header + le32(crc_of(header));
    return block + le16(0);
}

inline std::string arj_basic(unsigned char file_type, const std::string& name,
                             const std::string& data, ArjVersions versions) {
    std::string basic;
    basic += static_cast<char>(30);  // first header size
    basic += static_cast<char>(versions.version);
    basic += static_cast<char>(versions.minimum);
    basic += static_cast<char>(2);  // host: UNIX
    basic += static_cast<char>(0);  // flags
    basic += static_cast<char>(0);  // method: stored
    basic += static_cast<char>(file_type);
    basic += static_cast<char>(0);
    basic += le32(0x5A216000);
    basic += le32(static_cast<uint32_t>(data.size()));
    basic += le32(static_cast<uint32_t>(data.size()));
    basic += le32(crc_of(data));
    basic += le16(0) + le16(0x1A4) + le16(0);
    basic += name + '\0' + '\0';  // name and empty comment
    return basic;
}

inline std::string arj_main(const std::string& name = "BUNDLE.ARJ", ArjVersions versions = {}) {
    return arj_block(arj_basic(2, name, "", versions));
}

inline std::string arj_file(const std::string& name, const std::string& data,
                            ArjVersions versions = {},
                            const std::vector<std::string>& extended = {}) {
    return arj_block(arj_basic(0, name, data, versions), extended) + data;
}

inline std::string arj_end() { return std::string("\x60\xEA\x00\x00", 4); }

}  // namespace tranship::testing
