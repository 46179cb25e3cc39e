/*
 * Opens files by handle through dos_open. The overload with directory and name only joins the two
 * and passes the result on; the full-path one opens, retries once after a refused access and logs
 * a final failure through log_reason.
 */
#include "common/shared_open.h"

#include "log/log.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/names.h"

namespace tranship {

int16_t shared_open(std::string& path, const std::string& directory, const std::string& name,
                    OpenMode mode, ShareMode share_mode, platform::DosError* error) {
    path = directory + name;
    return shared_open(path, mode, share_mode, error);
}

int16_t shared_open(const std::string& path, OpenMode mode, ShareMode share_mode, platform::DosError* reason) {
    platform::DosError error;
    int16_t handle = platform::dos_open(path, mode, share_mode, &error);
    // Also after a refusal in compatibility mode: another program's open may
    // be gone by the second attempt.
    if (handle < 0 && error.code == platform::DosErrorCode::access_denied) {
        // Overwrites error, so the log line and *reason tell of the second attempt.
        handle = platform::dos_open(path, mode, platform::ShareMode::compatibility, &error);
    }
    if (handle < 0) log_reason(error, path);
    // Written on success too: callers must judge by the handle's sign.
    if (reason) *reason = error;
    return handle;
}

void log_reason(const platform::DosError& error, const std::string& path) {
    log_message(0, "%s %s", platform::dos_error_text(error).c_str(), platform::shown_path(path).c_str());
}

}  // namespace tranship
