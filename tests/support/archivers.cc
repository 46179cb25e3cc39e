/*
 * Runs real archivers through the shell so that tests can make, test and extract archives with
 * them. An Archiver holds command templates; substitute fills in their marks, and run_in executes
 * the line in a directory and hands back the exit status and the printed text. make_archive and
 * unpack_archive each work in a TempDir of their own, so only the archive's bytes pass between
 * them, and a failed command becomes a recorded test failure that carries the command line and its
 * output.
 */
#include "support/archivers.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>

#include "support/temp_drive.h"

namespace fs = std::filesystem;

namespace tranship::testing {

namespace {
std::string substitute(std::string text, const std::string& mark, const std::string& with) {
    // The search resumes after the inserted text, so a replacement that itself contains the mark
    // is not expanded again.
    for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + with.size()))
        text.replace(at, mark.size(), with);
    return text;
}
}  // namespace

const Archiver zip_archiver = {"zip", "zip", "zip -q %A %F", "unzip -t %A", "unzip -q -o %A -d %X"};
const Archiver arj_archiver = {"arj", "arj", "arj a -y %A %F", "arj t -y %A", "arj e -y %A %X/"};
const Archiver lzh_archiver = {"jlha", "lzh", "jlha a %A %F", "lhasa t %A", "lhasa xw=%X %A"};
const Archiver arc_archiver = {"arc", "arc", "arc a %A %F", "arc t %A", "cd %X && arc x ../%A"};

bool have_tool(const std::string& name) {
    return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

int run_in(const std::string& directory, const std::string& command, std::string* output) {
    // The log's path is used after the cd, so directory has to be absolute. The parentheses send
    // the output of every part of a compound command there.
    const std::string log = directory + "/.command-output";
    const int status = std::system(("cd '" + directory + "' && (" + command + ") >'" + log + "' 2>&1").c_str());
    *output = read_host_file(log);
    fs::remove(log);
    // -1 stands for a shell that was ended by a signal and so has no exit status.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string make_archive(const Archiver& archiver, const std::map<std::string, std::string>& files) {
    TempDir work;
    std::string names;
    for (const auto& [name, bytes] : files) {
        write_host_file(work.host("in/" + name), bytes);
        names += " " + name;
    }
    const std::string archive = std::string("../made.") + archiver.extension;
    const std::string line = substitute(substitute(archiver.make, "%A", archive), "%F", names);
    std::string output;
    const int status = run_in(work.host("in"), line, &output);
    EXPECT_EQ(0, status) << line << "\n" << output;
    return status == 0 ? read_host_file(work.host(std::string("made.") + archiver.extension)) : "";
}

std::map<std::string, std::string> unpack_archive(const Archiver& archiver, const std::string& bytes) {
    TempDir work;
    const std::string archive = std::string("check.") + archiver.extension;
    write_host_file(work.host(archive), bytes);
    std::string output;
    const std::string test = substitute(archiver.test, "%A", archive);
    EXPECT_EQ(0, run_in(work.path(), test, &output)) << test << "\n" << output;
    fs::create_directories(work.host("x"));
    // The arc template reaches the archive as ../%A, which works because x lies directly below the
    // directory that holds it.
    const std::string extract = substitute(substitute(archiver.extract, "%A", archive), "%X", "x");
    EXPECT_EQ(0, run_in(work.path(), extract, &output)) << extract << "\n" << output;
    std::map<std::string, std::string> found;
    for (const auto& entry : fs::directory_iterator(work.host("x"))) {
        std::string name = entry.path().filename().string();
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        found[name] = read_host_file(entry.path().string());
    }
    return found;
}

}  // namespace tranship::testing
