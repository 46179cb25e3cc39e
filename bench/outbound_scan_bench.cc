// Moving one packet for each of 10,000 nodes from a source outbound into a
// destination outbound, in-process, the way one pass of a run does it.
//
//   cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DTRANSHIP_BENCHMARKS=ON
//   cmake --build build-bench --target outbound_scan_bench
//   build-bench/outbound_scan_bench
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "common/move_journal.h"
#include "common/run_settings.h"
#include "log/log.h"
#include "outbound/outbound_scan.h"
#include "platform/host_calls.h"
#include "platform/platform.h"
#include "support/samples.h"
#include "support/temp_drive.h"

namespace tranship {
namespace {

constexpr int node_count = 10000;

std::string node_name(int i, const char* extension) {
    char name[32];
    std::snprintf(name, sizeof name, "%04x%04x.%s", 1 + i / 1000, i % 1000, extension);
    return name;
}

void move_packets(benchmark::State& state, bool destination_holds_mail) {
    const std::string packet =
        testing::packet_header() + testing::packed_message(std::string(2000, 'm')) + std::string(2, '\0');
    set_console_sink([](const std::string&) {});
    for (auto _ : state) {
        state.PauseTiming();
        reset_run_state();
        reset_log_state();
        testing::TempDir root;
        for (int i = 0; i < node_count; ++i) {
            testing::write_host_file(root.host("out/" + node_name(i, "out")), packet);
            if (destination_holds_mail) testing::write_host_file(root.host("dst/" + node_name(i, "hut")), packet);
        }
        testing::write_host_file(root.host("dst/.keep"), "");
        platform::forget_name_indexes();
        CopyPath path;
        path.zone = 2;
        path.source_dir = root.path() + "/out/";
        path.dest_dir = root.path() + "/dst/";
        state.ResumeTiming();

        const ScanResult result = scan_outbound(path, "????????.?UT", OutboundKind::packet);
        close_journals();
        benchmark::DoNotOptimize(result);

        state.PauseTiming();
        if (!testing::list_host_dir(root.host("out")).empty()) state.SkipWithError("packets left behind");
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * node_count);
    set_console_sink(nullptr);
}

void BM_MovePacketsIntoEmptyOutbound(benchmark::State& state) { move_packets(state, false); }

// The same without flushing to disk, to show what durability costs.
int no_sync(int) { return 0; }
int no_directory_sync(const char*) { return 0; }
void BM_MovePacketsWithoutDiskFlushes(benchmark::State& state) {
    platform::host_calls().fdatasync = no_sync;
    platform::host_calls().fsync_directory = no_directory_sync;
    move_packets(state, false);
    platform::host_calls() = platform::real_host_calls();
}
void BM_AppendPacketsToWaitingMail(benchmark::State& state) { move_packets(state, true); }

// The same two passes without the crash journal, to show what it costs.
void BM_MovePacketsIntoEmptyOutboundWithoutJournal(benchmark::State& state) {
    set_journal_enabled(false);
    move_packets(state, false);
    set_journal_enabled(true);
}
void BM_AppendPacketsToWaitingMailWithoutJournal(benchmark::State& state) {
    set_journal_enabled(false);
    move_packets(state, true);
    set_journal_enabled(true);
}

BENCHMARK(BM_MovePacketsIntoEmptyOutbound)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_MovePacketsWithoutDiskFlushes)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_AppendPacketsToWaitingMail)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_MovePacketsIntoEmptyOutboundWithoutJournal)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_AppendPacketsToWaitingMailWithoutJournal)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace tranship

BENCHMARK_MAIN();
