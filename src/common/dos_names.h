// DOS texts and names as every part of the program spells them: ASCII case
// folding, the DOS form of a path, the day codes and counters of bundle
// extensions, and the archive formats told apart by their first bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/dos_text.h"

namespace tranship {

// The platform's case folding: the letters of DOS names are ASCII.
using platform::upper_case;
using platform::upper_char;

/// The value of one hexadecimal digit of either case, or -1: by ASCII,
/// whatever the host's locale says.
int hex_digit(char c);

/// A path as the configuration's directories are written: upper case, with
/// "\" for every "/".
std::string dos_path_text(std::string_view path);

/// The day codes, indexed like the local calendar's week days (0 Sunday),
/// and "TZ?", a family of its own outside the week. "?" stands in the
/// counter's place: a wildcard in a search pattern, a plain character when a
/// whole extension is compared with an entry.
inline constexpr std::array<const char*, 8> day_table = {"SU?", "MO?", "TU?", "WE?",
                                                         "TH?", "FR?", "SA?", "TZ?"};
inline constexpr int16_t tz_entry = 7;

/// The entry in [first, last] whose two letters begin the text, blind to
/// case; -1 when none does or the text is shorter than two characters.
int16_t day_code_of(std::string_view text, int16_t first = 0, int16_t last = tz_entry);

/// The counter after this one: "0" to "9", then "A" onwards.
char advance_counter(char counter);

/// Whether the counter is past the top one; counters compare as the signed
/// 8-bit characters they are on disk.
bool above_top(char counter, char top_counter);

enum class ArchiveKind { none, arc, lzh, zip, arj };

/// How many leading bytes the format tests look at.
inline constexpr std::size_t archive_kind_bytes = 30;

/// Whether the bytes (length of them) pass the one format's test. A test
/// that needs more bytes than there are does not pass.
bool has_signature(ArchiveKind kind, const unsigned char* bytes, std::size_t length);

/// The kind of archive that starts with these bytes (usually the first 30 of
/// the file): the first format, in the order ARJ, ZIP, LZH, ARC, whose test
/// passes.
ArchiveKind detect_archive_kind(const unsigned char* bytes, std::size_t length);

}  // namespace tranship
