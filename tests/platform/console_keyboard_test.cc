#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "platform/host_calls.h"
#include "platform/platform.h"

namespace tranship {
namespace {

// Puts /dev/null on standard input while it lives: the way cron and CI run.
class NoTerminal {
public:
    NoTerminal() : saved_(dup(STDIN_FILENO)) {
        const int null_input = open("/dev/null", O_RDONLY);
        dup2(null_input, STDIN_FILENO);
        close(null_input);
    }
    ~NoTerminal() {
        dup2(saved_, STDIN_FILENO);
        close(saved_);
    }

private:
    int saved_;
};

double cpu_seconds() {
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const struct timeval& time) { return time.tv_sec + time.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

TEST(Keyboard, NoKeyIsEverWaitingWithoutATerminal) {
    NoTerminal no_terminal;
    EXPECT_FALSE(platform::key_waiting());
    // Leaves the (absent) terminal alone.
    platform::KeyboardMode mode;
    EXPECT_FALSE(platform::key_waiting());
}

TEST(Keyboard, ASignalCountsAsOneKeyPress) {
    NoTerminal no_terminal;
    platform::install_signal_notes();
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        EXPECT_FALSE(platform::signal_noted());
        ASSERT_EQ(0, raise(signal_number));
        EXPECT_TRUE(platform::signal_noted()) << signal_number;
        EXPECT_TRUE(platform::key_waiting());
        EXPECT_EQ(3, platform::read_key());
        EXPECT_FALSE(platform::signal_noted());
        EXPECT_FALSE(platform::key_waiting());
    }
}

TEST(Multitasker, PauseSleepsAboutASecondWithoutSpinning) {
    const double cpu_before = cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    platform::pause_one_second();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(990));
    EXPECT_LT(elapsed, std::chrono::seconds(5));
    EXPECT_LT(cpu_seconds() - cpu_before, 0.2);
}

TEST(Multitasker, ASignalCutsThePauseShort) {
    platform::install_signal_notes();
    const pthread_t waiting = pthread_self();
    std::thread interrupter([waiting] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        pthread_kill(waiting, SIGTERM);
    });
    const auto start = std::chrono::steady_clock::now();
    platform::pause_one_second();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    interrupter.join();
    EXPECT_LT(elapsed, std::chrono::milliseconds(900));
    EXPECT_TRUE(platform::signal_noted());
    EXPECT_EQ(3, platform::read_key());
}

TEST(Clock, LocalTimeAndBack) {
    EXPECT_EQ(static_cast<int64_t>(platform::real_host_calls().now()) / 10,
              platform::clock_now() / 10);
    // 2040-03-01 12:34:56 local: beyond the 32-bit clock.
    platform::LocalTime local;
    local.year = 140;
    local.month = 2;
    local.day = 1;
    local.hour = 12;
    local.minute = 34;
    local.second = 56;
    const int64_t seconds = platform::make_time(local);
    EXPECT_GT(seconds, int64_t{INT32_MAX});
    const platform::LocalTime back = platform::local_time(seconds);
    EXPECT_EQ(140, back.year);
    EXPECT_EQ(2, back.month);
    EXPECT_EQ(1, back.day);
    EXPECT_EQ(12, back.hour);
    EXPECT_EQ(34, back.minute);
    EXPECT_EQ(56, back.second);
    EXPECT_EQ(4, back.weekday);  // a Thursday
}

}  // namespace
}  // namespace tranship
