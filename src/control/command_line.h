// The command line: switches, the help text, and the configuration file
// name.
#pragma once

#include <span>
#include <string>

namespace tranship {

/// What the GNU long options ask for before anything else happens.
enum class LongOptionAction {
    run,      // go on: a run, or a check (--check sets check_only)
    help,     // --help: the usage on standard output, exit 0
    version,  // --version: name and version on standard output, exit 0
    refused,  // an argument beginning "--" that is none of ours, exit 255
};

struct LongOption {
    const char* name;  // with its "--"
    const char* help;  // one line for --help
};

/// The long options the program knows.
std::span<const LongOption> long_options();

/// The letters of the switches the program knows ("/A", ...; "?" too).
const std::string& switch_letters();

/// Reads every argument that begins with "--" (the others are left to
/// parse_switch): sets check_only and quiet, and logs a refused option at
/// level 0. An unknown option wins over --help and --version, so that a
/// mistyped command line never does anything.
LongOptionAction read_long_options(int argc, char** argv);

/// The --help text, written to standard output.
void print_usage();

/// Runs one command-line argument: a switch ("/" or "-" and a letter, or
/// "?"), or a configuration file name, which is converted in place. The help
/// switch prints the help text and ends the program with exit code 0. Long
/// options ("--...") are read_long_options' and are passed over here.
void parse_switch(std::string& argument);

/// Converts argument in place (upper case, "\" separators), tests that it
/// names a readable regular file, and copies it into name_buffer when it
/// does. kind names the file in the messages ("Config").
bool adopt_config_file(std::string& name_buffer, std::string& argument, const char* kind);

/// Logs the help text at level -1.
void show_help();

}  // namespace tranship
