// The ADDRESS entry reader on one token: an entry is added, or the token is
// refused with a line at level 0, never both and never neither.
#include "common/run_settings.h"
#include "control/config_file.h"
#include "fuzz_support.h"
#include "log/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    using namespace tranship;
    using tranship::fuzz::require;
    fuzz::begin_input();
    int errors = 0;
    set_console_sink([&errors](const std::string& line) {
        if (!line.empty() && line[0] == '!') ++errors;
    });
    settings().copy_paths.emplace_back();
    settings().copy_paths.back().zone = 2;
    parse_address(std::string(reinterpret_cast<const char*>(data), size));
    const std::size_t added = settings().copy_paths.back().filters.size();
    set_console_sink([](const std::string&) {});
    require(added <= 1, "one token adds at most one entry");
    require((added == 1) != (errors > 0), "a token is either taken or refused with an error line");
    if (added == 1) {
        const AddressFilter& filter = settings().copy_paths.back().filters.front();
        require(filter.zone != 0 && filter.net != 0, "an entry has a zone and a net");
    }
    return 0;
}
