/*
 * Turns the command line into run settings, in two passes over the arguments. read_long_options
 * takes everything that begins with "--" and answers with one action for the whole line;
 * parse_switch then takes one argument at a time, passes over the long ones, and stores a switch
 * in settings() or hands a file name to adopt_config_file. Switches write straight into the shared
 * record, so of two that set the same field the later one wins. The help texts sit in tables that
 * print_usage and show_help write out.
 */
#include "control/command_line.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "common/dos_names.h"
#include "common/run_settings.h"
#include "common/shared_open.h"
#include "control/config_file.h"
#include "log/log.h"
#include "platform/console.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/names.h"

namespace tranship {

namespace {

constexpr const char* help_lines[] = {
    "The command line for tranship looks like this:",
    "    TRANSHIP [flags] [config-file-name]\n",
    "The optional flags on the line above may be any of:",
    "    /A   -- Copy only specified addresses.",
    "    /C   -- To open files in DOS's \"compatibility\" mode.  If using COMPATIBLE",
    "            mode in the config file, it may also be necessary to use this command",
    "            line flag.",
    "    /H   -- Produces this command line summary.",
    "    /Mnn -- To set the maximum outbound bundle size to nn K bytes.",
    "    /N   -- To operate in NOWAIT mode.",
    "    /O   -- To force the NoOut mode (don't move *.OUT files).",
    "    /R   -- Don't rename outbound *.?UTs and *.?LOs.",
    "    /S   -- To open files in DOS's \"deny none\" file sharing mode.",
    "    /Tnn -- To override the config file Task number.  nn is a decimal number",
    "            between 0 and 255.",
    "    /U   -- Use letters on bundles (i.e. MO8, MO9, MOA, MOB, etc.",
    "    /Wnn -- To override the config file specification and operate in WAIT mode.",
    "            nn is the time to wait in seconds.  0 means wait forever.",
    "    /?   -- Same as /H.",
};

// print_usage lists these rows, but read_long_options compares the names itself: a new row needs a
// branch there too, or the option is listed and still refused. Continuation lines in the help text
// carry 14 blanks to line up with the column that print_usage pads to.
constexpr LongOption long_option_table[] = {
    {"--check", "read the configuration as a run would and print everything it\n"
                "              would refuse or read otherwise than written, as\n"
                "              FILE:LINE: message; end 0 when it is clean, 3 when not;\n"
                "              no flag is claimed and nothing is moved"},
    {"--quiet", "only errors and mail left pending on the console; the log\n"
                "              file is written as always"},
    {"--help", "show this help and end"},
    {"--version", "show the name and version and end"},
};

constexpr const char* usage_head[] = {
    "Usage: tranship [OPTION]... [FLAG]... [CONFIG-FILE]",
    "Moves the mail queued in FidoNet outbounds into the outbound that the mailer",
    "serves, as the COPY statements of CONFIG-FILE say (default: tranship.cfg in",
    "the current directory, else /etc/ftn/tranship.cfg).",
    "",
    "Options:",
};

constexpr const char* usage_flags[] = {
    "",
    "Flags (also written with \"-\", in either case):",
    "  /A      copy only the nodes that ADDRESS statements list",
    "  /C, /S  compatibility or deny-none sharing mode",
    "  /H, /?  the command summary (on standard error)",
    "  /Mnn    bundle size limit of nn kilobytes",
    "  /N      NOWAIT: one pass, busy nodes stay pending",
    "  /O      NOOUT: leave normal-flavour packets (*.OUT) where they are",
    "  /R      NORENAME: do not reconcile flavours by renaming",
    "  /Tnn    task number nn (0 to 255)",
    "  /U      USE_LETTERS: bundle counters run 0-9, then A-Z",
    "  /Wnn    WAIT at most nn seconds for busy nodes (0: no limit)",
    "",
    "Exit status: 0 all mail moved, 1 another run holds the task flag, 2 no COPY",
    "statement, 3 configuration faults (the file could not be read, a statement",
    "was refused; the valid ones still ran), 4 mail could not be moved (a move",
    "failed on a host error), 255 mail still pending (busy nodes, the wait ended).",
    "When several apply: 4, then 3, then 255. See tranship(1).",
};

/// Whether the argument is a switch rather than a file name. An absolute
/// host path also begins with "/"; no switch ever holds a second "/", so an
/// argument that does is a file name.
bool is_switch(const std::string& argument) {
    if (argument.empty()) return false;
    // A leading "-" or "?" decides at once, whatever follows; the search for a second "/" concerns
    // arguments that begin with "/", such as /etc/ftn/tranship.cfg.
    if (argument.front() == '-' || argument.front() == '?') return true;
    return argument.front() == '/' && argument.find('/', 1) == std::string::npos;
}

void set_size_limits(const std::string& argument) {
    // Skipping two characters stays within the string, since case 'M' is reached only with a
    // letter at index 1; for a bare "/M" it points at the terminating zero.
    BundleLimits limits = bundle_limits_from_kilobytes(parse_decimal(argument.c_str() + 2));
    // A negative size, from /M-1 (-1024) or a product that wrapped around, becomes the same three
    // values that RunSettings starts with.
    if (limits.max_size < 0) limits = {default_max_bundle_size, 0, default_max_bundle_size};
    apply_bundle_limits(limits);
}

}  // namespace

std::span<const LongOption> long_options() { return long_option_table; }

const std::string& switch_letters() {
    // Kept by hand in step with the cases of parse_switch.
    static const std::string letters = "ACHMNORSTUW?";
    return letters;
}

LongOptionAction read_long_options(int argc, char** argv) {
    RunSettings& run = settings();
    bool help = false;
    bool version = false;
    bool refused = false;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        // With position 0, rfind tests the beginning only. A bare "--" gets past this test,
        // matches no option below and is refused.
        if (argument.rfind("--", 0) != 0) continue;
        if (argument == "--help") {
            help = true;
        } else if (argument == "--version") {
            version = true;
        } else if (argument == "--check") {
            run.check_only = true;
        } else if (argument == "--quiet") {
            log_settings().quiet = true;
        } else {
            log_message(0, "Unknown option %s refused; see tranship --help.", argument.c_str());
            refused = true;
        }
    }
    // Decided after the whole line is read, so the order of the arguments does not matter:
    // "--version --help" gives help, and one unknown option outweighs both.
    if (refused) return LongOptionAction::refused;
    if (help) return LongOptionAction::help;
    if (version) return LongOptionAction::version;
    return LongOptionAction::run;
}

void print_usage() {
    std::string text;
    for (const char* line : usage_head) text += std::string(line) + "\n";
    for (const LongOption& option : long_option_table) {
        std::string name = std::string("  ") + option.name;
        // Two blanks and a name of at most 12 characters fit; resize would cut a longer name
        // short.
        name.resize(14, ' ');
        text += name + option.help + "\n";
    }
    for (const char* line : usage_flags) text += std::string(line) + "\n";
    platform::output_write(text);
}

void show_help() {
    // Help that was asked for is shown in a quiet run too: quiet keeps the
    // routine lines out of cron's mail, not the answer to /?.
    LogSettings& log = log_settings();
    const bool quiet = log.quiet;
    log.quiet = false;
    for (const char* line : help_lines) log_message(-1, "%s", line);
    log.quiet = quiet;
}

void parse_switch(std::string& argument) {
    RunSettings& run = settings();
    // Without this, is_switch would accept "--quiet" for its leading "-", and the default case
    // would report it as an invalid flag.
    if (argument.rfind("--", 0) == 0) return;
    if (!is_switch(argument)) {
        // A name that cannot be read ends the run: another configuration
        // (the one in the working directory) would move mail elsewhere.
        run.config_file_named = true;
        // Saved before the call below, which rewrites argument in place. A refusal is not cleared
        // here by a later name that can be read.
        run.config_file_shown = argument;
        if (!adopt_config_file(run.config_file_name, argument, "Config")) run.config_file_refused = true;
        return;
    }
    // Only this one character selects the switch, in either case. A lone "/" or "-" has none and
    // ends in the default case.
    const char letter = argument.front() == '?' ? '?' : upper_char(argument.size() > 1 ? argument[1] : '\0');
    switch (letter) {
        case 'A':
            run.only_listed_addresses = true;
            return;
        case 'C':
            run.share_mode = platform::ShareMode::compatibility;
            // Compatibility is also the default of share_mode, so the value alone could not tell
            // that the mode was chosen here.
            run.share_mode_set = true;
            return;
        case 'H':
        case '?':
            show_help();
            // Nothing is open yet: no log file, no task flag, no
            // configuration file.
            std::exit(0);
        case 'M':
            set_size_limits(argument);
            return;
        case 'N':
            run.wait_mode = 0;
            run.wait_mode_set = true;
            // Drops the seconds of an earlier /W, so "/W30 /N" leaves no wait time behind.
            run.wait_seconds = 0;
            return;
        case 'O':
            run.no_out = true;
            return;
        case 'R':
            run.rename_flavours = false;
            return;
        case 'S':
            run.share_mode = platform::ShareMode::deny_none;
            run.share_mode_set = true;
            return;
        case 'T': {
            const int32_t value = parse_decimal(argument.c_str() + 2);
            // Cut to 16 bits before the range test: 300 stays 300 and -1 stays -1, both outside 0
            // to 255 and so task 0, while 65541 becomes 5.
            const int16_t task = static_cast<int16_t>(static_cast<uint16_t>(value));
            run.task_number = task >= 0 && task <= 255 ? task : 0;
            return;
        }
        case 'U':
            run.top_bundle_char = 'Z';
            return;
        case 'W': {
            run.wait_mode = -1;
            run.wait_mode_set = true;
            // A digit must follow the letter directly: "/W" and "/W-5" both give 0, no limit. The
            // max catches numbers that wrap around: 3000000000 is read as -1294967296 and also
            // becomes 0.
            const bool digit = argument.size() > 2 && argument[2] >= '0' && argument[2] <= '9';
            run.wait_seconds = digit ? std::max<int32_t>(parse_decimal(argument.c_str() + 2), 0) : 0;
            return;
        }
        default:
            // The run goes on after an unknown switch, whereas an unknown long option makes
            // read_long_options answer refused.
            log_message(0, "Invalid flag ignored: %s", argument.c_str());
            return;
    }
}

// Tests from the cheapest question to a real open, each failure with its own message. name_buffer
// is assigned only after the last test, so a failure leaves the earlier name in it; argument is
// converted either way.
bool adopt_config_file(std::string& name_buffer, std::string& argument, const char* kind) {
    // Messages name the file as the user wrote it.
    const std::string written = argument;
    argument = dos_path_text(argument);

    platform::FileStatus status;
    platform::DosError error;
    const platform::Lookup lookup = platform::dos_lookup(argument, &status, &error);
    // A lookup that failed is kept apart from a name that is not there, so that the log gives the
    // host's reason.
    if (lookup == platform::Lookup::error) {
        log_message(0, "%s file %s cannot be looked up: %s", kind, written.c_str(),
                    platform::host_error_text(error).c_str());
        return false;
    }
    if (lookup == platform::Lookup::missing) {
        log_message(0, "%s file %s does not exist.", kind, written.c_str());
        return false;
    }
    if (!status.is_regular) {
        log_message(0, "%s file %s is not a file.", kind, written.c_str());
        return false;
    }
    // last_error() below is read after this call: a host call put between them could replace the
    // reason.
    if (!platform::dos_read_access(argument)) {
        log_message(0, "Read access not available for %s file %s: %s", kind, written.c_str(),
                    platform::host_error_text(platform::last_error()).c_str());
        return false;
    }
    // A trial open in the sharing mode set so far, so a /S or /C counts here only if parsed before
    // the name. On failure shared_open has already logged the host's reason, and the line below
    // adds which file it was.
    platform::FileHandle file(shared_open(argument, OpenMode::read_only, settings().share_mode));
    if (!file.is_open()) {
        log_message(0, "Shared read denied for %s file %s", kind, written.c_str());
        return false;
    }
    // Nothing is read here: the handle is closed and only the converted name is passed on.
    file.reset();
    name_buffer = argument;
    return true;
}

}  // namespace tranship
