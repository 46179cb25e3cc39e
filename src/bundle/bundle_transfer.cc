#include "bundle/bundle_transfer.h"

#include <algorithm>
#include <optional>

#include "bundle/arc_merge.h"
#include "bundle/arj_merge.h"
#include "bundle/bundle_copy.h"
#include "bundle/bundle_names.h"
#include "bundle/current_bundle.h"
#include "bundle/lzh_merge.h"
#include "bundle/merge_io.h"
#include "bundle/zip_merge.h"
#include "common/dos_names.h"
#include "common/durable_move.h"
#include "common/move_support.h"
#include "common/path_names.h"
#include "common/run_settings.h"
#include "common/shared_open.h"
#include "log/log.h"
#include "platform/durability.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/names.h"

namespace tranship {

namespace {

using platform::DosError;
using platform::DosErrorCode;
using platform::FileHandle;

void delete_file(const std::string& path) {
    DosError ignored;
    (void)platform::dos_delete(path, &ignored);
}

// Opens the destination bundle for reading and writing, creating it when it
// does not exist and without shortening it. *created tells whether the name
// was free before. A new name is made durable before any data goes in, so
// that once the data is flushed the bundle cannot lose its name in a power
// cut; at worst an empty file is left, which the sweep removes.
bool open_bundle(DestinationFile& bundle, bool* created) {
    const std::string& path = bundle.path;
    platform::FileStatus status;
    DosError error;
    // Only a name certainly free counts as created: a bundle wrongly taken
    // for one would be deleted after a failure, with the mail it held.
    const platform::Lookup lookup = platform::dos_lookup(path, &status, &error);
    if (lookup == platform::Lookup::error) {
        log_reason(error, path);
        return false;
    }
    *created = lookup == platform::Lookup::missing && error.code == DosErrorCode::file_not_found;
    bundle.change = -1;
    // Journaled before it exists, so that the next run can remove it again.
    if (*created && !note_new_file(path, &bundle.change)) return false;
    bundle.handle.reset(shared_open(path, OpenMode::read_write_create, settings().share_mode));
    if (!bundle.handle.is_open()) {
        if (*created) (void)undo_change(bundle.change, -1, Overwrite::untouched);
        return false;
    }
    if (*created && !platform::dos_flush_directory_of(path, &error)) {
        bundle.handle.reset();
        (void)undo_change(bundle.change, -1, Overwrite::untouched);
        return false;
    }
    return true;
}

// Gives the destination back as it was after a failure: closed, and gone
// when this transfer created it.
void abandon_bundle(DestinationFile& bundle, bool created) {
    bundle.handle.reset();
    if (created) (void)undo_change(bundle.change, -1, Overwrite::untouched);
}

// After a clash, finds the next name that is free or empty and opens it.
// A name that already holds data is passed over: the copy would write over
// it. False when every name has been tried or an open failed (logged).
bool open_name_after_clash(DestinationFile& bundle, bool* created) {
    std::string& path = bundle.path;
    std::vector<std::string> tried{upper_case(path)};
    for (;;) {
        next_name_after_clash(path);
        const std::string key = upper_case(path);
        if (std::find(tried.begin(), tried.end(), key) != tried.end()) {
            log_message(0, "No free bundle name after %s", platform::shown_path(tried.front()).c_str());
            return false;
        }
        tried.push_back(key);

        platform::FileStatus status;
        DosError error;
        const platform::Lookup lookup = platform::dos_lookup(path, &status, &error);
        if (lookup == platform::Lookup::found) {
            if (status.length > 0 || !status.is_regular) continue;
        } else if (lookup == platform::Lookup::error) {
            log_reason(error, path);
            log_message(0, "Error opening %s", platform::shown_path(path).c_str());
            return false;
        }
        if (!open_bundle(bundle, created)) {
            log_message(0, "Error opening %s", platform::shown_path(path).c_str());
            return false;
        }
        const int64_t length = platform::dos_file_length(bundle.handle.get(), &error);
        if (length == 0) return true;
        abandon_bundle(bundle, *created && length < 0);
        if (length < 0) {
            log_message(0, "Error opening %s", platform::shown_path(path).c_str());
            return false;
        }
    }
}

struct MergeFormat {
    ArchiveKind kind;
    const char* line;
};

constexpr MergeFormat merge_formats[] = {
    {ArchiveKind::arj, "     %-12s -> %-12s Arj %s"},
    {ArchiveKind::zip, "     %-12s -> %-12s Zip %s"},
    {ArchiveKind::lzh, "     %-12s -> %-12s Lzh %s"},
    {ArchiveKind::arc, "     %-12s -> %-12s Arc %s"},
};

// *shared_name gets a source entry name that the destination holds already;
// the merger then wrote nothing.
bool run_merge(ArchiveKind kind, DestinationFile& bundle, FileHandle& source, const std::string& source_path,
               std::vector<unsigned char>& work_area, std::string* shared_name) {
    switch (kind) {
        case ArchiveKind::arj:
            return merge_arj_bundle(bundle, source, source_path, shared_name);
        case ArchiveKind::zip:
            return merge_zip_bundle(bundle, source, work_area, shared_name);
        case ArchiveKind::lzh:
            return merge_lzh_bundle(bundle, source, shared_name);
        case ArchiveKind::arc:
            return merge_arc_bundle(bundle, source, shared_name);
        case ArchiveKind::none:
            break;
    }
    return false;
}

// The destination bundle while a transfer holds it: every way out closes it,
// and one that does not end in a move also removes it again when this
// transfer created it. A step that leaves the bundle to someone else (the
// mergers undo their own changes) or completes the move sets created to false.
struct HeldBundle {
    DestinationFile& file;
    bool created = false;

    explicit HeldBundle(DestinationFile& bundle) : file(bundle) {}
    HeldBundle(const HeldBundle&) = delete;
    HeldBundle& operator=(const HeldBundle&) = delete;
    ~HeldBundle() { abandon_bundle(file, created); }
};

// Looks at the source bundle before anything of the destination is touched:
// a result when the transfer ends here, else its length in *size. Only a
// bundle that is certainly absent or empty counts as missing: a status that
// cannot be read says nothing, and the bundle may hold mail.
std::optional<TransferResult> check_source(const std::string& source_path, int64_t* size) {
    platform::FileStatus source_status;
    DosError error;
    const platform::Lookup source_lookup = platform::dos_lookup(source_path, &source_status, &error);
    const bool found = source_lookup == platform::Lookup::found;
    if (source_lookup == platform::Lookup::error) {
        log_reason(error, source_path);
        log_message(0, "Error opening %s", platform::shown_path(source_path).c_str());
        return TransferResult::failed;
    }
    if (found && !source_status.is_regular) {
        log_message(0, "Error opening %s", platform::shown_path(source_path).c_str());
        return TransferResult::failed;
    }
    *size = found ? source_status.length : 0;
    if (*size == 0) {
        log_message(14, "Miss %s", source_path.c_str());
        delete_file(source_path);
        return TransferResult::missing;
    }
    // Without an extension the name is no bundle's, and nothing of the
    // destination may be touched for it.
    const std::string source_name = upper_case(file_name_of(source_path));
    if (find_extension(source_name) == source_name.size()) {
        log_message(0, "Error opening %s", platform::shown_path(source_path).c_str());
        return TransferResult::failed;
    }
    return std::nullopt;
}

// Opens the name after the bundle that the source cannot join, for a whole
// copy; a result when that fails. A failed search has put back whatever it
// opened.
std::optional<TransferResult> open_next_name(HeldBundle& held) {
    bool created = false;
    if (!open_name_after_clash(held.file, &created)) return TransferResult::failed;
    held.created = created;
    return std::nullopt;
}

// The destination bundle already holds data: the source is merged into it
// when both are archives of one kind and no entry name of the source is one
// the destination holds (a receiver unpacking with overwrite would keep only
// one of the two); otherwise the next free name is opened for a whole copy.
// A result when the transfer ends here.
std::optional<TransferResult> join_bundle(HeldBundle& held, FileHandle& source,
                                          const std::string& source_path,
                                          std::vector<unsigned char>& work_area) {
    const std::string& bundle_path = held.file.path;
    CopyBuffer& bytes = copy_buffer();
    // The first bytes of each file tell its format.
    DosError error;
    const int64_t dest_got = platform::dos_read_at(held.file.handle.get(), 0, bytes.data(), archive_kind_bytes, &error);
    if (dest_got < 0) {
        log_message(0, "Error reading %s", platform::shown_path(bundle_path).c_str());
        return TransferResult::failed;
    }
    const ArchiveKind dest_kind = detect_archive_kind(bytes.data(), static_cast<std::size_t>(dest_got));
    const int64_t source_got = platform::dos_read_at(source.get(), 0, bytes.data(), archive_kind_bytes, &error);
    if (source_got < 0) {
        log_message(0, "Error reading %s", platform::shown_path(source_path).c_str());
        return TransferResult::failed;
    }
    const CurrentNode& node = working().current_node;
    const std::string dest_name = file_name_of(bundle_path);
    for (const MergeFormat& format : merge_formats) {
        if (dest_kind != format.kind || !has_signature(format.kind, bytes.data(), static_cast<std::size_t>(source_got)))
            continue;
        log_message(4, format.line, dest_name.c_str(), node.dest_dir_label.c_str(),
                    node.node_address_text.c_str());
        // The mergers undo their own changes and close both files; the
        // handles left here are closed again, so that none goes stale.
        held.created = false;
        std::string shared_name;
        const bool merged = run_merge(format.kind, held.file, source, source_path, work_area, &shared_name);
        source.reset();
        if (merged) return TransferResult::moved;
        if (shared_name.empty()) return TransferResult::failed;
        log_message(13, "Same %s %s", bundle_path.c_str(), shared_name.c_str());
        // The merger closed the source; the copy reads it again.
        source.reset(shared_open(source_path, OpenMode::read_only, settings().share_mode));
        if (!source.is_open()) {
            log_message(0, "Error opening %s", platform::shown_path(source_path).c_str());
            return TransferResult::failed;
        }
        return open_next_name(held);
    }

    // The bundle that holds data stays as it is; the next name is new.
    held.created = false;
    held.file.handle.reset();
    const std::string source_name = upper_case(file_name_of(source_path));
    log_message(0, "Oops %-12s <> %-12s %s different compression.", source_name.c_str(),
                dest_name.c_str(), node.node_address_text.c_str());
    return open_next_name(held);
}

// Copies the source whole into the empty destination bundle.
TransferResult copy_into_bundle(HeldBundle& held, FileHandle& source,
                                const std::string& source_path) {
    const CurrentNode& node = working().current_node;
    const std::string dest_name = file_name_of(held.file.path);
    log_message(4, "     %-12s -> %-12s     %s", dest_name.c_str(), node.dest_dir_label.c_str(),
                node.node_address_text.c_str());
    const CopyOutcome outcome = copy_whole(held.file, source);
    if (outcome == CopyOutcome::copied) {
        held.created = false;
        return TransferResult::moved;
    }
    if (outcome == CopyOutcome::read_failed) {
        log_message(0, "Error reading %s", platform::shown_path(source_path).c_str());
    } else {
        log_message(0, "Error writing %s", platform::shown_path(held.file.path).c_str());
    }
    return TransferResult::failed;
}

}  // namespace

namespace {

// The transfer once the source is known to hold mail: the bundle it goes
// to is chosen, opened and written, and closed again before this returns.
TransferResult transfer_into(DestinationFile& bundle, const std::string& source_path, int64_t source_size,
                             const std::string& dest_dir, std::vector<unsigned char>& work_area) {
    if (!choose_bundle(upper_case(file_name_of(source_path)), dest_dir, source_size, &bundle.path))
        return TransferResult::failed;

    bool created = false;
    if (!open_bundle(bundle, &created)) {
        log_message(0, "Error opening %s", platform::shown_path(bundle.path).c_str());
        return TransferResult::failed;
    }
    HeldBundle held(bundle);
    held.created = created;
    // Declared after the bundle, so closed before it on every way out.
    FileHandle source(shared_open(source_path, OpenMode::read_only, settings().share_mode));
    if (!source.is_open()) {
        log_message(0, "Error opening %s", platform::shown_path(source_path).c_str());
        return TransferResult::failed;
    }
    DosError error;
    const int64_t dest_length = platform::dos_file_length(bundle.handle.get(), &error);
    if (dest_length < 0) {
        log_message(0, "Error opening %s", platform::shown_path(bundle.path).c_str());
        return TransferResult::failed;
    }
    if (dest_length > 0) {
        if (const auto ended = join_bundle(held, source, source_path, work_area)) return *ended;
    }
    return copy_into_bundle(held, source, source_path);
}

}  // namespace

TransferResult transfer_bundle(const std::string& source_path, const std::string& dest_dir,
                               std::vector<unsigned char>& work_area, std::string* bundle_path) {
    bundle_path->clear();
    int64_t source_size = 0;
    if (const auto ended = check_source(source_path, &source_size)) return *ended;
    DestinationFile bundle;
    const TransferResult result = transfer_into(bundle, source_path, source_size, dest_dir, work_area);
    *bundle_path = bundle.path;
    return result;
}

}  // namespace tranship
