// The configuration file's keyword statements, the directory test of COPY
// and FLAGS, and the ADDRESS entry reader.
#pragma once

#include <string>
#include <vector>

namespace tranship {

/// Runs one line of the configuration file (the text as read, line end
/// included; it may be changed). Refusals are logged at level 0 with the
/// statement as written; no statement ends the run.
void parse_statement(std::string& line);

/// Puts a directory text into the program's form (upper case, "\"
/// separators, ending in "\") and tests that it names an existing
/// directory, logging why when it does not: with the name as the
/// configuration wrote it, when given.
bool check_directory(std::string& text, const std::string& written = {});

/// Adds one ADDRESS entry (zone:net/node or net/node, each part a number,
/// "*" or ALL) to the newest copy path, or reports why it cannot, showing
/// the entry as written when given.
void parse_address(const std::string& token, const std::string& written = {});

/// The keywords of the statements, in matching order.
std::vector<std::string> statement_keywords();

}  // namespace tranship
