// Recovery on a real file system that keeps no birth time (ext4 made with
// 128-byte inodes, on a loop device): the mixed run is ended before each
// call that changes a file, and one plain run of build/tranship puts it
// right: it ends 0, with every message once and no flag left. Every third
// recovery finds the journal under another host name (a renamed host), and
// every third runs as process 1 (a container), as the kernel gives it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/journal_format.h"
#include "support/conservation.h"
#include "support/crash_seam.h"
#include "support/mixed_outbound.h"
#include "support/program_run.h"
#include "support/temp_drive.h"

namespace tranship {
namespace {

using testing::TempDir;

bool quiet_command(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// An ext4 image without room for birth times, mounted on a loop device.
struct NoBirthTimeDisk {
    TempDir dir;
    std::string mount = dir.host("mnt");
    std::string why_not;  // empty when mounted
    bool mounted = false;

    NoBirthTimeDisk() {
        if (::geteuid() != 0) {
            why_not = "needs root to mount a loop device";
            return;
        }
        const std::string image = dir.host("disk.img");
        std::filesystem::create_directory(mount);
        if (!quiet_command("truncate -s 64M " + image) || !quiet_command("mkfs.ext4 -q -F -I 128 " + image)) {
            why_not = "mkfs.ext4 could not make the image";
            return;
        }
        if (!quiet_command("mount -o loop " + image + " " + mount)) {
            why_not = "no loop device to mount the image on";
            return;
        }
        mounted = true;
        struct statx status {};
        const std::string probe = mount + "/probe";
        testing::write_host_file(probe, "x");
        if (::statx(AT_FDCWD, probe.c_str(), 0, STATX_BTIME, &status) == 0 && (status.stx_mask & STATX_BTIME))
            why_not = "the file system keeps birth times after all";
        std::filesystem::remove(probe);
    }
    ~NoBirthTimeDisk() {
        if (mounted) (void)quiet_command("umount " + mount);
    }
};

// The journals of a killed run, as if written on a host of another name.
void rename_journal_host(const std::string& dir) {
    for (const std::string& name : testing::list_host_dir(dir)) {
        if (name.size() != 12 || name.substr(8) != ".jnl") continue;
        std::string text = testing::read_host_file(dir + "/" + name);
        const std::size_t line_end = text.find('\n');
        if (line_end == std::string::npos) continue;
        // "H version pid start boot host task token CRC"
        std::vector<std::string> fields;
        std::string header = text.substr(0, text.rfind(' ', line_end));
        for (std::size_t at = 0; at != std::string::npos;) {
            const std::size_t blank = header.find(' ', at);
            fields.push_back(header.substr(at, blank == std::string::npos ? blank : blank - at));
            at = blank == std::string::npos ? blank : blank + 1;
        }
        if (fields.size() < 6) continue;
        fields[5] = "renamed-host";
        header.clear();
        for (const std::string& field : fields) header += (header.empty() ? "" : " ") + field;
        testing::write_host_file(dir + "/" + name, journal::framed(header) + text.substr(line_end + 1));
    }
}

bool runs_as_process_one() {
    return quiet_command("unshare --pid --fork --kill-child true");
}

TEST(ForeignDisk, KilledAnywhereWithoutBirthTimesOnePlainRunPutsItRight) {
    NoBirthTimeDisk disk;
    if (!disk.why_not.empty()) GTEST_SKIP() << disk.why_not;
    const bool process_one = runs_as_process_one();
    if (!process_one) std::cout << "[ note     ] no pid namespace here: recoveries run as usual processes\n";
    int cuts = 0;
    for (int cut = 1; cut < 5000; ++cut) {
        SCOPED_TRACE("cut " + std::to_string(cut));
        const std::string root = disk.mount + "/run";
        std::filesystem::remove_all(root);
        std::filesystem::create_directory(root);
        const testing::MixedOutbound fixture = testing::plan_mixed_outbound(root);
        testing::lay_out(fixture);
        testing::SeamOptions options;
        options.cut_at = cut;
        testing::ProgramInChild program;
        program.working_dir = root;
        const testing::SeamRun run = testing::run_under_seam(options, testing::program_task(program));
        ASSERT_FALSE(run.timed_out);
        if (!run.cut) break;
        ++cuts;
        testing::ProgramOptions recovery;
        recovery.working_dir = root;
        if (cut % 3 == 1) rename_journal_host(fixture.dest_dir);
        if (cut % 3 == 2 && process_one) {
            recovery.program = "/usr/bin/unshare";
            recovery.arguments = {"--pid", "--fork", "--kill-child", TRANSHIP_BINARY};
        }
        const testing::ProgramResult result = testing::run_child_program(recovery);
        const testing::ConservationReport report =
            testing::check_conservation(fixture.source_dir, fixture.dest_dir, fixture.inventory);
        EXPECT_EQ(0, result.exit_code) << "before " << run.cut_call << "\n" << result.stderr_text;
        EXPECT_TRUE(report.ok()) << "before " << run.cut_call << ": " << report.summary();
        if (::testing::Test::HasFailure()) break;
    }
    EXPECT_GT(cuts, 100);
}

}  // namespace
}  // namespace tranship
