#include "control/config_file.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <vector>

#include "common/dos_names.h"
#include "common/path_names.h"
#include "common/run_settings.h"
#include "control/config_statements.h"
#include "log/log.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/names.h"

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

// Any number of arguments (ADDRESS entries).
constexpr std::size_t any_count = 1000000;

struct KeywordEntry {
    const char* text;
    Keyword keyword;
    std::size_t arguments;  // the most the statement uses; more are ignored
};

constexpr std::array<KeywordEntry, 14> keyword_table = {{
    {"WAIT", Keyword::wait, 1},
    {"NOWAIT", Keyword::nowait, 0},
    {"COPY", Keyword::copy, 3},
    {"COMPATIBLE", Keyword::compatible, 0},
    {"SHARED", Keyword::shared, 0},
    {"LOG", Keyword::log, 1},
    {"NOOUT", Keyword::noout, 0},
    {"LOGLEVEL", Keyword::loglevel, 1},
    {"FLAGS", Keyword::flags, 1},
    {"TASK", Keyword::task, 1},
    {"MAXSIZE", Keyword::maxsize, 1},
    {"NORENAME", Keyword::norename, 0},
    {"ADDRESS", Keyword::address, any_count},
    {"USE_LETTERS", Keyword::use_letters, 0},
}};

// MAXSIZE in kilobytes whose byte count still fits a signed 32-bit value.
constexpr int64_t largest_maxsize = 2097151;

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

}  // namespace

namespace config {

int16_t number_of(const std::string& token) { return to_int16(parse_decimal(token.c_str())); }

bool is_number_within(const std::string& token, int64_t low, int64_t high) {
    std::size_t start = !token.empty() && token.front() == '+' ? 1 : 0;
    int64_t value = 0;
    const char* end = token.data() + token.size();
    const auto [stopped, failure] = std::from_chars(token.data() + start, end, value);
    return failure == std::errc() && stopped == end && value >= low && value <= high;
}

}  // namespace config

namespace {

using config::is_number_within;
using config::largest_address_part;
using config::number_of;
using config::run_log;

// There are two separate bands, so 7 to 10 are refused. 0 has to stay invalid because run_loglevel
// uses it for a missing number.
bool valid_log_level(int16_t level) { return (level >= 1 && level <= 6) || (level >= 11 && level <= 16); }

/// A statement's number that the run reads otherwise than written: said at
/// level 0 with what the run makes of it, so that it is seen and mended.
void note_number_read_as(const char* keyword, const std::string& written, int32_t value, const char* meaning) {
    log_message(0, "%s %s is read as %d%s", keyword, written.c_str(), value, meaning);
}
/// The statement's own refusal line after a line that already said why: the
/// log gets both, a configuration check only the reason, one line per fault.
void refuse_after_reason(const char* format, const std::string& statement) {
    if (!settings().check_only) log_message(0, format, statement.c_str());
}

void run_copy(const std::vector<std::string>& tokens, const std::vector<std::string>& written,
              const std::string& statement) {
    if (tokens.size() < 4) {
        log_message(0, "Bad copy statement: %s", statement.c_str());
        return;
    }
    CopyPath path;
    path.zone = number_of(tokens[1]);
    path.source_dir = tokens[2];
    path.dest_dir = tokens[3];
    // FidoNet zones are 1 to 32767; a word here ("COPY two ...") is a typing
    // error, zone 0 would never match an ADDRESS entry, and 65538 would be
    // read as zone 2: the mail of one zone moved as another's.
    if (!is_number_within(written[1], 1, largest_address_part)) {
        log_message(0, "Zone %s is not a number from 1 to 32767.", written[1].c_str());
        refuse_after_reason("Bad copy statement: %s", statement);
        return;
    }
    const bool source_found = check_directory(path.source_dir, written[2]);
    // A check reports both directories; a run stops at the first.
    const bool dest_found = (source_found || settings().check_only) && check_directory(path.dest_dir, written[3]);
    if (!source_found || !dest_found) {
        refuse_after_reason("Bad copy statement: %s", statement);
        return;
    }
    settings().copy_paths.push_back(std::move(path));
}

void run_flags(const std::vector<std::string>& tokens, const std::vector<std::string>& written,
               const std::string& statement) {
    RunSettings& run = settings();
    if (!run.flag_dir.empty()) {
        log_message(0, "More than one FlagDir: %s", statement.c_str());
        return;
    }
    if (tokens.size() < 2) {
        log_message(0, "Invalid flags statement: %s", statement.c_str());
        return;
    }
    run.flag_dir = tokens[1];
    if (check_directory(run.flag_dir, written[1])) {
        // The directory stays the task's: another FLAGS would let two runs
        // of one task meet. The claim fails in it and says so again.
        platform::DosError error;
        if (!platform::dos_write_access(run.flag_dir, &error)) {
            log_message(0, "FlagDir %s cannot be written: %s", written[1].c_str(),
                        platform::host_error_text(error).c_str());
        }
        return;
    }
    run.flag_dir.clear();
    refuse_after_reason("Invalid flags statement: %s", statement);
}

void run_task(const std::vector<std::string>& tokens, const std::vector<std::string>& written,
              const std::string& statement) {
    RunSettings& run = settings();
    if (run.task_number != 0) return;
    if (tokens.size() >= 2) {
        const int16_t task = number_of(tokens[1]);
        if (task >= 0 && task <= 255) {
            // Task 0 is no task: nothing keeps two runs of this
            // configuration apart, which is seldom what TASK was meant for.
            if (task == 0 || !is_number_within(written[1], 1, 255)) {
                note_number_read_as("TASK", written[1], task, task == 0 ? ": no task flag" : "");
            }
            run.task_number = task;
            return;
        }
    }
    run.task_number = 0;
    log_message(0, "Invalid task statement: %s", statement.c_str());
}

void run_maxsize(const std::vector<std::string>& tokens, const std::vector<std::string>& written,
                 const std::string& statement) {
    RunSettings& run = settings();
    if (run.max_bundle_size != default_max_bundle_size) return;
    // Beyond 2097151 K the byte count wraps, to a limit nobody wrote.
    if (tokens.size() >= 2 && parse_decimal(tokens[1].c_str()) <= largest_maxsize) {
        const BundleLimits limits = bundle_limits_from_kilobytes(parse_decimal(tokens[1].c_str()));
        if (limits.max_size > 0) {
            if (!is_number_within(written[1], 1, largest_maxsize)) {
                note_number_read_as("MAXSIZE", written[1], parse_decimal(tokens[1].c_str()), " K");
            }
            apply_bundle_limits(limits);
            return;
        }
    }
    run.max_bundle_size = default_max_bundle_size;
    run.bundle_low_limit = 0;
    run.bundle_high_limit = default_max_bundle_size;
    log_message(0, "Invalid maxsize statement: %s", statement.c_str());
}

// WAIT [seconds] or NOWAIT; the first of them in the run holds.
void run_wait(bool wait, const std::vector<std::string>& tokens, const std::vector<std::string>& written) {
    RunSettings& run = settings();
    const int32_t seconds = wait && tokens.size() >= 2 ? std::max<int32_t>(parse_decimal(tokens[1].c_str()), 0) : 0;
    // "WAIT -5" or "WAIT 5m" waits otherwise than written: for ever, or 5 s.
    if (wait && tokens.size() >= 2 && !is_number_within(written[1], 0, std::numeric_limits<int32_t>::max())) {
        note_number_read_as("WAIT", written[1], seconds, seconds == 0 ? ": no time limit" : " seconds");
    }
    if (run.wait_mode_set) return;
    run.wait_mode_set = true;
    run.wait_mode = wait ? -1 : 0;
    run.wait_seconds = seconds;
}

void run_loglevel(const std::vector<std::string>& tokens, const std::vector<std::string>& written) {
    const int16_t level = tokens.size() >= 2 ? number_of(tokens[1]) : 0;
    if (valid_log_level(level)) {
        if (!is_number_within(written[1], 1, 16)) note_number_read_as("LOGLEVEL", written[1], level, "");
        log_settings().level = level;
    } else {
        log_message(0, "Invalid log level, 6 assumed.");
        log_settings().level = 6;
    }
}

void run_statement(Keyword keyword, const std::vector<std::string>& tokens,
                   const std::vector<std::string>& written, const std::string& statement) {
    RunSettings& run = settings();
    switch (keyword) {
        case Keyword::wait:
        case Keyword::nowait:
            run_wait(keyword == Keyword::wait, tokens, written);
            return;
        case Keyword::copy:
            run_copy(tokens, written, statement);
            return;
        case Keyword::compatible:
        case Keyword::shared:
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
            run_loglevel(tokens, written);
            return;
        case Keyword::flags:
            run_flags(tokens, written, statement);
            return;
        case Keyword::task:
            run_task(tokens, written, statement);
            return;
        case Keyword::maxsize:
            run_maxsize(tokens, written, statement);
            return;
        case Keyword::norename:
            run.rename_flavours = false;
            return;
        case Keyword::address:
            for (std::size_t i = 1; i < tokens.size(); ++i) parse_address(tokens[i], written[i]);
            return;
        case Keyword::use_letters:
            run.top_bundle_char = 'Z';
            return;
    }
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
    const std::string statement = line;

    line = upper_case(line);
    const std::vector<std::string> tokens = split_tokens(line);
    // "#" too, as in the configurations of binkd and the tossers beside us.
    if (tokens.empty() || tokens[0].front() == ';' || tokens[0].front() == '%' || tokens[0].front() == '#') return;
    // The tokens in the case they were written in, for messages and numbers.
    const std::vector<std::string> written = split_tokens(statement);

    const auto entry = std::find_if(keyword_table.begin(), keyword_table.end(),
                                    [&](const KeywordEntry& e) { return tokens[0] == e.text; });
    if (entry == keyword_table.end()) {
        log_message(0, "Unknown statement: %s", statement.c_str());
        return;
    }
    // There are no comments after a statement: "NOWAIT # note" would look
    // like one and is not; whatever follows the arguments is ignored.
    if (tokens.size() > entry->arguments + 1) {
        std::string extra;
        for (std::size_t i = entry->arguments + 1; i < written.size(); ++i) {
            if (!extra.empty()) extra += ' ';
            extra += written[i];
        }
        log_message(0, "Words after %s are ignored: %s", entry->text, extra.c_str());
    }
    run_statement(entry->keyword, tokens, written, statement);
}

bool check_directory(std::string& text, const std::string& written) {
    text = dos_path_text(text);
    if (!text.empty() && text.back() == '\\') text.pop_back();
    if (!text.empty() && text.back() == ':') text += '\\';

    platform::FileStatus status;
    platform::DosError error;
    // An empty text would name the current directory on the host; here it
    // is what is left of "\" and names nothing.
    const platform::Lookup lookup =
        text.empty() ? platform::Lookup::missing : platform::dos_lookup(text, &status, &error);
    const char* name = written.empty() ? text.c_str() : written.c_str();
    if (lookup == platform::Lookup::error) {
        log_message(0, "Path %s cannot be looked up: %s", name, platform::host_error_text(error).c_str());
        return false;
    }
    if (lookup == platform::Lookup::missing) {
        log_message(0, "Path %s does not exist.", name);
        return false;
    }
    if (!status.is_directory) {
        log_message(0, "%s not a directory.", name);
        return false;
    }
    if (text.back() != '\\') text += '\\';
    return true;
}

}  // namespace tranship
