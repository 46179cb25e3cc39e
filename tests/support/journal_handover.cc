#include "support/journal_handover.h"

#include <filesystem>

#include "common/journal_format.h"
#include "common/move_journal.h"
#include "support/temp_drive.h"

namespace tranship::testing {

namespace {

// A process number above the kernel's highest: never alive.
constexpr const char* gone_pid = "4194303";

}  // namespace

bool recover_as_next_run(const std::string& host_dir, const std::string& dos_dir,
                         const std::vector<std::string>& source_dirs) {
    bool found = false;
    for (const std::string& name : list_host_dir(host_dir)) {
        if (name.size() != 12 || name.rfind("ts", 0) != 0 || name.substr(8) != ".jnl") continue;
        found = true;
        const std::string path = host_dir + "/" + name;
        std::string text = read_host_file(path);
        const std::size_t line_end = text.find('\n');
        if (line_end == std::string::npos) continue;
        // "H version pid start boot host task CRC": the pid goes, the CRC is
        // made anew.
        std::string header = text.substr(0, line_end);
        header = header.substr(0, header.rfind(' '));
        const std::size_t pid_at = header.find(' ', 2) + 1;
        const std::size_t pid_end = header.find(' ', pid_at);
        header = header.substr(0, pid_at) + gone_pid + header.substr(pid_end);
        text = journal::framed(header) + text.substr(line_end + 1);
        std::filesystem::remove(path);
        write_host_file(host_dir + "/ts3fffff.jnl", text);
    }
    if (found) recover_journals(dos_dir, source_dirs);
    return found;
}

}  // namespace tranship::testing
