/*
 * Builds ZIP archives byte by byte, merges them in pairs and compares the result, the logged
 * messages and the destination's exact bytes. The local builders add the forms that the shared
 * ones lack: data descriptors and Zip64 fields, end records and locators. Expected archives come
 * from the same builders as the inputs, with offsets computed for the joined file, so a central
 * header whose offset was not moved shows up as a byte difference. Refusals are made by patching
 * single fields of a good archive, and the expected destination is then its old bytes. The tests
 * with very large or very many entries set up their own files or compare only a part.
 */
#include "bundle/zip_merge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bundle/archive_builders.h"
#include "bundle/merge_fixture.h"

namespace tranship {
namespace {

using testing::le16;
using testing::le32;
using testing::patched;
using testing::zip_archive;
using testing::zip_central;
using testing::zip_end;
using testing::zip_local;
using testing::ZipMember;

// The names are all 5 bytes long, and offsets further down count on it. The data lengths matter
// too: 12, 17, 7 and 5 bytes, so the local entries, each with a 30-byte header, take 47, 52, 42
// and 40 bytes.
const ZipMember a{"a.pkt", "alpha packet"};
const ZipMember b{"b.pkt", "bravo bravo bravo"};
const ZipMember c{"c.pkt", "charlie"};
const ZipMember d{"d.pkt", "delta"};

// The rows compare these exactly with the logged texts, spelling included, so a text can change
// only together with the merger's. Each kind of refusal has an input and an output form, which
// tells whether the source or the destination was at fault.
const char* const positioning = "Error postitioning output ZIP file";
const char* const bad_output = "Bad signature found in output ZIP file";
const char* const input_end = "Error at end of input ZIP file";
const char* const bad_input = "Bad signature found in input ZIP file";
const char* const input_disagrees = "Local and central headers differ in input ZIP file";
const char* const output_disagrees = "Local and central headers differ in output ZIP file";
const char* const input_zip64 = "Unusable Zip64 records in input ZIP file";
const char* const output_zip64 = "Unusable Zip64 records in output ZIP file";

// How an entry's sizes are given: in its local header, or (bit 3) in a
// data descriptor behind its data, with or without its signature, as
// streaming writers do.
enum class Sizes { in_header, signed_descriptor, bare_descriptor };

// CRC, compressed size, uncompressed size. The two sizes are equal because the data is stored as
// it is. The bare form is 12 bytes long, the signed one 16.
std::string descriptor_of(const ZipMember& member, Sizes sizes) {
    const std::string fields = le32(testing::crc_of(member.data)) +
                               le32(static_cast<uint32_t>(member.data.size())) +
                               le32(static_cast<uint32_t>(member.data.size()));
    return sizes == Sizes::signed_descriptor ? "PK\x07\x08" + fields : fields;
}

// Writes the local entries and the directory side by side. The central header is made before its
// local entry is added, because the length of locals at that moment is the entry's offset.
std::string zip_streamed(const std::vector<std::pair<ZipMember, Sizes>>& members) {
    std::string locals;
    std::string directory;
    for (const auto& [member, sizes] : members) {
        std::string central = zip_central(member, static_cast<uint32_t>(locals.size()));
        if (sizes == Sizes::in_header) {
            locals += zip_local(member);
        } else {
            // Bit 3 of the flags says that the CRC and sizes follow the data.
            std::string local = zip_local(member, 0x0008);
            // Clears the CRC at 14 and the two sizes at 18 and 22. The true values then stand only
            // in the descriptor and the central header, so a reader needs the directory to know
            // where the data ends.
            local.replace(14, 12, std::string(12, '\0'));
            locals += local + descriptor_of(member, sizes);
            // The central header's flags must carry bit 3 as well: a flag in one header only is a
            // disagreement that the merger refuses.
            central = patched(central, 8, le16(0x0008));
        }
        directory += central;
    }
    return locals + directory +
           zip_end(static_cast<uint32_t>(members.size()), static_cast<uint32_t>(directory.size()),
                   static_cast<uint32_t>(locals.size()));
}

// Low half first, as ZIP stores 8-byte values: 0x100000002 gives 02 00 00 00 01 00 00 00.
std::string le64(uint64_t value) {
    return le32(static_cast<uint32_t>(value)) + le32(static_cast<uint32_t>(value >> 32));
}

// The Zip64 forms of an entry: sizes in a Zip64 field of its local header
// (and, behind bit 3, in a descriptor with 8-byte sizes), and its central
// header's sizes and offset in a Zip64 field of its own.
struct Wide {
    bool local = false;
    bool central = false;
    // Set this only together with local: zip64_archive writes the descriptor through wide_local,
    // but marks the central header with bit 3 in either case, so without local the two headers
    // would disagree.
    bool descriptor = false;
};

// An extra field with tag 1, the length of its data and the values. Two values make 16 bytes of
// data and a field of 20, three make 24 and 28. The values must stand in the order uncompressed
// size, compressed size, offset, and only for header fields that hold the marker.
std::string zip64_field(const std::vector<uint64_t>& values) {
    std::string data;
    for (uint64_t value : values) data += le64(value);
    return le16(1) + le16(static_cast<uint32_t>(data.size())) + data;
}

// The 4-byte sizes hold the marker 0xFFFFFFFF, which sends the reader to the Zip64 field.
std::string wide_local(const ZipMember& member, Wide wide) {
    const uint64_t size = member.data.size();
    const uint16_t flags = wide.descriptor ? 0x0008 : 0;
    // With a descriptor the field stays but holds zeros: its presence is what tells a reader that
    // the descriptor's sizes are 8 bytes wide.
    const std::string extra = zip64_field({wide.descriptor ? 0 : size, wide.descriptor ? 0 : size});
    std::string bytes = "PK\x03\x04" + le16(45) + le16(flags) + le16(0) + le16(0x6000) + le16(0x5A21) +
                        le32(wide.descriptor ? 0 : testing::crc_of(member.data)) +
                        le32(0xFFFFFFFF) + le32(0xFFFFFFFF) +
                        le16(static_cast<uint32_t>(member.name.size())) +
                        le16(static_cast<uint32_t>(extra.size())) + member.name + extra + member.data;
    // This descriptor is 24 bytes long: signature, CRC and two 8-byte sizes, against 16 for the
    // signed form in descriptor_of.
    if (wide.descriptor) bytes += "PK\x07\x08" + le32(testing::crc_of(member.data)) + le64(size) + le64(size);
    return bytes;
}

// Both sizes and the local offset hold the marker, so the Zip64 field must carry all three values.
// For a 5-byte name the header takes 46 + 5 + 28 = 79 bytes. A merge has to move the offset inside
// the field and leave the marker alone.
std::string wide_central(const ZipMember& member, uint32_t local_offset, Wide wide) {
    const uint64_t size = member.data.size();
    const std::string extra = zip64_field({size, size, local_offset});
    return "PK\x01\x02" + le16(0x031E) + le16(45) + le16(wide.descriptor ? 0x0008 : 0) + le16(0) +
           le16(0x6000) + le16(0x5A21) + le32(testing::crc_of(member.data)) + le32(0xFFFFFFFF) +
           le32(0xFFFFFFFF) + le16(static_cast<uint32_t>(member.name.size())) +
           le16(static_cast<uint32_t>(extra.size())) + le16(0) + le16(0) + le16(0) + le32(0) +
           le32(0xFFFFFFFF) + member.name + extra;
}

// An archive of entries in those forms; with zip64_end, closed by a Zip64
// end record and locator, as zip -fz writes them.
std::string zip64_archive(const std::vector<std::pair<ZipMember, Wide>>& members, bool zip64_end) {
    std::string locals;
    std::string directory;
    for (const auto& [member, wide] : members) {
        // Taken before the local entry is added, while locals still ends where the entry will
        // start.
        const uint32_t offset = static_cast<uint32_t>(locals.size());
        // A wide central header sets bit 3 by itself. The plain one knows nothing of descriptors,
        // so its flags at offset 8 are patched to match the local header.
        directory += wide.central      ? wide_central(member, offset, wide)
                     : wide.descriptor ? patched(zip_central(member, offset), 8, le16(0x0008))
                                       : zip_central(member, offset);
        locals += wide.local ? wide_local(member, wide) : zip_local(member);
    }
    const uint32_t count = static_cast<uint32_t>(members.size());
    if (!zip64_end) return locals + directory + zip_end(count, static_cast<uint32_t>(directory.size()),
                                                        static_cast<uint32_t>(locals.size()));
    // The Zip64 end record follows the directory at once, and the locator behind it has to name
    // this place.
    const uint64_t zip64_at = locals.size() + directory.size();
    // The 44 counts the record's bytes behind its own size field, so the whole record is 4 + 8 +
    // 44 = 56 bytes; the locator is 20. In the plain end record only the directory offset holds a
    // marker, which is enough to make a reader turn to the Zip64 record, while count and size stay
    // true.
    return locals + directory + "PK\x06\x06" + le64(44) + le16(0x031E) + le16(45) + le32(0) + le32(0) +
           le64(count) + le64(count) + le64(directory.size()) + le64(locals.size()) + "PK\x06\x07" +
           le32(0) + le64(zip64_at) + le32(1) +
           zip_end(count, static_cast<uint32_t>(directory.size()), 0xFFFFFFFF);
}

// The source's entries go where the destination's directory began, and one directory for all of
// them follows. In the first row a and b take 47 + 52 bytes, so c's central offset must change
// from 0 to 99.
TEST(ZipMerge, JoinsEntriesAndBuildsOneDirectory) {
    const std::string ab = zip_archive({a, b});
    const std::string cd = zip_archive({c, d});
    // Behind the signature stand 35 more bytes, enough for the 18 that complete an end record. A
    // search backwards that accepted the first signature it met would take the comment for the
    // record.
    const std::string signature_in_comment = std::string("see PK\x05\x06 here") + std::string(30, 'z');
    testing::expect_merge_cases(ArchiveKind::zip, {
        {"entries a and b, then c", ab, zip_archive({c}), true, {}, zip_archive({a, b, c})},
        {"two entries each", ab, cd, true, {}, zip_archive({a, b, c, d})},
        {"both archive comments are dropped", zip_archive({a, b}, "destination comment"),
         zip_archive({c}, "source comment"), true, {}, zip_archive({a, b, c})},
        {"the file is cut behind the new end record", zip_archive({a}, std::string(500, 'q')),
         zip_archive({c}), true, {}, zip_archive({a, c})},
        {"a comment that holds the end record's signature", zip_archive({a}, signature_in_comment),
         zip_archive({c}, signature_in_comment), true, {}, zip_archive({a, c})},
    });
}

// Each entry must keep the form it came in: a bare descriptor stays bare, a signed one signed, and
// nothing is moved back into the local header. The expected archives are therefore built with the
// same Sizes per entry.
TEST(ZipMerge, JoinsEntriesWithDataDescriptors) {
    constexpr Sizes header = Sizes::in_header;
    constexpr Sizes with_signature = Sizes::signed_descriptor;
    constexpr Sizes bare = Sizes::bare_descriptor;
    testing::expect_merge_cases(ArchiveKind::zip, {
        {"a source with signed descriptors", zip_archive({a, b}),
         zip_streamed({{c, with_signature}, {d, with_signature}}), true, {},
         zip_streamed({{a, header}, {b, header}, {c, with_signature}, {d, with_signature}})},
        {"a destination with bare descriptors", zip_streamed({{a, bare}, {b, header}}),
         zip_archive({c}), true, {}, zip_streamed({{a, bare}, {b, header}, {c, header}})},
        {"descriptors on both sides", zip_streamed({{a, with_signature}}),
         zip_streamed({{b, bare}, {c, with_signature}}), true, {},
         zip_streamed({{a, with_signature}, {b, bare}, {c, with_signature}})},
    });
}

TEST(ZipMerge, RefusesDataDescriptorsThatDisagreeWithTheDirectory) {
    const std::string ab = zip_archive({a, b});
    const std::string streamed = zip_streamed({{c, Sizes::signed_descriptor}});
    // The archive has one entry, so its descriptor starts right behind the local header, name and
    // data. Signed, it holds the CRC at 4, the compressed size at 8 and the uncompressed size at
    // 12, and the directory starts 16 bytes on.
    const std::size_t descriptor_at = zip_local(c).size();
    const std::string wrong_crc = patched(streamed, descriptor_at + 4, le32(1));
    const std::string wrong_size = patched(streamed, descriptor_at + 12, le32(99));
    // The descriptor left out: what follows the data is the directory.
    const std::string missing = patched(streamed, descriptor_at, "PK\x01\x02");
    // A central size that runs past the local entries.
    const std::size_t central_at = descriptor_at + 16;
    // The local header holds no size here, so the central one alone says where the data ends. 900
    // lies beyond the whole file, which is why this row expects input_end and not bad_input.
    const std::string too_long = patched(streamed, central_at + 20, le32(900));
    testing::expect_merge_cases(ArchiveKind::zip, {
        {"a descriptor CRC that differs", ab, wrong_crc, false, {bad_input}, ab},
        {"a descriptor size that differs", ab, wrong_size, false, {bad_input}, ab},
        {"no descriptor behind the data", ab, missing, false, {bad_input}, ab},
        {"a central size past the entries", ab, too_long, false, {input_end}, ab},
        {"a destination descriptor that differs", wrong_crc, ab, false, {bad_output}, wrong_crc},
    });
}

TEST(ZipMerge, RefusesLocalHeadersThatDisagreeWithTheirCentralHeaders) {
    const std::string ab = zip_archive({a, b});
    const std::string cd = zip_archive({c, d});
    // d's headers, at its local header and at its central header.
    const std::size_t local = zip_local(c).size();
    // d's central header stands behind both local entries and c's central header.
    const std::size_t central = local + zip_local(d).size() + zip_central(c, 0).size();
    // Each row changes one field in one of d's two headers and leaves the other as it was. A size
    // of 4 instead of 5 would lead a walk onto d's last data byte; the message expected is still
    // the disagreement, not a bad signature.
    const struct {
        const char* what;
        std::size_t offset;
        std::string bytes;
    } changes[] = {
        {"the local name", local + 30, "x"},
        {"the central name", central + 46, "x"},
        {"the local method", local + 8, le16(8)},
        {"the central method", central + 10, le16(8)},
        {"a data descriptor flag in the local header only", local + 6, le16(0x0008)},
        {"a data descriptor flag in the central header only", central + 8, le16(0x0008)},
        {"an encryption flag in the local header only", local + 6, le16(0x0001)},
        {"an encryption flag in the central header only", central + 8, le16(0x0001)},
        {"the local CRC", local + 14, le32(1)},
        {"the central CRC", central + 16, le32(1)},
        {"the local compressed size", local + 18, le32(4)},
        {"the central compressed size", central + 20, le32(4)},
        {"the local uncompressed size", local + 22, le32(1)},
        {"the central uncompressed size", central + 24, le32(1)},
    };
    std::vector<testing::MergeCase> cases;
    // Each change is tried in both roles, since source and destination have messages of their own.
    // In the second role the damaged archive itself is the result expected, because a refusal must
    // not touch it.
    for (const auto& change : changes) {
        const std::string changed = patched(cd, change.offset, change.bytes);
        cases.push_back({change.what, ab, changed, false, {input_disagrees}, ab});
        cases.push_back({change.what, changed, ab, false, {output_disagrees}, changed});
    }
    // A local entry that no central header lists: a reader that streams the
    // bundle finds it, one that lists the directory does not.
    const std::string unlisted = zip_local(c) + zip_local(d) + zip_central(d, static_cast<uint32_t>(local)) +
                                 zip_end(1, static_cast<uint32_t>(zip_central(d, 0).size()),
                                         static_cast<uint32_t>(local + zip_local(d).size()));
    // The end record's count, size and offset fit the one central header there is, so the extra
    // entry shows only when the local entries are held against the directory.
    cases.push_back({"an entry that the directory does not list", ab, unlisted, false,
                     {input_disagrees}, ab});
    testing::expect_merge_cases(ArchiveKind::zip, cases);

    // 7-Zip gives an entry whose flags differ as empty, whatever the bits;
    // only deflate's compression option (bits 1 and 2) may differ.
    const std::string deflated = patched(patched(cd, local + 8, le16(8)), central + 10, le16(8));
    // Where d's local header lands in the merged file: 47 + 52 bytes of a and b, then c's 42,
    // which is 141. The last row needs it because the differing flag must be copied as it is and
    // not evened out. Its data is still the plain text "delta" under method 8, so the row also
    // needs a merger that does not unpack entries.
    const std::size_t merged_local = zip_local(a).size() + zip_local(b).size() + local;
    testing::expect_merge_cases(ArchiveKind::zip, {
        {"a compression option in a stored entry's local header", ab,
         patched(cd, local + 6, le16(0x0002)), false, {input_disagrees}, ab},
        {"a bit the format leaves unused in a central header", ab,
         patched(cd, central + 8, le16(0x0010)), false, {input_disagrees}, ab},
        {"a compression option in a deflated entry's local header", ab,
         patched(deflated, local + 6, le16(0x0004)), true, {},
         patched(patched(patched(zip_archive({a, b, c, d}), merged_local + 8, le16(8)),
                         merged_local + 6, le16(0x0004)),
                 zip_archive({a, b, c, d}).size() - 22 - zip_central(d, 0).size() + 10, le16(8))},
    });
}

// The expected archives have no Zip64 end records even where both inputs do: count, size and
// offset of the joined directory fit the plain end record. The Zip64 fields of the entries
// themselves stay.
TEST(ZipMerge, JoinsZip64Archives) {
    const Wide local{true, false, false};
    const Wide central{false, true, false};
    const Wide both{true, true, false};
    // The central header is left plain, so its 4-byte sizes have to be matched with the 8-byte
    // ones in the descriptor.
    const Wide streamed{true, false, true};
    const Wide plain{};
    testing::expect_merge_cases(ArchiveKind::zip, {
        {"Zip64 fields in the source's headers", zip_archive({a, b}),
         zip64_archive({{c, both}, {d, local}}, false), true, {},
         zip64_archive({{a, plain}, {b, plain}, {c, both}, {d, local}}, false)},
        // The source's offsets in Zip64 fields move on like the others.
        {"Zip64 end records on both sides", zip64_archive({{a, both}, {b, central}}, true),
         zip64_archive({{c, central}, {d, both}}, true), true, {},
         zip64_archive({{a, both}, {b, central}, {c, central}, {d, both}}, false)},
        {"a streamed source: 8-byte sizes in its descriptor", zip_archive({a}),
         zip64_archive({{c, streamed}, {d, plain}}, false), true, {},
         zip64_archive({{a, plain}, {c, streamed}, {d, plain}}, false)},
        {"a streamed destination", zip64_archive({{a, streamed}}, true), zip_archive({c}), true, {},
         zip64_archive({{a, streamed}, {c, plain}}, false)},
    });
}

TEST(ZipMerge, RefusesZip64RecordsThatCannotBeRead) {
    const std::string ab = zip_archive({a, b});
    const Wide both{true, true, false};
    const std::string forced = zip64_archive({{c, both}}, true);
    // Counted back from the file's end: the end record without comment (22), the locator (20) and
    // the Zip64 end record (56).
    const std::size_t zip64_end = forced.size() - 22 - 20 - 56;
    const std::size_t central = forced.find("PK\x01\x02");
    // The 4-byte descriptor of an entry whose local header has a Zip64 field.
    std::string narrow_descriptor = zip64_archive({{c, Wide{true, false, true}}}, false);
    const std::size_t descriptor = narrow_descriptor.find("PK\x07\x08");
    // Behind signature and CRC the two sizes were the words 7, 0, 7, 0 and now are 7, 7, 0, 0.
    // Read as 4-byte sizes they would be right; read as 8-byte ones the first is far too large and
    // the second 0. The file's length does not change, so the directory stays where the end record
    // says.
    narrow_descriptor = patched(narrow_descriptor, descriptor + 8, le32(7) + le32(7) + le32(0));
    // In the Zip64 end record, 16 is the disk number and 24 the start of the two entry counts. In
    // the central header, 30 is the length of the extra area, and 46 + 5 + 2 the data length of
    // the Zip64 field behind the name. Shortened to 16, that field still has both sizes but no
    // offset, while the header's offset is a marker.
    testing::expect_merge_cases(ArchiveKind::zip, {
        {"a locator that misses the Zip64 end record", ab, patched(forced, zip64_end, "PK\x06\x07"),
         false, {input_zip64}, ab},
        {"a Zip64 count that the end record contradicts", ab,
         patched(forced, zip64_end + 24, le64(2) + le64(2)), false, {input_zip64}, ab},
        {"end record counts that differ beside Zip64 records", ab,
         patched(forced, forced.size() - 22 + 10, le16(0xFFFF)), false, {input_zip64}, ab},
        {"a Zip64 end record on another disk", patched(forced, zip64_end + 16, le32(1)), ab, false,
         {output_zip64}, patched(forced, zip64_end + 16, le32(1))},
        {"a central offset marker without a Zip64 value", ab,
         patched(patched(forced, central + 30, le16(20)), central + 46 + 5 + 2, le16(16)), false,
         {input_zip64}, ab},
        {"an extra field that runs past the extra area", ab, patched(forced, central + 30, le16(20)),
         false, {bad_input}, ab},
        {"a local header with one size in Zip64", ab, patched(zip_archive({c}), 18, le32(0xFFFFFFFF)),
         false, {input_zip64}, ab},
        {"4-byte sizes in the descriptor of a Zip64 entry", ab, narrow_descriptor, false,
         {bad_input}, ab},
    });
}

TEST(ZipMerge, RefusesDamagedArchivesWithoutWritingAnything) {
    const std::string ab = zip_archive({a, b});
    const std::string cd = zip_archive({c, d});
    const std::string c_only = zip_archive({c});
    const std::string locals_only = zip_local(a) + zip_local(b);
    // Leaves 18 of the end record's 22 bytes: the signature is there, the record is not whole.
    const std::string end_cut = ab.substr(0, ab.size() - 4);
    // The second central header says its entry is at 5, where none starts.
    const std::size_t second_central = zip_local(c).size() + zip_local(d).size() +
                                       zip_central(c, 0).size();
    // 42 is the local offset in a central header. 5 lies inside c's local header.
    const std::string wrong_offset = patched(cd, second_central + 42, le32(5));
    // Both counts of the end record, 14 bytes before the file's end, go from 2 to 3, so they agree
    // with each other but not with the directory.
    const std::string wrong_count = patched(cd, cd.size() - 14, le16(3) + le16(3));
    std::string past_end = zip_local(a);
    // Only the compressed size changes; with no directory behind it, the entry's own length is
    // what leads past the end of the file.
    past_end = patched(past_end, 18, le32(5000));
    const std::string zip64_sizes = patched(c_only, 18, le32(0xFFFFFFFF) + le32(0xFFFFFFFF));
    // 0xFFFF in both counts is the marker for a Zip64 record, and there is none, so the row
    // expects the Zip64 message and not one about a wrong count.
    const std::string zip64_count = patched(ab, ab.size() - 14, le16(0xFFFF) + le16(0xFFFF));
    // Sets the number of this disk, at offset 4 of the end record, to 1.
    const std::string split = patched(ab, ab.size() - 18, le16(1));
    testing::expect_merge_cases(ArchiveKind::zip, {
        {"a source that ends after its local entries", ab, zip_local(c) + zip_local(d), false,
         {input_end}, ab},
        {"a source cut inside its end record", ab, cd.substr(0, cd.size() - 5), false,
         {input_end}, ab},
        {"a source record with another signature", ab, zip_local(c) + "PK\x07\x08" + cd, false,
         {bad_input}, ab},
        {"a source directory entry pointing at no entry", ab, wrong_offset, false, {bad_input},
         ab},
        {"a source end record counting more entries than it has", ab, wrong_count, false,
         {bad_input}, ab},
        {"a source entry running past the end of the file", ab, past_end, false, {input_end},
         ab},
        {"Zip64 sizes without a Zip64 field", ab, zip64_sizes, false, {input_zip64}, ab},
        {"a destination without central directory", locals_only, c_only, false, {bad_output},
         locals_only},
        {"a destination without end record", end_cut, c_only, false, {bad_output}, end_cut},
        {"a destination entry running past the end of the file", past_end, c_only, false,
         {positioning}, past_end},
        {"a destination header cut short", zip_local(a) + zip_local(b).substr(0, 20), c_only,
         false, {positioning}, zip_local(a) + zip_local(b).substr(0, 20)},
        {"a destination with another record between its entries",
         zip_local(a) + "PK\x07\x08" + ab, c_only, false, {bad_output},
         zip_local(a) + "PK\x07\x08" + ab},
        {"a Zip64 count without Zip64 records", zip64_count, c_only, false, {output_zip64},
         zip64_count},
        {"a destination that spans disks", split, c_only, false, {bad_output}, split},
        {"a source that is no ZIP", ab, "ARC?", false, {bad_input}, ab},
    });
}

TEST(ZipMerge, WorkAreaGrowsToBothDirectories) {
    std::vector<ZipMember> many;
    for (int i = 0; i < 900; ++i) many.push_back({"entry-with-a-long-name-" + std::to_string(i), "x"});
    std::vector<ZipMember> both = many;
    // The source repeats every name of the destination. The merger must keep both copies of each,
    // in order, and replace nothing.
    both.insert(both.end(), many.begin(), many.end());
    testing::TempDrive drive('C');
    drive.write("DEST.ZIP", zip_archive(many));
    drive.write("SOURCE.ZIP", zip_archive(many));
    // Far too small for the 900 central headers of one directory, so the merge has to enlarge the
    // caller's area.
    std::vector<unsigned char> work_area(100);
    const testing::MergeOutcome outcome =
        testing::merge_files_on(drive, ArchiveKind::zip, nullptr, &work_area);
    EXPECT_TRUE(outcome.merged);
    EXPECT_EQ(zip_archive(both), outcome.dest);
    // 46 bytes is a central header without its name, so 82800 is a lower bound for both
    // directories held at once.
    EXPECT_GT(work_area.size(), 2 * 900 * 46u);
}

// The end records of a merged archive whose count or directory place does
// not fit the end record: a Zip64 end record, its locator, and the end
// record with the marker where a value does not fit.
std::string merged_zip64_end(uint64_t entries, uint64_t directory_size, uint64_t directory_offset) {
    // A value at or above the marker becomes the marker: 65535 entries give 0xFFFF, 2 entries stay
    // 2.
    const auto narrow = [](uint64_t value, uint32_t marker) {
        return static_cast<uint32_t>(std::min<uint64_t>(value, marker));
    };
    // The locator points behind the directory, at directory_offset + directory_size, where the
    // Zip64 record starts.
    return "PK\x06\x06" + le64(44) + le16(45) + le16(45) + le32(0) + le32(0) + le64(entries) +
           le64(entries) + le64(directory_size) + le64(directory_offset) + "PK\x06\x07" + le32(0) +
           le64(directory_offset + directory_size) + le32(1) +
           zip_end(narrow(entries, 0xFFFF), narrow(directory_size, 0xFFFFFFFF),
                   narrow(directory_offset, 0xFFFFFFFF));
}

TEST(ZipMerge, CountsBeyondSixteenBitsGetZip64EndRecords) {
    // 40000 + 25535 = 65535, the smallest count that equals the marker 0xFFFF and so cannot stand
    // in the plain end record as a count.
    std::vector<ZipMember> dest_members(40000, ZipMember{"d", ""});
    std::vector<ZipMember> source_members(25535, ZipMember{"s", ""});
    std::vector<ZipMember> all = dest_members;
    all.insert(all.end(), source_members.begin(), source_members.end());
    std::string expected = zip_archive(all);
    // One entry's size serves for all, as both names are one byte long and there is no data: 65535
    // * 31 = 2031585.
    const uint32_t directory_offset = static_cast<uint32_t>(65535 * zip_local({"d", ""}).size());
    // Drops the builder's plain end record. What is left ends with the directory, so in the next
    // statement the length less directory_offset is the directory's size.
    expected.resize(expected.size() - 22);
    expected += merged_zip64_end(65535, expected.size() - directory_offset, directory_offset);
    const testing::MergeOutcome merged =
        testing::merge_bytes(ArchiveKind::zip, zip_archive(dest_members), zip_archive(source_members));
    EXPECT_TRUE(merged.merged);
    EXPECT_TRUE(merged.messages.empty());
    // Compared as a truth value, since EXPECT_EQ would print megabytes of bytes on a difference.
    EXPECT_TRUE(expected == merged.dest);
    // And the merged archive is taken again as a destination.
    const testing::MergeOutcome again = testing::merge_bytes(ArchiveKind::zip, merged.dest, zip_archive({c}));
    EXPECT_TRUE(again.merged);
}

TEST(ZipMerge, DirectoriesBeyond32BitOffsetsGetZip64EndRecords) {
    // The destination's entry is a hole of almost 4 GB in a sparse file: its
    // directory starts just below 0xFFFFFFFF. The source's first entry still
    // starts below; its second would not, and its 32-bit offset has no room.
    const uint32_t directory_offset = 0xFFFFFF00u;
    const ZipMember huge{"huge.pkt", ""};
    std::string local = zip_local(huge);
    // Makes the entry end exactly at directory_offset: its local header with the 8-byte name takes
    // 38 bytes, the hole the rest.
    const uint32_t data_length = directory_offset - static_cast<uint32_t>(local.size());
    local = patched(local, 18, le32(data_length) + le32(data_length));
    const std::string central = patched(zip_central(huge, 0), 20, le32(data_length) + le32(data_length));
    const std::string tail = central + zip_end(1, static_cast<uint32_t>(central.size()), directory_offset);
    // Its local entry takes 335 bytes, more than the 255 left below 0xFFFFFFFF. It starts at
    // 0xFFFFFF00, which still fits, but whatever follows starts at 0x10000004F: the directory in
    // the first case, d in the second.
    const ZipMember big{"c.pkt", std::string(300, 'c')};
    // The destination's bytes from its old directory offset on.
    const auto tail_after = [&](const testing::TempDrive& drive) {
        std::ifstream in(drive.host("DEST.ZIP"), std::ios::binary);
        // Skips the hole, so that only the bytes that can differ are loaded.
        in.seekg(directory_offset);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        return bytes.str();
    };
    const struct {
        const char* what;
        std::string source;
        bool merged;
        std::vector<std::string> messages;
        std::string tail;
    } cases[] = {
        {"an entry that starts below 4 GB", zip_archive({big}), true, {},
         zip_local(big) + central + zip_central(big, directory_offset) +
             merged_zip64_end(2, central.size() + zip_central(big, 0).size(),
                              uint64_t{directory_offset} + zip_local(big).size())},
        {"an entry that would start beyond 4 GB", zip_archive({big, d}), false,
         {"Merged ZIP file would need Zip64 offsets"}, tail},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing::TempDrive drive('C');
        drive.write("DEST.ZIP", local);
        // Extends the file without writing the data. The tail is then appended at the new end,
        // which is the offset that its end record names, and the stream is closed by its block
        // before the merge opens the file.
        std::filesystem::resize_file(drive.host("DEST.ZIP"), directory_offset);
        {
            std::ofstream out(drive.host("DEST.ZIP"), std::ios::binary | std::ios::app);
            out << tail;
        }
        drive.write("SOURCE.ZIP", c.source);
        // The last argument keeps the fixture from reading the 4 GB file back, so outcome.dest is
        // empty and tail_after does the comparison up to the file's end.
        const testing::MergeOutcome outcome =
            testing::merge_files_on(drive, ArchiveKind::zip, nullptr, nullptr, false);
        EXPECT_EQ(c.merged, outcome.merged);
        EXPECT_EQ(c.messages, outcome.messages);
        EXPECT_TRUE(c.tail == tail_after(drive));
    }
}

// Three pairs, so that the damage also reaches descriptors, Zip64 fields and Zip64 end records.
// Where a merge of damaged bytes goes through, the fixture checks only that both files were
// closed; a refusal must leave the destination's bytes alone.
TEST(ZipMerge, DamagedArchivesNeverCrashOrTearTheDestination) {
    // Small entries: each byte of a header gets its turn.
    testing::expect_damage_handled(ArchiveKind::zip, zip_archive({{"a", "1"}, {"b", "2"}}, "n"),
                                   zip_archive({{"c", "3"}, {"d", "4"}}));
    testing::expect_damage_handled(
        ArchiveKind::zip, zip_streamed({{{"a", "1"}, Sizes::bare_descriptor}}),
        zip_streamed({{{"c", "3"}, Sizes::signed_descriptor}, {{"d", "4"}, Sizes::in_header}}));
    testing::expect_damage_handled(
        ArchiveKind::zip, zip64_archive({{{"a", "1"}, Wide{true, true, false}}}, true),
        zip64_archive({{{"c", "3"}, Wide{true, false, true}}, {{"d", "4"}, Wide{false, true, false}}},
                      true));
}

TEST(ZipMerge, SkipsTheDestinationEntriesWithoutReadingThem) {
    // 200 MB of entry data as a hole in a sparse file.
    testing::TempDrive drive('C');
    const uint32_t data_length = 200u * 1024 * 1024;
    const ZipMember huge{"huge.pkt", ""};
    const std::string local =
        patched(zip_local(huge), 18, le32(data_length) + le32(data_length));
    const std::string central =
        patched(zip_central(huge, 0), 20, le32(data_length) + le32(data_length));
    const uint32_t directory_offset = static_cast<uint32_t>(local.size()) + data_length;
    drive.write("DEST.ZIP", local);
    std::filesystem::resize_file(drive.host("DEST.ZIP"), directory_offset);
    {
        std::ofstream out(drive.host("DEST.ZIP"), std::ios::binary | std::ios::app);
        out << central << zip_end(1, static_cast<uint32_t>(central.size()), directory_offset);
    }
    drive.write("SOURCE.ZIP", zip_archive({c}));
    testing::FaultPlan plan;  // counts only
    const testing::MergeOutcome outcome =
        testing::merge_files_on(drive, ArchiveKind::zip, &plan, nullptr, false);
    EXPECT_TRUE(outcome.merged);
    // Reading 200 MB even in pieces of 1 MB would take 200 calls, so fewer than 20 shows that the
    // data was stepped over.
    EXPECT_LT(std::count(plan.call_log.begin(), plan.call_log.end(), testing::call_names.read), 20);
}

// The first pair makes the destination grow. The second makes it shrink, so its merge also depends
// on cutting the file, and a fault there must not leave new records followed by old bytes.
TEST(ZipMerge, NoHostFaultTearsTheDestination) {
    testing::expect_no_torn_destination(ArchiveKind::zip, zip_archive({a, b}),
                                        zip_archive({c, d}), zip_archive({a, b, c, d}));
    // A long comment: the merged archive is shorter than the old one.
    testing::expect_no_torn_destination(ArchiveKind::zip, zip_archive({a}, std::string(300, 'q')),
                                        zip_archive({c}), zip_archive({a, c}));
}

}  // namespace
}  // namespace tranship
