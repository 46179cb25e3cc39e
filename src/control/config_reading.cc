#include "control/config_reading.h"

#include <cstddef>
#include <string>
#include <vector>

#include "common/dos_names.h"
#include "common/run_settings.h"
#include "common/shared_open.h"
#include "control/config_file.h"
#include "control/driver.h"
#include "log/log.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/names.h"

namespace tranship {

namespace {

// Lines are handed to the parser in pieces of at most this many characters
// (line feed included), so a longer line reaches it as several lines.
constexpr std::size_t longest_line_piece = 16383;
constexpr std::size_t read_block_size = 16384;

const char* the_system_configuration = system_configuration;

int32_t line_being_read = 0;

}  // namespace

namespace config {

std::string choose_configuration() {
    RunSettings& run = settings();
    if (run.config_file_named) return run.config_file_shown;
    platform::FileStatus status;
    platform::DosError error;
    if (platform::dos_lookup(run.config_file_name, &status, &error) != platform::Lookup::missing) {
        return "tranship.cfg";
    }
    const std::string system = dos_path_text(the_system_configuration);
    if (platform::dos_lookup(system, &status, &error) == platform::Lookup::missing) {
        return std::string("tranship.cfg, nor ") + the_system_configuration;
    }
    run.config_file_name = system;
    return the_system_configuration;
}

int16_t open_configuration(const std::string& name, const std::string& shown) {
    platform::FileStatus status;
    platform::DosError error;
    // A directory opens on the host but reads nothing; DOS refuses to open
    // it, and so does the program. A name that cannot be looked up is not
    // opened either.
    const platform::Lookup lookup = platform::dos_lookup(name, &status, &error);
    std::string reason;
    if (lookup == platform::Lookup::found && status.is_directory) {
        reason = "is a directory";
    } else if (lookup == platform::Lookup::error) {
        reason = platform::host_error_text(error);
    } else {
        const int16_t handle =
            platform::dos_open(name, platform::OpenMode::read_only, settings().share_mode, &error);
        if (handle >= 0) return handle;
        reason = platform::host_error_text(error);
    }
    log_message(0, "Unable to open configuration file: %s: %s", shown.c_str(), reason.c_str());
    return -1;
}

int32_t configuration_line() { return line_being_read; }

bool read_configuration(int16_t handle, const std::string& name) {
    std::vector<char> block(read_block_size);
    std::string line;
    platform::DosError error;
    // The pieces of an over-long line all carry that line's number.
    int32_t next_line = 1;
    for (;;) {
        const int64_t count = platform::dos_read(handle, block.data(), block.size(), &error);
        if (count < 0) {
            log_reason(error, name);
            log_message(0, "Unable to read configuration file: %s", platform::shown_path(name).c_str());
            return false;
        }
        if (count == 0) break;
        for (int64_t i = 0; i < count; ++i) {
            const char c = block[static_cast<std::size_t>(i)];
            line += c;
            if (c == '\n' || line.size() == longest_line_piece) {
                line_being_read = next_line;
                if (c == '\n') ++next_line;
                parse_statement(line);
                line.clear();
            }
        }
    }
    line_being_read = next_line;
    if (!line.empty()) parse_statement(line);
    line_being_read = 0;
    return true;
}

}  // namespace config

void set_system_configuration(const char* path) {
    the_system_configuration = path ? path : system_configuration;
}

}  // namespace tranship
