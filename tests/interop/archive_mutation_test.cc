// Seeded damage to bundles made by the real archivers, merged the way a run
// merges them and read back by real extractors. A merge must be refused
// with the destination byte for byte as it was, or else every mail file
// that an extractor reads from the source, and from the destination, it
// reads from the merged bundle too; no merge may crash or hang.
//
// TRANSHIP_MUTATIONS sets the runs per format (default 30) and
// TRANSHIP_MUTATION_SEED the seed (default 1); TRANSHIP_MUTATION_KEEP names a
// directory that gets the three bundles of every run that fails.
// scripts/mutate-archives runs 800 per format through the sanitizer build
// and prints the figures.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bundle/merge_fixture.h"
#include "support/archivers.h"
#include "support/samples.h"
#include "support/self_child.h"
#include "support/temp_drive.h"

namespace tranship {
namespace {

namespace fs = std::filesystem;
using testing::have_tool;
using testing::read_host_file;
using testing::TempDir;
using testing::write_host_file;

using Files = std::map<std::string, std::string>;

struct Format {
    ArchiveKind kind;
    const char* name;
    const char* extension;
    std::vector<const char*> tools;       // all needed
    std::vector<const char*> makers;      // %A the archive, %F the files
    std::vector<const char*> extractors;  // %A the archive, run in the empty directory to fill
};

const std::vector<Format>& formats() {
    static const std::vector<Format> all = {
        {ArchiveKind::zip, "zip", "zip", {"zip", "7zz", "unzip", "bsdtar"},
         {"zip -q %A %F", "zip -q -fd %A %F", "zip -q -fz %A %F", "zip -q - %F | cat > %A",
          "cat %F | zip -q - - | cat > %A", "7zz a -tzip %A %F"},
         // 7-Zip, unzip and bsdtar go by the central directory; bsdtar
         // reading a pipe streams the local headers, as tossers' unpackers do.
         {"7zz x -y %A", "unzip -q -o %A", "bsdtar -xf %A", "cat %A | bsdtar -xf -"}},
        {ArchiveKind::arj, "arj", "arj", {"arj", "7zz"},
         {"arj a -y %A %F", "arj a -y -2o %A %F"},
         {"arj e -y %A", "7zz x -y %A"}},
        {ArchiveKind::lzh, "lzh", "lzh", {"jlha", "lhasa", "7zz"},
         {"jlha a0 %A %F", "jlha a1 %A %F", "jlha a2 %A %F"},
         {"lhasa x %A", "7zz x -y %A"}},
        {ArchiveKind::arc, "arc", "arc", {"arc", "nomarch"},
         {"arc a %A %F", "arc aq %A %F"},
         {"nomarch %A", "arc x %A"}},
    };
    return all;
}

std::string substitute(std::string text, const std::string& mark, const std::string& with) {
    for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + with.size()))
        text.replace(at, mark.size(), with);
    return text;
}

// What one extractor reads of an archive: the files that come out whole,
// each with the bytes of the mail file of its name. A damaged archive may
// give up early or leave broken files: those are not mail it can read.
Files readable(const std::string& extractor, const std::string& extension, const std::string& bytes,
               const Files& originals) {
    TempDir work;
    const std::string archive = work.host("bundle." + extension);
    write_host_file(archive, bytes);
    fs::create_directories(work.host("x"));
    const std::string line =
        "timeout 20 sh -c '" + substitute(extractor, "%A", archive) + "' </dev/null >/dev/null 2>&1";
    // What the extractor leaves is read below, whatever its exit status; a
    // (void) cast does not silence warn_unused_result under _FORTIFY_SOURCE.
    const int status = std::system(("cd '" + work.host("x") + "' && " + line).c_str());
    static_cast<void>(status);
    Files found;
    std::error_code ignored;
    for (const auto& entry : fs::recursive_directory_iterator(work.host("x"), ignored)) {
        if (!entry.is_regular_file()) continue;
        std::string name = entry.path().filename().string();
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const auto original = originals.find(name);
        const std::string contents = read_host_file(entry.path().string());
        if (original != originals.end() && original->second == contents) found[name] = contents;
    }
    return found;
}

// zip names what it reads from standard input "-": the one entry of such
// an archive is renamed to the side's letter (a name of the same length, in
// both headers), so that both sides' entries can stand in one bundle.
std::string rename_standard_input(std::string bytes, char letter) {
    const struct {
        const char* signature;
        std::size_t name_length_at;
        std::size_t name_at;
    } headers[] = {{"PK\x03\x04", 26, 30}, {"PK\x01\x02", 28, 46}};
    for (const auto& header : headers) {
        for (std::size_t at = bytes.find(header.signature); at != std::string::npos;
             at = bytes.find(header.signature, at + 1)) {
            if (at + header.name_at < bytes.size() && bytes[at + header.name_length_at] == 1 &&
                bytes[at + header.name_length_at + 1] == 0 && bytes[at + header.name_at] == '-')
                bytes[at + header.name_at] = letter;
        }
    }
    return bytes;
}

// One seeded change to an archive's bytes, described for the report.
std::string mutate(std::string& bytes, std::mt19937& random) {
    const auto pick = [&](std::size_t below) {
        return std::uniform_int_distribution<std::size_t>(0, below - 1)(random);
    };
    if (bytes.empty()) return "nothing to change";
    const std::size_t at = pick(bytes.size());
    const uint32_t interesting[] = {0, 1, 0x7F, 0x80, 0xFF, 0x7FFF, 0x8000, 0xFFFF,
                                    0x7FFFFFFF, 0x80000000, 0xFFFFFFFE, 0xFFFFFFFF};
    switch (pick(6)) {
    case 0: {
        const unsigned char value = static_cast<unsigned char>(pick(256));
        bytes[at] = static_cast<char>(value);
        return "byte " + std::to_string(at) + " set to " + std::to_string(value);
    }
    case 1: {
        const int bit = static_cast<int>(pick(8));
        bytes[at] = static_cast<char>(bytes[at] ^ (1 << bit));
        return "bit " + std::to_string(bit) + " of byte " + std::to_string(at) + " flipped";
    }
    case 2: {
        const uint32_t value = interesting[pick(std::size(interesting))];
        const std::size_t width = pick(2) ? 4 : 2;
        for (std::size_t i = 0; i < width && at + i < bytes.size(); ++i)
            bytes[at + i] = static_cast<char>(value >> (8 * i));
        return std::to_string(width * 8) + "-bit field at " + std::to_string(at) + " set to " +
               std::to_string(value);
    }
    case 3: {
        // A 32-bit field moved by a little: sizes and offsets one off.
        uint32_t value = 0;
        for (std::size_t i = 0; i < 4 && at + i < bytes.size(); ++i)
            value |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
        const int delta = static_cast<int>(pick(9)) - 4;
        value += static_cast<uint32_t>(delta);
        for (std::size_t i = 0; i < 4 && at + i < bytes.size(); ++i)
            bytes[at + i] = static_cast<char>(value >> (8 * i));
        return "32-bit field at " + std::to_string(at) + " moved by " + std::to_string(delta);
    }
    case 4:
        bytes.resize(at);
        return "cut to " + std::to_string(at) + " bytes";
    default:
        if (pick(2)) {
            bytes.insert(at, 1, static_cast<char>(pick(256)));
            return "a byte inserted at " + std::to_string(at);
        }
        bytes.erase(at, 1);
        return "byte " + std::to_string(at) + " removed";
    }
}

enum class MergeEnd { merged, refused, crashed, hung };

// The child's merge: the drive's host directory and the archive kind; 10
// when it merged, 11 when it refused.
int merge_in_child_body(const std::vector<std::string>& words) {
    const testing::TempDrive drive('C', words.at(0));
    const auto kind = static_cast<ArchiveKind>(std::atoi(words.at(1).c_str()));
    return testing::merge_files_on(drive, kind, nullptr, nullptr, false).merged ? 10 : 11;
}

[[maybe_unused]] const bool merge_registered = testing::register_child_body("merge", merge_in_child_body);

// Merges on the drive in a child process, so that a crash or a sanitizer
// report is counted instead of ending the sweep; the child ends itself when
// it hangs.
MergeEnd merge_in_child(const testing::TempDrive& drive, ArchiveKind kind) {
    testing::ChildStart start;
    start.task = {"merge", {drive.host_dir(), std::to_string(static_cast<int>(kind))}};
    start.time_limit_seconds = 30;
    const testing::ChildEnd end = testing::run_self_child(start);
    if (end.exit_code == 10) return MergeEnd::merged;
    if (end.exit_code == 11) return MergeEnd::refused;
    if (end.timed_out()) return MergeEnd::hung;
    return MergeEnd::crashed;
}

struct Figures {
    int runs = 0;
    int merged = 0;
    int refused = 0;
    int lost = 0;     // merged, but mail an extractor read from the source is gone
    int damaged = 0;  // the destination changed by a refusal, or its mail gone after a merge
    int crashed = 0;
    int hung = 0;
    // Merged, and mail of the source is gone for an extractor that stops at
    // an entry whose compressed data the destination already had damaged
    // (bsdtar, streaming): only decompressing the entry shows that.
    int hidden = 0;
};

long setting(const char* name, long fallback) {
    const char* text = std::getenv(name);
    return text && *text ? std::strtol(text, nullptr, 10) : fallback;
}

// One side's mail: its files, and what zip makes of them from standard input.
Files side_mail(const Files& files, char letter) {
    Files mail = files;
    std::string all;
    for (const auto& [name, bytes] : files) all += bytes;
    mail[std::string(1, letter)] = all;
    return mail;
}

TEST(ArchiveMutations, DamagedBundlesNeverLoseMailOrDamageTheDestination) {
    const long runs = setting("TRANSHIP_MUTATIONS", 30);
    const long seed = setting("TRANSHIP_MUTATION_SEED", 1);
    const char* keep = std::getenv("TRANSHIP_MUTATION_KEEP");
    // Small files: the headers are a good part of what a change can hit.
    const Files dest_files = {{"d1.pkt", testing::mail_text(1, 4)}, {"d2.pkt", testing::mail_text(2, 2)}};
    const Files source_files = {{"s1.pkt", testing::mail_text(3, 3)}, {"s2.pkt", testing::mail_text(4, 5)}};
    const Files dest_mail = side_mail(dest_files, 'd');
    const Files source_mail = side_mail(source_files, 's');
    Files all_mail = dest_mail;
    all_mail.insert(source_mail.begin(), source_mail.end());
    int formats_run = 0;
    for (const Format& format : formats()) {
        bool tools = true;
        for (const char* tool : format.tools) tools = tools && have_tool(tool);
        if (!tools) {
            std::printf("%s: skipped, a tool is missing\n", format.name);
            continue;
        }
        ++formats_run;
        SCOPED_TRACE(format.name);
        // The archives each maker makes of either side, and how many files
        // each extractor reads of the destinations as made.
        std::vector<std::string> dests;
        std::vector<std::string> sources;
        std::vector<std::vector<std::size_t>> whole;
        for (const char* maker : format.makers) {
            const testing::Archiver archiver{"", format.extension, maker, "", ""};
            dests.push_back(rename_standard_input(testing::make_archive(archiver, dest_files), 'd'));
            sources.push_back(rename_standard_input(testing::make_archive(archiver, source_files), 's'));
            whole.emplace_back();
            for (const char* extractor : format.extractors)
                whole.back().push_back(readable(extractor, format.extension, dests.back(), dest_mail).size());
        }
        std::mt19937 random(static_cast<uint32_t>(seed * 7919 + static_cast<int>(format.kind)));
        Figures figures;
        for (long run = 0; run < runs; ++run) {
            const std::size_t dest_maker = random() % dests.size();
            const std::size_t source_maker = random() % sources.size();
            std::string dest = dests[dest_maker];
            std::string source = sources[source_maker];
            // Mostly the source: it is what the merge deletes.
            const bool in_dest = random() % 4 == 0;
            const std::string change = mutate(in_dest ? dest : source, random);
            const std::string what = std::string(format.name) + " run " + std::to_string(run) + ": " +
                                     format.makers[dest_maker] + " <- " + format.makers[source_maker] +
                                     ", " + (in_dest ? "destination " : "source ") + change;
            testing::TempDrive drive('C');
            drive.write(testing::merge_dest_name(format.kind), dest);
            drive.write(testing::merge_source_name(format.kind), source);
            ++figures.runs;
            const MergeEnd end = merge_in_child(drive, format.kind);
            const std::string after = drive.read(testing::merge_dest_name(format.kind));
            bool failed = false;
            if (end == MergeEnd::crashed || end == MergeEnd::hung) {
                ++(end == MergeEnd::crashed ? figures.crashed : figures.hung);
                ADD_FAILURE() << what << (end == MergeEnd::crashed ? ": crashed" : ": hung");
                failed = true;
            } else if (end == MergeEnd::refused) {
                ++figures.refused;
                if (after != dest) {
                    ++figures.damaged;
                    ADD_FAILURE() << what << ": refused, but the destination changed";
                    failed = true;
                }
            } else {
                ++figures.merged;
                bool lost = false;
                bool hidden = false;
                bool damaged = false;
                for (std::size_t e = 0; e < format.extractors.size(); ++e) {
                    const char* extractor = format.extractors[e];
                    const Files from_merged = readable(extractor, format.extension, after, all_mail);
                    const Files from_dest = readable(extractor, format.extension, dest, dest_mail);
                    const auto missing = [&](const Files& read) {
                        for (const auto& [name, contents] : read)
                            if (!from_merged.count(name)) return name;
                        return std::string();
                    };
                    const std::string source_gone =
                        missing(readable(extractor, format.extension, source, source_mail));
                    const std::string dest_gone = missing(from_dest);
                    if (!source_gone.empty() && from_dest.size() < whole[dest_maker][e]) {
                        hidden = true;
                    } else if (!source_gone.empty()) {
                        lost = true;
                        ADD_FAILURE() << what << ": " << extractor << " reads " << source_gone
                                      << " from the source, not from the merged bundle";
                    }
                    if (!dest_gone.empty()) {
                        damaged = true;
                        ADD_FAILURE() << what << ": " << extractor << " reads " << dest_gone
                                      << " from the destination, not from the merged bundle";
                    }
                }
                figures.lost += lost ? 1 : 0;
                figures.hidden += hidden && !lost ? 1 : 0;
                figures.damaged += damaged ? 1 : 0;
                failed = lost || hidden || damaged;
            }
            if (failed && keep && *keep) {
                const std::string stem = std::string(keep) + "/" + format.name + "-" + std::to_string(run);
                write_host_file(stem + ".dest." + format.extension, dest);
                write_host_file(stem + ".source." + format.extension, source);
                write_host_file(stem + ".merged." + format.extension, after);
            }
        }
        std::printf("%s: %d runs (seed %ld), %d merged, %d refused; %d lost, %d damaged destinations, "
                    "%d crashes, %d hangs; %d hidden behind damaged destination data\n",
                    format.name, figures.runs, seed, figures.merged, figures.refused, figures.lost,
                    figures.damaged, figures.crashed, figures.hung, figures.hidden);
        std::fflush(stdout);
    }
    if (formats_run == 0) GTEST_SKIP() << "no archiver is installed";
}

}  // namespace
}  // namespace tranship
