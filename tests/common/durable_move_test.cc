// The move engine's promises to recovery: a move whose undo could not be
// done never commits, and an undone move says so durably before its flags
// may go.
#include "common/durable_move.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "common/journal_format.h"
#include "common/run_settings.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/host_calls.h"
#include "support/log_capture.h"
#include "support/scoped_host_calls.h"
#include "support/temp_drive.h"

namespace tranship {
namespace {

using testing::LogCapture;
using testing::ScopedHostCalls;
using testing::TempDrive;

// The journal's text as the next run would read it.
std::string journal_text(const TempDrive& drive) {
    for (const std::string& name : drive.list("out")) {
        if (name.size() == 12 && name.substr(8) == ".jnl") return drive.read("out/" + name);
    }
    return {};
}

bool has_record(const std::string& text, char type) {
    for (std::size_t at = 0; at < text.size(); at = text.find('\n', at) + 1) {
        if (text[at] == type && text[at + 1] == ' ') return true;
        if (text.find('\n', at) == std::string::npos) break;
    }
    return false;
}

struct Move {
    TempDrive drive{'C'};
    platform::FileHandle file;
    int change = -1;

    // Appends to C:\OUT\0118006B.OUT in a move of its own, journaled.
    Move() {
        reset_run_state();
        drive.write("out/0118006b.out", "old bytes");
        drive.write("in/0118006b.out", "new");
        use_journal("C:\\OUT\\");
        begin_move();
        note_moved_file("C:\\IN\\0118006B.OUT");
        platform::DosError error;
        file.reset(platform::dos_open("C:\\OUT\\0118006B.OUT", platform::OpenMode::read_write,
                                      platform::ShareMode::compatibility, &error));
        EXPECT_TRUE(note_changed_file(file.get(), "C:\\OUT\\0118006B.OUT", 9, {}, "", &change));
        EXPECT_TRUE(platform::dos_write_at(file.get(), 9, " and new", 8, &error));
    }
    ~Move() { forget_journals(); }
};

TEST(DurableMove, AMoveWhoseUndoFailedNeverCommits) {
    LogCapture log;
    Move move;
    {
        ScopedHostCalls faults;
        faults.set(&platform::HostCalls::ftruncate, [](int, off_t) {
            errno = EIO;
            return -1;
        });
        EXPECT_FALSE(undo_change(move.change, move.file.get(), Overwrite::untouched));
    }
    EXPECT_TRUE(move_left_unresolved());
    add_move_source("C:\\IN\\0118006B.OUT");
    EXPECT_FALSE(commit_move());
    // Nothing says the move is done, undone or committed: the next run
    // finds it in doubt and puts the old bytes back; the source stays.
    const std::string text = journal_text(move.drive);
    EXPECT_TRUE(has_record(text, 'C')) << text;
    EXPECT_FALSE(has_record(text, 'K')) << text;
    EXPECT_FALSE(has_record(text, 'A')) << text;
    EXPECT_TRUE(move.drive.exists("in/0118006b.out"));
}

TEST(DurableMove, AnUndoneMoveSaysSoDurablyBeforeItsFlagsGo) {
    Move move;
    move.file.reset();
    int flushes_after = 0;
    static int* counter = nullptr;
    counter = &flushes_after;
    ScopedHostCalls spy;
    spy.set(&platform::HostCalls::fdatasync, [](int fd) {
        ++*counter;
        return platform::real_host_calls().fdatasync(fd);
    });
    abandon_move();
    EXPECT_FALSE(move_left_unresolved());
    EXPECT_EQ("old bytes", move.drive.read("out/0118006b.out"));
    EXPECT_TRUE(has_record(journal_text(move.drive), 'A'));
    // The file's flush, then the journal's with the record.
    EXPECT_GE(flushes_after, 2);
}

TEST(DurableMove, AJournalThatCannotBeWrittenSaysWhyOnce) {
    LogCapture log;
    TempDrive drive('C');
    drive.make_dir("out");
    reset_run_state();
    use_journal("C:\\OUT\\");
    {
        ScopedHostCalls faults;
        faults.set(&platform::HostCalls::pwrite, [](int, const void*, size_t, off_t) -> ssize_t {
            errno = ENOSPC;
            return -1;
        });
        begin_move();
        note_moved_file("C:\\IN\\0118006B.OUT");
    }
    std::vector<std::string> failures;
    for (const std::string& text : log.texts()) {
        if (text.find("journal") != std::string::npos || text.find("no space") != std::string::npos)
            failures.push_back(text.substr(0, text.find(" C:")));
    }
    EXPECT_EQ((std::vector<std::string>{"no space left on device", "Unable to write journal"}), failures);
}

// Old bytes too many to hold go raw into the journal behind their record:
// this run's undo reads them back from there, the next run's reader finds
// them behind the record, and a journal that ends inside them (or whose
// stored bytes differ from what their record says) ends before the record,
// as one cut inside a line does.
TEST(DurableMove, ALongStretchOfOldBytesIsKeptInTheJournal) {
    reset_run_state();
    TempDrive drive{'C'};
    std::string old_bytes(300 * 1024, '\0');
    uint32_t state = 7;
    for (char& byte : old_bytes) byte = static_cast<char>((state = state * 1664525u + 1013904223u) >> 24);
    drive.write("out/0118006b.mo0", old_bytes);
    use_journal("C:\\OUT\\");
    begin_move();
    platform::DosError error;
    platform::FileHandle file(platform::dos_open("C:\\OUT\\0118006B.MO0", platform::OpenMode::read_write,
                                                 platform::ShareMode::compatibility, &error));
    const int64_t offset = 1000;
    const std::size_t count = 200 * 1024;
    int change = -1;
    ASSERT_TRUE(note_changed_file(file.get(), "C:\\OUT\\0118006B.MO0", static_cast<int64_t>(old_bytes.size()),
                                  {{offset, static_cast<int64_t>(count)}}, "", &change));
    const std::string text = journal_text(drive);
    const journal::ParsedJournal parsed = journal::parse_journal(text, -1);
    ASSERT_TRUE(parsed.damage.empty()) << parsed.damage;
    ASSERT_EQ(1u, parsed.moves.size());
    ASSERT_EQ(1u, parsed.moves[0].changes.size());
    ASSERT_EQ(1u, parsed.moves[0].changes[0].saved.size());
    EXPECT_EQ(offset, parsed.moves[0].changes[0].saved[0].offset);
    const std::vector<unsigned char>& kept = parsed.moves[0].changes[0].saved[0].bytes;
    EXPECT_TRUE(old_bytes.substr(offset, count) == std::string(kept.begin(), kept.end()));

    const std::size_t record = text.find("\nC ") + 1;
    const std::size_t stored = text.find('\n', record) + 1;
    std::string altered = text;
    altered[stored + count / 2] = static_cast<char>(altered[stored + count / 2] ^ 1);
    for (const std::string& damaged : {text.substr(0, stored + 1), text.substr(0, stored + count - 1), altered}) {
        const journal::ParsedJournal cut = journal::parse_journal(damaged, -1);
        EXPECT_TRUE(cut.damage.empty()) << cut.damage;
        EXPECT_TRUE(cut.moves.empty());
        EXPECT_EQ(record, cut.valid_length);
    }

    const std::string new_bytes(count, 'x');
    ASSERT_TRUE(platform::dos_write_at(file.get(), offset, new_bytes.data(), new_bytes.size(), &error));
    EXPECT_TRUE(undo_change(change, file.get(), Overwrite::started));
    file.reset();
    EXPECT_TRUE(old_bytes == drive.read("out/0118006b.mo0"));
    forget_journals();
}

}  // namespace
}  // namespace tranship
