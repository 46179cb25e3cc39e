// The flow-file and request-list merges on a destination and a source text
// taken from one input; the first byte of the source picks the merge.
#include <set>

#include "common/move_support.h"
#include "common/run_settings.h"
#include "common/shared_open.h"
#include "fuzz_support.h"
#include "outbound/flow_merge.h"
#include "outbound/request_merge.h"
#include "platform/files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    using namespace tranship;
    using tranship::fuzz::require;
    fuzz::begin_input();
    const fuzz::SplitInput input = fuzz::split_input(data, size);
    const std::string& dest = input.first;
    const std::string& source = input.second;
    const bool flow = !source.empty() && (static_cast<unsigned char>(source[0]) & 1) != 0;
    const std::string name = flow ? "00010002.FLO" : "00010002.REQ";
    const std::string host_name = flow ? "00010002.flo" : "00010002.req";

    const bool had_dest = !dest.empty();
    if (had_dest) fuzz::write_file('D', host_name, dest);
    fuzz::write_file('C', host_name, source);
    WorkingValues& work = working();
    work.current_node.node_address_text = "2:1/2";
    SourceFile source_file;
    source_file.handle.reset(shared_open(source_file.path, "C:\\", name, OpenMode::read_only,
                                         ShareMode::compatibility));
    require(source_file.handle.is_open(), "the source opens");
    const bool result = flow ? merge_flow_file(source_file, "C:\\", "D:\\", name)
                             : merge_request_file(source_file, "D:\\", name);
    source_file.handle.reset();

    bool exists = false;
    const std::string after = fuzz::read_file('D', host_name, &exists);
    require(fuzz::read_file('C', host_name) == source, "the source is never written");
    if (!result) {
        require(exists == had_dest && after == dest, "a failed merge leaves the destination as it was");
        return 0;
    }
    require(after.compare(0, dest.size(), dest) == 0, "the destination's text stays in front");
    // Every line of the source is a whole line of the result (blind to case
    // in a request list): added, or there already. Bundle lines name files
    // that do not exist here, and a missing bundle's line goes.
    std::set<std::string> result_lines;
    for (std::string_view line : split_lines(after)) result_lines.insert(flow ? std::string(line) : upper_case(line));
    for (std::string_view line : split_lines(source)) {
        if (flow && (line.front() == '#' || line.front() == '^')) continue;
        const std::string wanted = flow ? std::string(line) : upper_case(line);
        require(result_lines.count(wanted) != 0, "every source line is in the result");
    }
    return 0;
}
