/*
 * Feeds sound and damaged packets to a PacketFrameCheck in slices and compares the reason from
 * finish with the expected text, an empty one standing for a pass. Each case runs with several
 * slice sizes, so whatever the check must carry from one feed to the next is exercised along with
 * the verdict.
 */
#include "outbound/packet_frame.h"

#include <gtest/gtest.h>

#include "support/samples.h"

namespace tranship {
namespace {

std::string check_in_pieces(const std::string& bytes, std::size_t piece) {
    PacketFrameCheck check;
    // The last slice is cut to what is left: 10 bytes in slices of 7 go in as 7 and then 3. A
    // slice size of zero would never advance.
    for (std::size_t at = 0; at < bytes.size(); at += piece)
        check.feed(reinterpret_cast<const unsigned char*>(bytes.data()) + at,
                   std::min(piece, bytes.size() - at));
    std::string reason;
    return check.finish(&reason) ? "" : reason;
}

// Where the pieces end must not change what the check finds.
TEST(PacketFrameCheck, FindsTheSameWhateverThePieces) {
    const std::string good = testing::mail_packet('A', 3);
    std::string long_text = testing::packet_header() +
                            testing::packed_message(std::string(100000, 't'), std::string(71, 's')) +
                            std::string(2, '\0');
    const struct {
        std::string bytes;
        std::string reason;
    } cases[] = {
        {good, ""},
        {long_text, ""},
        {testing::mail_packet('A', 0), ""},
        {good.substr(0, good.size() - 2), "no terminator"},
        {good.substr(0, 80), "cut short in a message"},
        {good + std::string(1, '\0'), "data behind the terminator at offset " + std::to_string(good.size())},
        {testing::packet_header() + testing::packed_message("x", std::string(72, 's')) + std::string(2, '\0'),
         "overlong name at offset 105"},
    };
    for (const auto& c : cases) {
        for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{1} << 20}) {
            SCOPED_TRACE(std::to_string(c.bytes.size()) + " bytes in pieces of " + std::to_string(piece));
            EXPECT_EQ(c.reason, check_in_pieces(c.bytes, piece));
        }
    }
}

}  // namespace
}  // namespace tranship
