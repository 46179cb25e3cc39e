// The directory name index: the names of a directory as one readdir saw
// them, kept up to date by our own changes and trusted only while the
// directory's stamps say nobody else changed it.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

#include "platform/host_calls.h"
#include "platform/names.h"
#include "platform/platform_internal.h"

namespace tranship::platform::internal {

namespace {

bool same_time(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool earlier(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// The names of one directory as one readdir saw them, plus our own changes
// since. Every lookup that misses the two direct probes (the name as given,
// then in lower case) lands here, and most lookups are misses: a busy flag
// before it is claimed, a destination before it is created.
struct NameIndex {
    struct timespec modified {};  // the directory's mtime the index belongs to
    struct timespec changed {};   // and its ctime, which no one can set back
    struct timespec read_at {};   // when the names were read, or our latest change made
    // Our own change moved the stamps, which are taken at the next check
    // of the directory (see trusted()).
    bool changed_by_us = false;
    // Every name is in spellings; one that is not a regular file is in
    // others too: a directory of 30,000 names keeps each name three times,
    // not four.
    std::unordered_map<std::string, std::vector<std::string>> spellings;  // lower case -> sorted
    std::map<std::string, int> visible;  // upper-case names a search can see -> how many spellings
    std::set<std::string> others;        // host names that are not regular files: directories among them

    // Whether the name is known and a regular file; nothing when unknown.
    std::optional<bool> regular_file(const std::string& name) const {
        const auto list = spellings.find(lower_case(name));
        if (list == spellings.end() || !std::binary_search(list->second.begin(), list->second.end(), name))
            return std::nullopt;
        return others.count(name) == 0;
    }

    void add(const std::string& name, bool is_regular) {
        std::vector<std::string>& list = spellings[lower_case(name)];
        const auto at = std::lower_bound(list.begin(), list.end(), name);
        if (at != list.end() && *at == name) return;
        list.insert(at, name);
        if (is_regular && fits_8_3(name)) ++visible[upper_case(name)];
        if (!is_regular) others.insert(name);
    }

    void remove(const std::string& name) {
        const auto list = spellings.find(lower_case(name));
        if (list == spellings.end()) return;
        const auto at = std::lower_bound(list->second.begin(), list->second.end(), name);
        if (at == list->second.end() || *at != name) return;
        const bool was_regular = others.erase(name) == 0;
        if (was_regular && fits_8_3(name)) {
            const auto entry = visible.find(upper_case(name));
            if (entry != visible.end() && --entry->second == 0) visible.erase(entry);
        }
        list->second.erase(at);
        if (list->second.empty()) spellings.erase(list);
    }
};

std::map<DirectoryKey, NameIndex> name_indexes;
// The directories, by the host path that reached them, that have an index:
// a directory without one costs no status call to find that out.
std::unordered_map<std::string, DirectoryKey> indexed_paths;

struct timespec clock_reading(clockid_t clock) {
    struct timespec now {};
    if (host_calls().clock_gettime(clock, &now) != 0) now = {};
    return now;
}

// The moment an index is read is taken from the clock the file system stamps
// directories with; a change after that moment cannot carry an older stamp.
struct timespec index_clock() {
#ifdef CLOCK_REALTIME_COARSE
    return clock_reading(CLOCK_REALTIME_COARSE);
#else
    return clock_reading(CLOCK_REALTIME);
#endif
}

// An index is trusted while the directory's mtime (and ctime, which catches
// an mtime set back by hand and a directory that reuses an old inode) is the
// one it was read with and older than the reading: a change made within the
// same timestamp tick as the reading would not move them.
//
// After our own change the index holds it, and the directory's new stamps
// are the ones the next check finds, as long as both are older than the
// moment just after our change: a change in a later timestamp tick, ours or
// another program's, stamps the directory with a later time. A foreign
// change made between the check before our change and that moment, or
// after it within the same tick, stays unseen until the directory changes
// again, as it would with a status call right after our change (which also
// let through whatever came before that call); that call is what this saves.
// may_adopt is false where the directory was reached by another path than
// the one our change went through.
bool trusted(NameIndex* index, const struct stat& status, bool may_adopt) {
    if (index->changed_by_us) {
        if (!may_adopt || !earlier(status.st_mtim, index->read_at) ||
            !earlier(status.st_ctim, index->read_at)) {
            return false;
        }
        index->modified = status.st_mtim;
        index->changed = status.st_ctim;
        index->changed_by_us = false;
        return true;
    }
    return same_time(index->modified, status.st_mtim) && same_time(index->changed, status.st_ctim) &&
           earlier(index->modified, index->read_at) && earlier(index->changed, index->read_at);
}

void stamp(NameIndex* index, const struct stat& status, const struct timespec& read_at) {
    index->modified = status.st_mtim;
    index->changed = status.st_ctim;
    index->read_at = read_at;
}

// Whether an entry is a regular file. False with the errno when its status
// cannot be read: an entry that is gone counts as no file, but one that
// could not be asked about may be mail, and the index would hide it.
bool is_regular_entry(const std::string& directory, const struct dirent* entry, bool* regular,
                      int* host_errno) {
    *regular = false;
#ifdef DT_REG
    if (entry->d_type == DT_REG) {
        *regular = true;
        return true;
    }
    if (entry->d_type != DT_UNKNOWN && entry->d_type != DT_LNK) return true;
#endif
    struct stat status {};
    if (host_calls().stat(join_host(directory, entry->d_name).c_str(), &status) != 0) {
        if (is_missing_errno(errno)) return true;
        *host_errno = errno;
        return false;
    }
    *regular = S_ISREG(status.st_mode);
    return true;
}

bool read_index(const std::string& directory, const struct stat& status, NameIndex* index,
                int* host_errno) {
    const std::string path = directory_for_calls(directory);
    stamp(index, status, index_clock());
    DIR* stream = host_calls().opendir(path.c_str());
    if (!stream) {
        *host_errno = errno;
        return false;
    }
    for (;;) {
        errno = 0;
        const struct dirent* entry = host_calls().readdir(stream);
        if (!entry) break;
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        bool regular = false;
        if (!is_regular_entry(directory, entry, &regular, host_errno)) {
            host_calls().closedir(stream);
            return false;
        }
        index->add(name, regular);
    }
    const int read_errno = errno;
    // The names are all read; a failing close of the stream takes none back.
    host_calls().closedir(stream);
    if (read_errno != 0) {
        *host_errno = read_errno;
        return false;
    }
    return true;
}

// The index of a directory, read again when it can no longer be trusted;
// null when the directory cannot be read. taken is the directory's status
// taken in this operation, if any.
NameIndex* index_of(const std::string& directory, int* host_errno, const struct stat* taken = nullptr) {
    struct stat status {};
    if (taken) {
        status = *taken;
    } else if (host_calls().stat(directory_for_calls(directory).c_str(), &status) != 0) {
        *host_errno = errno;
        return nullptr;
    }
    if (!S_ISDIR(status.st_mode)) {
        *host_errno = ENOTDIR;
        return nullptr;
    }
    const DirectoryKey key{status.st_dev, status.st_ino};
    const auto found = name_indexes.find(key);
    const auto known = indexed_paths.find(directory_for_calls(directory));
    const bool same_path = known != indexed_paths.end() && known->second == key;
    if (found != name_indexes.end() && trusted(&found->second, status, same_path)) return &found->second;
    NameIndex fresh;
    if (!read_index(directory, status, &fresh, host_errno)) {
        if (found != name_indexes.end()) name_indexes.erase(found);
        return nullptr;
    }
    NameIndex& slot = name_indexes[key];
    slot = std::move(fresh);
    indexed_paths[directory_for_calls(directory)] = key;
    return &slot;
}

// The index of a directory when there is one and it can be trusted as it
// stands; a directory never indexed costs nothing here, and one whose status
// this operation has taken already costs nothing more.
NameIndex* trusted_index(const std::string& directory, const struct stat* taken) {
    const std::string path = directory_for_calls(directory);
    const auto known = indexed_paths.find(path);
    if (known == indexed_paths.end()) return nullptr;
    struct stat status {};
    if (taken) {
        status = *taken;
    } else if (host_calls().stat(path.c_str(), &status) != 0) {
        indexed_paths.erase(known);
        return nullptr;
    }
    const DirectoryKey key{status.st_dev, status.st_ino};
    if (key != known->second) {
        indexed_paths.erase(known);
        return nullptr;
    }
    const auto found = name_indexes.find(key);
    if (found == name_indexes.end() || !trusted(&found->second, status, true)) return nullptr;
    return &found->second;
}

// The ties rule over an index: the exact spelling, the all-lower one, then
// the first in byte order.
bool lookup(const NameIndex& index, const std::string& component, std::string* spelling) {
    const std::string lower = lower_case(component);
    const auto found = index.spellings.find(lower);
    if (found == index.spellings.end() || found->second.empty()) return false;
    const std::vector<std::string>& list = found->second;
    if (std::binary_search(list.begin(), list.end(), component)) {
        *spelling = component;
    } else if (std::binary_search(list.begin(), list.end(), lower)) {
        *spelling = lower;
    } else {
        *spelling = list.front();
    }
    return true;
}

}  // namespace

std::optional<Lookup> lookup_in_trusted_index(const std::string& directory,
                                              const std::string& component, std::string* spelling,
                                              const struct stat* directory_status) {
    const NameIndex* index = trusted_index(directory, directory_status);
    if (!index) return std::nullopt;
    return lookup(*index, component, spelling) ? Lookup::found : Lookup::missing;
}

Lookup lookup_in_index(const std::string& directory, const std::string& component,
                       std::string* spelling, int* host_errno) {
    int index_errno = 0;
    const NameIndex* index = index_of(directory, &index_errno);
    if (!index) {
        if (is_missing_errno(index_errno)) return Lookup::missing;
        *host_errno = index_errno;
        return Lookup::error;
    }
    return lookup(*index, component, spelling) ? Lookup::found : Lookup::missing;
}

void forget_indexes() {
    name_indexes.clear();
    indexed_paths.clear();
}

IndexChange::IndexChange(const ResolvedPath& resolved)
    : directory_(resolved.directory), trusted_(resolved.index_trusted) {}

void IndexChange::added(const std::string& name, EntryKind kind) {
    changes_.push_back({name, true, kind});
}

void IndexChange::removed(const std::string& name) { changes_.push_back({name, false, EntryKind::unknown}); }

// After our own change the index holds it; its new stamps are taken at the
// next check of the directory (see trusted()), which every later lookup in
// it makes anyway. Reading 10,000 names after each of our own changes is
// what the index avoids.
void IndexChange::commit() {
    const std::string path = directory_for_calls(directory_);
    const auto known = indexed_paths.find(path);
    if (known == indexed_paths.end()) return;
    const auto index = name_indexes.find(known->second);
    if (!trusted_ || index == name_indexes.end()) {
        if (index != name_indexes.end()) name_indexes.erase(index);
        indexed_paths.erase(known);
        return;
    }
    index->second.changed_by_us = true;
    index->second.read_at = clock_reading(CLOCK_REALTIME);
    std::optional<bool> removed_regular;
    for (const Change& change : changes_) {
        if (!change.added) {
            if (const std::optional<bool> kind = index->second.regular_file(change.name)) removed_regular = kind;
            index->second.remove(change.name);
            continue;
        }
        bool regular = change.kind == EntryKind::regular;
        if (change.kind == EntryKind::unknown && removed_regular) {
            regular = *removed_regular;
        } else if (change.kind == EntryKind::unknown) {
            struct stat entry {};
            regular = host_calls().stat(join_host(directory_, change.name).c_str(), &entry) == 0 &&
                      S_ISREG(entry.st_mode);
        }
        index->second.add(change.name, regular);
    }
    changes_.clear();
}

bool visible_names(const std::string& directory, const std::string& prefix,
                   std::vector<std::string>* names, int* host_errno,
                   const struct stat* directory_status) {
    names->clear();
    const NameIndex* index = index_of(directory, host_errno, directory_status);
    if (!index) return false;
    for (auto it = index->visible.lower_bound(prefix);
         it != index->visible.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
        names->push_back(it->first);
    }
    return true;
}

bool directory_names(const std::string& directory, std::vector<std::string>* names, int* host_errno,
                     const struct stat* directory_status) {
    names->clear();
    const NameIndex* index = index_of(directory, host_errno, directory_status);
    if (!index) return false;
    for (const std::string& name : index->others) {
        if (!fits_8_3(name)) continue;
        // The index knows only "not a regular file"; a link to a directory
        // counts as the directory, as a path through it would.
        struct stat status {};
        if (host_calls().stat(join_host(directory_for_calls(directory), name).c_str(), &status) != 0) {
            // Gone since the index was read: no directory. Any other failure
            // could hide one, and its mail with it.
            if (errno == ENOENT) continue;
            *host_errno = errno;
            return false;
        }
        if (!S_ISDIR(status.st_mode)) continue;
        names->push_back(upper_case(name));
    }
    std::sort(names->begin(), names->end());
    names->erase(std::unique(names->begin(), names->end()), names->end());
    return true;
}

}  // namespace tranship::platform::internal
