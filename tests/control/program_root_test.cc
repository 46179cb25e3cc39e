// Runs that only root can set up: files made for a mailer that runs as
// another user, and outbounds on small file systems that are full.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "support/program_run.h"
#include "support/samples.h"
#include "support/temp_drive.h"

namespace tranship {
namespace {

using testing::ProgramResult;
using testing::TempDir;
using testing::list_host_dir;
using testing::read_host_file;
using testing::write_host_file;

constexpr uid_t mailer_user = 12345;
constexpr gid_t mailer_group = 23456;

int shell(const std::string& command) {
    const int status = std::system((command + " >/dev/null 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct stat status_of(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(0, ::lstat(path.c_str(), &status)) << path;
    return status;
}

std::vector<std::string> level_zero_texts(const ProgramResult& result) {
    std::vector<std::string> texts;
    const std::vector<std::string> lines = result.lines();
    const std::vector<std::string> all = result.texts();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].rfind("! ", 0) == 0) texts.push_back(all[i]);
    }
    return texts;
}

// Run as root beside a mailer that runs as another user, every file and
// directory the run leaves in the mailer's outbound, and its log, belong to
// that user and group, as the mailer would have made them; a level-1 line
// says so once.
TEST(ProgramAsRoot, FilesMadeTakeTheOwnerOfTheirDirectory) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
    TempDir dir;
    write_host_file(dir.host("in/01180002.out"), testing::mail_packet('a', 1));
    write_host_file(dir.host("in/01180003.out"), testing::mail_packet('b', 1));
    write_host_file(dir.host("in/01180003.req"), "FILES\r\n");
    write_host_file(dir.host("in/0118006b.pnt/00000001.cut"), testing::mail_packet('c', 1));
    write_host_file(dir.host("out/.keep"), "");
    write_host_file(dir.host("flags/.keep"), "");
    write_host_file(dir.host("log/.keep"), "");
    write_host_file(dir.host("tranship.cfg"),
                    "COPY 2 in out\nLOG log/run.log\nTASK 1\nFLAGS flags\nNOWAIT\n");
    for (const char* owned : {"out", "flags", "log"}) {
        ASSERT_EQ(0, ::chown(dir.host(owned).c_str(), mailer_user, mailer_group));
    }
    const ProgramResult result = testing::run_tranship(dir.path());
    ASSERT_EQ(0, result.exit_code) << result.stderr_text;
    EXPECT_EQ(1, result.count("Run as root: the files it made belong to the owner and group of their directory"))
        << result.stderr_text;

    std::vector<std::string> made;
    for (const std::string& name : list_host_dir(dir.host("out"))) {
        if (name != ".keep") made.push_back("out/" + name);
    }
    for (const std::string& name : list_host_dir(dir.host("out/0118006b.pnt"))) made.push_back("out/0118006b.pnt/" + name);
    made.push_back("log/run.log");
    EXPECT_EQ(6u, made.size());
    for (const std::string& file : made) {
        const struct stat status = status_of(dir.host(file));
        EXPECT_EQ(mailer_user, status.st_uid) << file;
        EXPECT_EQ(mailer_group, status.st_gid) << file;
    }
    EXPECT_TRUE(S_ISDIR(status_of(dir.host("out/0118006b.pnt")).st_mode));
}

/// A small file system of one kind mounted in a temporary directory and
/// filled to the last block; unmounted again at the end.
class FullFileSystem {
public:
    /// The directories are made before it is filled.
    FullFileSystem(const std::string& kind, const std::string& directory, const std::vector<std::string>& directories)
        : mount_(directory + "/fs") {
        ::mkdir(mount_.c_str(), 0755);
        if (kind == "tmpfs") {
            mounted_ = shell("mount -t tmpfs -o size=1m tmpfs '" + mount_ + "'") == 0;
        } else {
            // The smallest each mkfs accepts.
            const std::string size = kind == "xfs" ? "300M" : kind == "btrfs" ? "120M" : "16M";
            const std::string image = directory + "/fs.img";
            if (shell("command -v mkfs." + kind) != 0) {
                why_not_ = "mkfs." + kind + " is not installed";
                return;
            }
            mounted_ = shell("truncate -s " + size + " '" + image + "' && mkfs." + kind + " -q " +
                             (kind == "btrfs" ? "-f " : kind == "xfs" ? "-f " : "") + "'" + image +
                             "' && mount -o loop '" + image + "' '" + mount_ + "'") == 0;
        }
        if (!mounted_) {
            why_not_ = "cannot mount a " + kind + " file system here";
            return;
        }
        for (const std::string& made : directories) ::mkdir((mount_ + "/" + made).c_str(), 0755);
        // Big blocks, then small ones, until nothing more fits.
        shell("fallocate -l $(( $(df --output=avail -B1 '" + mount_ + "' | tail -1) - 262144 )) '" + mount_ +
              "/fill0'");
        shell("dd if=/dev/zero of='" + mount_ + "/fill1' bs=64k");
        shell("dd if=/dev/zero of='" + mount_ + "/fill2' bs=1k");
        shell("dd if=/dev/zero of='" + mount_ + "/fill3' bs=512");
        ::sync();
    }
    ~FullFileSystem() {
        if (mounted_) shell("umount -l '" + mount_ + "'");
    }
    FullFileSystem(const FullFileSystem&) = delete;
    FullFileSystem& operator=(const FullFileSystem&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& why_not() const { return why_not_; }
    const std::string& path() const { return mount_; }

private:
    std::string mount_;
    bool mounted_ = false;
    std::string why_not_;
};

// A full disk under the mailer's outbound (and the task flag) is a move
// that failed, whatever the file system: 4, with the mail still in the
// source and "Mail could not be moved." the last error; never 1, which says
// that another run holds the task.
TEST(ProgramAsRoot, AFullDiskEndsFourOnEveryFileSystem) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount small file systems";
    int tried = 0;
    for (const std::string kind : {"tmpfs", "ext4", "xfs", "btrfs"}) {
        for (const bool task : {true, false}) {
            SCOPED_TRACE(kind + (task ? " with a task flag" : " without a task flag"));
            TempDir dir;
            FullFileSystem full(kind, dir.path(), {"out", "flags"});
            if (!full.mounted()) {
                std::cout << "[  SKIPPED ] " << kind << ": " << full.why_not() << "\n";
                break;
            }
            ++tried;
            const std::string packet = testing::mail_packet('a', 40);
            write_host_file(dir.host("in/01180002.out"), packet);
            write_host_file(dir.host("in/01180003.flo"), "^/tmp/report.txt\n");
            write_host_file(dir.host("tranship.cfg"), "COPY 2 in " + full.path() + "/out\nNOWAIT\n" +
                                                          (task ? "TASK 1\nFLAGS " + full.path() + "/flags\n" : ""));
            const ProgramResult result = testing::run_tranship(dir.path());
            EXPECT_EQ(4, result.exit_code) << result.stderr_text;
            const std::vector<std::string> errors = level_zero_texts(result);
            ASSERT_FALSE(errors.empty()) << result.stderr_text;
            EXPECT_EQ("Mail could not be moved.  See the errors above.", errors.back());
            EXPECT_EQ(packet, read_host_file(dir.host("in/01180002.out")));
        }
    }
    if (tried == 0) GTEST_SKIP() << "no small file system could be mounted here";
}

}  // namespace
}  // namespace tranship
