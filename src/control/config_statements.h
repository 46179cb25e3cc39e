// What the statements of the configuration file share across its files: how
// they read numbers, and the LOG statement, which has a file of its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tranship::config {

/// The largest FidoNet zone, net, node or point number.
constexpr int64_t largest_address_part = 32767;

/// A token as the run reads a number, kept to 16 bits.
int16_t number_of(const std::string& token);

/// Whether the token is a decimal number as it stands (an optional sign, then
/// only digits) from low to high. The run reads any token as a number: "2x"
/// as 2, "abc" as 0, and 65538 in a 16-bit field as 2; a check reports
/// every token it would read otherwise than written.
bool is_number_within(const std::string& token, int64_t low, int64_t high);

/// Runs a LOG statement: opens the log file (a check only tests that it
/// could), or logs why it cannot.
void run_log(const std::vector<std::string>& tokens, const std::string& statement);

}  // namespace tranship::config
