// Debian's real archivers, driven from tests: make an archive of some files,
// test an archive with the archiver's own check, and extract it.
#pragma once

#include <map>
#include <string>

namespace tranship::testing {

bool have_tool(const std::string& name);

/// Runs a shell command in a directory; the exit status, and what it printed
/// in *output.
int run_in(const std::string& directory, const std::string& command, std::string* output);

struct Archiver {
    const char* tool;       // needed on PATH
    const char* extension;  // the one the archiver wants on its archives
    const char* make;       // %A the archive, %F the files
    const char* test;       // %A; never jlha's, which checks no CRC
    const char* extract;    // %A, %X the (empty) directory to extract into
};

extern const Archiver zip_archiver;
extern const Archiver arj_archiver;
extern const Archiver lzh_archiver;  // made by jlha, tested and extracted by lhasa
extern const Archiver arc_archiver;

/// Archives files (name -> bytes) with the archiver; the archive's bytes, or
/// an empty text after a failed run (with a test failure recorded).
std::string make_archive(const Archiver& archiver, const std::map<std::string, std::string>& files);

/// Tests the archive with the archiver and extracts it: the files found,
/// names in lower case. A failing test or extraction records a test failure.
std::map<std::string, std::string> unpack_archive(const Archiver& archiver, const std::string& bytes);

}  // namespace tranship::testing

#define REQUIRE_TOOL(tool)                                                                  \
    do {                                                                                    \
        if (!::tranship::testing::have_tool(tool)) GTEST_SKIP() << (tool) << " is not installed"; \
    } while (0)
