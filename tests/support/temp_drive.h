// A temporary host directory mapped to a DOS drive letter, so that examples
// written with C:\OUT\ run as they stand against real files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tranship::testing {

class TempDrive {
public:
    /// Makes a fresh temporary directory and maps the letter to it.
    explicit TempDrive(char letter);
    /// Maps the letter to a directory that exists already (the drive of
    /// the process that started this one), and leaves it in place.
    TempDrive(char letter, const std::string& existing_dir);
    /// Removes the directory tree (when it made it) and unmaps the letter.
    ~TempDrive();
    TempDrive(const TempDrive&) = delete;
    TempDrive& operator=(const TempDrive&) = delete;

    /// The host directory, without a trailing "/".
    const std::string& host_dir() const { return host_dir_; }
    /// "C:\" followed by the relative DOS path.
    std::string dos(const std::string& relative = "") const;
    /// The host path of a relative path written with "/" separators.
    std::string host(const std::string& relative) const;

    /// Writes a file under its exact host spelling, making directories.
    void write(const std::string& relative, const std::string& bytes) const;
    std::string read(const std::string& relative) const;
    bool exists(const std::string& relative) const;
    void make_dir(const std::string& relative) const;
    void remove(const std::string& relative) const;
    void set_mtime(const std::string& relative, int64_t seconds) const;
    /// Host names in a directory, sorted, hidden ones included.
    std::vector<std::string> list(const std::string& relative = "") const;

private:
    char letter_;
    std::string host_dir_;
    bool owned_ = true;
};

/// A temporary directory that is not mapped to a drive.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string host(const std::string& relative) const;

private:
    std::string path_;
};

/// What separates the components of a host path, as messages show them.
#ifdef _WIN32
inline constexpr const char* host_separator = "\\";
#else
inline constexpr const char* host_separator = "/";
#endif

/// A relative path written with "/" separators under a host directory, in
/// the host's own form ("\\" separators on Windows), as the program names it.
std::string host_join(const std::string& directory, const std::string& relative);

/// Whole-file helpers on host paths.
std::string read_host_file(const std::string& path);
void write_host_file(const std::string& path, const std::string& bytes);
bool host_file_exists(const std::string& path);
/// Host names in a directory, sorted, hidden ones included.
std::vector<std::string> list_host_dir(const std::string& path);

}  // namespace tranship::testing
