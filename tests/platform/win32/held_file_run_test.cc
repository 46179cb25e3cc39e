// Two Windows processes in one outbound: a mailer holds a packet or a flow
// file open without sharing (DENYALL) while a run of the program works,
// and the node stays pending until the mailer lets go.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/win32/win32_internal.h"
#include "support/program_run.h"
#include "support/samples.h"
#include "support/temp_drive.h"

namespace tranship {
namespace {

using testing::host_file_exists;
using testing::read_host_file;
using testing::write_host_file;

TEST(HeldFileRun, AFileAMailerHoldsAloneStaysPendingAndTheNextRunMovesIt) {
    const std::string packet = testing::mail_packet('A', 2);
    const std::string flow = "^C:\\files\\report.txt\r\n";
    struct Case {
        const char* held;    // the file the mailer holds, in out/
        const char* other;   // another node's file, moved meanwhile
    };
    for (const Case& c : {Case{"01180002.out", "01180003.out"}, Case{"01180002.flo", "01180003.out"}}) {
        SCOPED_TRACE(c.held);
        testing::TempDir dir;
        write_host_file(dir.host("dst/.keep"), "");
        write_host_file(dir.host("tranship.cfg"),
                        "COPY 2 " + dir.host("out") + " " + dir.host("dst") + "\nNOWAIT\n");
        const std::string held_bytes = std::string(c.held).ends_with(".flo") ? flow : packet;
        write_host_file(dir.host("out/" + std::string(c.held)), held_bytes);
        write_host_file(dir.host("out/" + std::string(c.other)), packet);

        const HANDLE mailer = CreateFileW(platform::win32::widen(dir.host("out/" + std::string(c.held))).c_str(),
                                          GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(INVALID_HANDLE_VALUE, mailer) << GetLastError();
        const testing::ProgramResult held = testing::run_tranship(dir.path());
        // Mail pending: errorlevel 255, the held file where it was, the
        // other node's moved.
        EXPECT_EQ(255, held.exit_code) << held.stderr_text;
        EXPECT_FALSE(host_file_exists(dir.host("dst/" + std::string(c.held))));
        EXPECT_EQ(packet, read_host_file(dir.host("dst/" + std::string(c.other))));
        CloseHandle(mailer);
        EXPECT_EQ(held_bytes, read_host_file(dir.host("out/" + std::string(c.held))));

        const testing::ProgramResult next = testing::run_tranship(dir.path());
        EXPECT_EQ(0, next.exit_code) << next.stderr_text;
        EXPECT_FALSE(host_file_exists(dir.host("out/" + std::string(c.held))));
        // A flow file's lines are merged into the destination's, line ends and all.
        EXPECT_NE(std::string::npos, read_host_file(dir.host("dst/" + std::string(c.held)))
                                         .find(held_bytes.substr(0, held_bytes.find('\r'))));
        EXPECT_EQ((std::vector<std::string>{}), testing::list_host_dir(dir.host("out")));
    }
}

}  // namespace
}  // namespace tranship
