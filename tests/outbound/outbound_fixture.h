// A source outbound on drive C: and a destination outbound on drive D:, with
// the working values set as the scan sets them before it runs a merger, and
// the source file it hands the merger.
#pragma once

#include <string>

#include "common/durable_move.h"
#include "common/move_support.h"
#include "common/run_settings.h"
#include "common/shared_open.h"
#include "platform/files.h"
#include "support/log_capture.h"
#include "support/scoped_host_calls.h"
#include "support/temp_drive.h"

namespace tranship::testing {

class OutboundPair {
public:
    OutboundPair() : source_('C'), dest_('D') {
        // Each scene's moves start afresh: a sweep's earlier scene may have
        // left a change that could not be undone.
        forget_moves();
        begin_move();
        source_.make_dir("src");
        dest_.make_dir("dst");
        CurrentNode& node = working().current_node;
        node.zone = 2;
        node.net = 1;
        node.node = 2;
        node.node_address_text = "2:1/2";
        node.dest_dir_label = "DST";
    }

    // The files a scene left open go before their drives: Windows removes
    // no directory that holds an open file.
    ~OutboundPair() { source_file_.handle.reset(); }
    OutboundPair(const OutboundPair&) = delete;
    OutboundPair& operator=(const OutboundPair&) = delete;

    const TempDrive& source() const { return source_; }
    const TempDrive& dest() const { return dest_; }
    const LogCapture& log() const { return log_; }
    LogCapture& log() { return log_; }
    static std::string source_dir() { return "C:\\SRC\\"; }
    static std::string dest_dir() { return "D:\\DST\\"; }

    /// Opens the source file as the scan does; false when it is missing.
    bool open_source(const std::string& name) {
        source_file_.handle.reset(shared_open(source_file_.path, source_dir(), name, OpenMode::read_only,
                                              ShareMode::compatibility));
        return source_file_.handle.is_open();
    }
    /// The source that open_source opened, for the merger.
    const SourceFile& source_file() const { return source_file_; }
    void close_source() { source_file_.handle.reset(); }

private:
    SourceFile source_file_;
    LogCapture log_;
    TempDrive source_;
    TempDrive dest_;
};

/// An outbound pair whose flushes return at once, for fault sweeps that
/// run a scene a thousand times: what is durable is not their question, and
/// real syncs would take minutes. Faults wrap these calls, so flushes still
/// fail on plan.
struct QuickOutbounds {
    OutboundPair out;
    testing::ScopedHostCalls fakes;
    QuickOutbounds() {
#ifdef _WIN32
        fakes.set(&platform::HostCalls::FlushFileBuffers, [](HANDLE) -> BOOL { return TRUE; });
#else
        fakes.set(&platform::HostCalls::fdatasync, [](int) { return 0; })
            .set(&platform::HostCalls::start_writeback, [](int) { return 0; })
            .set(&platform::HostCalls::fsync_directory, [](const char*) { return 0; });
#endif
    }
};

/// After a fault run: a change that nothing could take back (every call
/// failing for good, a cut included) is left for the crash journal. Undoing
/// it again once calls work, as the next run would, must give the old file
/// back; true when there was such a change.
inline bool settle_unresolved_move() {
    if (!move_left_unresolved()) return false;
    abandon_move();
    return true;
}

/// Runs a merger as the scan runs it, as one move: committed and its
/// sources deleted when it succeeds, undone whole when it fails.
template <typename Merger>
bool as_one_move(Merger merger) {
    begin_move();
    const bool result = merger();
    if (!result) {
        abandon_move();
    } else if (commit_move()) {
        (void)delete_move_sources();
    } else {
        leave_move_in_doubt();
    }
    return result;
}

}  // namespace tranship::testing
