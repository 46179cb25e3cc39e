/*
 * Interprets the configuration file one line at a time and stores the outcome in the shared run
 * settings. parse_statement cuts and folds the line, splits it into tokens, finds the keyword and
 * lets run_statement pass the tokens to a handler. Handlers return nothing: a refused statement is
 * logged and the next line goes on as usual. Order matters, since ADDRESS entries attach to the
 * newest copy path, LOG opens its file in the sharing mode set so far, and several settings keep
 * the first value given, be it from the command line or the file.
 */
#include "control/config_file.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "common/dos_names.h"
#include "common/path_names.h"
#include "common/run_settings.h"
#include "log/log.h"
#include "platform/platform.h"

namespace tranship {

namespace {

// A new keyword needs a value here, a row in keyword_table and a case in run_statement, whose
// switch has no default to catch a forgotten one.
enum class Keyword {
    wait,
    nowait,
    copy,
    compatible,
    shared,
    log,
    noout,
    loglevel,
    flags,
    task,
    maxsize,
    norename,
    address,
    use_letters,
};

struct KeywordEntry {
    const char* text;
    Keyword keyword;
};

// The size must equal the number of rows. With a row too few the last entry would have a null
// text, which neither the comparison in parse_statement nor the string built in statement_keywords
// can take.
constexpr std::array<KeywordEntry, 14> keyword_table = {{
    {"WAIT", Keyword::wait},
    {"NOWAIT", Keyword::nowait},
    {"COPY", Keyword::copy},
    {"COMPATIBLE", Keyword::compatible},
    {"SHARED", Keyword::shared},
    {"LOG", Keyword::log},
    {"NOOUT", Keyword::noout},
    {"LOGLEVEL", Keyword::loglevel},
    {"FLAGS", Keyword::flags},
    {"TASK", Keyword::task},
    {"MAXSIZE", Keyword::maxsize},
    {"NORENAME", Keyword::norename},
    {"ADDRESS", Keyword::address},
    {"USE_LETTERS", Keyword::use_letters},
}};

constexpr const char* token_separators = " \t\n\f\r\v";

// Drops the first c and everything after it; a text without c stays as it is.
void cut_at(std::string& text, char c) {
    const std::size_t at = text.find(c);
    if (at != std::string::npos) text.resize(at);
}

// Runs of separators count as one and those at the ends are skipped, so a token is never empty and
// a blank line gives no tokens. "  COPY 1  A B" gives COPY, 1, A and B.
std::vector<std::string> split_tokens(const std::string& line) {
    std::vector<std::string> tokens;
    std::size_t start = line.find_first_not_of(token_separators);
    while (start != std::string::npos) {
        const std::size_t end = line.find_first_of(token_separators, start);
        // For the last token end may be npos; the length is then larger than what is left, and
        // substr stops at the end of the line.
        tokens.push_back(line.substr(start, end - start));
        if (end == std::string::npos) break;
        start = line.find_first_not_of(token_separators, end);
    }
    return tokens;
}

// Keeps the low 16 bits, read as a signed number: 40000 becomes -25536, which run_copy then
// refuses as a zone.
int16_t to_int16(int32_t value) { return static_cast<int16_t>(static_cast<uint16_t>(value)); }

int16_t number_of(const std::string& token) { return to_int16(parse_decimal(token.c_str())); }

// There are two separate bands, so 7 to 10 are refused. 0 has to stay invalid because run_loglevel
// uses it for a missing number.
bool valid_log_level(int16_t level) { return (level >= 1 && level <= 6) || (level >= 11 && level <= 16); }

/// The statement's own refusal line after a line that already said why: the
/// log gets both, a configuration check only the reason, one line per fault.
void refuse_after_reason(const char* format, const std::string& statement) {
    if (!settings().check_only) log_message(0, format, statement.c_str());
}

// Expects the keyword, zone, source and destination; further tokens are ignored. The tokens come
// from the upper-cased line, while statement keeps the text as written for the messages.
void run_copy(const std::vector<std::string>& tokens, const std::string& statement) {
    if (tokens.size() < 4) {
        log_message(0, "Bad copy statement: %s", statement.c_str());
        return;
    }
    CopyPath path;
    path.zone = number_of(tokens[1]);
    path.source_dir = tokens[2];
    path.dest_dir = tokens[3];
    // FidoNet zones are 1 to 32767; a word here ("COPY two ...") is a typing
    // error, and zone 0 would never match an ADDRESS entry.
    if (path.zone < 1) {
        log_message(0, "Zone %s is not a number from 1 to 32767.", tokens[1].c_str());
        refuse_after_reason("Bad copy statement: %s", statement);
        return;
    }
    // check_directory also rewrites the text, so the stored directories end in "\" and a file name
    // can be appended directly.
    const bool source_found = check_directory(path.source_dir);
    // A check reports both directories; a run stops at the first.
    const bool dest_found = (source_found || settings().check_only) && check_directory(path.dest_dir);
    if (!source_found || !dest_found) {
        refuse_after_reason("Bad copy statement: %s", statement);
        return;
    }
    // Added after all tests have passed, as the last element, which is where parse_address looks
    // for the path that the following ADDRESS statements belong to.
    settings().copy_paths.push_back(std::move(path));
}

/// Whether a log file could be opened for appending, without creating it:
/// an existing file that is not a directory, or a name in an existing
/// directory.
bool log_file_usable(const std::string& name) {
    platform::FileStatus status;
    platform::DosError error;
    // An existing name settles the question here; the directory is looked at when the name itself
    // cannot be found.
    if (platform::dos_stat(name, &status, &error)) return !status.is_directory;
    std::string directory = name.substr(0, find_file_name(name));
    if (directory.empty()) return true;
    // Takes off the trailing separator for the lookup except where it is the root itself:
    // "C:\LOGS\" becomes "C:\LOGS", while "C:\" and "\" stay whole.
    if (directory.size() > 1 && (directory.back() == '\\' || directory.back() == '/') &&
        directory[directory.size() - 2] != ':') {
        directory.pop_back();
    }
    return platform::dos_stat(directory, &status, &error) && status.is_directory;
}

void run_log(const std::vector<std::string>& tokens, const std::string& statement) {
    RunSettings& run = settings();
    // The name is set when a LOG statement succeeds, so after a refused one a later LOG can still
    // take effect.
    if (!run.log_file_name.empty()) {
        log_message(0, "More than one log: %s", statement.c_str());
        return;
    }
    if (tokens.size() < 2) {
        log_message(0, "Bad log statement: %s", statement.c_str());
        return;
    }
    // A check creates no log file.
    if (run.check_only) {
        if (log_file_usable(tokens[1])) {
            // Recorded in a check too, so that a second LOG statement is reported as it would be
            // in a run.
            run.log_file_name = tokens[1];
        } else {
            log_message(0, "Bad log statement: %s", statement.c_str());
        }
        return;
    }
    platform::DosError error;
    const int16_t handle =
        platform::dos_open(tokens[1], platform::OpenMode::append_create, run.share_mode, &error);
    if (handle < 0) {
        log_message(0, "Bad log statement: %s", statement.c_str());
        return;
    }
    // The log settings own the handle from here on, and shut_down closes it after the End line.
    log_settings().file.reset(handle);
    run.log_file_name = tokens[1];
}

void run_flags(const std::vector<std::string>& tokens, const std::string& statement) {
    RunSettings& run = settings();
    if (!run.flag_dir.empty()) {
        log_message(0, "More than one FlagDir: %s", statement.c_str());
        return;
    }
    if (tokens.size() < 2) {
        log_message(0, "Invalid flags statement: %s", statement.c_str());
        return;
    }
    // check_directory converts the text in place, so the setting is filled before the test and
    // emptied again on failure. An empty flag_dir makes claim_task_flag go on without a flag file
    // and lets a later FLAGS statement try again.
    run.flag_dir = tokens[1];
    if (check_directory(run.flag_dir)) return;
    run.flag_dir.clear();
    refuse_after_reason("Invalid flags statement: %s", statement);
}

void run_task(const std::vector<std::string>& tokens, const std::string& statement) {
    RunSettings& run = settings();
    // A task number from /T or an earlier TASK holds, and this statement is then passed over
    // without even being checked.
    if (run.task_number != 0) return;
    if (tokens.size() >= 2) {
        const int16_t task = number_of(tokens[1]);
        // TASK 0 is accepted but equals no task, since start_up claims a flag for a nonzero number
        // only. TASK 256 is refused.
        if (task >= 0 && task <= 255) {
            run.task_number = task;
            return;
        }
    }
    run.task_number = 0;
    log_message(0, "Invalid task statement: %s", statement.c_str());
}

void run_maxsize(const std::vector<std::string>& tokens, const std::string& statement) {
    RunSettings& run = settings();
    // There is no separate mark for a chosen size: any value other than the default counts as
    // chosen, and this statement is then skipped silently.
    if (run.max_bundle_size != default_max_bundle_size) return;
    if (tokens.size() >= 2) {
        const BundleLimits limits = bundle_limits_from_kilobytes(parse_decimal(tokens[1].c_str()));
        if (limits.max_size > 0) {
            apply_bundle_limits(limits);
            return;
        }
    }
    // All three values are put back together, so that the limits agree with the default size.
    run.max_bundle_size = default_max_bundle_size;
    run.bundle_low_limit = 0;
    run.bundle_high_limit = default_max_bundle_size;
    log_message(0, "Invalid maxsize statement: %s", statement.c_str());
}

// WAIT [seconds] or NOWAIT; the first of them in the run holds.
void run_wait(bool wait, const std::vector<std::string>& tokens) {
    RunSettings& run = settings();
    if (run.wait_mode_set) return;
    run.wait_mode_set = true;
    // run_passes tests for 0 alone, so -1 stands for waiting. With wait_seconds at 0 it sets no
    // deadline: WAIT without a number waits until the mail is moved or the run is interrupted.
    run.wait_mode = wait ? -1 : 0;
    run.wait_seconds = 0;
    if (wait && tokens.size() >= 2) run.wait_seconds = std::max<int32_t>(parse_decimal(tokens[1].c_str()), 0);
}

// No earlier value is looked at, so the last LOGLEVEL in the file holds. An invalid or missing
// number replaces an earlier valid level with 6.
void run_loglevel(const std::vector<std::string>& tokens) {
    const int16_t level = tokens.size() >= 2 ? number_of(tokens[1]) : 0;
    if (valid_log_level(level)) {
        log_settings().level = level;
    } else {
        log_message(0, "Invalid log level, 6 assumed.");
        log_settings().level = 6;
    }
}

void run_statement(Keyword keyword, const std::vector<std::string>& tokens,
                   const std::string& statement) {
    RunSettings& run = settings();
    switch (keyword) {
        case Keyword::wait:
        case Keyword::nowait:
            run_wait(keyword == Keyword::wait, tokens);
            return;
        case Keyword::copy:
            run_copy(tokens, statement);
            return;
        case Keyword::compatible:
        case Keyword::shared:
            // One mark serves both keywords and the /C and /S switches; whichever comes first
            // decides.
            if (run.share_mode_set) return;
            run.share_mode_set = true;
            run.share_mode = keyword == Keyword::shared ? platform::ShareMode::deny_none
                                                        : platform::ShareMode::compatibility;
            return;
        case Keyword::log:
            run_log(tokens, statement);
            return;
        case Keyword::noout:
            run.no_out = true;
            return;
        case Keyword::loglevel:
            run_loglevel(tokens);
            return;
        case Keyword::flags:
            run_flags(tokens, statement);
            return;
        case Keyword::task:
            run_task(tokens, statement);
            return;
        case Keyword::maxsize:
            run_maxsize(tokens, statement);
            return;
        case Keyword::norename:
            run.rename_flavours = false;
            return;
        case Keyword::address:
            // One statement may list several addresses. Each is judged by itself, so a refused
            // entry does not stop those after it.
            for (std::size_t i = 1; i < tokens.size(); ++i) parse_address(tokens[i]);
            return;
        case Keyword::use_letters:
            run.top_bundle_char = 'Z';
            return;
    }
}

/// The value of one part of an address: its number, or -1 (any) when the
/// number is 0 and the part is "*..." or the word ALL.
int16_t address_part(const std::string& part) {
    // For example "280" gives 280, "*" and "ALL" give -1, and "0" gives 0. parse_address refuses a
    // 0 as zone or net but accepts it as node or point.
    const int16_t value = number_of(part);
    if (value != 0) return value;
    std::string word = part;
    fold_upper(word);
    if (!part.empty() && part.front() == '*') return -1;
    if (word == "ALL") return -1;
    return 0;
}

}  // namespace

std::vector<std::string> statement_keywords() {
    std::vector<std::string> words;
    for (const KeywordEntry& entry : keyword_table) words.emplace_back(entry.text);
    return words;
}

void parse_statement(std::string& line) {
    // A zero byte ends the text, as it ends any C string that the rest of
    // the program (and the host) would see.
    cut_at(line, '\0');
    cut_at(line, '\n');
    cut_at(line, '\r');
    cut_at(line, '\x12');
    // Copied after the cuts and before the folding, so messages show the statement in its own
    // letter case and without the line end.
    const std::string statement = line;

    // Folds the whole line, not just the keyword, so directory and log file names reach the
    // handlers in upper case.
    fold_upper(line);
    const std::vector<std::string> tokens = split_tokens(line);
    // Looks at the first token, so a comment mark may be indented. front() needs no test of its
    // own because split_tokens yields no empty tokens.
    if (tokens.empty() || tokens[0].front() == ';' || tokens[0].front() == '%') return;

    // Compares the whole token, so LOG does not catch LOGLEVEL and the order of the table does not
    // affect the result.
    const auto entry = std::find_if(keyword_table.begin(), keyword_table.end(),
                                    [&](const KeywordEntry& e) { return tokens[0] == e.text; });
    if (entry == keyword_table.end()) {
        log_message(0, "Unknown statement: %s", statement.c_str());
        return;
    }
    run_statement(entry->keyword, tokens, statement);
}

bool check_directory(std::string& text) {
    text = dos_path_text(text);
    // The lookup wants no trailing separator, except after a drive letter, where "C:" alone would
    // mean that drive's current directory. "D:\MAIL\" becomes "D:\MAIL", "C:\" goes to "C:" and
    // back, and "\" becomes empty.
    if (!text.empty() && text.back() == '\\') text.pop_back();
    if (!text.empty() && text.back() == ':') text += '\\';

    platform::FileStatus status;
    platform::DosError error;
    // An empty text would name the current directory on the host; here it
    // is what is left of "\" and names nothing.
    const platform::Lookup lookup =
        text.empty() ? platform::Lookup::missing : platform::dos_lookup(text, &status, &error);
    if (lookup == platform::Lookup::error) {
        log_message(0, "Path %s cannot be looked up: %s", text.c_str(),
                    platform::dos_error_text(error).c_str());
        return false;
    }
    if (lookup == platform::Lookup::missing) {
        log_message(0, "Path %s does not exist.", text.c_str());
        return false;
    }
    if (!status.is_directory) {
        log_message(0, "%s not a directory.", text.c_str());
        return false;
    }
    // text cannot be empty here, since an empty one was treated as missing above. A drive root
    // already ends in "\" and gets no second one. After a refusal the caller's text is left
    // converted but without this ending.
    if (text.back() != '\\') text += '\\';
    return true;
}

void parse_address(const std::string& token) {
    std::vector<CopyPath>& paths = settings().copy_paths;
    if (paths.empty()) {
        // No copy path to attach to, nor a zone to default to.
        log_message(0, "Illegal ADDRESS %s without COPY statement", token.c_str());
        return;
    }
    CopyPath& path = paths.back();

    // An entry without a zone takes that of the COPY statement: after COPY 1, "280/107.1" gives
    // zone 1, net 280, node 107 and point 1.
    int16_t zone = path.zone;
    std::string rest = token;
    const std::size_t colon = token.find(':');
    if (colon != std::string::npos) {
        zone = address_part(token.substr(0, colon));
        rest = token.substr(colon + 1);
    }
    int16_t net = 0;
    std::string node_part = rest;
    const std::size_t slash = rest.find('/');
    // Without a slash net stays 0, so a lone number such as "107" is refused below.
    if (slash != std::string::npos) {
        net = address_part(rest.substr(0, slash));
        node_part = rest.substr(slash + 1);
    }
    // A point part (280/107.1, 280/107.*) picks points of the node; without
    // one the entry takes the node and all its points.
    int16_t point = -1;
    const std::size_t dot = node_part.find('.');
    if (dot != std::string::npos) {
        const std::string point_part = node_part.substr(dot + 1);
        // "107." with nothing after the dot counts as having no point part and keeps -1, whereas
        // "107.0" gives point 0.
        if (!point_part.empty()) point = address_part(point_part);
        node_part.resize(dot);
    }
    const int16_t node = address_part(node_part);

    if (zone != 0 && net != 0) {
        // Inserted at the front, so the filters stand in reverse order of the file and front() is
        // the newest, as the message below relies on.
        path.filters.insert(path.filters.begin(), AddressFilter{zone, net, node, point});
        return;
    }
    // The message names the entry before the refused one, or the copy path if there is none, to
    // help find the place in the file. It prints the values as parsed, so a part that gave no
    // number shows as 0.
    if (path.filters.empty()) {
        log_message(0, "Illegal ADDRESS %d:%d/%d following PATH %d %s %s", zone, net, node, path.zone,
                    path.source_dir.c_str(), path.dest_dir.c_str());
    } else {
        const AddressFilter& newest = path.filters.front();
        log_message(0, "Illegal ADDRESS %d:%d/%d following %d:%d/%d.", zone, net, node, newest.zone,
                    newest.net, newest.node);
    }
}

}  // namespace tranship
