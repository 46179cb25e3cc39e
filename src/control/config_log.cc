// The LOG statement: the log file opened for appending, or tested when the
// run only checks the configuration.
#include "control/config_statements.h"

#include <string>
#include <vector>

#include "common/path_names.h"
#include "common/run_settings.h"
#include "log/log.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/names.h"

namespace tranship::config {

namespace {

/// Whether this user could open a log file for appending, without creating
/// it: an existing file that is not a directory and may be written, or a
/// name in an existing directory that may be written; else the host's
/// reason in *reason.
bool log_file_usable(const std::string& name, std::string* reason) {
    platform::FileStatus status;
    platform::DosError error;
    std::string target = name;
    if (!platform::dos_stat(name, &status, &error)) {
        target = name.substr(0, find_file_name(name));
        if (target.size() > 1 && (target.back() == '\\' || target.back() == '/') &&
            target[target.size() - 2] != ':') {
            target.pop_back();
        }
        if (target.empty()) target = ".";
        if (!platform::dos_stat(target, &status, &error)) {
            *reason = platform::host_error_text(error);
            return false;
        }
        if (!status.is_directory) {
            *reason = "not a directory";
            return false;
        }
    } else if (status.is_directory) {
        *reason = "is a directory";
        return false;
    }
    if (platform::dos_write_access(target, &error)) return true;
    *reason = platform::host_error_text(error);
    return false;
}

}  // namespace

void run_log(const std::vector<std::string>& tokens, const std::string& statement) {
    RunSettings& run = settings();
    if (!run.log_file_name.empty()) {
        log_message(0, "More than one log: %s", statement.c_str());
        return;
    }
    if (tokens.size() < 2) {
        log_message(0, "Bad log statement: %s", statement.c_str());
        return;
    }
    // A check creates no log file.
    if (run.check_only) {
        std::string reason;
        if (log_file_usable(tokens[1], &reason)) {
            run.log_file_name = tokens[1];
        } else {
            log_message(0, "Bad log statement: %s (%s)", statement.c_str(), reason.c_str());
        }
        return;
    }
    platform::DosError error;
    const int16_t handle =
        platform::dos_open(tokens[1], platform::OpenMode::append_create, run.share_mode, &error);
    if (handle < 0) {
        log_message(0, "Bad log statement: %s (%s)", statement.c_str(), platform::host_error_text(error).c_str());
        return;
    }
    open_log_file(handle);
    run.log_file_name = tokens[1];
}

}  // namespace tranship::config
