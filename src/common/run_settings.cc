/*
 * Holds the run's settings and working values in two file-wide objects, handed out by reference so
 * that every caller sees the same state, and converts numbers for them in wrapping 32-bit
 * arithmetic.
 */
#include "common/run_settings.h"

#include <cstdio>

#include "common/durable_move.h"
#include "log/log.h"

namespace tranship {

namespace {
RunSettings the_settings;
WorkingValues the_working_values;
}  // namespace

RunSettings& settings() { return the_settings; }
WorkingValues& working() { return the_working_values; }

// Only the low byte of the task number shows: 26 and 282 both give "1a". The terminating zero is
// part of the string, so its length is 4 and it must be written by size.
std::string flag_contents() {
    if (the_settings.task_number == 0) return {};
    char digits[8];
    std::snprintf(digits, sizeof digits, "%02x\n", static_cast<unsigned>(the_settings.task_number & 0xff));
    return std::string(digits, 3) + '\0';
}

void reset_run_state() {
    the_settings = RunSettings{};
    the_working_values = WorkingValues{};
    log_settings() = LogSettings{};
    forget_moves();
    forget_journals();
}

// For 100 kilobytes the limits are 102400, 12800 and 128000. From 2097152 kilobytes on the size no
// longer fits, and that value wraps to -2147483648.
BundleLimits bundle_limits_from_kilobytes(int32_t kilobytes) {
    // Unsigned arithmetic gives the 32-bit wrap-around without undefined
    // behaviour; the results are read back as signed values.
    const uint32_t max_size = static_cast<uint32_t>(kilobytes) << 10;
    const int32_t max_signed = static_cast<int32_t>(max_size);
    const int32_t low = max_signed >> 3;  // arithmetic shift keeps the sign
    const uint32_t high = max_size + 2u * static_cast<uint32_t>(low);
    return {max_signed, low, static_cast<int32_t>(high)};
}

void apply_bundle_limits(const BundleLimits& limits) {
    RunSettings& run = the_settings;
    run.max_bundle_size = limits.max_size;
    run.bundle_low_limit = limits.low_limit;
    run.bundle_high_limit = limits.high_limit;
    log_message(11, "MAXSIZE = %ld (%ld to %ld)", static_cast<long>(run.max_bundle_size),
                static_cast<long>(run.bundle_low_limit), static_cast<long>(run.bundle_high_limit));
}

// The text must end in a zero, which stops every loop. "  -12K" gives -12.
int32_t parse_decimal(const char* text) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    while (*p == ' ' || (*p >= 9 && *p <= 13)) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    // Unsigned, so that too many digits wrap instead of overflowing: "4294967297" gives 1, and
    // "-2147483648" still comes out exact.
    uint32_t value = 0;
    while (*p >= '0' && *p <= '9') {
        value = value * 10u + static_cast<uint32_t>(*p - '0');
        ++p;
    }
    if (negative) value = 0u - value;
    return static_cast<int32_t>(value);
}

}  // namespace tranship
