#include "control/driver.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "bundle/current_bundle.h"
#include "common/dos_names.h"
#include "common/flag_names.h"
#include "common/move_journal.h"
#include "common/path_names.h"
#include "common/run_settings.h"
#include "common/shared_open.h"
#include "control/command_line.h"
#include "control/config_file.h"
#include "control/config_reading.h"
#include "control/multitasker.h"
#include "log/log.h"
#include "outbound/busy_flags.h"
#include "outbound/outbound_scan.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/names.h"

namespace tranship {

namespace {

using config::choose_configuration;
using config::configuration_line;
using config::open_configuration;
using config::read_configuration;

constexpr const char* program_description = "Moves mail between FidoNet outbounds";

ScanFunction the_scan_function = nullptr;

// Level-0 lines made while the command line and the configuration were
// read: statements refused, numbers read otherwise than written.
bool configuration_faulty = false;

ScanResult scan(const CopyPath& path, const std::string& pattern, OutboundKind kind) {
    return (the_scan_function ? the_scan_function : scan_outbound)(path, pattern, kind);
}

/// Claims the task flag, open in *flag once held: 0 claimed (or no flag to
/// claim), 1 another run holds it, 4 it could not be claimed for another
/// reason (its journal could not be written, a host error).
int16_t claim_task_flag(platform::FileHandle* flag) {
    RunSettings& run = settings();
    WorkingValues& work = working();
    run.task_extension = task_extension(run.task_number);
    if (run.flag_dir.empty()) return exit_status::nothing_pending;

    const std::string flag_path = task_flag_path(split_path(run.flag_dir).directory, run.task_extension);
    work.task_flag_path = flag_path;
    FlagClaim claim = claim_flag(flag_path);
    *flag = std::move(claim.handle);
    if (claim.result == ClaimResult::claimed) return exit_status::nothing_pending;
    // The flag belongs to another run and must outlive this one.
    work.task_flag_path.clear();
    if (claim.result == ClaimResult::failed) return exit_status::mail_not_moved;
    // Only a flag that is there is another run's; a claim that failed on a
    // full disk or a directory we may not write is no busy task.
    platform::FileStatus status;
    platform::DosError error;
    if (platform::dos_lookup(flag_path, &status, &error) == platform::Lookup::missing) {
        return exit_status::mail_not_moved;
    }
    return exit_status::task_flag_held;
}

// The destination outbounds of the run, each once.
std::vector<std::string> destination_dirs() {
    std::vector<std::string> dirs;
    for (const CopyPath& path : settings().copy_paths) {
        if (std::find(dirs.begin(), dirs.end(), path.dest_dir) == dirs.end())
            dirs.push_back(path.dest_dir);
    }
    return dirs;
}

// Puts right what runs that died left in the journals of our outbounds.
void recover_earlier_runs() {
    for (const std::string& dir : destination_dirs()) {
        std::vector<std::string> sources;
        for (const CopyPath& path : settings().copy_paths) {
            if (path.dest_dir == dir) sources.push_back(path.source_dir);
        }
        recover_journals(dir, sources);
    }
}

ScanResult one_pass() {
    ScanResult result;
    for (const CopyPath& path : settings().copy_paths) {
        result |= scan(path, "????????.?LO", OutboundKind::flow_file);
        result |= scan(path, "????????.?UT", OutboundKind::packet);
        result |= scan(path, "????????.REQ", OutboundKind::request_list);
    }
    return result;
}

int16_t interrupted() {
    (void)platform::read_key();
    log_message(0, "Program interrupted.  Mail is still pending.");
    return exit_status::mail_pending;
}

// The rank of an exit code among the outcomes of a run.
int exit_code_weight(int16_t code) {
    switch (code) {
        case exit_status::mail_not_moved: return 4;
        case exit_status::configuration_faults: return 3;
        case exit_status::nothing_pending: return 0;
        default: return 1;  // pending, task held, no COPY: nothing went wrong
    }
}

}  // namespace

int16_t weightier_exit_code(int16_t a, int16_t b) { return exit_code_weight(b) > exit_code_weight(a) ? b : a; }

void set_scan_function(ScanFunction scan_function) { the_scan_function = scan_function; }

int run_program(int argc, char** argv) {
    platform::open_standard_streams();
    platform::install_signal_notes();
    // Long options come first: --help, --version and a mistyped option end
    // here, before any configuration is read or any flag claimed.
    switch (read_long_options(argc, argv)) {
        case LongOptionAction::help:
            print_usage();
            return 0;
        case LongOptionAction::version:
            platform::output_write(std::string(version_string) + "\n");
            return 0;
        case LongOptionAction::refused:
            return exit_status::configuration_faults;
        case LongOptionAction::run:
            break;
    }
    if (settings().check_only) return check_configuration(argc, argv);
    int16_t code = start_up(argc, argv);
    if (code == 0) code = run_passes();
    return shut_down(code);
}

int16_t start_up(int argc, char** argv) {
    RunSettings& run = settings();
    configuration_faulty = false;

    log_message(-1, "%s  %s", version_string, program_description);
    // What the command line and the configuration refuse before the LOG
    // statement reaches the log file too.
    hold_lines_for_log_file(true);
    const int64_t errors_before = error_count();
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        parse_switch(argument);
    }
    if (run.config_file_refused) {
        hold_lines_for_log_file(false);
        return exit_status::configuration_faults;
    }

    {
        const std::string shown = choose_configuration();
        platform::FileHandle config(open_configuration(run.config_file_name, shown));
        const bool read = config.is_open() && read_configuration(config.get(), run.config_file_name);
        hold_lines_for_log_file(false);
        if (!read) return exit_status::configuration_faults;
    }
    configuration_faulty = error_count() != errors_before;

    platform::FileHandle task_flag;
    // The task flag is journaled with the first destination outbound, where
    // the next run finds it should this one die holding it.
    if (!run.copy_paths.empty()) use_journal(run.copy_paths.front().dest_dir);
    if (run.task_number != 0) {
        // The first try's lines wait: when a flag left by a run that is
        // gone refuses it, recovery removes that flag and the second try
        // says what holds, once.
        const int first_try = open_log_section();
        int16_t claimed = claim_task_flag(&task_flag);
        if (claimed != exit_status::nothing_pending) drop_log_section(first_try);
        release_log_sections();
        if (claimed != exit_status::nothing_pending) {
            // A flag left by a run that is gone does not keep the task.
            recover_earlier_runs();
            claimed = claim_task_flag(&task_flag);
        }
        if (claimed != exit_status::nothing_pending) return claimed;
    }

    log_message(5, "Start %s", version_string);
    if (task_flag.is_open()) {
        // The flag now holds exactly the Start line, so whoever finds it can
        // tell which run holds the task and since when.
        stamp_task_flag(task_flag.get(), message_line());
        task_flag.reset();
    }

    recover_earlier_runs();
    if (!run.copy_paths.empty()) sweep_empty_bundles();
    if (detect_desqview() != 0) run.multitasker_present = true;
    return run.copy_paths.empty() ? exit_status::no_copy : exit_status::nothing_pending;
}

int16_t run_passes() {
    RunSettings& run = settings();
    // The mail of a failed move stays in the source and is not waited for,
    // but the run must not look like one that moved everything.
    bool failed = false;
    const auto finish = [&failed](int16_t code) -> int16_t {
        return failed ? exit_status::mail_not_moved : code;
    };
    // The terminal gives single keystrokes without echo while the run
    // waits, and is put back on every way out.
    std::optional<platform::KeyboardMode> keyboard;
    for (;;) {
        const ScanResult pass = one_pass();
        failed = failed || pass.failed;
        if (!pass.pending) return finish(exit_status::nothing_pending);
        // A signal stops the pass between two files; it ends the run like a
        // key pressed while waiting, in NOWAIT mode too.
        if (platform::signal_noted()) return finish(interrupted());
        if (run.wait_mode == 0) {
            log_message(0, "Mail is still pending.  NOWAIT was specified.");
            return finish(exit_status::mail_pending);
        }
        if (run.first_wait) {
            log_message(5, "Waiting for busy nodes.  Any key aborts.");
            run.first_wait = false;
            keyboard.emplace();
            // Keys typed ahead do not abort the wait. A signal is no
            // keystroke: it is kept, and ends the wait at once.
            while (!platform::signal_noted() && platform::key_waiting()) (void)platform::read_key();
            if (platform::signal_noted()) return finish(interrupted());
            if (run.wait_seconds > 0) run.wait_deadline = today().last_stamp + run.wait_seconds;
        } else {
            if (platform::key_waiting()) return finish(interrupted());
            if (run.wait_seconds > 0 && platform::clock_now() >= run.wait_deadline) {
                log_message(0, "Wait time expired.  Mail is still pending.");
                return finish(exit_status::mail_pending);
            }
        }
        if (run.multitasker_present) desqview_pause();
    }
}

int check_configuration(int argc, char** argv) {
    RunSettings& run = settings();
    std::string file_label;
    int32_t faults = 0;
    // Every refusal becomes one line: where it is, and the log's own text.
    set_error_sink([&](const std::string& text) {
        ++faults;
        std::string line;
        if (configuration_line() > 0) {
            line = file_label + ":" + std::to_string(configuration_line()) + ": " + text + "\n";
        } else {
            line = "tranship: " + text + "\n";
        }
        platform::output_write(line);
    });
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        parse_switch(argument);
    }
    const std::string shown = run.config_file_refused ? std::string() : choose_configuration();
    std::string host_name;
    file_label = platform::host_path_of(run.config_file_name, &host_name) ? host_name
                                                                           : run.config_file_name;
    if (!run.config_file_refused) {
        platform::FileHandle config(open_configuration(run.config_file_name, shown));
        if (config.is_open()) {
            (void)read_configuration(config.get(), run.config_file_name);
            if (run.copy_paths.empty()) {
                platform::output_write(file_label + ": no COPY statement: nothing would be moved\n");
                ++faults;
            }
        }
    }
    set_error_sink(nullptr);
    if (faults == 0 && !log_settings().quiet) platform::output_write(file_label + ": configuration is clean\n");
    run.copy_paths.clear();
    return faults == 0 ? 0 : 3;
}

int16_t shut_down(int16_t exit_code) {
    RunSettings& run = settings();
    WorkingValues& work = working();

    if (configuration_faulty) exit_code = weightier_exit_code(exit_code, exit_status::configuration_faults);
    configuration_faulty = false;
    if (platform::new_files_given_to_directory_owner()) {
        log_message(1, "Run as root: the files it made belong to the owner and group of their directory");
    }
    // The flag goes before the End line, which stays the last line of the
    // log: a flag left behind keeps every later run of the task out.
    if (!work.task_flag_path.empty()) {
        if (!release_flag(work.task_flag_path)) exit_code = exit_status::mail_not_moved;
        work.task_flag_path.clear();
    }
    // A journal kept for the next run means something is left to put right.
    if (!close_journals()) exit_code = exit_status::mail_not_moved;
    if (exit_code == exit_status::mail_not_moved) log_message(0, "Mail could not be moved.  See the errors above.");
    log_message(5, "End %s, Errorlevel %d", version_string, exit_code);
    if (run.multitasker_present) end_desqview();
    log_settings().file.reset();
    run.busy_nodes.clear();
    run.failed_files.clear();
    run.copy_paths.clear();
    return exit_code;
}

}  // namespace tranship
