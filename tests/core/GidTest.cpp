/*
 * Checks that GIDs format as sixteen zero-padded lowercase hex digits and that parsing takes
 * exactly sixteen hex digits of either case and refuses zero. It also checks that new GIDs are
 * non-zero, round-trip through text and vary.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/Gid.h"

namespace quarn {
namespace {

TEST(GidTest, FormatIsSixteenLowercaseDigits) {
    EXPECT_EQ(formatGid(1), "0000000000000001");
    EXPECT_EQ(formatGid(255), "00000000000000ff");
    EXPECT_EQ(formatGid(0xFEDCBA9876543210ull), "fedcba9876543210");
}

TEST(GidTest, Parse) {
    struct Case {
        const char* text;
        std::optional<Gid> expected;
    };
    // Any prefix, sign, space, wrong length or non-hex digit gives nullopt, as does an all-zero
    // GID.
    const Case cases[] = {
        {"00000000000000FF", 255},
        {"00000000000000ff", 255},
        {"ffffffffffffffff", 0xFFFFFFFFFFFFFFFFull},
        {"ff", std::nullopt},
        {"0000000000000000", std::nullopt},
        {"00000000000000001", std::nullopt},
        {"0x000000000000ff", std::nullopt},
        {"+0000000000000ff", std::nullopt},
        {" 00000000000000f", std::nullopt},
        {"000000000000000g", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseGid(c.text), c.expected);
    }
}

TEST(GidTest, NewGidsAreNonZeroAndRoundTrip) {
    Gid first = newGid();
    bool sawDifferent = false;
    for (int i = 0; i < 1000; ++i) {
        Gid gid = newGid();
        ASSERT_NE(gid, 0u);
        ASSERT_EQ(parseGid(formatGid(gid)), gid);
        sawDifferent = sawDifferent || gid != first;
    }
    // Among a thousand draws at least one must differ from the first, so newGid is not constant.
    EXPECT_TRUE(sawDifferent);
}

}  // namespace
}  // namespace quarn
