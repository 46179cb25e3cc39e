// The command line: switches, the help text, and the configuration file
// name.
#pragma once

#include <string>

namespace tranship {

/// Runs one command-line argument: a switch ("/" or "-" and a letter, or
/// "?"), or a configuration file name, which is converted in place. The help
/// switch prints the help text and ends the program with exit code 0.
void parse_switch(std::string& argument);

/// Converts argument in place (upper case, "\" separators), tests that it
/// names a readable regular file, and copies it into name_buffer when it
/// does. kind names the file in the messages ("Config").
bool adopt_config_file(std::string& name_buffer, std::string& argument, const char* kind);

/// Logs the help text at level -1.
void show_help();

}  // namespace tranship
