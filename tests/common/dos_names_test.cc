/*
 * Checks the archive sniffing, DOS name folding, day code lookup, counter stepping and CRC-32
 * helpers with fixed inputs and expected results. The archive and day code tests walk a table of
 * cases in which near misses sit beside matches, so a check made looser or stricter shows up as
 * one failing row. The CRC is tested twice, first against known values and then against a slow
 * bitwise calculation written out here. The tests share no state and can run in any order.
 */
#include "common/dos_names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/crc32.h"

namespace tranship {
namespace {

TEST(ArchiveKind, FirstPassingTestDecides) {
    struct Case {
        const char* what;
        std::string bytes;
        ArchiveKind kind;
    };
    // Lengths are given explicitly because a literal with a zero byte, such as the ARJ and ZIP
    // rows, would otherwise be cut at that zero.
    const Case cases[] = {
        {"ARJ id", std::string("\x60\xEA\x2A\x00", 4), ArchiveKind::arj},
        {"ARJ id alone", std::string("\x60\xEA", 2), ArchiveKind::arj},
        {"ARJ id cut to one byte", std::string("\x60", 1), ArchiveKind::none},
        {"ZIP local header", std::string("PK\x03\x04\x14\x00", 6), ArchiveKind::zip},
        {"ZIP end record is no local header", std::string("PK\x05\x06", 4), ArchiveKind::none},
        {"ZIP signature cut short", std::string("PK\x03", 3), ArchiveKind::none},
        {"LZH -lh5-", std::string("\x1B\x09-lh5-", 7), ArchiveKind::lzh},
        {"LZH any method letter", std::string("\x1B\x09-lhd-", 7), ArchiveKind::lzh},
        {"LZH -lz5- is not", std::string("\x1B\x09-lz5-", 7), ArchiveKind::none},
        {"LZH cut before byte 6", std::string("\x1B\x09-lh5", 6), ArchiveKind::none},
        {"ARC marker", std::string("\x1A\x08", 2), ArchiveKind::arc},
        {"ARC marker alone", std::string("\x1A", 1), ArchiveKind::arc},
        // An LZH header whose size byte is 0x1A is LZH: that test comes first.
        {"LZH with header size 0x1A", std::string("\x1A\x09-lh0-", 7), ArchiveKind::lzh},
        // ARJ comes before everything else.
        {"ARJ id before LZH bytes", std::string("\x60\xEA-lh0-", 7), ArchiveKind::arj},
        {"nothing", std::string(), ArchiveKind::none},
        {"text", std::string("Hello, world"), ArchiveKind::none},
    };
    for (const Case& c : cases) {
        // The expectations do not stop the loop, so the trace is what ties a failure to its row.
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.kind, detect_archive_kind(reinterpret_cast<const unsigned char*>(c.bytes.data()),
                                              c.bytes.size()));
    }
}

TEST(DosNames, FoldingTouchesAsciiLettersOnly) {
    // Bytes above 127 stay, whatever the host's locale would make of them.
    EXPECT_EQ("C:\\MAIL\\OUT\\\xE4\xFC.PKT", dos_path_text("c:/mail/Out\\\xE4\xFC.pkt"));
    // The characters @, [, ` and { sit directly beside the letter ranges, so a range check off by
    // one would change them: { less 0x20 would become [.
    EXPECT_EQ("ABC{[@`}", upper_case("abc{[@`}"));
}

TEST(DosNames, DayCodesAreFoundByTheirTwoLettersInTheirRange) {
    struct Case {
        const char* text;
        int16_t first;
        int16_t last;
        int16_t entry;
    };
    // Both bounds are inclusive, case is ignored and a third character does not matter. A known
    // code outside the range gives -1, just as an unknown or one-letter text does.
    const Case cases[] = {
        {"su0", 0, tz_entry, 0}, {"SA9", 0, tz_entry, 6}, {"tZ", 0, tz_entry, tz_entry},
        {"TZ0", 0, 6, -1},       {"MO?", 2, 6, -1},       {"M", 0, tz_entry, -1},
        {"XY0", 0, tz_entry, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.entry, day_code_of(c.text, c.first, c.last));
    }
}

TEST(DosNames, CountersRunThroughDigitsThenLettersAndCompareSigned) {
    EXPECT_EQ('1', advance_counter('0'));
    EXPECT_EQ('A', advance_counter('9'));
    // There is no wrap after Z: the result is simply the next character code, 0x5B.
    EXPECT_EQ('[', advance_counter('Z'));
    // The top value itself still counts as within range.
    EXPECT_FALSE(above_top('9', '9'));
    EXPECT_TRUE(above_top('A', '9'));
    // A byte above 127 is a negative counter, below every top.
    EXPECT_FALSE(above_top('\xC1', 'Z'));
}

TEST(Crc32, MatchesTheIso3309CheckValues) {
    const auto crc_of = [](const std::string& text) {
        return crc32(reinterpret_cast<const unsigned char*>(text.data()), text.size());
    };
    EXPECT_EQ(0x00000000u, crc_of(""));
    EXPECT_EQ(0xCBF43926u, crc_of("123456789"));
    EXPECT_EQ(0x414FA339u, crc_of("The quick brown fox jumps over the lazy dog"));
    // Continued over two parts, it gives the CRC of the whole.
    const std::string first = "12345";
    const std::string second = "6789";
    // The finished CRC of the first part is passed on as it is; the caller undoes no final
    // inversion.
    const uint32_t part = crc_of(first);
    EXPECT_EQ(0xCBF43926u,
              crc32(reinterpret_cast<const unsigned char*>(second.data()), second.size(), part));
}

TEST(Crc32, EightBytesAtATimeAgreeWithOneBitAtATime) {
    // Reference version: low bit first, register starting at all ones and inverted at the end, so
    // length 0 yields 0.
    const auto bitwise = [](const unsigned char* bytes, std::size_t length) {
        uint32_t crc = 0xFFFFFFFFu;
        for (std::size_t i = 0; i < length; ++i) {
            crc ^= bytes[i];
            for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
        }
        return ~crc;
    };
    // 100 bytes just hold the largest start plus the longest length, 7 + 93.
    std::vector<unsigned char> bytes(100);
    uint32_t state = 12345;
    // A fixed seed makes failures repeatable. The top byte is taken because the low bits of such a
    // generator repeat quickly; the lowest merely alternates.
    for (unsigned char& byte : bytes) byte = static_cast<unsigned char>((state = state * 1664525u + 1013904223u) >> 24);
    // Starts off any alignment, lengths on both sides of a step of eight.
    for (const std::size_t start : {0, 1, 3, 7}) {
        for (const std::size_t length : {0, 1, 7, 8, 9, 15, 16, 17, 64, 93}) {
            EXPECT_EQ(bitwise(bytes.data() + start, length), crc32(bytes.data() + start, length))
                << "start " << start << ", length " << length;
        }
    }
}

}  // namespace
}  // namespace tranship
