// Moving one packet for each of 10,000 (or 30,000) nodes from a source
// outbound into a destination outbound, in-process, the way one pass of a
// run does it, beside a plain loop that does the same work with the same
// busy-flag claims and nothing else: the floor that every ratio is taken
// against, from one run of one binary.
//
//   cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DTRANSHIP_BENCHMARKS=ON
//   cmake --build build-bench --target outbound_scan_bench
//   build-bench/outbound_scan_bench
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/move_journal.h"
#include "common/run_settings.h"
#include "common/testing.h"
#include "log/log.h"
#include "outbound/outbound_scan.h"
#include "platform/host_calls.h"
#include "platform/testing.h"
#include "support/samples.h"
#include "support/scoped_host_calls.h"
#include "support/temp_drive.h"

namespace tranship {
namespace {

std::string node_name(int i, const char* extension) {
    char name[32];
    std::snprintf(name, sizeof name, "%04x%04x.%s", 1 + i / 1000, i % 1000, extension);
    return name;
}

std::string the_packet() {
    return testing::packet_header() + testing::packed_message(std::string(2000, 'm')) + std::string(2, '\0');
}

// Peak resident memory of the row: the high-water mark is reset before it.
void reset_peak_memory() { std::ofstream("/proc/self/clear_refs") << "5"; }
double peak_memory_mib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0;
}

struct Outbounds {
    testing::TempDir root;
    Outbounds(int nodes, bool destination_holds_mail) {
        const std::string packet = the_packet();
        for (int i = 0; i < nodes; ++i) {
            testing::write_host_file(root.host("out/" + node_name(i, "out")), packet);
            // Waiting mail of the same flavour: the packet is appended, no
            // flavour is reconciled.
            if (destination_holds_mail) testing::write_host_file(root.host("dst/" + node_name(i, "out")), packet);
        }
        testing::write_host_file(root.host("dst/.keep"), "");
        // The waiting mail is on disk already, as the kernel's writeback
        // puts it there within half a minute of the tosser's writing it: a
        // row's flushes pay for its own writes only.
        const int fd = ::open(root.host("dst").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) {
            ::syncfs(fd);
            ::close(fd);
        }
    }
};

void finish_row(benchmark::State& state, int nodes) {
    state.SetItemsProcessed(state.iterations() * nodes);
    state.counters["peak_MiB"] = peak_memory_mib();
}

void move_packets(benchmark::State& state, bool destination_holds_mail) {
    const int nodes = static_cast<int>(state.range(0));
    set_console_sink([](const std::string&) {});
    reset_peak_memory();
    // Outside the loop's body, so that removing the last round's files is
    // not timed with the next round's work.
    std::optional<Outbounds> out;
    for (auto _ : state) {
        state.PauseTiming();
        reset_run_state();
        reset_log_state();
        out.reset();
        out.emplace(nodes, destination_holds_mail);
        platform::forget_name_indexes();
        CopyPath path;
        path.zone = 2;
        path.source_dir = out->root.path() + "/out/";
        path.dest_dir = out->root.path() + "/dst/";
        state.ResumeTiming();

        const ScanResult result = scan_outbound(path, "????????.?UT", OutboundKind::packet);
        (void)close_journals();
        benchmark::DoNotOptimize(result);

        state.PauseTiming();
        if (!testing::list_host_dir(out->root.host("out")).empty()) state.SkipWithError("packets left behind");
        state.ResumeTiming();
    }
    finish_row(state, nodes);
    out.reset();
    set_console_sink(nullptr);
}

// The floor: for each node, the two busy flags claimed as any careful
// program claims them (an exclusive temporary file renamed into place, never
// replacing), the source read, the destination appended to (or made), an
// optional flush, the source and the flags deleted.
bool claim(const std::string& directory, const std::string& flag) {
    const std::string temp = directory + "/tranship.00";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    ::close(fd);
    const std::string target = directory + "/" + flag;
    if (::syscall(SYS_renameat2, AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), 1u) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

// How the plain loop makes its appends durable: not at all, each file's
// flush before the next node, or the files of 128 nodes flushed at once
// from 16 threads before their sources and flags go, as the program's
// batches do: the least a per-file barrier can cost on this disk.
enum class FloorFlush { none, each, batched };

void flush_at_once(const std::vector<int>& files) {
    // Their writeback started first, so that their flushes share commits.
    for (const int fd : files) ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    std::atomic<std::size_t> next{0};
    const auto flush = [&] {
        for (std::size_t i = next++; i < files.size(); i = next++) ::fdatasync(files[i]);
    };
    std::vector<std::thread> pool;
    for (std::size_t i = 1; i < std::min<std::size_t>(files.size(), 16); ++i) pool.emplace_back(flush);
    flush();
    for (std::thread& thread : pool) thread.join();
}

void plain_loop(benchmark::State& state, bool destination_holds_mail, FloorFlush how) {
    const int nodes = static_cast<int>(state.range(0));
    std::vector<char> buffer(1 << 16);
    reset_peak_memory();
    std::optional<Outbounds> out;
    for (auto _ : state) {
        state.PauseTiming();
        out.reset();
        out.emplace(nodes, destination_holds_mail);
        const std::string source_dir = out->root.host("out");
        const std::string dest_dir = out->root.host("dst");
        state.ResumeTiming();
        const bool flush = how == FloorFlush::each;
        // The batch's open files, and what goes once they are durable.
        std::vector<int> batch;
        std::vector<std::string> to_remove;
        const auto land = [&] {
            flush_at_once(batch);
            for (const int fd : batch) ::close(fd);
            for (const std::string& path : to_remove) ::unlink(path.c_str());
            batch.clear();
            to_remove.clear();
        };
        for (int i = 0; i < nodes; ++i) {
            const std::string flag = node_name(i, "bsy");
            if (!claim(dest_dir, flag)) continue;
            if (!claim(source_dir, flag)) {
                ::unlink((dest_dir + "/" + flag).c_str());
                continue;
            }
            const std::string source = source_dir + "/" + node_name(i, "out");
            const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
            const ssize_t got = ::read(in, buffer.data(), buffer.size());
            ::close(in);
            const std::string dest = dest_dir + "/" + node_name(i, "out");
            const int to = ::open(dest.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
            // Appending: the source's messages over the old terminator.
            const off_t end = ::lseek(to, 0, SEEK_END);
            const off_t at = destination_holds_mail ? end - 2 : 0;
            const char* from = buffer.data() + (destination_holds_mail ? 58 : 0);
            const ssize_t count = got - (destination_holds_mail ? 58 : 0);
            if (::pwrite(to, from, static_cast<std::size_t>(count), at) != count) state.SkipWithError("write");
            if (how == FloorFlush::batched) {
                batch.push_back(to);
                to_remove.insert(to_remove.end(),
                                 {source, dest_dir + "/" + flag, source_dir + "/" + flag});
                if (batch.size() == 128) land();
                continue;
            }
            if (flush) ::fdatasync(to);
            ::close(to);
            if (flush && !destination_holds_mail) {
                const int directory = ::open(dest_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                ::fsync(directory);
                ::close(directory);
            }
            ::unlink(source.c_str());
            ::unlink((dest_dir + "/" + flag).c_str());
            ::unlink((source_dir + "/" + flag).c_str());
        }
        land();
    }
    finish_row(state, nodes);
}

void BM_MovePacketsIntoEmptyOutbound(benchmark::State& state) { move_packets(state, false); }
void BM_AppendPacketsToWaitingMail(benchmark::State& state) { move_packets(state, true); }

// The same without flushing to disk, to show what durability costs.
int no_sync(int) { return 0; }
int no_directory_sync(const char*) { return 0; }
void move_packets_without_flushes(benchmark::State& state, bool destination_holds_mail) {
    testing::ScopedHostCalls fakes;
    fakes.set(&platform::HostCalls::fdatasync, no_sync)
        .set(&platform::HostCalls::start_writeback, no_sync)
        .set(&platform::HostCalls::fsync_directory, no_directory_sync)
        .set(&platform::HostCalls::syncfs, no_sync)
        // The barrier's threads run at once, as in the program.
        .set(&platform::HostCalls::pthread_create, platform::real_host_calls().pthread_create)
        .set(&platform::HostCalls::pthread_join, platform::real_host_calls().pthread_join);
    move_packets(state, destination_holds_mail);
}
void BM_MovePacketsWithoutDiskFlushes(benchmark::State& state) { move_packets_without_flushes(state, false); }
// Appending without them: what the program costs beside the floor before
// any barrier, the most that a faster barrier can bring the ratio down to.
void BM_AppendPacketsWithoutDiskFlushes(benchmark::State& state) { move_packets_without_flushes(state, true); }

// The batch's barrier always as its files' flushes issued at once, which
// the program uses wherever a syncfs is not known to be durable (FUSE,
// NFS, overlayfs, kernels before 5.8) and when much else waits to be
// written (a syncfs would write that too).
void BM_MovePacketsIntoEmptyOutboundWithFileFlushes(benchmark::State& state) {
    platform::set_barrier_kind(platform::BarrierKind::file_flushes);
    move_packets(state, false);
    platform::set_barrier_kind(platform::BarrierKind::adaptive);
}
void BM_AppendPacketsToWaitingMailWithFileFlushes(benchmark::State& state) {
    platform::set_barrier_kind(platform::BarrierKind::file_flushes);
    move_packets(state, true);
    platform::set_barrier_kind(platform::BarrierKind::adaptive);
}

// The batch's barrier always as one syncfs, which the program uses on
// ext2/3/4, xfs and btrfs while little else waits to be written.
void BM_MovePacketsIntoEmptyOutboundWithSyncfs(benchmark::State& state) {
    const platform::BarrierKind before = platform::set_barrier_kind(platform::BarrierKind::file_system_sync);
    move_packets(state, false);
    platform::set_barrier_kind(before);
}
void BM_AppendPacketsToWaitingMailWithSyncfs(benchmark::State& state) {
    const platform::BarrierKind before = platform::set_barrier_kind(platform::BarrierKind::file_system_sync);
    move_packets(state, true);
    platform::set_barrier_kind(before);
}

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

void BM_FloorIntoEmptyOutboundWithFlush(benchmark::State& state) { plain_loop(state, false, FloorFlush::each); }
void BM_FloorIntoEmptyOutboundWithoutFlush(benchmark::State& state) { plain_loop(state, false, FloorFlush::none); }
void BM_FloorAppendWithFlush(benchmark::State& state) { plain_loop(state, true, FloorFlush::each); }
void BM_FloorAppendWithoutFlush(benchmark::State& state) { plain_loop(state, true, FloorFlush::none); }
void BM_FloorAppendWithBatchedFlushes(benchmark::State& state) { plain_loop(state, true, FloorFlush::batched); }

// Each row runs five times; the median of the five is the figure to read.
#define ROWS(name)                                                                                    \
    BENCHMARK(name)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true)->Arg(10000)
ROWS(BM_MovePacketsIntoEmptyOutbound)->Arg(30000);
ROWS(BM_AppendPacketsToWaitingMail)->Arg(30000);
ROWS(BM_MovePacketsWithoutDiskFlushes);
ROWS(BM_AppendPacketsWithoutDiskFlushes);
ROWS(BM_MovePacketsIntoEmptyOutboundWithFileFlushes);
ROWS(BM_AppendPacketsToWaitingMailWithFileFlushes);
ROWS(BM_MovePacketsIntoEmptyOutboundWithSyncfs);
ROWS(BM_AppendPacketsToWaitingMailWithSyncfs);
ROWS(BM_MovePacketsIntoEmptyOutboundWithoutJournal);
ROWS(BM_AppendPacketsToWaitingMailWithoutJournal);
ROWS(BM_FloorIntoEmptyOutboundWithFlush)->Arg(30000);
ROWS(BM_FloorIntoEmptyOutboundWithoutFlush)->Arg(30000);
ROWS(BM_FloorAppendWithFlush)->Arg(30000);
ROWS(BM_FloorAppendWithoutFlush)->Arg(30000);
ROWS(BM_FloorAppendWithBatchedFlushes);

}  // namespace
}  // namespace tranship

BENCHMARK_MAIN();
