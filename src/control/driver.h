// The run from start to end: start-up, passes over the copy paths, shutdown.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace tranship {

struct CopyPath;
enum class OutboundKind : int16_t;

inline constexpr const char* version_string = "Tranship " TRANSHIP_VERSION;

/// The whole run; returns the exit code for the system.
int run_program(int argc, char** argv);

/// Banner, command line, configuration file, task flag, Start line, sweep,
/// multitasker: 0 ready, 1 task flag not claimed, 2 no COPY, -1 no config.
int16_t start_up(int argc, char** argv);

/// Passes over all copy paths until nothing is pending or waiting ends;
/// returns 0 or -1 (pending).
int16_t run_passes();

/// --check: the command line and the configuration file read as a run reads
/// them, without a log file, a task flag or a move; each refusal printed on
/// standard output as FILE:LINE: and the log's text. 0 clean, 3 faults.
int check_configuration(int argc, char** argv);

/// End line, task flag removed, files closed, lists freed.
void shut_down(int16_t exit_code);

/// The scan that a pass runs for each copy path and kind. Tests put their
/// own in; nullptr puts scan_outbound back.
using ScanFunction = int16_t (*)(const CopyPath&, const std::string& pattern, OutboundKind);
void set_scan_function(ScanFunction scan);

}  // namespace tranship
