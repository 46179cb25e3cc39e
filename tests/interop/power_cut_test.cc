// A real power cut after a run that ended well: the program runs on a FUSE
// file system (tests/lossy_fs/) that keeps written data in memory until the
// file is flushed and loses the rest when it is killed. Every message must
// survive the cut exactly once: whatever the run deleted from the source, it
// had made durable in the destination first.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_program.h"
#include "support/conservation.h"
#include "support/mixed_outbound.h"
#include "support/program_run.h"
#include "support/temp_drive.h"

namespace tranship {
namespace {

using testing::read_host_file;
using testing::write_host_file;

bool mounted(const std::string& mount_point) {
    std::ifstream mounts("/proc/self/mountinfo");
    std::string line;
    while (std::getline(mounts, line)) {
        if (line.find(" " + mount_point + " ") != std::string::npos) return true;
    }
    return false;
}

// The lossy file system over backing, mounted at mount: it runs until cut().
class LossyMount {
public:
    LossyMount(const std::string& backing, const std::string& mount) : mount_(mount) {
        testing::ChildSetup setup;
        setup.words = {TRANSHIP_LOSSY_FS, backing, mount};
        setup.working_dir = "/";
        setup.input = {"/dev/null", O_RDONLY};
        setup.output = {mount + ".log", O_WRONLY | O_CREAT | O_TRUNC};
        pid_ = testing::start_child_program(setup);
        for (int tries = 0; tries < 500 && !mounted(mount_); ++tries) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ~LossyMount() { cut(); }
    LossyMount(const LossyMount&) = delete;
    LossyMount& operator=(const LossyMount&) = delete;

    bool up() const { return pid_ > 0 && mounted(mount_); }
    /// The power cut: whatever no flush wrote to the backing directory is gone.
    void cut() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
            }
            pid_ = -1;
        }
        if (mounted(mount_)) (void)::umount2(mount_.c_str(), MNT_DETACH);
    }

private:
    std::string mount_;
    pid_t pid_ = -1;
};

std::string node_name(int net, int node, const char* extension) {
    char name[32];
    std::snprintf(name, sizeof name, "%04x%04x.%s", net, node, extension);
    return name;
}

class LossyDisk : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::string(TRANSHIP_LOSSY_FS).empty()) GTEST_SKIP() << "built without libfuse3 (libfuse3-dev)";
        if (::geteuid() != 0) GTEST_SKIP() << "mounting a FUSE file system here needs root";
        if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse";
        ::mkdir(root_.host("mnt").c_str(), 0755);
    }
    std::string backing(const std::string& relative) const { return root_.host("disk/" + relative); }
    std::string mount(const std::string& relative = "") const {
        return root_.host("mnt") + (relative.empty() ? "" : "/" + relative);
    }

    testing::TempDir root_;
};

TEST_F(LossyDisk, FileSystemLosesUnflushedDataAndKeepsFlushedData) {
    write_host_file(backing(".keep"), "");
    LossyMount fs(backing(""), mount());
    ASSERT_TRUE(fs.up()) << read_host_file(mount() + ".log");
    const auto write_file = [](const std::string& path, const std::string& bytes, bool flush) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << path;
        ASSERT_EQ(static_cast<ssize_t>(bytes.size()), ::write(fd, bytes.data(), bytes.size()));
        if (flush) {
            ASSERT_EQ(0, ::fdatasync(fd));
        }
        ::close(fd);
    };
    write_file(mount("flushed"), "kept", true);
    write_file(mount("unflushed"), "lost", false);
    // As the program sees it, before the cut; and syncfs is answered
    // without persisting anything.
    EXPECT_EQ("lost", read_host_file(mount("unflushed")));
    const int fd = ::open(mount().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(0, ::syncfs(fd));
    ::close(fd);
    fs.cut();
    EXPECT_EQ("kept", read_host_file(backing("flushed")));
    EXPECT_EQ("", read_host_file(backing("unflushed")));
}

TEST_F(LossyDisk, CleanRunLosesNothing) {
    // A few hundred nodes, half of them with mail waiting in the destination:
    // a small everyday run, in a few batches.
    constexpr int nodes = 300;
    testing::Inventory inventory;
    for (int i = 0; i < nodes; ++i) {
        const int net = 1 + i / 100;
        const int node = i % 100 + 1;
        const std::string tag = node_name(net, node, "");
        std::vector<std::string> sent = {tag + "s1", tag + "s2"};
        inventory.messages.insert(inventory.messages.end(), sent.begin(), sent.end());
        write_host_file(backing("src/" + node_name(net, node, "out")), testing::packet_of(net, node, sent));
        if (i % 2 == 0) {
            inventory.messages.push_back(tag + "d1");
            write_host_file(backing("dst/" + node_name(net, node, "out")), testing::packet_of(net, node, {tag + "d1"}));
        }
    }
    write_host_file(backing("tranship.cfg"), "COPY 2 " + mount("src") + " " + mount("dst") + "\nNOWAIT\n");
    {
        // The fixture itself is on disk before the run.
        const int fd = ::open(backing("").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ::syncfs(fd);
        ::close(fd);
    }

    LossyMount fs(backing(""), mount());
    ASSERT_TRUE(fs.up()) << read_host_file(mount() + ".log");
    const testing::ProgramResult result = testing::run_tranship(mount());
    ASSERT_EQ(0, result.exit_code) << result.stderr_text;
    ASSERT_EQ((std::vector<std::string>{}), testing::list_host_dir(mount("src")));
    fs.cut();

    const testing::ConservationReport report =
        testing::check_conservation(backing("src"), backing("dst"), inventory);
    EXPECT_TRUE(report.ok()) << report.summary();
}

}  // namespace
}  // namespace tranship
