// Merging a 50 MB source bundle into a 50 MB destination bundle, for each
// archive format, beside the floor: the source's bytes copied once behind
// the destination's end, with the same flush to disk that a merge ends with
// and the source deleted. A merge row's x_floor is its time over the floor's,
// the two taken in turns in the same run; its peak_MiB is the most heap that
// the merge held at once beyond what was held before it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "bundle/archive_builders.h"
#include "bundle/merge_fixture.h"
#include "common/durable_move.h"
#include "common/move_journal.h"
#include "common/run_settings.h"
#include "platform/durability.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/names.h"

namespace {

// Every allocation carries its size in front, so that the bytes held can be
// counted; the peak is what the merge rows report.
constexpr std::size_t size_prefix = alignof(std::max_align_t);
std::atomic<int64_t> heap_held{0};
std::atomic<int64_t> heap_peak{0};

void* counted_new(std::size_t size) {
    void* block = std::malloc(size + size_prefix);
    if (!block) throw std::bad_alloc();
    *static_cast<std::size_t*>(block) = size;
    const int64_t held = heap_held += static_cast<int64_t>(size);
    int64_t peak = heap_peak.load();
    while (held > peak && !heap_peak.compare_exchange_weak(peak, held)) {
    }
    return static_cast<char*>(block) + size_prefix;
}

void counted_delete(void* pointer) {
    if (!pointer) return;
    void* block = static_cast<char*>(pointer) - size_prefix;
    heap_held -= static_cast<int64_t>(*static_cast<std::size_t*>(block));
    std::free(block);
}

}  // namespace

void* operator new(std::size_t size) { return counted_new(size); }
void* operator new[](std::size_t size) { return counted_new(size); }
void operator delete(void* pointer) noexcept { counted_delete(pointer); }
void operator delete[](void* pointer) noexcept { counted_delete(pointer); }
void operator delete(void* pointer, std::size_t) noexcept { counted_delete(pointer); }
void operator delete[](void* pointer, std::size_t) noexcept { counted_delete(pointer); }

namespace tranship {
namespace {

using testing::TempDrive;

// The destination of the long-tail rows holds this much behind its end
// marker (what is left of an earlier, longer bundle): the merge replaces it.
constexpr std::size_t long_tail_size = 4 * 1024 * 1024;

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

// A bundle of 50 stored entries of 1 MB each, names starting with prefix,
// and tail bytes behind its end marker.
std::string make_bundle(ArchiveKind kind, const std::string& prefix, std::size_t tail = 0) {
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
    case ArchiveKind::arc: bundle += testing::arc_end(); break;
    case ArchiveKind::lzh: bundle += testing::lzh_end(); break;
    case ArchiveKind::arj: bundle += testing::arj_end(); break;
    case ArchiveKind::zip: bundle = testing::zip_archive(members); break;
    case ArchiveKind::none: break;
    }
    while (tail > 0) {
        const std::string junk = entry_data(static_cast<int>(tail));
        const std::size_t count = std::min(tail, junk.size());
        bundle.append(junk, 0, count);
        tail -= count;
    }
    return bundle;
}

// Puts the destination back as it was before a merge: its old length and
// the old bytes of its start and its tail, the only places a merge writes.
void restore(const std::string& path, const std::string& original) {
    constexpr std::size_t margin = long_tail_size + 1024 * 1024;
    std::filesystem::resize_file(path, original.size());
    std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
    file.write(original.data(), 4096);
    file.seekp(static_cast<std::streamoff>(original.size() - margin));
    file.write(original.data() + original.size() - margin, margin);
}

bool flush_file(int16_t handle) {
    platform::DosError error;
    return platform::dos_flush(handle, &error);
}

// The two files of one timed round, in the same state for every row: the
// 50 MB destination at its old length and the source (deleted by the round
// before) on disk, both flushed, so that the timed flush writes only what
// the round itself wrote and no earlier writeback runs into it.
struct Round {
    TempDrive drive{'C'};
    std::string dest;
    std::string source;
    std::string dest_name;
    std::string source_name;
    std::string dest_path;
    std::string source_path;
    platform::FileHandle dest_file;
    platform::FileHandle source_file;

    explicit Round(ArchiveKind kind, std::size_t dest_tail = 0)
        : dest(make_bundle(kind, "D", dest_tail)),
          source(make_bundle(kind, "S")),
          dest_name(testing::merge_dest_name(kind)),
          source_name(testing::merge_source_name(kind)),
          dest_path(drive.dos(dest_name)),
          source_path(drive.dos(source_name)) {
        drive.write(dest_name, dest);
    }

    bool prepare() {
        platform::DosError error;
        if (!drive.exists(source_name)) drive.write(source_name, source);
        source_file.reset(platform::dos_open(source_path, platform::OpenMode::read_only,
                                             platform::ShareMode::deny_none, &error));
        restore(drive.host(dest_name), dest);
        dest_file.reset(platform::dos_open(dest_path, platform::OpenMode::read_write_create,
                                           platform::ShareMode::deny_none, &error));
        return source_file.is_open() && dest_file.is_open() && flush_file(source_file.get()) &&
               flush_file(dest_file.get());
    }
};

using Clock = std::chrono::steady_clock;

// The floor: the source's bytes read and written once behind the
// destination's end, in the same 1 MB blocks the merges copy in, one flush,
// and the source deleted. False when a call failed.
bool copy_once(Round& round, std::vector<unsigned char>& block) {
    platform::DosError error;
    const int16_t from = round.source_file.get();
    const int16_t to = round.dest_file.get();
    if (platform::dos_seek(to, 0, platform::SeekOrigin::end, &error) < 0) return false;
    for (;;) {
        const int64_t got = platform::dos_read(from, block.data(), block.size(), &error);
        if (got < 0) return false;
        if (got == 0) break;
        if (platform::dos_write(to, block.data(), static_cast<std::size_t>(got), &error) != got)
            return false;
    }
    const bool flushed = platform::dos_flush(to, &error);
    (void)round.source_file.close(&error);
    const bool closed = round.dest_file.close(&error);
    return flushed && closed && platform::dos_delete(round.source_path, &error);
}

void copy_source_once(benchmark::State& state) {
    Round round(ArchiveKind::arc);
    std::vector<unsigned char> block(1024 * 1024);
    for (auto _ : state) {
        state.PauseTiming();
        if (!round.prepare()) state.SkipWithError("setup failed");
        state.ResumeTiming();
        if (!copy_once(round, block)) state.SkipWithError("copy failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * round.source.size()));
    state.counters["source_MB"] = static_cast<double>(round.source.size()) / 1e6;
}

// One merge as a run makes it: the source's entries into the destination,
// the flush, the commit and the source deleted; the journaled rows with the
// run's crash journal, a move's old bytes recorded before it writes and its
// commit after the flush.
//
// x_floor is the merge's time over the floor's, the floor copying this
// row's own source into its own destination just before each merge (not
// timed as the row's): the disk's other work then weighs on both alike.
void merge_bundles(benchmark::State& state, ArchiveKind kind, bool journaled = false,
                   std::size_t dest_tail = 0) {
    Round round(kind, dest_tail);
    std::vector<unsigned char> work_area;
    std::vector<unsigned char> block(1024 * 1024);
    if (journaled) use_journal(round.drive.dos(""));
    const auto merge = [&] {
        begin_move();
        add_move_source(round.source_path);
        // The destination as the bundle transfer hands it to the merger.
        DestinationFile bundle;
        bundle.path = round.dest_path;
        bundle.handle = std::move(round.dest_file);
        bool merged = false;
        switch (kind) {
        case ArchiveKind::arc: merged = merge_arc_bundle(bundle, round.source_file); break;
        case ArchiveKind::lzh: merged = merge_lzh_bundle(bundle, round.source_file); break;
        case ArchiveKind::zip:
            merged = merge_zip_bundle(bundle, round.source_file, work_area);
            break;
        case ArchiveKind::arj:
            merged = merge_arj_bundle(bundle, round.source_file, round.source_path);
            break;
        case ArchiveKind::none: break;
        }
        return merged && commit_move() && delete_move_sources();
    };
    const auto prepare = [&] {
        // What the last round's move kept would otherwise be freed inside
        // the next merge and hide part of its peak.
        forget_moves();
        return round.prepare();
    };
    // A run creates its journal once, with its first move: one merge ahead
    // leaves that out of the rounds.
    if (!prepare() || !merge()) state.SkipWithError("first merge failed");
    Clock::duration merge_time{};
    Clock::duration floor_time{};
    int64_t peak = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (!round.prepare()) state.SkipWithError("setup failed");
        const Clock::time_point floor_begin = Clock::now();
        if (!copy_once(round, block)) state.SkipWithError("copy failed");
        floor_time += Clock::now() - floor_begin;
        if (!prepare()) state.SkipWithError("setup failed");
        const int64_t held_before = heap_held.load();
        heap_peak = held_before;
        state.ResumeTiming();
        const Clock::time_point begin = Clock::now();
        if (!merge()) state.SkipWithError("merge failed");
        merge_time += Clock::now() - begin;
        peak = std::max(peak, heap_peak.load() - held_before);
    }
    close_journals();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * round.source.size()));
    state.counters["dest_MB"] = static_cast<double>(round.dest.size()) / 1e6;
    state.counters["source_MB"] = static_cast<double>(round.source.size()) / 1e6;
    if (floor_time.count() > 0)
        state.counters["x_floor"] = static_cast<double>(merge_time.count()) /
                                    static_cast<double>(floor_time.count());
    state.counters["peak_MiB"] = static_cast<double>(peak) / (1024.0 * 1024.0);
}

BENCHMARK(copy_source_once)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(merge_bundles, arc, ArchiveKind::arc)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(merge_bundles, lzh, ArchiveKind::lzh)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(merge_bundles, zip, ArchiveKind::zip)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(merge_bundles, arj, ArchiveKind::arj)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(merge_bundles, arc_journaled, ArchiveKind::arc, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(merge_bundles, lzh_journaled, ArchiveKind::lzh, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(merge_bundles, zip_journaled, ArchiveKind::zip, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(merge_bundles, arj_journaled, ArchiveKind::arj, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(merge_bundles, arc_long_tail, ArchiveKind::arc, false, long_tail_size)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(merge_bundles, arc_long_tail_journaled, ArchiveKind::arc, true, long_tail_size)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tranship

BENCHMARK_MAIN();
