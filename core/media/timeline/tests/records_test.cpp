/*
 * Checks small helpers behind a render: the text form of durations, the sorting of colour
 * transfers into HDR and SDR, and the arithmetic of a size budget. They are pure functions of
 * their arguments, so the tests need no media files.
 */
#include "montaro/media/timeline/records.h"

#include <gtest/gtest.h>

namespace montaro_media::timeline {
namespace {

// The fraction is padded to six digits: 5 us is "0.000005", not "0.5". UINT64_MAX must come out
// exact, which a double could not hold.
TEST(DurationText, WholeSecondsAndSixDigitsOfMicroseconds) {
    const std::pair<uint64_t, const char*> cases[] = {
        {133'333, "0.133333"},
        {1'000'000, "1.000000"},
        {66'666, "0.066666"},
        {0, "0.000000"},
        {5, "0.000005"},
        {61'000'001, "61.000001"},
        {UINT64_MAX, "18446744073709.551615"},
    };
    for (const auto& [us, text] : cases) EXPECT_EQ(duration_text(us), text) << us;
}

VideoColor transfer(std::optional<std::string> t) {
    VideoColor c;
    c.color_transfer = std::move(t);
    return c;
}

TEST(VideoOutputRange, HdrOnlyForThePqAndHlgTransfers) {
    const std::pair<std::optional<std::string>, bool> cases[] = {
        {"smpte2084", true}, {"arib-std-b67", true}, {"bt709", false},
        {"unknown", false},  {std::nullopt, false},  {"SMPTE2084", false},
    };
    for (const auto& [tag, hdr] : cases) {
        VideoOutput out;
        out.color = transfer(tag);
        EXPECT_EQ(out.hdr(), hdr) << tag.value_or("(none)");
    }
}

// PQ and HLG are two classes, while other tags, unknown or missing ones included, share one.
TEST(TransferClass, HdrTransfersDifferAndSdrTagsAreOneClass) {
    EXPECT_FALSE(same_transfer_class(transfer("arib-std-b67"), transfer("smpte2084")));
    EXPECT_TRUE(same_transfer_class(transfer("bt709"), transfer(std::nullopt)));
    EXPECT_TRUE(same_transfer_class(transfer("smpte170m"), transfer("unknown")));
    EXPECT_TRUE(same_transfer_class(transfer("smpte2084"), transfer("smpte2084")));
    EXPECT_FALSE(same_transfer_class(transfer("bt709"), transfer("arib-std-b67")));
}

TEST(RenderBudget, LeftSaturatesAtZeroAndUsedAtTheTop) {
    // The whole budget is 2^34. Using one more than that leaves 0 instead of wrapping to a huge
    // remainder.
    EXPECT_EQ(budget_left(0), 17'179'869'184u);
    EXPECT_EQ(budget_left(17'179'869'184u - 5), 5u);
    EXPECT_EQ(budget_left(17'179'869'185u), 0u);
    EXPECT_EQ(add_used(UINT64_MAX - 1, 10), UINT64_MAX);
    EXPECT_EQ(add_used(10, 20), 30u);
}

}  // namespace
}  // namespace montaro_media::timeline
