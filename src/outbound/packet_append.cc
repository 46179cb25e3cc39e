#include "outbound/packet_append.h"

#include <vector>

#include "control/run_settings.h"
#include "log/log.h"
#include "outbound/flavour.h"
#include "outbound/move_support.h"
#include "outbound/packet_frame.h"
#include "outbound/path_names.h"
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

bool write_at(int16_t handle, int64_t offset, const std::string& bytes) {
    platform::DosError error;
    return platform::dos_seek(handle, offset, platform::SeekOrigin::start, &error) == offset &&
           platform::dos_write(handle, bytes.data(), bytes.size(), &error) ==
               static_cast<int64_t>(bytes.size());
}

bool read_at(int16_t handle, int64_t offset, std::size_t count, std::string* bytes) {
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
    bool created = false;
    if (open_destination(dest_dir, found_name, &created) < 0) {
        log_message(0, "Unable to open %s", work.dest_path.c_str());
        return 0;
    }
    const int16_t dest = work.dest_handle.get();
    const int16_t source = work.source_handle.get();
    const std::string dest_name = work.dest_path.substr(find_file_name(work.dest_path));

    platform::DosError error;
    const int64_t old_length = platform::dos_file_length(dest, &error);
    if (old_length < 0) {
        log_message(0, "Unable to open %s", work.dest_path.c_str());
        work.dest_handle.reset();
        if (created) discard_created(work.dest_path);
        return 0;
    }
    const bool appending = old_length > packet_header_length;
    // Behind a destination that does not end with its terminator, appended
    // messages would be out of a tosser's reach.
    const std::string dest_problem = appending ? check_destination_packet(dest, old_length) : "";
    if (!dest_problem.empty()) {
        log_message(0, "Bad packet %s: %s", work.dest_path.c_str(), dest_problem.c_str());
        work.dest_handle.reset();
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
    // terminator when appending, its few header bytes otherwise. Everything
    // past the old end is written first and the overwritten bytes last, so
    // that until then cutting the file back to its old length undoes the move.
    const int64_t start = appending ? old_length - packet_terminator_length : 0;
    const int64_t read_from = appending ? packet_header_length : 0;
    const std::size_t overlap = static_cast<std::size_t>(old_length - start);
    std::string old_bytes;
    std::string head;
    CopyResult copied = CopyResult::write_failed;
    bool head_tried = false;  // a write into the old bytes was started
    bool head_done = false;   // and it went through whole
    // The source is checked as it is copied, from its header on; a packet
    // found broken is undone like one that could not be read.
    PacketFrameCheck check;
    std::string source_header;
    bool ok = read_at(dest, start, overlap, &old_bytes) && old_bytes.size() == overlap;
    if (ok && appending) {
        copied = read_at(source, 0, packet_header_length, &source_header) ? CopyResult::done
                                                                          : CopyResult::read_failed;
        ok = copied == CopyResult::done;
        check.feed(reinterpret_cast<const unsigned char*>(source_header.data()), source_header.size());
    }
    if (ok) {
        copied = read_at(source, read_from, overlap, &head) ? CopyResult::done : CopyResult::read_failed;
        ok = copied == CopyResult::done;
        check.feed(reinterpret_cast<const unsigned char*>(head.data()), head.size());
    }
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
        head_tried = ok && !head.empty();
        head_done = ok && platform::dos_write(dest, head.data(), head.size(), &error) ==
                              static_cast<int64_t>(head.size());
        ok = head_done;
    }
    ok = ok && make_durable(dest, work.dest_path, work.dest_name_new);

    if (!ok) {
        // A source that cannot be read to its end stays like one that could
        // not be written: deleting it would lose the messages not copied.
        if (copied == CopyResult::bad_packet) {
            log_message(0, "Bad packet %s: %s", work.source_path.c_str(), source_problem.c_str());
        } else if (copied == CopyResult::read_failed) {
            log_message(0, "Unable to read input file %s", work.source_path.c_str());
        } else {
            log_message(0, "Unable to write %s", work.dest_path.c_str());
        }
        // A write into the old bytes that fails may still have put part of
        // them, so the old bytes go back whenever one was started. When they
        // cannot, the file is left whole as merged rather than cut into a
        // torn packet; the source stays, so at worst its messages arrive
        // twice, never half. When no write goes through any more, the old
        // bytes hold what the last whole write left there.
        bool back_to_old = !head_tried || write_at(dest, start, old_bytes);
        if (!back_to_old && !write_at(dest, start, head)) back_to_old = !head_done;
        if (back_to_old) (void)platform::dos_set_length(dest, old_length, &error);
        (void)platform::dos_flush(dest, &error);
        work.dest_handle.reset();
        if (created) discard_created(work.dest_path);
        return 0;
    }
    // The data is on disk already; a failing close cannot take it back.
    work.dest_handle.reset();
    return -1;
}

}  // namespace tranship
