#include "bundle/current_bundle.h"

#include <cstdint>
#include <limits>

#include "bundle/bundle_names.h"
#include "common/path_names.h"
#include "common/point_dirs.h"
#include "common/run_settings.h"
#include "common/shared_open.h"
#include "log/log.h"
#include "platform/errors.h"
#include "platform/names.h"

namespace tranship {

namespace {

// The record keeps 32-bit sizes; a bundle past 2 GiB counts as the largest
// size rather than wrapping to a small or negative one.
int32_t clamped_size(int64_t length) {
    constexpr int64_t largest = std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(length > largest ? largest : length);
}

void log_old_empty(const std::string& path, int64_t time, int64_t size) {
    log_message(14, "OldZ %s %s %ld", path.c_str(), format_date_time(time).c_str(),
                static_cast<long>(size));
    platform::DosError ignored;
    (void)platform::dos_delete(path, &ignored);
}

// Whether the candidate replaces the bundle chosen so far: a newer one of
// today, or on a tie of times the later day or counter.
bool replaces(const CurrentBundle& chosen, int64_t time, int16_t day, char counter) {
    const int64_t newer = time - chosen.time;
    const int64_t since_midnight = time - today().start_of_today;
    const bool of_today = since_midnight > 0 || day == today().today_entry;
    if (of_today && newer > 0) return true;
    if (newer != 0) return false;
    if (day > chosen.day) return true;
    if (day == 0 && chosen.day == 6) return true;
    return day == chosen.day && !chosen.name.empty() &&
           static_cast<signed char>(counter) > static_cast<signed char>(chosen.name.back());
}

// Weighs one of the node's bundles against the one chosen so far; an empty
// one passed over is logged. False when its status could not be read
// (logged).
bool consider(const std::string& candidate, int16_t day, char counter, CurrentBundle* chosen) {
    platform::FileStatus status;
    platform::DosError error;
    const platform::Lookup lookup = platform::dos_lookup(candidate, &status, &error);
    // One that went since the search takes no part; one that cannot be
    // asked about might be the newest.
    if (lookup == platform::Lookup::missing) return true;
    if (lookup == platform::Lookup::error) {
        log_reason(error, candidate);
        return false;
    }
    if (replaces(*chosen, status.modified, day, counter)) {
        if (chosen->size == 0 && !chosen->name.empty()) {
            log_old_empty(chosen->name, chosen->time, chosen->size);
        }
        chosen->name = candidate;
        chosen->time = status.modified;
        chosen->size = clamped_size(status.length);
        chosen->day = day;
    } else if (status.length == 0) {
        log_old_empty(candidate, status.modified, status.length);
    }
    return true;
}

}  // namespace

bool select_current_bundle(const std::string& proposed_path, CurrentBundle* current) {
    CurrentBundle& chosen = *current;
    chosen = CurrentBundle{};

    std::string path = proposed_path;
    const std::size_t dot = find_extension(path);
    if (dot == path.size()) return true;

    int16_t first = 0;
    int16_t last = 6;
    if (day_code_of(path.substr(dot + 1), tz_entry, tz_entry) == tz_entry) {
        first = last = tz_entry;
        path.replace(dot + 1, std::string::npos, "TZ?");
    } else {
        path.replace(dot + 1, std::string::npos, "???");
    }

    platform::DirectorySearch search;
    std::string found;
    platform::DosError search_error;
    const platform::Lookup searched = platform::dos_find_first(path, &search, &found, &search_error);
    if (searched == platform::Lookup::error) {
        log_reason(search_error, path);
        return false;
    }
    for (bool more = searched == platform::Lookup::found; more;
         more = platform::dos_find_next(&search, &found)) {
        const std::size_t found_dot = found.find('.');
        if (found_dot == std::string::npos) continue;
        const std::string extension = found.substr(found_dot + 1);
        // A bundle's extension is a day code and a counter; anything
        // shorter or longer is some other file of the node.
        if (extension.size() != 3) continue;
        const int16_t day = day_code_of(extension, first, last);
        if (day < 0) continue;

        if (!consider(path.substr(0, dot + 1) + extension, day, extension[2], &chosen))
            return false;
    }

    if (chosen.name.empty()) {
        // Also for a TZ proposal: a fresh bundle takes today's code.
        chosen.name = path.substr(0, dot + 1) + day_table[static_cast<std::size_t>(today().today_entry)];
        chosen.name.back() = '0';
        chosen.time = 0;
        chosen.size = 1;
    }
    log_message(14, "Stat %s %s %ld", chosen.name.c_str(), format_date_time(chosen.time).c_str(),
                static_cast<long>(chosen.size));
    return true;
}

namespace {

void sweep_directory(const std::string& directory) {
    for (int16_t entry = 0; entry < 7; ++entry) {
        const std::string pattern = directory + "????????." + day_table[static_cast<std::size_t>(entry)];
        log_message(14, "Look %s", pattern.c_str());
        platform::DirectorySearch search;
        std::string found;
        platform::DosError error;
        const platform::Lookup first = platform::dos_find_first(pattern, &search, &found, &error);
        // Nothing is deleted on a failed search or choice: only a bundle
        // known to be old and empty goes.
        if (first == platform::Lookup::error) log_reason(error, pattern);
        for (bool more = first == platform::Lookup::found; more;
             more = platform::dos_find_next(&search, &found)) {
            const std::string path = directory + found;
            log_message(14, "Find %s", path.c_str());
            CurrentBundle chosen;
            if (!select_current_bundle(path, &chosen)) continue;
            log_message(14, "Got  %s %s %ld", chosen.name.c_str(),
                        format_date_time(chosen.time).c_str(), static_cast<long>(chosen.size));
            if (chosen.size == 0 && chosen.time < today().start_of_today &&
                entry != today().today_entry) {
                log_old_empty(chosen.name, chosen.time, chosen.size);
            }
        }
    }
}

}  // namespace

void sweep_empty_bundles() {
    for (const CopyPath& copy : settings().copy_paths) {
        sweep_directory(copy.dest_dir);
        // Points' bundles lie in the point directories that exist; none is
        // made for the sweep.
        for (const std::string& name : point_directories(copy.dest_dir)) sweep_directory(copy.dest_dir + name + "\\");
    }
}

bool choose_bundle(const std::string& source_name, const std::string& dest_dir, int64_t source_size,
                   std::string* chosen) {
    const RunSettings& run = settings();
    std::string& bundle_path = *chosen;
    bundle_path = dest_dir + source_name;
    log_message(14, "Find %s", bundle_path.c_str());
    CurrentBundle current;
    if (!select_current_bundle(bundle_path, &current)) {
        log_message(0, "Error opening %s", platform::shown_path(bundle_path).c_str());
        return false;
    }
    log_message(14, "Got  %s %s %ld", current.name.c_str(), format_date_time(current.time).c_str(),
                static_cast<long>(current.size));
    if (!current.name.empty()) bundle_path = current.name;

    const std::size_t dot = find_extension(bundle_path);
    if (bundle_path.size() > dot + 4) bundle_path.resize(dot + 4);
    const char kept_counter = bundle_path.size() == dot + 4 ? bundle_path[dot + 3] : '0';

    if (current.size == 0) {
        log_message(13, "Zero %s", bundle_path.c_str());
        platform::DosError ignored;
        (void)platform::dos_delete(bundle_path, &ignored);
        next_bundle_name(bundle_path);
        current.size = 0;
    }
    if (above_top(kept_counter, run.top_bundle_char)) {
        log_message(13, "Name %s", bundle_path.c_str());
        next_bundle_name(bundle_path);
        current.size = 0;
    }
    if (starts_new_bundle(source_size, current.size, run.max_bundle_size, run.bundle_low_limit,
                          run.bundle_high_limit)) {
        log_message(13, "Big  %s %lld (%ld + %lld)", bundle_path.c_str(),
                    static_cast<long long>(source_size + current.size),
                    static_cast<long>(current.size), static_cast<long long>(source_size));
        next_bundle_name(bundle_path);
        current.size = 0;
    }
    log_message(12, "File %s %ld + %lld", bundle_path.c_str(), static_cast<long>(current.size),
                static_cast<long long>(source_size));
    return true;
}

bool starts_new_bundle(int64_t source_size, int64_t current_size, int32_t max_size,
                       int32_t low_limit, int32_t high_limit) {
    const int64_t total = source_size + current_size;
    return total >= max_size && current_size >= 2 &&
           (source_size >= low_limit || total >= high_limit) &&
           (current_size >= low_limit || total >= high_limit);
}

}  // namespace tranship
