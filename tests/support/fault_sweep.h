// Fault sweeps: a scene run again and again with the n-th host call of a
// kind failing, n = 1, 2, ..., once and from then on, until a run goes
// through without a fault firing. Every host call the scene makes fails at
// some point of the sweep, and check() sees each outcome.
#pragma once

#include <cerrno>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "support/fault_plan.h"

namespace tranship::testing {

enum class FaultModes { once, persistent, once_and_persistent };

struct SweepOptions {
    std::vector<HostCallKind> kinds{HostCallKind::any};
    std::vector<int> errors{EIO};
    FaultModes modes = FaultModes::once_and_persistent;
    int limit = 20000;  // a series longer than this is taken for one that never ends
};

/// One run of a sweep, as check() sees it.
struct SweepRun {
    HostCallKind kind = HostCallKind::any;
    int error = 0;
    bool persistent = false;
    int fail_at = 0;
    int faults = 0;  // faults fired: 0 on the last run of a series, which went through clean

    bool clean() const { return faults == 0; }
};

/// For every kind, errno and mode of the options, and n = 1, 2, ... until no
/// fault fires: a fresh Scene, setup(scene) without faults, act(scene) with
/// the n-th counted call failing (once, or from then on), and then, without
/// faults, check(scene, result, run), or check(scene, run) when act
/// returns nothing.
template <class Scene, class Setup, class Act, class Check>
void run_fault_sweep(const SweepOptions& options, Setup&& setup, Act&& act, Check&& check) {
    std::vector<bool> modes;
    if (options.modes != FaultModes::persistent) modes.push_back(false);
    if (options.modes != FaultModes::once) modes.push_back(true);
    for (const HostCallKind kind : options.kinds) {
        for (const int error : options.errors) {
            for (const bool persistent : modes) {
                for (int fail_at = 1;; ++fail_at) {
                    SCOPED_TRACE(std::string(host_call_kind_name(kind)) + " calls failing with " +
                                 std::strerror(error) + (persistent ? " for good from call " : " once at call ") +
                                 std::to_string(fail_at));
                    Scene scene;
                    setup(scene);
                    FaultPlan plan;
                    plan.kind = kind;
                    plan.fail_at = fail_at;
                    plan.persistent = persistent;
                    plan.error = error;
                    const auto run = [&] {
                        const SweepRun seen{kind, error, persistent, fail_at, plan.faults};
                        return seen;
                    };
                    if constexpr (std::is_void_v<decltype(act(scene))>) {
                        {
                            ScopedFaults faults(plan);
                            act(scene);
                        }
                        check(scene, run());
                    } else {
                        auto result = [&] {
                            ScopedFaults faults(plan);
                            return act(scene);
                        }();
                        check(scene, result, run());
                    }
                    if (plan.faults == 0) break;
                    if (fail_at >= options.limit) {
                        ADD_FAILURE() << "faults never stop";
                        break;
                    }
                }
            }
        }
    }
}

}  // namespace tranship::testing
