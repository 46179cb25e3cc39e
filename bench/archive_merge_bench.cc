// Merging a 50 MB source bundle into a 50 MB destination bundle, for each
// archive format, beside the time to copy the source's bytes once (with the
// same flush to disk that a merge ends with).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bundle/archive_builders.h"
#include "bundle/merge_fixture.h"
#include "common/durable_move.h"
#include "common/move_journal.h"
#include "common/run_settings.h"

namespace tranship {
namespace {

using testing::TempDrive;

constexpr std::size_t entry_size = 1024 * 1024;
constexpr int entries_per_bundle = 50;

std::string entry_data(int seed) {
    std::string bytes(entry_size, '\0');
    uint32_t state = static_cast<uint32_t>(seed) * 2654435761u + 7;
    for (char& byte : bytes) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

// A bundle of 50 stored entries of 1 MB each, names starting with prefix.
std::string make_bundle(ArchiveKind kind, const std::string& prefix) {
    std::string bundle;
    std::vector<testing::ZipMember> members;
    if (kind == ArchiveKind::arj) bundle = testing::arj_main(prefix + ".ARJ");
    for (int i = 0; i < entries_per_bundle; ++i) {
        const std::string name = prefix + std::to_string(i) + ".PKT";
        const std::string data = entry_data(i + (prefix == "S" ? 1000 : 0));
        switch (kind) {
        case ArchiveKind::arc: bundle += testing::arc_entry(name, data, 2); break;
        case ArchiveKind::lzh: bundle += testing::lzh_entry(name, data, 2); break;
        case ArchiveKind::arj: bundle += testing::arj_file(name, data); break;
        case ArchiveKind::zip: members.push_back({name, data}); break;
        case ArchiveKind::none: break;
        }
    }
    switch (kind) {
    case ArchiveKind::arc: return bundle + testing::arc_end();
    case ArchiveKind::lzh: return bundle + testing::lzh_end();
    case ArchiveKind::arj: return bundle + testing::arj_end();
    case ArchiveKind::zip: return testing::zip_archive(members);
    case ArchiveKind::none: break;
    }
    return bundle;
}

// Puts the destination back as it was before a merge: its old length and
// the old bytes of its start and its tail, the only places a merge writes.
void restore(const std::string& path, const std::string& original) {
    constexpr std::size_t margin = 1024 * 1024;
    std::filesystem::resize_file(path, original.size());
    std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
    file.write(original.data(), 4096);
    file.seekp(static_cast<std::streamoff>(original.size() - margin));
    file.write(original.data() + original.size() - margin, margin);
}

void merge_bundles(benchmark::State& state, ArchiveKind kind, bool journaled = false) {
    TempDrive drive('C');
    const std::string dest = make_bundle(kind, "D");
    const std::string source = make_bundle(kind, "S");
    drive.write(testing::merge_dest_name(kind), dest);
    drive.write(testing::merge_source_name(kind), source);
    const std::string dest_path = drive.dos(testing::merge_dest_name(kind));
    const std::string source_path = drive.dos(testing::merge_source_name(kind));
    std::vector<unsigned char> work_area;
    // As a run makes it: one journal for the run, a move's old bytes
    // recorded before it writes and its commit after the flush.
    if (journaled) use_journal(drive.dos(""));
    WorkingValues& work = working();
    for (auto _ : state) {
        state.PauseTiming();
        restore(drive.host(testing::merge_dest_name(kind)), dest);
        platform::DosError error;
        platform::FileHandle dest_file(platform::dos_open(
            dest_path, platform::OpenMode::read_write_create, platform::ShareMode::deny_none, &error));
        platform::FileHandle source_file(platform::dos_open(
            source_path, platform::OpenMode::read_only, platform::ShareMode::deny_none, &error));
        work.bundle_path = dest_path;
        work.bundle_change = -1;
        state.ResumeTiming();
        if (journaled) begin_move();
        bool merged = false;
        switch (kind) {
        case ArchiveKind::arc: merged = merge_arc_bundle(dest_file, source_file); break;
        case ArchiveKind::lzh: merged = merge_lzh_bundle(dest_file, source_file); break;
        case ArchiveKind::zip: merged = merge_zip_bundle(dest_file, source_file, work_area); break;
        case ArchiveKind::arj:
            merged = merge_arj_bundle(dest_file, source_file, dest_path, source_path);
            break;
        case ArchiveKind::none: break;
        }
        if (!merged) state.SkipWithError("merge failed");
        if (journaled && !commit_move()) state.SkipWithError("commit failed");
    }
    close_journals();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * source.size()));
    state.counters["dest_MB"] = static_cast<double>(dest.size()) / 1e6;
    state.counters["source_MB"] = static_cast<double>(source.size()) / 1e6;
}

// The floor: the source's bytes read and written once, in the same 1 MB
// blocks, and flushed.
void copy_source_once(benchmark::State& state) {
    TempDrive drive('C');
    const std::string source = make_bundle(ArchiveKind::arc, "S");
    drive.write("SOURCE.ARC", source);
    std::vector<unsigned char> block(1024 * 1024);
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove(drive.host("copy.arc"));
        platform::DosError error;
        platform::FileHandle from(platform::dos_open(drive.dos("SOURCE.ARC"),
                                                     platform::OpenMode::read_only,
                                                     platform::ShareMode::deny_none, &error));
        platform::FileHandle to(platform::dos_open(drive.dos("COPY.ARC"),
                                                   platform::OpenMode::read_write_create,
                                                   platform::ShareMode::deny_none, &error));
        state.ResumeTiming();
        for (;;) {
            const int64_t got = platform::dos_read(from.get(), block.data(), block.size(), &error);
            if (got <= 0) break;
            if (platform::dos_write(to.get(), block.data(), static_cast<std::size_t>(got),
                                    &error) != got)
                state.SkipWithError("copy failed");
        }
        if (!platform::dos_flush(to.get(), &error)) state.SkipWithError("flush failed");
        (void)from.close(&error);
        (void)to.close(&error);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * source.size()));
}

BENCHMARK_CAPTURE(merge_bundles, arc, ArchiveKind::arc)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(merge_bundles, lzh, ArchiveKind::lzh)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(merge_bundles, zip, ArchiveKind::zip)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(merge_bundles, arj, ArchiveKind::arj)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(merge_bundles, arc_journaled, ArchiveKind::arc, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(merge_bundles, lzh_journaled, ArchiveKind::lzh, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(merge_bundles, zip_journaled, ArchiveKind::zip, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(merge_bundles, arj_journaled, ArchiveKind::arj, true)->Unit(benchmark::kMillisecond);
BENCHMARK(copy_source_once)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tranship

BENCHMARK_MAIN();
