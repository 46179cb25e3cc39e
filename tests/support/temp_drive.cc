/*
 * Gives tests temporary host directories, optionally mapped to a DOS drive letter, and small
 * helpers for the files in them. A TempDrive makes or adopts a directory and maps its letter; its
 * file methods turn a relative path into a host path through host() and hand it to the free
 * helpers or the filesystem library. Destruction unmaps the letter and deletes the tree if this
 * object made it. TempDir does the same without a drive. Errors while deleting are ignored, so
 * clean-up does not throw.
 */
#include "support/temp_drive.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#ifdef _WIN32
#include <chrono>
#include <random>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#endif

#include "platform/testing.h"

namespace fs = std::filesystem;

namespace tranship::testing {

namespace {
std::string make_temp_dir() {
#ifdef _WIN32
    // No mkdtemp: a random name, made only when it is free.
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const fs::path path = fs::temp_directory_path() / ("tranship-test-" + std::to_string(random()));
        std::error_code error;
        // False means that the name is taken or the directory could not be made; both lead to
        // another random name, up to 100 tries.
        if (fs::create_directory(path, error)) return path.string();
    }
    std::abort();
#else
    std::string pattern = (fs::temp_directory_path() / "tranship-test-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so pattern holds the real path afterwards.
    if (!mkdtemp(pattern.data())) std::abort();
    return pattern;
#endif
}
}  // namespace

// A file that cannot be opened reads as an empty string, the same as an empty file;
// host_file_exists tells them apart. Binary mode keeps line endings as they are.
std::string read_host_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_host_file(const std::string& path, const std::string& bytes) {
    // The stream would not create missing parent directories; a failure here throws.
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool host_file_exists(const std::string& path) {
    std::error_code ignored;
    // Looks at the link itself, so a dangling symbolic link counts as existing.
    return fs::exists(fs::symlink_status(path, ignored));
}

TempDrive::TempDrive(char letter) : letter_(letter), host_dir_(make_temp_dir()) {
    platform::map_drive(letter_, host_dir_);
}

TempDrive::TempDrive(char letter, const std::string& existing_dir)
    : letter_(letter), host_dir_(existing_dir), owned_(false) {
    platform::map_drive(letter_, host_dir_);
}

TempDrive::~TempDrive() {
    // The letter is unmapped first, so it never points at a directory that is being deleted.
    platform::map_drive(letter_, "");
    if (!owned_) return;
    std::error_code ignored;
    fs::remove_all(host_dir_, ignored);
}

std::string TempDrive::dos(const std::string& relative) const {
    // For letter C, "OUT/a.txt" gives C:\OUT\a.txt, and an empty path gives the root, C:\.
    std::string text = std::string(1, letter_) + ":\\" + relative;
    std::replace(text.begin(), text.end(), '/', '\\');
    return text;
}

std::string host_join(const std::string& directory, const std::string& relative) {
#ifdef _WIN32
    std::string native = relative;
    std::replace(native.begin(), native.end(), '/', '\\');
    return directory + "\\" + native;
#else
    return directory + "/" + relative;
#endif
}

std::string TempDrive::host(const std::string& relative) const {
    // The empty case avoids a trailing separator after the directory.
    return relative.empty() ? host_dir_ : host_join(host_dir_, relative);
}

std::string TempDir::host(const std::string& relative) const { return host_join(path_, relative); }

void TempDrive::write(const std::string& relative, const std::string& bytes) const {
    write_host_file(host(relative), bytes);
}

std::string TempDrive::read(const std::string& relative) const {
    return read_host_file(host(relative));
}

bool TempDrive::exists(const std::string& relative) const {
    return host_file_exists(host(relative));
}

void TempDrive::make_dir(const std::string& relative) const { fs::create_directories(host(relative)); }

void TempDrive::remove(const std::string& relative) const {
    std::error_code ignored;
    // Takes a whole tree as well as a single file, and a path that is absent is no error.
    fs::remove_all(host(relative), ignored);
}

void TempDrive::set_mtime(const std::string& relative, int64_t seconds) const {
#ifdef _WIN32
    // The file clock may count from another epoch than Unix time, so the seconds are converted
    // rather than used directly.
    const auto when = std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(seconds)));
    std::error_code ignored;
    fs::last_write_time(host(relative), when, ignored);
#else
    struct timespec times[2];
    times[0].tv_sec = static_cast<time_t>(seconds);
    times[0].tv_nsec = 0;
    // Entry 0 is the access time and entry 1 the modification time; both get the same value.
    times[1] = times[0];
    utimensat(AT_FDCWD, host(relative).c_str(), times, 0);
#endif
}

std::vector<std::string> list_host_dir(const std::string& path) {
    std::vector<std::string> names;
    std::error_code ignored;
    // With the error code given, a directory that cannot be opened yields an empty list instead of
    // an exception.
    for (const auto& entry : fs::directory_iterator(path, ignored)) {
        names.push_back(entry.path().filename().string());
    }
    // Directory iteration has no defined order; sorting makes lists comparable between runs and
    // hosts.
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> TempDrive::list(const std::string& relative) const {
    return list_host_dir(host(relative));
}

TempDir::TempDir() : path_(make_temp_dir()) {}

TempDir::~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

}  // namespace tranship::testing
