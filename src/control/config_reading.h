// Finding, opening and reading the configuration file, whose lines go to the
// statement parser in file order.
#pragma once

#include <cstdint>
#include <string>

namespace tranship::config {

/// Without a name on the command line: tranship.cfg in the working
/// directory, else the system's. Returns the name as messages show it.
std::string choose_configuration();

/// Opens the configuration file; -1 with the reason logged when it cannot
/// be read as a file.
int16_t open_configuration(const std::string& name, const std::string& shown);

/// Hands every line of the file to the statement parser, in file order.
/// False, with the reason logged, on a read error: a run on part of its
/// configuration could move mail where it was never meant to go.
bool read_configuration(int16_t handle, const std::string& name);

/// The line of the configuration file being parsed (1 for the first), 0
/// outside the file: the configuration check names it.
int32_t configuration_line();

}  // namespace tranship::config
