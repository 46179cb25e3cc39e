/*
 * Checks the keyboard, signal, pause and clock functions of the platform layer against the real
 * host. NoTerminal and FakeTerminal swap descriptor 0 and put it back when they are destroyed, so
 * the functions under test see /dev/null or a pseudo-terminal as standard input. A noted signal
 * stays until read_key takes it, so the signal tests read it before they end and leave nothing for
 * the next test.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <pthread.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <csignal>
#include <thread>

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/host_calls.h"

namespace tranship {
namespace {

// Puts /dev/null on standard input while it lives: the way cron and CI run.
class NoTerminal {
public:
    // The duplicate keeps the original input open while descriptor 0 points elsewhere; without it
    // the destructor would have nothing to restore.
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

// User plus system time of the whole process, all threads included; 1 s and 250000 us give 1.25.
double cpu_seconds() {
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const struct timeval& time) { return time.tv_sec + time.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

TEST(Keyboard, NoKeyIsEverWaitingWithoutATerminal) {
    NoTerminal no_terminal;
    // Leaves the (absent) terminal alone.
    platform::KeyboardMode mode;
    EXPECT_FALSE(platform::key_waiting());
    // Standard input that is a pipe with bytes in it is no keyboard.
    int pipe_ends[2];
    ASSERT_EQ(0, pipe(pipe_ends));
    // The byte makes the pipe readable, so a check that only asked whether input is ready would
    // report a key here.
    ASSERT_EQ(1, write(pipe_ends[1], "y", 1));
    const int saved = dup(STDIN_FILENO);
    dup2(pipe_ends[0], STDIN_FILENO);
    EXPECT_FALSE(platform::key_waiting());
    EXPECT_EQ(0, platform::read_key());
    dup2(saved, STDIN_FILENO);
    for (const int fd : {saved, pipe_ends[0], pipe_ends[1]}) close(fd);
}

// A pseudo-terminal on standard input while it lives; typing goes to the
// other end.
class FakeTerminal {
public:
    FakeTerminal() : saved_(dup(STDIN_FILENO)) {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        // The other end can be opened only after grantpt and unlockpt. An early return leaves
        // ready_ false and standard input untouched, and the test is then skipped.
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
        const int slave = open(ptsname(master_), O_RDWR | O_NOCTTY);
        if (slave < 0) return;
        dup2(slave, STDIN_FILENO);
        close(slave);
        ready_ = true;
    }
    ~FakeTerminal() {
        dup2(saved_, STDIN_FILENO);
        close(saved_);
        if (master_ >= 0) close(master_);
    }
    bool ready() const { return ready_; }
    void type(const char* keys) const { (void)!write(master_, keys, std::strlen(keys)); }

private:
    int saved_;
    int master_ = -1;
    bool ready_ = false;
};

tcflag_t local_flags() {
    struct termios mode {};
    tcgetattr(STDIN_FILENO, &mode);
    return mode.c_lflag;
}

TEST(Keyboard, OnATerminalSingleKeysAreReadWithoutEchoWhileTheModeLives) {
    FakeTerminal terminal;
    if (!terminal.ready()) GTEST_SKIP() << "no pseudo-terminal";
    const tcflag_t before = local_flags();
    ASSERT_TRUE(before & ICANON);
    // Typed before the mode begins and read first inside it: changing the mode must not throw away
    // input that is already there.
    terminal.type("k");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(platform::key_waiting());  // a line is not finished yet
    {
        platform::KeyboardMode mode;
        EXPECT_EQ(0u, local_flags() & (ICANON | ECHO));
        terminal.type("x");
        bool waiting = false;
        // Input may take a moment to arrive, so this waits up to 100 times 10 ms, about a second,
        // before it gives up.
        for (int i = 0; i < 100 && !waiting; ++i) {
            waiting = platform::key_waiting();
            if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(waiting);
        EXPECT_EQ('k', platform::read_key());
        EXPECT_EQ('x', platform::read_key());
        EXPECT_FALSE(platform::key_waiting());
    }
    EXPECT_EQ(before, local_flags());
}

TEST(Keyboard, ASignalCountsAsOneKeyPress) {
    NoTerminal no_terminal;
    platform::install_signal_notes();
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        EXPECT_FALSE(platform::signal_noted());
        // raise returns only after the handler has run, so the note can be checked at once.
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
    // A busy loop would use about a second of processor time here; sleeping uses almost none.
    EXPECT_LT(cpu_seconds() - cpu_before, 0.2);
}

TEST(Multitasker, ASignalCutsThePauseShort) {
    platform::install_signal_notes();
    const pthread_t waiting = pthread_self();
    std::thread interrupter([waiting] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Aimed at the sleeping thread itself; a signal to the process could be delivered to the
        // interrupter and leave the sleep alone.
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
    // The run's clock is the host's: between two readings of it.
    const int64_t before = static_cast<int64_t>(platform::real_host_calls().now());
    const int64_t now = platform::clock_now();
    const int64_t after = static_cast<int64_t>(platform::real_host_calls().now());
    EXPECT_LE(before, now);
    EXPECT_LE(now, after);
    // 2040-03-01 12:34:56 local: beyond the 32-bit clock.
    platform::LocalTime local;
    // Years count from 1900 and months from 0, so 140 and 2 are March 2040; weekdays count from
    // Sunday as 0.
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
