// Moving a 50 MB bundle to a fresh name (the plain copy, with its flushes),
// beside the same copy made through the platform in blocks of 16 KB and of
// 1 MB, which shows what the copy's block size is worth on this host.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bundle/bundle_transfer.h"
#include "common/run_settings.h"
#include "log/log.h"
#include "platform/durability.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "support/log_capture.h"
#include "support/temp_drive.h"

namespace tranship {
namespace {

using testing::TempDrive;

constexpr std::size_t bundle_size = 50 * 1024 * 1024;

// The generator starts from a fixed state and its 32-bit arithmetic wraps, so every call returns
// the same 50 MiB and both benchmarks copy identical data.
std::string bundle_bytes() {
    std::string bytes(bundle_size, '\0');
    uint32_t state = 12345;
    for (char& byte : bytes) {
        state = state * 1664525u + 1013904223u;
        // The top byte is taken because the low bits of such a generator repeat quickly: the
        // lowest byte alone has a period of only 256.
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

void BM_TransferToFreshName(benchmark::State& state) {
    testing::LogCapture log;
    TempDrive drive('C');
    // Written once, ahead of the loop, so each round needs the source to be there still after the
    // round before.
    drive.write("src/0001fffe.mo1", bundle_bytes());
    drive.make_dir("dst");
    std::vector<unsigned char> work_area;
    std::string bundle_path;
    for (auto _ : state) {
        const TransferResult result =
            transfer_bundle("C:\\SRC\\0001FFFE.MO1", "C:\\DST\\", work_area, &bundle_path);
        if (result != TransferResult::moved || drive.list("dst").size() != 1)
            state.SkipWithError("not moved to a fresh name");
        // Emptying the directory is left out of the time; without it the next round would not
        // start from a fresh name, and the check for exactly one file could fail.
        state.PauseTiming();
        for (const std::string& name : drive.list("dst")) drive.remove("dst/" + name);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bundle_size);
}
BENCHMARK(BM_TransferToFreshName)->Unit(benchmark::kMillisecond);

void BM_CopyInBlocks(benchmark::State& state) {
    testing::LogCapture log;
    TempDrive drive('C');
    drive.write("source", bundle_bytes());
    // The row's argument is the block size: with full reads, 50 MiB takes 3200 rounds of 16384
    // bytes or 50 of 1048576, plus a last read that returns 0.
    std::vector<unsigned char> block(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        platform::DosError error;
        platform::FileHandle source(
            platform::dos_open("C:\\SOURCE", platform::OpenMode::read_only,
                               platform::ShareMode::compatibility, &error));
        platform::FileHandle dest(
            platform::dos_open("C:\\DEST", platform::OpenMode::read_write_create,
                               platform::ShareMode::compatibility, &error));
        for (;;) {
            const int64_t got = platform::dos_read(source.get(), block.data(), block.size(), &error);
            if (got <= 0) break;
            (void)platform::dos_write(dest.get(), block.data(), static_cast<std::size_t>(got),
                                      &error);
        }
        (void)platform::dos_flush(dest.get(), &error);
        // Both handles are released while the clock still runs, so closing counts towards the
        // copy, and before the destination is removed.
        dest.reset();
        source.reset();
        state.PauseTiming();
        // With the old file gone, the next round's open has to create the destination again
        // instead of overwriting one at full length.
        drive.remove("dest");
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bundle_size);
}
BENCHMARK(BM_CopyInBlocks)->Arg(16384)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tranship

BENCHMARK_MAIN();
