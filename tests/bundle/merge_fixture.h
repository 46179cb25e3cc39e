// Runs one archive merger on two files of a temporary drive, the way the
// bundle transfer does: destination opened for reading and writing, source
// for reading, both closed by the merger.
#pragma once

#include <memory>
#include <string>

#include "common/durable_move.h"
#include "common/run_settings.h"
#include <vector>

#include <gtest/gtest.h>

#include "bundle/arc_merge.h"
#include "bundle/arj_merge.h"
#include "bundle/lzh_merge.h"
#include "bundle/zip_merge.h"
#include "common/dos_names.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "support/fault_plan.h"
#include "support/fault_sweep.h"
#include "support/log_capture.h"
#include "support/temp_drive.h"

namespace tranship::testing {

struct MergeOutcome {
    bool merged = false;
    std::vector<std::string> messages;  // the texts logged
    std::string dest;                   // the destination's bytes afterwards
    std::string source;                 // the source's bytes afterwards
    bool closed = false;                // the merger closed both handles
};

inline const char* merge_dest_name(ArchiveKind kind) {
    switch (kind) {
    case ArchiveKind::arc: return "DEST.ARC";
    case ArchiveKind::lzh: return "DEST.LZH";
    case ArchiveKind::zip: return "DEST.ZIP";
    case ArchiveKind::arj: return "DEST.ARJ";
    case ArchiveKind::none: break;
    }
    return "DEST.BIN";
}

inline const char* merge_source_name(ArchiveKind kind) {
    switch (kind) {
    case ArchiveKind::arc: return "SOURCE.ARC";
    case ArchiveKind::lzh: return "SOURCE.LZH";
    case ArchiveKind::zip: return "SOURCE.ZIP";
    case ArchiveKind::arj: return "SOURCE.ARJ";
    case ArchiveKind::none: break;
    }
    return "SOURCE.BIN";
}

/// Runs the merger of the kind on two open files, as the bundle transfer does.
inline bool run_archive_merger(ArchiveKind kind, DestinationFile& dest, platform::FileHandle& source,
                               const std::string& source_path, std::vector<unsigned char>& area) {
    switch (kind) {
    case ArchiveKind::arc: return merge_arc_bundle(dest, source);
    case ArchiveKind::lzh: return merge_lzh_bundle(dest, source);
    case ArchiveKind::zip: return merge_zip_bundle(dest, source, area);
    case ArchiveKind::arj: return merge_arj_bundle(dest, source, source_path);
    case ArchiveKind::none: break;
    }
    return false;
}

/// Merges the files already on drive (their names from merge_dest_name and
/// merge_source_name); with a plan, its faults are in force during the merge.
/// read_back false leaves the files' bytes out of the outcome (huge files).
inline MergeOutcome merge_files_on(const TempDrive& drive, ArchiveKind kind,
                                   FaultPlan* plan = nullptr,
                                   std::vector<unsigned char>* work_area = nullptr,
                                   bool read_back = true) {
    MergeOutcome outcome;
    LogCapture log;
    const std::string source_path = drive.dos(merge_source_name(kind));
    platform::DosError error;
    DestinationFile dest;
    dest.path = drive.dos(merge_dest_name(kind));
    dest.handle.reset(platform::dos_open(dest.path, platform::OpenMode::read_write_create,
                                         platform::ShareMode::deny_none, &error));
    platform::FileHandle source(platform::dos_open(source_path, platform::OpenMode::read_only,
                                                   platform::ShareMode::deny_none, &error));
    std::vector<unsigned char> own_area;
    std::vector<unsigned char>& area = work_area ? *work_area : own_area;
    {
        std::unique_ptr<ScopedFaults> faults;
        if (plan) faults = std::make_unique<ScopedFaults>(*plan);
        outcome.merged = run_archive_merger(kind, dest, source, source_path, area);
    }
    outcome.closed = !dest.handle.is_open() && !source.is_open();
    outcome.messages = log.texts();
    if (read_back) {
        outcome.dest = drive.read(merge_dest_name(kind));
        outcome.source = drive.read(merge_source_name(kind));
    }
    return outcome;
}

/// Writes the two archives to a fresh drive and merges them.
inline MergeOutcome merge_bytes(ArchiveKind kind, const std::string& dest,
                                const std::string& source, FaultPlan* plan = nullptr) {
    TempDrive drive('C');
    drive.write(merge_dest_name(kind), dest);
    drive.write(merge_source_name(kind), source);
    return merge_files_on(drive, kind, plan);
}

/// One row of a merger's table: the two archives and what must come out.
struct MergeCase {
    const char* what;
    std::string dest;
    std::string source;
    bool merged;
    std::vector<std::string> messages;
    std::string result;  // the destination's bytes afterwards
};

/// Runs every row: result, exact messages, the destination's exact bytes,
/// the source untouched and both files closed.
inline void expect_merge_cases(ArchiveKind kind, const std::vector<MergeCase>& cases) {
    for (const MergeCase& c : cases) {
        SCOPED_TRACE(c.what);
        const MergeOutcome outcome = merge_bytes(kind, c.dest, c.source);
        EXPECT_EQ(c.merged, outcome.merged);
        EXPECT_EQ(c.messages, outcome.messages);
        EXPECT_EQ(c.result, outcome.dest);
        EXPECT_EQ(c.source, outcome.source);
        EXPECT_TRUE(outcome.closed);
    }
}

/// Two archives on a fresh drive, opened as the bundle transfer opens them.
struct MergeScene {
    TempDrive drive{'C'};
    LogCapture log;
    DestinationFile dest;
    platform::FileHandle source;
    std::vector<unsigned char> area;

    void open(ArchiveKind kind, const std::string& dest_bytes, const std::string& source_bytes) {
        drive.write(merge_dest_name(kind), dest_bytes);
        drive.write(merge_source_name(kind), source_bytes);
        platform::DosError error;
        dest.path = drive.dos(merge_dest_name(kind));
        dest.change = -1;
        dest.handle.reset(platform::dos_open(dest.path, platform::OpenMode::read_write_create,
                                             platform::ShareMode::deny_none, &error));
        source.reset(platform::dos_open(drive.dos(merge_source_name(kind)), platform::OpenMode::read_only,
                                        platform::ShareMode::deny_none, &error));
        // As the bundle transfer leaves them for the merger: the change is
        // one of a move of its own, undone by its path when need be.
        forget_moves();
        begin_move();
    }
};

/// Makes the host calls of each kind fail at each point in turn, once and
/// for good, until a merge runs without a fault: the destination is then
/// either the old archive (the merge said false) or the merged one (true),
/// never anything in between; the source is never touched. When every call
/// fails for good, a merge whose flush failed may stay whole (with false).
/// also_after_false is one further state that a false may leave (empty:
/// none).
inline void expect_no_torn_destination(ArchiveKind kind, const std::string& dest,
                                       const std::string& source, const std::string& merged,
                                       const std::string& also_after_false = "") {
    SweepOptions options;
    options.kinds = {HostCallKind::read,   HostCallKind::write,    HostCallKind::seek,
                     HostCallKind::flush,  HostCallKind::status,   HostCallKind::truncate,
                     HostCallKind::close,  HostCallKind::data,     HostCallKind::any};
    run_fault_sweep<MergeScene>(
        options, [&](MergeScene& scene) { scene.open(kind, dest, source); },
        [&](MergeScene& scene) {
            return run_archive_merger(kind, scene.dest, scene.source, scene.drive.dos(merge_source_name(kind)),
                                      scene.area);
        },
        [&](MergeScene& scene, bool merged_now, const SweepRun& run) {
            EXPECT_TRUE(!scene.dest.handle.is_open() && !scene.source.is_open());
            EXPECT_EQ(source, scene.drive.read(merge_source_name(kind)));
            const std::string now = scene.drive.read(merge_dest_name(kind));
            if (merged_now) {
                EXPECT_EQ(merged, now);
            } else if (now == merged) {
                // Left whole when the flush failed and no write worked
                // any more to take it back.
                EXPECT_TRUE((run.kind == HostCallKind::data || run.kind == HostCallKind::any) &&
                            run.persistent);
            } else if (now != dest && now != also_after_false && move_left_unresolved()) {
                // Nothing worked any more to take it back, not even a cut:
                // what the move kept of the old bytes (the crash journal's
                // record of them) puts it right once calls work again.
                EXPECT_TRUE(run.kind == HostCallKind::any && run.persistent);
                abandon_move();
                EXPECT_EQ(dest, scene.drive.read(merge_dest_name(kind)));
            } else if (also_after_false.empty() || now != also_after_false) {
                EXPECT_EQ(dest, now);
            }
            if (run.clean()) {
                EXPECT_TRUE(merged_now);
            }
        });
}

/// Damage of every kind a small archive can take: the source cut short at
/// every length, and every byte of either archive set to 0x00, 0xFF or one
/// more. No merge may crash (the sanitizer build runs this), a cut source is
/// always refused, and every refusal leaves the destination as it was.
inline void expect_damage_handled(ArchiveKind kind, const std::string& dest,
                                  const std::string& source) {
    TempDrive drive('C');
    const auto merge = [&](const std::string& dest_bytes, const std::string& source_bytes) {
        drive.write(merge_dest_name(kind), dest_bytes);
        drive.write(merge_source_name(kind), source_bytes);
        return merge_files_on(drive, kind);
    };
    for (std::size_t cut = 0; cut < source.size(); ++cut) {
        SCOPED_TRACE("source cut to " + std::to_string(cut) + " bytes");
        const MergeOutcome outcome = merge(dest, source.substr(0, cut));
        EXPECT_FALSE(outcome.merged);
        EXPECT_EQ(dest, outcome.dest);
        EXPECT_TRUE(outcome.closed);
    }
    for (std::size_t at = 0; at < dest.size() + source.size(); ++at) {
        const bool in_dest = at < dest.size();
        std::string damaged = in_dest ? dest : source;
        const std::size_t offset = in_dest ? at : at - dest.size();
        const unsigned char original = static_cast<unsigned char>(damaged[offset]);
        for (const unsigned char value : {0x00, 0xFF, (original + 1) & 0xFF}) {
            if (value == original) continue;
            SCOPED_TRACE(std::string(in_dest ? "destination" : "source") + " byte " +
                         std::to_string(offset) + " set to " + std::to_string(value));
            damaged[offset] = static_cast<char>(value);
            const MergeOutcome outcome =
                in_dest ? merge(damaged, source) : merge(dest, damaged);
            EXPECT_TRUE(outcome.closed);
            if (!outcome.merged) {
                EXPECT_EQ(in_dest ? damaged : dest, outcome.dest);
            }
        }
    }
}

}  // namespace tranship::testing
