// The run survives a console nobody reads and closed standard streams.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "support/temp_drive.h"
#include "support/samples.h"

namespace tranship {
namespace {

using testing::TempDir;
using testing::read_host_file;
using testing::write_host_file;

int shell(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string packet(char tag) { return testing::mail_packet(tag, 1); }

TEST(ProgramStreams, ConsolePipeClosedByItsReaderDoesNotKillTheRun) {
    TempDir dir;
    write_host_file(dir.host("in/00010002.hut"), packet('a'));
    write_host_file(dir.host("out/00010002.bsy"), "");  // busy: the run waits and logs
    write_host_file(dir.host("flags/.keep"), "");
    write_host_file(dir.host("tranship.cfg"), "COPY 2 in out\nTASK 10\nFLAGS flags\nWAIT 2\n");
    // The reader goes away after the first line; the run must still end
    // by itself and take its task flag with it.
    shell("cd '" + dir.path() + "' && ('" TRANSHIP_BINARY "' 2>&1; echo $? >code) | head -1 >/dev/null");
    EXPECT_EQ("255\n", read_host_file(dir.host("code")));
    EXPECT_EQ((std::vector<std::string>{".keep"}), testing::list_host_dir(dir.host("flags")));
}

TEST(ProgramStreams, ClosedStandardStreamsNeverReceiveFileData) {
    TempDir dir;
    write_host_file(dir.host("in/00010002.hut"), packet('a'));
    write_host_file(dir.host("in/00010002.req"), "files\n");
    write_host_file(dir.host("out/00010002.hut"), packet('b'));
    write_host_file(dir.host("tranship.cfg"), "COPY 2 in out\nNOWAIT\n");
    const int code = shell("cd '" + dir.path() + "' && exec '" TRANSHIP_BINARY "' <&- >&- 2>&-");
    EXPECT_EQ(0, code);
    const std::string old_packet = packet('b');
    EXPECT_EQ(old_packet.substr(0, old_packet.size() - 2) + packet('a').substr(58),
              read_host_file(dir.host("out/00010002.hut")));
    EXPECT_EQ("files\n", read_host_file(dir.host("out/00010002.req")));
}

}  // namespace
}  // namespace tranship
