#include "outbound/packet_append.h"

#include <algorithm>
#include <vector>

#include "common/durable_move.h"
#include "common/file_io.h"
#include "common/move_support.h"
#include "common/path_names.h"
#include "common/run_settings.h"
#include "common/shared_open.h"
#include "log/log.h"
#include "outbound/flavour.h"
#include "outbound/packet_frame.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/names.h"

namespace tranship {

namespace {

constexpr std::size_t copy_block = 1 << 20;

enum class CopyResult { done, read_failed, write_failed, bad_packet };

// Copies the source from source_offset to its end into the destination
// from dest_offset on; the check sees every byte on the way.
CopyResult copy_rest(int16_t source, int64_t source_offset, int16_t dest, int64_t dest_offset,
                     PacketFrameCheck* check) {
    // One buffer for the run: filling a fresh megabyte for every packet
    // costs more than copying a small packet.
    static std::vector<char> buffer(copy_block);
    for (;;) {
        // A packet found broken is not copied any further.
        if (check->broken()) return CopyResult::bad_packet;
        platform::DosError error;
        const int64_t got = platform::dos_read_at(source, source_offset, buffer.data(), buffer.size(), &error);
        if (got < 0) return CopyResult::read_failed;
        if (got == 0) return CopyResult::done;
        check->feed(reinterpret_cast<const unsigned char*>(buffer.data()), static_cast<std::size_t>(got));
        if (!platform::dos_write_at(dest, dest_offset, buffer.data(), static_cast<std::size_t>(got), &error))
            return CopyResult::write_failed;
        source_offset += got;
        dest_offset += got;
    }
}

// Up to count bytes of the file at offset; fewer at its end.
bool read_bytes_at(int16_t handle, int64_t offset, std::size_t count, std::string* bytes) {
    bytes->assign(count, '\0');
    platform::DosError error;
    const int64_t got = platform::dos_read_at(handle, offset, bytes->data(), count, &error);
    if (got < 0) return false;
    bytes->resize(static_cast<std::size_t>(got));
    return true;
}

// Where the incoming bytes go. They replace the destination from `start`
// on: its terminator when appending, its few header bytes otherwise; the
// source is read from `read_from` for those `overlap` bytes.
struct AppendPlan {
    bool appending = false;
    int64_t old_length = 0;
    int64_t start = 0;
    int64_t read_from = 0;
    std::size_t overlap = 0;
};

AppendPlan plan_append(int64_t old_length) {
    AppendPlan plan;
    plan.appending = old_length > packet_header_length;
    plan.old_length = old_length;
    plan.start = plan.appending ? old_length - packet_terminator_length : 0;
    plan.read_from = plan.appending ? packet_header_length : 0;
    plan.overlap = static_cast<std::size_t>(old_length - plan.start);
    return plan;
}

// Writes the source into the destination as planned: everything past the
// old end first and the overwritten bytes last, so that a failure before
// that last write is undone by the old length alone. The source is checked
// as it is copied, from its header on; a packet found broken (the reason in
// *source_problem) is undone like one that could not be read. done when
// every byte is in place, not yet durable.
CopyResult write_packet(int16_t source, int16_t dest, const AppendPlan& plan, Overwrite* overwrite,
                        std::string* source_problem) {
    PacketFrameCheck check;
    std::string source_header;
    std::string head;
    CopyResult copied = CopyResult::done;
    if (plan.appending) {
        copied = read_bytes_at(source, 0, packet_header_length, &source_header) ? CopyResult::done
                                                                               : CopyResult::read_failed;
        check.feed(reinterpret_cast<const unsigned char*>(source_header.data()), source_header.size());
    }
    if (copied == CopyResult::done) {
        copied = read_bytes_at(source, plan.read_from, plan.overlap, &head) ? CopyResult::done
                                                                           : CopyResult::read_failed;
        check.feed(reinterpret_cast<const unsigned char*>(head.data()), head.size());
    }
    // The rest of the source follows the bytes read for the overlap.
    if (copied == CopyResult::done) {
        copied = copy_rest(source, plan.read_from + static_cast<int64_t>(head.size()), dest, plan.old_length,
                           &check);
    }
    if ((copied == CopyResult::done || copied == CopyResult::bad_packet) &&
        !check.finish(source_problem))
        return CopyResult::bad_packet;
    if (copied != CopyResult::done) return copied;
    if (!head.empty()) *overwrite = Overwrite::started;
    platform::DosError error;
    if (!platform::dos_write_at(dest, plan.start, head.data(), head.size(), &error))
        return CopyResult::write_failed;
    if (!head.empty()) *overwrite = Overwrite::complete;
    return CopyResult::done;
}

// A source that cannot be read to its end stays like one that could not be
// written: deleting it would lose the messages not copied.
void log_append_failure(CopyResult copied, const std::string& source_problem,
                        const std::string& source_path, const std::string& dest_path) {
    if (copied == CopyResult::bad_packet) {
        log_message(0, "Bad packet %s: %s", platform::shown_path(source_path).c_str(), source_problem.c_str());
    } else if (copied == CopyResult::read_failed) {
        log_message(0, "Unable to read input file %s", platform::shown_path(source_path).c_str());
    } else {
        log_message(0, "Unable to write %s", platform::shown_path(dest_path).c_str());
    }
}

// Opens the node's destination packet and plans where the source goes: the
// part of a move that is the same whether it is written now or with its
// batch. False after a refusal, logged, with the destination closed and
// whatever was noted undone.
bool prepare_destination(const std::string& dest_dir, const std::string& found_name, bool create_now,
                         DestinationFile* destination, AppendPlan* plan) {
    const CurrentNode& node = working().current_node;
    *destination = open_destination(dest_dir, found_name, create_now);
    if (!destination->handle.is_open() && !destination->create) {
        log_message(0, "Unable to open %s", platform::shown_path(destination->path).c_str());
        if (destination->change >= 0) (void)undo_change(destination->change, -1, Overwrite::untouched);
        return false;
    }
    const std::string& dest_path = destination->path;
    const std::string dest_name = file_name_of(dest_path);
    int64_t old_length = 0;
    if (destination->handle.is_open()) {
        platform::DosError error;
        old_length = platform::dos_file_length(destination->handle.get(), &error);
        if (old_length < 0) {
            log_message(0, "Unable to open %s", platform::shown_path(dest_path).c_str());
            (void)undo_change(destination->change, destination->handle.get(), Overwrite::untouched);
            destination->handle.reset();
            return false;
        }
    }
    *plan = plan_append(old_length);
    // Behind a destination that does not end with its terminator, appended
    // messages would be out of a tosser's reach.
    const std::string dest_problem =
        plan->appending ? check_destination_packet(destination->handle.get(), old_length) : "";
    if (!dest_problem.empty()) {
        log_message(0, "Bad packet %s: %s", platform::shown_path(dest_path).c_str(), dest_problem.c_str());
        destination->handle.reset();
        return false;
    }
    const char* add = plan->appending ? "Add" : "   ";
    log_message(3, "Copy %-12s -> %-12s %s %s", dest_name.c_str(), node.dest_dir_label.c_str(), add,
                node.node_address_text.c_str());
    return true;
}

}  // namespace

bool append_packet(const SourceFile& source_file, const std::string& dest_dir, const std::string& found_name) {
    DestinationFile destination;
    AppendPlan plan;
    if (!prepare_destination(dest_dir, found_name, true, &destination, &plan)) return false;
    const int16_t dest = destination.handle.get();
    const int16_t source = source_file.handle.get();
    const std::string& dest_path = destination.path;
    const int64_t old_length = plan.old_length;

    // The old bytes that the incoming ones replace are journaled before
    // anything is written.
    int change = destination.change;
    if (!note_changed_file(dest, dest_path, old_length,
                           {ByteRange{plan.start, static_cast<int64_t>(plan.overlap)}},
                           destination.renamed_from, &change)) {
        log_message(0, "Unable to write %s", platform::shown_path(dest_path).c_str());
        destination.handle.reset();
        return false;
    }
    Overwrite overwrite = Overwrite::untouched;
    std::string source_problem;
    const CopyResult copied = write_packet(source, dest, plan, &overwrite, &source_problem);
    if (copied != CopyResult::done || !make_durable(dest, dest_path, destination.name_new)) {
        log_append_failure(copied, source_problem, source_file.path, dest_path);
        (void)undo_change(change, dest, overwrite);
        destination.handle.reset();
        return false;
    }
    // The data is on disk already; a failing close cannot take it back.
    destination.handle.reset();
    return true;
}

bool plan_packet(const SourceFile& source_file, const std::string& dest_dir, const std::string& found_name,
                 int64_t source_length, PlannedPacket* planned) {
    AppendPlan plan;
    if (!prepare_destination(dest_dir, found_name, false, &planned->destination, &plan)) return false;
    DestinationFile& destination = planned->destination;
    const int16_t source = source_file.handle.get();

    // The whole source is read and checked before anything is noted: a
    // batch holds only packets that will go in. A refusal leaves what was
    // noted to the caller's abandon_move().
    const auto refuse = [&destination] {
        destination.handle.reset();
        return false;
    };
    platform::DosError error;
    // One byte more than the length: a source that grew since is not
    // taken in part.
    std::string bytes;
    if (!read_whole_file(source, &bytes, &error, static_cast<std::size_t>(source_length) + 1) ||
        static_cast<int64_t>(bytes.size()) != source_length) {
        log_message(0, "Unable to read input file %s", platform::shown_path(source_file.path).c_str());
        return refuse();
    }
    PacketFrameCheck check;
    check.feed(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    std::string problem;
    if (!check.finish(&problem)) {
        log_message(0, "Bad packet %s: %s", platform::shown_path(source_file.path).c_str(), problem.c_str());
        return refuse();
    }
    const std::size_t from = std::min(bytes.size(), static_cast<std::size_t>(plan.read_from));
    const std::size_t overlap = std::min(bytes.size() - from, plan.overlap);
    planned->head = bytes.substr(from, overlap);
    planned->rest = bytes.substr(from + overlap);
    planned->start = plan.start;
    planned->old_length = plan.old_length;

    planned->change = destination.change;
    if (!note_changed_file(destination.handle.get(), destination.path, plan.old_length,
                           {ByteRange{plan.start, static_cast<int64_t>(plan.overlap)}},
                           destination.renamed_from, &planned->change)) {
        log_message(0, "Unable to write %s", platform::shown_path(destination.path).c_str());
        return refuse();
    }
    return true;
}

bool create_planned_packet(PlannedPacket& planned) {
    DestinationFile& destination = planned.destination;
    if (!destination.create) return true;
    // Made only now that its note is durable; a file of that name that
    // appeared since is not ours to write over.
    destination.handle.reset(shared_open(destination.path, OpenMode::write_create_new, settings().share_mode));
    if (!destination.handle.is_open()) {
        // A refused open leaves no file of ours behind, and a name that
        // someone else made is theirs: undoing the change removes nothing.
        log_message(0, "Unable to open %s", platform::shown_path(destination.path).c_str());
        return false;
    }
    destination.create = false;
    if (file_created(planned.change, destination.handle.get())) return true;
    log_message(0, "Unable to write %s", platform::shown_path(destination.path).c_str());
    (void)undo_change(planned.change, destination.handle.get(), Overwrite::untouched);
    destination.handle.reset();
    return false;
}

bool write_planned_packet(PlannedPacket& planned) {
    DestinationFile& destination = planned.destination;
    platform::DosError error;
    if (destination.create && !create_planned_packet(planned)) return false;
    const int16_t dest = destination.handle.get();
    // Past the old end first, the overwritten bytes last: a failure before
    // that last write is undone by the old length alone.
    Overwrite overwrite = Overwrite::untouched;
    bool written = platform::dos_write_at(dest, planned.old_length, planned.rest.data(), planned.rest.size(), &error);
    if (written && !planned.head.empty()) {
        overwrite = Overwrite::started;
        written = platform::dos_write_at(dest, planned.start, planned.head.data(), planned.head.size(), &error);
        if (written) overwrite = Overwrite::complete;
    }
    if (written) return true;
    log_message(0, "Unable to write %s", platform::shown_path(destination.path).c_str());
    (void)undo_change(planned.change, dest, overwrite);
    destination.handle.reset();
    return false;
}

}  // namespace tranship
