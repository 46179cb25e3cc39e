// The kinds of host calls that fault plans count, the same on every host.
#include "support/fault_plan.h"

namespace tranship::testing {

namespace {

bool touches_files(HostCallKind kind) {
    return kind != HostCallKind::clock && kind != HostCallKind::sleep &&
           kind != HostCallKind::terminal && kind != HostCallKind::process;
}

bool moves_data(HostCallKind kind) {
    switch (kind) {
        case HostCallKind::open:
        case HostCallKind::read:
        case HostCallKind::write:
        case HostCallKind::seek:
        case HostCallKind::flush:
        case HostCallKind::rename:
        case HostCallKind::remove:
            return true;
        default:
            return false;
    }
}

}  // namespace

bool plan_counts(HostCallKind planned, HostCallKind kind) {
    if (planned == HostCallKind::any) return touches_files(kind);
    if (planned == HostCallKind::data) return moves_data(kind);
    return planned == kind;
}

const char* host_call_kind_name(HostCallKind kind) {
    switch (kind) {
        case HostCallKind::any: return "any";
        case HostCallKind::data: return "data";
        case HostCallKind::open: return "open";
        case HostCallKind::read: return "read";
        case HostCallKind::write: return "write";
        case HostCallKind::seek: return "seek";
        case HostCallKind::flush: return "flush";
        case HostCallKind::rename: return "rename";
        case HostCallKind::remove: return "remove";
        case HostCallKind::status: return "status";
        case HostCallKind::truncate: return "truncate";
        case HostCallKind::close: return "close";
        case HostCallKind::access: return "access";
        case HostCallKind::times: return "times";
        case HostCallKind::directory: return "directory";
        case HostCallKind::make_directory: return "make_directory";
        case HostCallKind::cwd: return "cwd";
        case HostCallKind::clock: return "clock";
        case HostCallKind::sleep: return "sleep";
        case HostCallKind::terminal: return "terminal";
        case HostCallKind::process: return "process";
    }
    return "?";
}

}  // namespace tranship::testing
