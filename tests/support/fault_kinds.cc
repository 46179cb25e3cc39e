// What fault plans do the same on every host: the kinds of calls they
// count, the plan in force and its counting; each host's fault table is
// in its own file.
#include <cstdlib>
#include <mutex>

#include "support/fault_plan.h"

namespace tranship::testing {

namespace {

// Points to the caller's own plan, which must live as long as the ScopedFaults that set it.
FaultPlan* active_plan = nullptr;
// Calls may come from the barrier's threads too.
std::mutex plan_lock;

// What a plan for "any" counts: every kind but these four, so cwd and times are in.
bool touches_files(HostCallKind kind) {
    return kind != HostCallKind::clock && kind != HostCallKind::sleep &&
           kind != HostCallKind::terminal && kind != HostCallKind::process;
}

// What a plan for "data" counts. A kind added to the enum counts for "any" at once, but for "data"
// only when it is listed here.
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

// There is no default case, so that a compiler can warn of an enumerator without a name.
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

// Logs the name whatever the plan's kind is, so the log also shows calls that the plan does not
// count.
void log_host_call(const char* name) {
    std::lock_guard<std::mutex> guard(plan_lock);
    if (active_plan) active_plan->call_log.emplace_back(name);
}

// Only calls of the planned kind move the counter. With fail_at 3 the third of them fails, and if
// persistent every later one too; with fail_at 0 the calls are counted and none fails. The error
// is written only when the call is to fail.
bool fault_fires(HostCallKind kind, int* error) {
    std::lock_guard<std::mutex> guard(plan_lock);
    FaultPlan* plan = active_plan;
    if (!plan) return false;
    if (!plan_counts(plan->kind, kind)) return false;
    ++plan->calls;
    if (plan->fail_at <= 0) return false;
    const bool fails = plan->calls == plan->fail_at || (plan->persistent && plan->calls > plan->fail_at);
    if (fails) {
        ++plan->faults;
        *error = plan->error;
    }
    return fails;
}

ScopedFaults::ScopedFaults(FaultPlan& plan) {
    // One plan at a time: a second one would wrap the first's wrappers.
    if (active_plan) std::abort();
    active_plan = &plan;
    install_fault_calls();
}

// fault_fires holds the same lock while it uses the plan, so no call can still touch the plan once
// this returns. Without a plan the wrappers hand every call on.
ScopedFaults::~ScopedFaults() {
    std::lock_guard<std::mutex> guard(plan_lock);
    active_plan = nullptr;
}

}  // namespace tranship::testing
