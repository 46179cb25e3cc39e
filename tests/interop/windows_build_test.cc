// The Windows program (build-win/tranship.exe, run under wine) against the
// Linux one on the same mixed outbound: the same files with the same bytes
// afterwards, flow-file lines differing only in the form of their host
// paths (Z:\tmp\... where Linux has /tmp/...).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "support/archivers.h"
#include "support/mixed_outbound.h"
#include "support/program_run.h"
#include "support/temp_drive.h"

namespace tranship {
namespace {

using testing::DirFiles;
using testing::read_host_file;
using testing::TempDir;
using testing::write_host_file;

// Built beside the Linux build by scripts/test; scripts/package-windows
// names the one from its zip instead.
std::string windows_program() {
    const char* named = std::getenv("TRANSHIP_WINDOWS_PROGRAM");
    return named != nullptr && *named != '\0' ? named : std::string(TRANSHIP_SOURCE_DIR) + "/build-win/tranship.exe";
}

// wine maps drive Z: to the root of the POSIX file system.
std::string on_drive_z(const std::string& path) { return "Z:" + path; }

// Every file below a directory by its path relative to it.
DirFiles files_below(const std::string& directory) {
    DirFiles files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(directory)) {
        if (!entry.is_regular_file()) continue;
        files[std::filesystem::relative(entry.path(), directory).string()] = read_host_file(entry.path().string());
    }
    return files;
}

bool is_flow_file(const std::string& name) {
    return name.size() > 3 && name.compare(name.size() - 2, 2, "lo") == 0 && name[name.size() - 4] == '.';
}

// A flow file the Windows program wrote, with its host paths in the form
// the Linux program writes them for the Linux root.
std::string as_linux_paths(std::string text, const std::string& windows_root, const std::string& linux_root) {
    std::replace(text.begin(), text.end(), '\\', '/');
    const std::string from = on_drive_z(windows_root);
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + linux_root.size()))
        text.replace(at, from.size(), linux_root);
    return text;
}

TEST(WindowsBuild, MovesAMixedOutboundAsTheLinuxBuildDoes) {
    REQUIRE_TOOL("wine");
    const std::string program = windows_program();
    if (!std::filesystem::exists(program)) GTEST_SKIP() << program << " is not built";
    TempDir linux_dir;
    TempDir windows_dir;
    const testing::MixedOutbound linux_outbound = testing::plan_mixed_outbound(linux_dir.path());
    testing::lay_out(linux_outbound);
    // The same outbound as the Windows program sees it: its flow lines and
    // configuration name the files on drive Z:, the lines as a Windows
    // packer writes them.
    const testing::MixedOutbound windows_outbound = testing::plan_mixed_outbound(on_drive_z(windows_dir.path()));
    const auto lay = [&](const std::string& side, const DirFiles& files) {
        for (auto [name, bytes] : files) {
            if (is_flow_file(name)) std::replace(bytes.begin(), bytes.end(), '/', '\\');
            write_host_file(windows_dir.host(side + "/" + name), bytes);
        }
    };
    lay("src", windows_outbound.source_files);
    lay("dst", windows_outbound.dest_files);
    write_host_file(windows_dir.host("tranship.cfg"), windows_outbound.config);

    const testing::ProgramResult on_linux = testing::run_tranship(linux_dir.path());
    testing::ProgramOptions options;
    options.program = "/usr/bin/wine";
    options.arguments = {program};
    options.working_dir = windows_dir.path();
    const testing::ProgramResult on_windows = testing::run_child_program(options);
    ASSERT_EQ(0, on_linux.exit_code) << on_linux.stderr_text;
    EXPECT_EQ(on_linux.exit_code, on_windows.exit_code) << on_windows.stderr_text;

    for (const char* side : {"src", "dst"}) {
        SCOPED_TRACE(side);
        const DirFiles expected = files_below(linux_dir.host(side));
        DirFiles got = files_below(windows_dir.host(side));
        for (auto& [name, bytes] : got) {
            if (is_flow_file(name)) bytes = as_linux_paths(bytes, windows_dir.path(), linux_dir.path());
        }
        EXPECT_EQ(expected, got);
    }
}

}  // namespace
}  // namespace tranship
