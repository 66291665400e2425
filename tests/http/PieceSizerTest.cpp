#include <gtest/gtest.h>

#include <cstdint>

#include "http/PieceSizer.h"

namespace quarn::http {
namespace {

constexpr std::int64_t MiB = 1024 * 1024;
constexpr std::int64_t small = PieceSizer::kSmall;

// Cuts of connections opened one after another, each after the last cut.
void cutInTurn(PieceSizer& sizer, int cuts, std::int64_t& clock) {
    for (int i = 0; i < cuts; ++i) {
        const std::int64_t opened = ++clock;
        sizer.cut(opened, ++clock);
    }
}

TEST(PieceSizer, ServerThatKeepsCuttingGetsSmallPieces) {
    PieceSizer sizer(MiB);
    std::int64_t clock = 0;
    cutInTurn(sizer, PieceSizer::kCutsBeforeSmall - 1, clock);
    EXPECT_EQ(sizer.size(), MiB);
    cutInTurn(sizer, 1, clock);
    EXPECT_EQ(sizer.size(), small);
}

// Sixteen connections dropped by one restart are one cut, however many there are.
TEST(PieceSizer, ConnectionsDroppedTogetherAreOneCut) {
    PieceSizer sizer(MiB);
    for (int restart = 0; restart < PieceSizer::kCutsBeforeSmall - 1; ++restart) {
        const std::int64_t opened = restart * 1000 + 1, dropped = restart * 1000 + 500;
        for (int i = 0; i < 16; ++i) sizer.cut(opened + i, dropped + i);
    }
    EXPECT_EQ(sizer.size(), MiB);
}

TEST(PieceSizer, WholePiecesBringTheUsualSizeBack) {
    PieceSizer sizer(MiB);
    std::int64_t clock = 0;
    cutInTurn(sizer, PieceSizer::kCutsBeforeSmall, clock);
    ASSERT_EQ(sizer.size(), small);
    // A cut between whole pieces starts the count again.
    for (int i = 0; i < 15; ++i) EXPECT_FALSE(sizer.whole(small));
    cutInTurn(sizer, 1, clock);
    for (int i = 0; i < 15; ++i) EXPECT_FALSE(sizer.whole(small));
    EXPECT_TRUE(sizer.whole(small));
    EXPECT_EQ(sizer.size(), MiB);

    // Cut again at the usual size: twice as much must come whole before the next try.
    cutInTurn(sizer, PieceSizer::kCutsBeforeSmall, clock);
    ASSERT_EQ(sizer.size(), small);
    for (int i = 0; i < 31; ++i) EXPECT_FALSE(sizer.whole(small));
    EXPECT_TRUE(sizer.whole(small));
    EXPECT_EQ(sizer.size(), MiB);
}

TEST(PieceSizer, CutsFarApartAreNoPattern) {
    PieceSizer sizer(MiB);
    std::int64_t clock = 0;
    for (int i = 0; i < 10; ++i) {
        cutInTurn(sizer, PieceSizer::kCutsBeforeSmall - 1, clock);
        sizer.whole(MiB);
    }
    EXPECT_EQ(sizer.size(), MiB);
}

TEST(PieceSizer, UsualPiecesNoLargerThanSmallOnesStay) {
    PieceSizer sizer(small);
    std::int64_t clock = 0;
    cutInTurn(sizer, 10, clock);
    EXPECT_EQ(sizer.size(), small);
}

}  // namespace
}  // namespace quarn::http
