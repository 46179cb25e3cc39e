// Positioned reads and writes, and hard links that never replace.
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/host_calls.h"
#include "platform/names.h"
#include "platform/platform_internal.h"

namespace tranship::platform {

using internal::fail;

int64_t dos_read_at(int16_t handle, int64_t offset, void* buffer, std::size_t count, DosError* error) {
    auto* bytes = static_cast<char*>(buffer);
    return internal::transfer_count(internal::transfer_all(count, [&](std::size_t done) {
        return host_calls().pread(handle, bytes + done, count - done,
                                  static_cast<off_t>(offset + static_cast<int64_t>(done)));
    }), error);
}

bool dos_write_at(int16_t handle, int64_t offset, const void* buffer, std::size_t count, DosError* error) {
    const auto* bytes = static_cast<const char*>(buffer);
    const internal::Transfer written = internal::transfer_all(count, [&](std::size_t done) {
        return host_calls().pwrite(handle, bytes + done, count - done,
                                   static_cast<off_t>(offset + static_cast<int64_t>(done)));
    });
    if (written.host_errno != 0) return fail(written.host_errno, error);
    // A write that puts nothing and reports no error is a failure here, not
    // a count for the caller to compare.
    if (written.done < count) return fail(EIO, error);
    return true;
}

bool dos_link(const std::string& from, const std::string& to, DosError* error) {
    internal::ResolvedPath source;
    internal::ResolvedPath target;
    int host_errno = 0;
    // A directory both names share is asked about once.
    internal::DirectoryStatuses statuses;
    if (!internal::resolve_path(from, &source, &host_errno, &statuses)) return fail(host_errno, error);
    if (!internal::resolve_path(to, &target, &host_errno, &statuses)) return fail(host_errno, error);
    internal::IndexChange arriving(target);
    if (host_calls().link(source.host.c_str(), target.host.c_str()) != 0) return fail(errno, error);
    arriving.added(target.name, internal::EntryKind::regular);
    arriving.commit();
    return true;
}

}  // namespace tranship::platform
