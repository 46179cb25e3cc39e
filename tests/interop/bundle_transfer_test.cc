// Bundles made by Debian's archivers moved the way a flow line moves them:
// a bundle of the current bundle's format joins it and the result passes the
// archiver's own test with both bundles' files; another format is copied
// whole under the next name, and both files still pass their tests.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bundle/bundle_transfer.h"
#include "control/run_settings.h"
#include "log/log.h"
#include "outbound/outbound_fixture.h"
#include "support/temp_drive.h"

namespace tranship {
namespace {

namespace fs = std::filesystem;

bool have_tool(const std::string& name) {
    return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

std::string substitute(std::string text, const std::string& mark, const std::string& with) {
    for (std::size_t at = text.find(mark); at != std::string::npos;
         at = text.find(mark, at + with.size()))
        text.replace(at, mark.size(), with);
    return text;
}

// Runs a shell command in a directory; the exit status, with what it printed.
int run_in(const std::string& directory, const std::string& command, std::string* output) {
    const std::string log = directory + "/.command-output";
    const int status =
        std::system(("cd '" + directory + "' && (" + command + ") >'" + log + "' 2>&1").c_str());
    *output = testing::read_host_file(log);
    fs::remove(log);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string mail_text(int seed) {
    std::string text;
    for (int i = 0; i < 400; ++i)
        text += "Msg " + std::to_string(seed * 1000 + i) + " AREA:NETMAIL From: Sysop To: All\r\n";
    return text;
}

struct Archiver {
    const char* tool;
    const char* extension;  // the one the archiver wants on its archives
    const char* make;       // %A the archive, %F the files
    const char* test;       // %A
    const char* extract;    // %A, %X the directory to extract into
};

const Archiver zip = {"zip", "zip", "zip -q %A %F", "unzip -t %A", "unzip -q -o %A -d %X"};
const Archiver arj = {"arj", "arj", "arj a -y %A %F", "arj t -y %A", "arj e -y %A %X/"};
const Archiver lzh = {"jlha", "lzh", "jlha a %A %F", "jlha t %A", "cd %X && jlha x ../%A"};
const Archiver arc = {"arc", "arc", "arc a %A %F", "arc t %A", "cd %X && arc x ../%A"};

// Monday 3 June 2024, local midnight.
int64_t monday_midnight() {
    platform::LocalTime local;
    local.year = 124;
    local.month = 5;
    local.day = 3;
    return platform::make_time(local);
}

class BundleTransferInterop : public ::testing::Test {
protected:
    void SetUp() override {
        settings().log_level = 16;
        Today& now = today();
        now.set = true;
        now.today_entry = 1;
        now.new_bundle_day = 1;
        now.start_of_today = monday_midnight();
        files_["d"] = {{"d1.pkt", mail_text(1)}, {"d2.pkt", mail_text(2)}};
        files_["s"] = {{"s1.pkt", mail_text(3)}};
        for (const auto& [side, files] : files_)
            for (const auto& [name, bytes] : files)
                testing::write_host_file(work_.host(side + "/" + name), bytes);
    }

    // One side's files ("d" or "s") archived by the archiver.
    std::string make(const Archiver& archiver, const std::string& side) {
        const std::string archive = std::string("archive.") + archiver.extension;
        std::string names;
        for (const auto& [name, bytes] : files_.at(side)) names += " " + name;
        const std::string line =
            substitute(substitute(archiver.make, "%A", "../" + archive), "%F", names);
        std::string output;
        EXPECT_EQ(0, run_in(work_.host(side), line, &output)) << line << "\n" << output;
        const std::string bytes = testing::read_host_file(work_.host(archive));
        fs::remove(work_.host(archive));
        return bytes;
    }

    // Tests the bundle with the archiver and extracts it: the files found.
    std::map<std::string, std::string> unpack(const Archiver& archiver, const std::string& bundle) {
        const std::string archive = std::string("check.") + archiver.extension;
        testing::write_host_file(work_.host(archive), bundle);
        std::string output;
        const std::string test = substitute(archiver.test, "%A", archive);
        EXPECT_EQ(0, run_in(work_.path(), test, &output)) << test << "\n" << output;
        fs::remove_all(work_.host("x"));
        fs::create_directories(work_.host("x"));
        const std::string extract =
            substitute(substitute(archiver.extract, "%A", archive), "%X", "x");
        EXPECT_EQ(0, run_in(work_.path(), extract, &output)) << extract << "\n" << output;
        std::map<std::string, std::string> found;
        for (const auto& entry : fs::directory_iterator(work_.host("x"))) {
            std::string name = entry.path().filename().string();
            for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            found[name] = testing::read_host_file(entry.path().string());
        }
        fs::remove(work_.host(archive));
        return found;
    }

    std::map<std::string, std::string> files_of(const std::string& sides) const {
        std::map<std::string, std::string> all;
        for (const char side : sides)
            for (const auto& [name, bytes] : files_.at(std::string(1, side))) all[name] = bytes;
        return all;
    }

    void clear_outbounds() const {
        for (const std::string& name : out_.dest().list("dst")) out_.dest().remove("dst/" + name);
        for (const std::string& name : out_.source().list("src")) out_.source().remove("src/" + name);
    }

    // The node's current bundle: written today at nine.
    void current_bundle(const std::string& name, const std::string& bytes) const {
        out_.dest().write("dst/" + name, bytes);
        out_.dest().set_mtime("dst/" + name, monday_midnight() + 9 * 3600);
    }

    TransferResult transfer(const std::string& name) {
        return transfer_bundle("C:\\SRC\\" + name, "D:\\DST\\", work_area_);
    }

    testing::OutboundPair out_;
    testing::TempDir work_;
    std::map<std::string, std::map<std::string, std::string>> files_;
    std::vector<unsigned char> work_area_;
};

#define REQUIRE_TOOL(tool)                                                   \
    do {                                                                     \
        if (!have_tool(tool)) GTEST_SKIP() << (tool) << " is not installed"; \
    } while (0)

TEST_F(BundleTransferInterop, ABundleJoinsTheCurrentBundleOfItsFormat) {
    for (const Archiver* archiver : {&zip, &arj, &lzh, &arc}) REQUIRE_TOOL(archiver->tool);
    REQUIRE_TOOL("unzip");
    for (const Archiver* archiver : {&zip, &arj, &lzh, &arc}) {
        SCOPED_TRACE(archiver->tool);
        clear_outbounds();
        current_bundle("0001fffe.mo1", make(*archiver, "d"));
        out_.source().write("src/0001fffe.su3", make(*archiver, "s"));
        ASSERT_EQ(TransferResult::moved, transfer("0001fffe.su3"));
        EXPECT_EQ("D:\\DST\\0001FFFE.MO1", working().bundle_path);
        EXPECT_EQ(std::vector<std::string>{"0001fffe.mo1"}, out_.dest().list("dst"));
        EXPECT_EQ(files_of("ds"), unpack(*archiver, out_.dest().read("dst/0001fffe.mo1")));
    }
}

TEST_F(BundleTransferInterop, AnArjBundleBesideAZipBundleIsCopiedWholeUnderTheNextName) {
    REQUIRE_TOOL("zip");
    REQUIRE_TOOL("unzip");
    REQUIRE_TOOL("arj");
    const std::string zip_bundle = make(zip, "d");
    const std::string arj_bundle = make(arj, "s");
    current_bundle("0001fffe.mo1", zip_bundle);
    out_.source().write("src/0001fffe.su3", arj_bundle);
    ASSERT_EQ(TransferResult::moved, transfer("0001fffe.su3"));
    EXPECT_EQ("D:\\DST\\0001FFFE.MO2", working().bundle_path);
    EXPECT_EQ((std::vector<std::string>{"0001fffe.mo1", "0001fffe.mo2"}), out_.dest().list("dst"));
    EXPECT_EQ(zip_bundle, out_.dest().read("dst/0001fffe.mo1"));
    EXPECT_EQ(files_of("d"), unpack(zip, out_.dest().read("dst/0001fffe.mo1")));
    EXPECT_EQ(files_of("s"), unpack(arj, out_.dest().read("dst/0001fffe.mo2")));
}

}  // namespace
}  // namespace tranship
