// The configuration parser on the lines of one input, against a drive with
// two directories that COPY and FLAGS statements can name.
#include <cctype>

#include "common/run_settings.h"
#include "control/config_file.h"
#include "fuzz_support.h"

namespace {

// An empty name fails, as does one without the closing backslash: "C:\OUT\" passes, "C:\OUT" and
// "C:\out\" do not. Only a to z count as lower case, so bytes above 127 pass whatever the locale.
bool in_program_form(const std::string& directory) {
    if (directory.empty() || directory.back() != '\\') return false;
    for (const char c : directory)
        if (c >= 'a' && c <= 'z') return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    using namespace tranship;
    using tranship::fuzz::require;
    fuzz::begin_input();
    fuzz::make_dir('C', "in");
    fuzz::make_dir('C', "out");
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::size_t start = 0;
    while (start < text.size()) {
        // Each line keeps its newline, and a last line without one is parsed too: "A\nB" gives
        // "A\n" and then "B". Zero bytes stay inside a line.
        const std::size_t end = text.find('\n', start);
        std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end + 1 - start);
        start = end == std::string::npos ? text.size() : end + 1;
        parse_statement(line);
    }
    for (const CopyPath& path : settings().copy_paths) {
        require(in_program_form(path.source_dir) && in_program_form(path.dest_dir),
                "copy directories are upper case and end in a backslash");
    }
    return 0;
}
