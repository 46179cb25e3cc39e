// The run from start to end: start-up, passes over the copy paths, shutdown.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace tranship {

struct CopyPath;
struct ScanResult;
enum class OutboundKind : int16_t;

inline constexpr const char* version_string = "Tranship " TRANSHIP_VERSION;

/// The exit codes, as the End line shows them (the system keeps the low 8
/// bits: -1 is 255).
namespace exit_status {
inline constexpr int16_t nothing_pending = 0;
inline constexpr int16_t task_flag_held = 1;       // by another run that is alive
inline constexpr int16_t no_copy = 2;
inline constexpr int16_t configuration_faults = 3;  // not read, or statements refused
inline constexpr int16_t mail_not_moved = 4;        // a move (or its journal) failed
inline constexpr int16_t mail_pending = -1;         // busy nodes, the wait ended
}  // namespace exit_status

/// Of two outcomes of one run, the one the exit code tells: a failed move,
/// then configuration faults, then mail pending, then nothing pending.
int16_t weightier_exit_code(int16_t a, int16_t b);

/// The configuration read when the command line names none and the working
/// directory holds no tranship.cfg: where the package installs the example.
inline constexpr const char* system_configuration = "/etc/ftn/tranship.cfg";

/// The whole run; returns the exit code for the system.
int run_program(int argc, char** argv);

/// Banner, command line, configuration file, task flag, Start line, sweep,
/// multitasker: 0 ready, 1 task flag held by another run, 2 no COPY, 3 the
/// configuration could not be read, 4 the task flag or its journal could not
/// be made. Statements refused on the way do not stop it: the run ends 3
/// after it has moved what the valid ones allow.
int16_t start_up(int argc, char** argv);

/// Passes over all copy paths until nothing is pending or waiting ends;
/// returns 0, -1 when mail is still pending, 4 when a move failed in any pass.
int16_t run_passes();

/// --check: the command line and the configuration file read as a run reads
/// them, without a log file, a task flag or a move; each refusal printed on
/// standard output as FILE:LINE: and the log's text. 0 clean, 3 faults.
int check_configuration(int argc, char** argv);

/// Task flag removed, End line, files closed, lists freed. Returns the exit
/// code: the one given, 3 when statements were refused at start-up, 4 when
/// the task flag could not be removed or a journal had to be kept; then
/// "Mail could not be moved." goes before the End line.
int16_t shut_down(int16_t exit_code);

/// Where the system configuration is looked for (tests); nullptr puts
/// system_configuration back.
void set_system_configuration(const char* path);

/// The scan that a pass runs for each copy path and kind. Tests put their
/// own in; nullptr puts scan_outbound back.
using ScanFunction = ScanResult (*)(const CopyPath&, const std::string& pattern, OutboundKind);
void set_scan_function(ScanFunction scan);

}  // namespace tranship
