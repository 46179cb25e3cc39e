#include "support/power_loss.h"

#include <fcntl.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>

#include "support/temp_drive.h"

namespace fs = std::filesystem;

namespace tranship::testing {

namespace {

// With "/" between the parts on every host, as the seam logs paths. Windows
// finds names without regard to case, and the platform may hand it a path
// in DOS's upper case: there one path has one (lower-case) spelling.
std::string normal(const std::string& path) {
    std::string text = fs::path(path).lexically_normal().generic_string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
#ifdef _WIN32
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
#endif
    return text;
}

struct Place {
    std::string dir;
    std::string name;
};

// Splits at the last slash: "/a/b" gives "/a" and "b", "/b" gives "/" and "b", and a bare "b"
// gives "." and "b".
Place place_of(const std::string& path) {
    const std::string text = normal(path);
    const std::size_t slash = text.rfind('/');
    if (slash == std::string::npos) return {".", text};
    return {slash == 0 ? "/" : text.substr(0, slash), text.substr(slash + 1)};
}

// A write (or a truncation, with no bytes) to one file.
struct ContentChange {
    // Index into initial, label, physical and mtime of the Replay; it stays the same through
    // renames.
    int file;
    bool truncate;
    long long offset;  // truncate: the new length
    std::string bytes;
    std::size_t sequence;
};

// One change to a directory entry, kept apart from content changes because it becomes durable by a
// flush of the directory, not of the file. For an unlink, to stays empty.
struct NameChange {
    SeamCall::Kind kind;  // open (a creation), unlink, rename, link
    int file;
    Place from;
    Place to;  // rename, link
    std::size_t sequence;
};

using Names = std::map<std::string, std::map<std::string, int>>;  // dir -> name -> file

}  // namespace

struct PowerCut::Replay {
    std::vector<std::string> initial;  // each file's contents before the child
    std::vector<std::string> label;    // a name of each file, for the account
    std::vector<ContentChange> contents;
    std::vector<NameChange> names;
    std::map<int, std::size_t> last_flush;              // file -> sequence
    std::map<std::string, std::size_t> last_dir_flush;  // dir -> sequence
    Names start;
    std::vector<std::string> physical;  // where the child left each file; empty: nowhere known
    std::vector<std::optional<fs::file_time_type>> mtime;  // of each file in the stash; none: not stashed
};

namespace {

using Replay = PowerCut::Replay;

Replay replay_of(const std::vector<SeamCall>& calls, const DirSnapshot& before) {
    Replay replay;
    for (const auto& [dir, files] : before) {
        auto& names = replay.start[normal(dir)];
        for (const auto& [name, bytes] : files) {
            names[name] = static_cast<int>(replay.initial.size());
            replay.initial.push_back(bytes);
            replay.label.push_back(normal(dir) + "/" + name);
        }
    }
    Names names = replay.start;
    const auto watched = [&names](const Place& place) { return names.count(place.dir) != 0; };
    std::map<int, int> descriptors;  // fd -> file; -1 outside the directories
    std::map<std::string, int> outside;  // path -> file renamed or linked out of the directories
    std::map<int, std::string> stash;    // file -> the seam's link to it when it was unlinked
    for (std::size_t sequence = 0; sequence < calls.size(); ++sequence) {
        const SeamCall& call = calls[sequence];
        const auto file_of_fd = [&descriptors, &call]() {
            const auto found = descriptors.find(call.fd);
            return found == descriptors.end() ? -1 : found->second;
        };
        switch (call.kind) {
            case SeamCall::Kind::open: {
                const Place place = place_of(call.path);
                if (!watched(place)) {
                    descriptors[call.fd] = -1;
                    break;
                }
                auto& dir = names[place.dir];
                auto found = dir.find(place.name);
                int file = 0;
                if (found != dir.end()) {
                    file = found->second;
                    if (call.flags & O_TRUNC) replay.contents.push_back({file, true, 0, "", sequence});
                } else {
                    file = static_cast<int>(replay.initial.size());
                    replay.initial.emplace_back();
                    replay.label.push_back(place.dir + "/" + place.name);
                    dir[place.name] = file;
                    replay.names.push_back({SeamCall::Kind::open, file, place, {}, sequence});
                }
                descriptors[call.fd] = file;
                break;
            }
            case SeamCall::Kind::close: descriptors.erase(call.fd); break;
            case SeamCall::Kind::write:
            case SeamCall::Kind::truncate:
                if (const int file = file_of_fd(); file >= 0) {
                    replay.contents.push_back(
                        {file, call.kind == SeamCall::Kind::truncate, call.offset, call.bytes, sequence});
                }
                break;
            case SeamCall::Kind::flush:
                if (const int file = file_of_fd(); file >= 0) replay.last_flush[file] = sequence;
                break;
            case SeamCall::Kind::flush_directory: replay.last_dir_flush[normal(call.path)] = sequence; break;
            case SeamCall::Kind::flush_all:
                // The file system's own barrier: every file and every name so far.
                for (std::size_t file = 0; file < replay.initial.size(); ++file)
                    replay.last_flush[static_cast<int>(file)] = sequence;
                [[fallthrough]];
            case SeamCall::Kind::flush_names:
                for (const auto& [dir, entries] : names) {
                    (void)entries;
                    replay.last_dir_flush[dir] = sequence;
                }
                break;
            case SeamCall::Kind::unlink:
            case SeamCall::Kind::rename:
            case SeamCall::Kind::link: {
                const Place from = place_of(call.path);
                if (!watched(from) || names[from.dir].count(from.name) == 0) {
                    // A file that left the directories is followed to its
                    // inode only.
                    const auto away = outside.find(normal(call.path));
                    if (away == outside.end()) break;
                    const int file = away->second;
                    if (call.kind != SeamCall::Kind::link) outside.erase(away);
                    if (call.kind == SeamCall::Kind::unlink && !call.stash.empty()) stash[file] = call.stash;
                    if (call.kind != SeamCall::Kind::unlink) outside[normal(call.to)] = file;
                    break;
                }
                const int file = names[from.dir][from.name];
                if (call.kind == SeamCall::Kind::unlink && !call.stash.empty()) stash[file] = call.stash;
                if (call.kind != SeamCall::Kind::unlink && !watched(place_of(call.to)))
                    outside[normal(call.to)] = file;
                const Place to = call.kind == SeamCall::Kind::unlink ? Place{} : place_of(call.to);
                if (call.kind != SeamCall::Kind::link) names[from.dir].erase(from.name);
                if (call.kind != SeamCall::Kind::unlink && watched(to)) {
                    names[to.dir][to.name] = file;
                    replay.label[file] = to.dir + "/" + to.name;
                }
                // A rename out of the directories is an unlink for them.
                const SeamCall::Kind kind =
                    call.kind != SeamCall::Kind::unlink && !watched(to) ? SeamCall::Kind::unlink : call.kind;
                if (!(kind == SeamCall::Kind::link && !watched(to)))
                    replay.names.push_back({kind, file, from, to, sequence});
                break;
            }
            case SeamCall::Kind::cut:
            case SeamCall::Kind::end: break;
        }
    }
    // The child's file at its last name is the inode it kept all along; an
    // unlinked one lives on in the stash.
    replay.physical.resize(replay.initial.size());
    for (const auto& [dir, files] : names) {
        for (const auto& [name, file] : files) {
            std::string& physical = replay.physical[static_cast<std::size_t>(file)];
            if (physical.empty()) physical = dir + "/" + name;
        }
    }
    for (const auto& [path, file] : outside) {
        std::string& physical = replay.physical[static_cast<std::size_t>(file)];
        if (physical.empty()) physical = path;
    }
    for (const auto& [file, path] : stash) {
        std::string& physical = replay.physical[static_cast<std::size_t>(file)];
        if (physical.empty()) physical = path;
    }
    return replay;
}

// The flush must come strictly later in the log: a change at 4 is covered by a flush at 7, a
// change at 9 is not. A directory never flushed gives false.
bool flushed_after(const std::map<std::string, std::size_t>& flushes, const std::string& dir,
                   std::size_t sequence) {
    const auto found = flushes.find(dir);
    return found != flushes.end() && found->second > sequence;
}

// Writes only the first length bytes of the change, which lets simulate tear a write.
void apply(std::string* contents, const ContentChange& change, std::size_t length) {
    const std::size_t offset = static_cast<std::size_t>(change.offset);
    if (change.truncate) {
        contents->resize(offset);
        return;
    }
    // A write past the end fills the gap with zero bytes, as a file would: two bytes at offset 5
    // of a three-byte file make it seven bytes long, with bytes 3 and 4 zero.
    if (contents->size() < offset + length) contents->resize(offset + length);
    contents->replace(offset, length, change.bytes, 0, length);
}

// Applies a change of names when what it found is still there.
void apply(Names* names, const NameChange& change) {
    auto& from = (*names)[change.from.dir];
    const auto found = from.find(change.from.name);
    switch (change.kind) {
        case SeamCall::Kind::open:
            // If an earlier unlink of this name was taken back, the old file still holds it and
            // the creation changes nothing.
            if (found == from.end()) from[change.from.name] = change.file;
            break;
        case SeamCall::Kind::unlink:
            // The index is compared too, because after earlier losses the name may belong to
            // another file than the one the child unlinked.
            if (found != from.end() && found->second == change.file) from.erase(found);
            break;
        default: {
            auto& to = (*names)[change.to.dir];
            // The source must still be the same file and the target name free; otherwise the names
            // stay as they are.
            if (found == from.end() || found->second != change.file || to.count(change.to.name) != 0) break;
            to[change.to.name] = change.file;
            if (change.kind == SeamCall::Kind::rename) from.erase(change.from.name);
            break;
        }
    }
}

// Gives a file its bytes in place, so that it keeps its inode and birth time,
// and the modification time the child left it with.
void rewrite_in_place(const std::string& path, const std::string& bytes, fs::file_time_type mtime) {
    if (read_host_file(path) == bytes) return;
    {
        // Opened for update, not truncated: the same file, not a new one.
        std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
        if (!file) return;
        file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!file) return;
    }
    // A file left longer than the survivor is what the checks then report.
    std::error_code failed;
    fs::resize_file(path, bytes.size(), failed);
    if (failed) return;
    fs::last_write_time(path, mtime, failed);
}

// For a rename or link the target is given without its directory: "rename /a/x -> y".
std::string name_change_text(const NameChange& change) {
    switch (change.kind) {
        case SeamCall::Kind::open: return "creation of " + change.from.dir + "/" + change.from.name;
        case SeamCall::Kind::unlink: return "unlink of " + change.from.dir + "/" + change.from.name;
        case SeamCall::Kind::rename:
            return "rename " + change.from.dir + "/" + change.from.name + " -> " + change.to.name;
        default: return "link " + change.from.dir + "/" + change.from.name + " -> " + change.to.name;
    }
}

}  // namespace

DirSnapshot snapshot_dirs(const std::vector<std::string>& dirs) {
    DirSnapshot snapshot;
    for (const std::string& dir : dirs) {
        // Makes the key even for a directory without files, which is what lets replay_of follow
        // files created there.
        auto& files = snapshot[normal(dir)];
        for (const std::string& name : list_host_dir(dir)) {
            const std::string path = dir + "/" + name;
            // With the error code, a name that cannot be examined counts as not regular and is
            // left out instead of throwing.
            std::error_code ignored;
            if (fs::is_regular_file(path, ignored)) files[name] = read_host_file(path);
        }
    }
    return snapshot;
}

PowerCut::PowerCut(const std::vector<SeamCall>& calls, const DirSnapshot& before,
                   const std::string& stash_dir)
    : replay_(std::make_unique<Replay>(replay_of(calls, before))), stash_dir_(stash_dir) {
    std::error_code ignored;
    fs::remove_all(stash_dir_, ignored);
    // Without a stash the files are rebuilt as new ones, and the checks of
    // inodes say so; a throw would end the whole test binary instead.
    fs::create_directories(stash_dir_, ignored);
    replay_->mtime.resize(replay_->physical.size());
    for (std::size_t file = 0; file < replay_->physical.size(); ++file) {
        const std::string& physical = replay_->physical[file];
        std::error_code failed;
        if (physical.empty() || !fs::is_regular_file(fs::symlink_status(physical, failed))) continue;
        const fs::file_time_type mtime = fs::last_write_time(physical, failed);
        if (failed) continue;
        fs::create_hard_link(physical, stashed(file), failed);
        if (!failed) replay_->mtime[file] = mtime;
    }
}

PowerCut::~PowerCut() {
    std::error_code ignored;
    fs::remove_all(stash_dir_, ignored);
}

std::string PowerCut::stashed(std::size_t file) const { return stash_dir_ + "/" + std::to_string(file); }

std::string PowerCut::simulate(PowerLoss loss, uint32_t seed) const {
    const Replay& replay = *replay_;
    std::mt19937 random(seed);
    std::vector<std::string> taken_back;

    std::vector<std::string> contents = replay.initial;
    for (const ContentChange& change : replay.contents) {
        const auto flush = replay.last_flush.find(change.file);
        std::size_t length = change.bytes.size();
        if (flush == replay.last_flush.end() || flush->second <= change.sequence) {
            int fate = loss == PowerLoss::nothing_lost         ? 1
                       : loss == PowerLoss::all_unflushed_lost ? 0
                                                               : static_cast<int>(random() % 3);
            if (change.truncate && fate == 2) fate = 1;
            const std::string what = (change.truncate ? "truncation of " : "write to ") +
                                     replay.label[change.file] +
                                     (change.truncate ? "" : "@" + std::to_string(change.offset));
            if (fate == 0) {
                taken_back.push_back(what);
                continue;
            }
            if (fate == 2 && length > 0) {
                length = random() % length;
                taken_back.push_back(what + " torn at " + std::to_string(length));
            }
        }
        apply(&contents[static_cast<std::size_t>(change.file)], change, length);
    }

    Names names = replay.start;
    for (const NameChange& change : replay.names) {
        const bool durable = flushed_after(replay.last_dir_flush, change.from.dir, change.sequence) &&
                             (change.kind == SeamCall::Kind::open || change.kind == SeamCall::Kind::unlink ||
                              flushed_after(replay.last_dir_flush, change.to.dir, change.sequence));
        if (!durable &&
            (loss == PowerLoss::all_unflushed_lost || (loss == PowerLoss::random && random() % 2 == 0))) {
            taken_back.push_back(name_change_text(change));
            continue;
        }
        apply(&names, change);
    }

    // Every name goes, then each file of the state gets its names back as
    // links to its own inode; a file whose creation was taken back gets none.
    for (const auto& [dir, files] : replay.start) {
        (void)files;
        for (const std::string& name : list_host_dir(dir)) {
            std::error_code ignored;
            if (fs::is_regular_file(dir + "/" + name, ignored)) fs::remove(dir + "/" + name, ignored);
        }
    }
    std::vector<bool> rewritten(contents.size());
    for (const auto& [dir, files] : names) {
        if (replay.start.count(dir) == 0) continue;
        for (const auto& [name, file] : files) {
            const std::string path = dir + "/" + name;
            const std::size_t index = static_cast<std::size_t>(file);
            const std::string& bytes = contents[index];
            std::error_code failed;
            if (replay.mtime[index]) fs::create_hard_link(stashed(index), path, failed);
            if (!replay.mtime[index] || failed) {
                write_host_file(path, bytes);  // no inode to give back: a new file
                continue;
            }
            if (!rewritten[index]) rewrite_in_place(path, bytes, *replay.mtime[index]);
            rewritten[index] = true;
        }
    }

    std::string account;
    constexpr std::size_t shown = 8;
    for (std::size_t i = 0; i < taken_back.size() && i < shown; ++i)
        account += (i ? ", " : "") + taken_back[i];
    if (taken_back.size() > shown) account += ", +" + std::to_string(taken_back.size() - shown) + " more";
    return account.empty() ? "nothing lost" : account;
}

}  // namespace tranship::testing
