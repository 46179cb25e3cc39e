#include "outbound/packet_append.h"

#include <vector>

#include "common/durable_move.h"
#include "common/move_support.h"
#include "common/path_names.h"
#include "common/run_settings.h"
#include "log/log.h"
#include "outbound/flavour.h"
#include "outbound/packet_frame.h"
#include "platform/platform.h"

namespace tranship {

namespace {

constexpr std::size_t copy_block = 1 << 20;

enum class CopyResult { done, read_failed, write_failed, bad_packet };

// Copies the source from its current position to the destination's; the
// check sees every byte on the way.
CopyResult copy_rest(int16_t source, int16_t dest, PacketFrameCheck* check) {
    // One buffer for the run: filling a fresh megabyte for every packet
    // costs more than copying a small packet.
    static std::vector<char> buffer(copy_block);
    for (;;) {
        // A packet found broken is not copied any further.
        if (check->broken()) return CopyResult::bad_packet;
        platform::DosError error;
        const int64_t got = platform::dos_read(source, buffer.data(), buffer.size(), &error);
        if (got < 0) return CopyResult::read_failed;
        if (got == 0) return CopyResult::done;
        check->feed(reinterpret_cast<const unsigned char*>(buffer.data()), static_cast<std::size_t>(got));
        if (platform::dos_write(dest, buffer.data(), static_cast<std::size_t>(got), &error) != got)
            return CopyResult::write_failed;
    }
}

bool read_text_at(int16_t handle, int64_t offset, std::size_t count, std::string* bytes) {
    platform::DosError error;
    bytes->assign(count, '\0');
    if (platform::dos_seek(handle, offset, platform::SeekOrigin::start, &error) != offset) return false;
    const int64_t got = platform::dos_read(handle, bytes->data(), count, &error);
    if (got < 0) return false;
    bytes->resize(static_cast<std::size_t>(got));
    return true;
}

}  // namespace

int16_t append_packet(const std::string& dest_dir, const std::string& found_name) {
    WorkingValues& work = working();
    const CurrentNode& node = work.current_node;
    DestinationFile destination = open_destination(dest_dir, found_name);
    if (!destination.handle.is_open()) {
        log_message(0, "Unable to open %s", destination.path.c_str());
        if (destination.change >= 0) (void)undo_change(destination.change, -1, Overwrite::untouched);
        return 0;
    }
    const int16_t dest = destination.handle.get();
    const int16_t source = work.source_handle.get();
    const std::string& dest_path = destination.path;
    const std::string dest_name = dest_path.substr(find_file_name(dest_path));

    platform::DosError error;
    const int64_t old_length = platform::dos_file_length(dest, &error);
    if (old_length < 0) {
        log_message(0, "Unable to open %s", dest_path.c_str());
        (void)undo_change(destination.change, dest, Overwrite::untouched);
        destination.handle.reset();
        return 0;
    }
    const bool appending = old_length > packet_header_length;
    // Behind a destination that does not end with its terminator, appended
    // messages would be out of a tosser's reach.
    const std::string dest_problem = appending ? check_destination_packet(dest, old_length) : "";
    if (!dest_problem.empty()) {
        log_message(0, "Bad packet %s: %s", dest_path.c_str(), dest_problem.c_str());
        destination.handle.reset();
        return 0;
    }
    if (appending) {
        log_message(3, "Copy %-12s -> %-12s Add %s", dest_name.c_str(), node.dest_dir_label.c_str(),
                    node.node_address_text.c_str());
    } else {
        log_message(3, "Copy %-12s -> %-12s     %s", dest_name.c_str(), node.dest_dir_label.c_str(),
                    node.node_address_text.c_str());
    }

    // The incoming bytes replace the destination from `start` on: its
    // terminator when appending, its few header bytes otherwise. Those old
    // bytes are journaled before anything is written. Everything past the
    // old end goes first and the overwritten bytes last, so that a failure
    // before that last write is undone by the old length alone.
    const int64_t start = appending ? old_length - packet_terminator_length : 0;
    const int64_t read_from = appending ? packet_header_length : 0;
    const std::size_t overlap = static_cast<std::size_t>(old_length - start);
    int change = destination.change;
    if (!note_changed_file(dest, dest_path, old_length,
                           {ByteRange{start, static_cast<int64_t>(overlap)}}, destination.renamed_from,
                           &change)) {
        log_message(0, "Unable to write %s", dest_path.c_str());
        destination.handle.reset();
        return 0;
    }
    // The source is checked as it is copied, from its header on; a packet
    // found broken is undone like one that could not be read.
    PacketFrameCheck check;
    std::string source_header;
    std::string head;
    CopyResult copied = CopyResult::done;
    if (appending) {
        copied = read_text_at(source, 0, packet_header_length, &source_header) ? CopyResult::done
                                                                          : CopyResult::read_failed;
        check.feed(reinterpret_cast<const unsigned char*>(source_header.data()), source_header.size());
    }
    if (copied == CopyResult::done) {
        copied = read_text_at(source, read_from, overlap, &head) ? CopyResult::done : CopyResult::read_failed;
        check.feed(reinterpret_cast<const unsigned char*>(head.data()), head.size());
    }
    bool ok = copied == CopyResult::done;
    Overwrite overwrite = Overwrite::untouched;
    if (ok) {
        ok = platform::dos_seek(dest, old_length, platform::SeekOrigin::start, &error) == old_length;
        copied = ok ? copy_rest(source, dest, &check) : CopyResult::write_failed;
        ok = copied == CopyResult::done;
    }
    std::string source_problem;
    if ((ok || copied == CopyResult::bad_packet) && !check.finish(&source_problem)) {
        copied = CopyResult::bad_packet;
        ok = false;
    }
    if (ok) {
        ok = platform::dos_seek(dest, start, platform::SeekOrigin::start, &error) == start;
        if (ok && !head.empty()) overwrite = Overwrite::started;
        ok = ok && platform::dos_write(dest, head.data(), head.size(), &error) ==
                       static_cast<int64_t>(head.size());
        if (ok && !head.empty()) overwrite = Overwrite::complete;
    }
    ok = ok && make_durable(dest, dest_path, destination.name_new);

    if (!ok) {
        // A source that cannot be read to its end stays like one that could
        // not be written: deleting it would lose the messages not copied.
        if (copied == CopyResult::bad_packet) {
            log_message(0, "Bad packet %s: %s", work.source_path.c_str(), source_problem.c_str());
        } else if (copied == CopyResult::read_failed) {
            log_message(0, "Unable to read input file %s", work.source_path.c_str());
        } else {
            log_message(0, "Unable to write %s", dest_path.c_str());
        }
        (void)undo_change(change, dest, overwrite);
        destination.handle.reset();
        return 0;
    }
    // The data is on disk already; a failing close cannot take it back.
    destination.handle.reset();
    return -1;
}

}  // namespace tranship
