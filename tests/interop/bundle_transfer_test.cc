// Bundles made by Debian's archivers moved the way a flow line moves them:
// a bundle of the current bundle's format joins it and the result passes the
// archiver's own test with both bundles' files; another format is copied
// whole under the next name, and both files still pass their tests.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "bundle/bundle_transfer.h"
#include "common/run_settings.h"
#include "log/log.h"
#include "outbound/outbound_fixture.h"
#include "support/archivers.h"
#include "support/samples.h"
#include "support/temp_drive.h"

namespace tranship {
namespace {

using testing::Archiver;
using testing::mail_text;
using testing::monday_midnight;

const Archiver& zip = testing::zip_archiver;
const Archiver& arj = testing::arj_archiver;
const Archiver& lzh = testing::lzh_archiver;  // made by jlha, checked by lhasa
const Archiver& arc = testing::arc_archiver;

class BundleTransferInterop : public ::testing::Test {
protected:
    void SetUp() override {
        log_settings().level = 16;
        Today& now = today();
        now.set = true;
        now.today_entry = 1;
        now.new_bundle_day = 1;
        now.start_of_today = monday_midnight();
        files_["d"] = {{"d1.pkt", mail_text(1, 400)}, {"d2.pkt", mail_text(2, 400)}};
        files_["s"] = {{"s1.pkt", mail_text(3, 400)}};
        // Another packet of d1.pkt's name, as a second run within one second names it.
        files_["t"] = {{"d1.pkt", mail_text(4, 400)}, {"t1.pkt", mail_text(5, 400)}};
    }

    // One side's files ("d" or "s") archived by the archiver.
    std::string make(const Archiver& archiver, const std::string& side) const {
        return testing::make_archive(archiver, files_.at(side));
    }

    // Tests the bundle with the archiver and extracts it: the files found.
    static std::map<std::string, std::string> unpack(const Archiver& archiver, const std::string& bundle) {
        return testing::unpack_archive(archiver, bundle);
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
        return transfer_bundle("C:\\SRC\\" + name, "D:\\DST\\", work_area_, &bundle_path_);
    }

    testing::OutboundPair out_;
    std::map<std::string, std::map<std::string, std::string>> files_;
    std::vector<unsigned char> work_area_;
    std::string bundle_path_;  // the transfer's destination bundle
};

TEST_F(BundleTransferInterop, ABundleJoinsTheCurrentBundleOfItsFormat) {
    for (const Archiver* archiver : {&zip, &arj, &lzh, &arc}) REQUIRE_TOOL(archiver->tool);
    REQUIRE_TOOL("lhasa");
    REQUIRE_TOOL("unzip");
    for (const Archiver* archiver : {&zip, &arj, &lzh, &arc}) {
        SCOPED_TRACE(archiver->tool);
        clear_outbounds();
        current_bundle("0001fffe.mo1", make(*archiver, "d"));
        out_.source().write("src/0001fffe.su3", make(*archiver, "s"));
        ASSERT_EQ(TransferResult::moved, transfer("0001fffe.su3"));
        EXPECT_EQ("D:\\DST\\0001FFFE.MO1", bundle_path_);
        EXPECT_EQ(std::vector<std::string>{"0001fffe.mo1"}, out_.dest().list("dst"));
        EXPECT_EQ(files_of("ds"), unpack(*archiver, out_.dest().read("dst/0001fffe.mo1")));
    }
}

TEST_F(BundleTransferInterop, ABundleHoldingAnEntryNameOfTheCurrentBundleTakesTheNextName) {
    for (const Archiver* archiver : {&zip, &arj, &lzh, &arc}) REQUIRE_TOOL(archiver->tool);
    REQUIRE_TOOL("lhasa");
    REQUIRE_TOOL("unzip");
    for (const Archiver* archiver : {&zip, &arj, &lzh, &arc}) {
        SCOPED_TRACE(archiver->tool);
        clear_outbounds();
        const std::string current = make(*archiver, "d");
        const std::string source = make(*archiver, "t");
        current_bundle("0001fffe.mo1", current);
        out_.source().write("src/0001fffe.su3", source);
        ASSERT_EQ(TransferResult::moved, transfer("0001fffe.su3"));
        EXPECT_EQ("D:\\DST\\0001FFFE.MO2", bundle_path_);
        EXPECT_EQ(current, out_.dest().read("dst/0001fffe.mo1"));
        EXPECT_EQ(source, out_.dest().read("dst/0001fffe.mo2"));
        EXPECT_EQ(files_of("d"), unpack(*archiver, out_.dest().read("dst/0001fffe.mo1")));
        EXPECT_EQ(files_of("t"), unpack(*archiver, out_.dest().read("dst/0001fffe.mo2")));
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
    EXPECT_EQ("D:\\DST\\0001FFFE.MO2", bundle_path_);
    EXPECT_EQ((std::vector<std::string>{"0001fffe.mo1", "0001fffe.mo2"}), out_.dest().list("dst"));
    EXPECT_EQ(zip_bundle, out_.dest().read("dst/0001fffe.mo1"));
    EXPECT_EQ(files_of("d"), unpack(zip, out_.dest().read("dst/0001fffe.mo1")));
    EXPECT_EQ(files_of("s"), unpack(arj, out_.dest().read("dst/0001fffe.mo2")));
}

}  // namespace
}  // namespace tranship
