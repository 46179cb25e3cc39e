#include "control/multitasker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>

namespace tranship {
namespace {

TEST(MultitaskerCalls, PresentOnThisHost) {
    EXPECT_NE(0, detect_desqview());
    end_desqview();
}

TEST(MultitaskerCalls, PauseGivesTheProcessorAwayForASecond) {
    const auto start = std::chrono::steady_clock::now();
    const std::clock_t cpu_start = std::clock();
    desqview_pause();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC;
    EXPECT_GE(wall, 0.9);
    EXPECT_LT(wall, 3.0);
    EXPECT_LT(cpu, 0.2);
}

}  // namespace
}  // namespace tranship
