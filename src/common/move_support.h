// What the outbound mergers share: whole-file reads, the line-by-line merge
// without duplicates, and the durable append that undoes itself on failure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/files.h"

namespace tranship {

/// The destination file of a move as its merger opened it.
struct DestinationFile {
    platform::FileHandle handle;  // not open when the open failed
    std::string path;
    bool name_new = false;     // the name was created or renamed by this move
    std::string renamed_from;  // the name before this move's flavour rename
    int change = -1;           // the move's change of the file, once noted
    bool create = false;       // noted as new, still to be created by the caller
};

/// The file a move takes its bytes from, open for reading, with the DOS
/// path it was opened by (for messages and the move's record).
struct SourceFile {
    platform::FileHandle handle;
    std::string path;
};

/// The lines of a text, cut at every run of carriage returns and line feeds.
std::vector<std::string_view> split_lines(std::string_view text);

/// How a line merge tells that the destination holds a line already.
enum class LineMatch {
    exact,     // the same bytes: paths on the host tell case apart
    any_case,  // the same letters in any case: a file request is answered case-blind
};

/// The destination text of a line merge. A line is passed over only when
/// the destination holds the same whole line (line ends aside), never for
/// being part of a longer one: "/files/report.txt" is not
/// "/files/report.txt.bak". The added lines keep the source's spelling.
class LineMerge {
public:
    /// With skip_sent_lines, destination lines that begin with "~" take no
    /// part in the duplicate test: a mailer marks a line it has sent that
    /// way, and a new line for the same path must still be added.
    LineMerge(const std::string& destination_text, LineMatch match, bool skip_sent_lines = false);

    /// Whether the destination holds the line whole, lines added so far
    /// included.
    bool contains(std::string_view line) const;
    /// Adds the line and a line feed.
    void add(std::string_view line);
    /// The bytes to append to the destination file.
    const std::string& added() const { return added_; }

private:
    std::string key(std::string_view line) const;

    LineMatch match_;
    std::unordered_set<std::string> lines_;
    std::string added_;
    bool needs_line_end_ = false;
};

/// Writes tail at offset old_length of the open destination and makes it
/// durable (the file's data, and its directory when the name is new to it),
/// as a change of the current move (dest.change when the move created the
/// file). On any failure the file is cut back to old_length and false is
/// returned.
[[nodiscard]] bool append_durably(const DestinationFile& dest, int64_t old_length,
                                  const std::string& tail);

/// Reads the whole destination and the whole source of a line merge and logs
/// the "Copy" line between them. False, with the reason logged and the
/// destination closed untouched, when either cannot be read: a destination
/// that could not be read is never written to, since its lines could not be
/// checked.
[[nodiscard]] bool read_merge_texts(DestinationFile& dest, int16_t source, const std::string& source_path,
                                    std::string* dest_text, std::string* source_text);

/// Makes the file's contents durable, and its directory entry when the name
/// is new.
[[nodiscard]] bool make_durable(int16_t handle, const std::string& path, bool name_new);

}  // namespace tranship
