/*
 * Tests PartMap's bookkeeping for one download: the part layout derived from the size, written
 * byte ranges, verified parts, and the block requests each peer holds. pickBlocks is driven with a
 * peer, that peer's part list, a block count, per-part availability, a preview flag and a
 * nanosecond time, and each result is checked together with the requests it leaves in the map.
 * Sizes are written in kPartSize and kBlockSize so the cases follow those constants.
 */
#include <gtest/gtest.h>

#include <functional>

#include "ed2k/Network.h"
#include "ed2k/PartMap.h"

namespace quarn::ed2k {
namespace {

// Identities only: the map never dereferences its owners.
const Client* const kPeerA = reinterpret_cast<const Client*>(0x10);
const Client* const kPeerB = reinterpret_cast<const Client*>(0x20);

TEST(PartMapTest, PartsFollowTheSize) {
    struct Case {
        std::int64_t size;
        std::size_t parts;
        std::int64_t lastLength;
    };
    // Size 0 has no parts, and one byte past a full part makes a second part one byte long.
    const Case cases[] = {{0, 0, 0}, {1, 1, 1}, {kPartSize, 1, kPartSize}, {kPartSize + 1, 2, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        PartMap map(c.size);
        EXPECT_EQ(map.verified.size(), c.parts);
        // A map with no parts counts as complete from the start.
        EXPECT_EQ(map.isComplete(), c.parts == 0);
        if (c.parts > 0) {
            auto [start, end] = map.partRange(c.parts - 1);
            EXPECT_EQ(end - start, c.lastLength);
        }
    }
}

TEST(PartMapTest, MarkWrittenClampsAndReportsACompletedPart) {
    PartMap map(kPartSize + 100);
    // The range -5..10 is clamped to 0..10, giving 10 completed bytes.
    EXPECT_EQ(map.markWritten(-5, 10), std::nullopt);
    EXPECT_EQ(map.completedBytes(), 10);
    // A range wholly past the end of the file changes nothing.
    EXPECT_EQ(map.markWritten(kPartSize + 200, kPartSize + 300), std::nullopt);
    // The range is clamped at kPartSize + 100, which finishes the 100-byte part 1, so its index is
    // returned.
    EXPECT_EQ(map.markWritten(kPartSize, kPartSize + 1000), std::optional<std::size_t>(1));
    // Fills the rest of part 0 around the 10 bytes already written.
    EXPECT_EQ(map.markWritten(10, kPartSize), std::optional<std::size_t>(0));
    map.setVerified(0);
    // Writing into a verified part reports no new completion.
    EXPECT_EQ(map.markWritten(0, 1), std::nullopt);
    map.setVerified(1);
    EXPECT_TRUE(map.isComplete());
    // Clearing part 1's verification also drops its written bytes, so only part 0's kPartSize
    // remain.
    map.clearVerified(1);
    EXPECT_EQ(map.completedBytes(), kPartSize);
    EXPECT_FALSE(map.isComplete());
    map.setVerified(7);  // out of range: ignored
    map.clearVerified(7);
}

TEST(PartMapTest, WantsFromLooksAtThePeersParts) {
    PartMap map(2 * kPartSize);
    // An empty part list counts as a peer that has every part.
    EXPECT_TRUE(map.wantsFrom({}));
    EXPECT_TRUE(map.wantsFrom({false, true}));
    // A part missing from the list counts as one the peer lacks.
    EXPECT_FALSE(map.wantsFrom({false}));
    map.setVerified(1);
    EXPECT_FALSE(map.wantsFrom({false, true}));
    map.markWritten(0, kPartSize);
    // Part 0 is written but not verified, and that still counts as had, so nothing is wanted.
    EXPECT_FALSE(map.wantsFrom({}));
}

TEST(PartMapTest, BlocksStopAtBlockBoundariesAndWrittenBytes) {
    PartMap map(kPartSize);
    map.markWritten(0, 100);
    map.markWritten(kBlockSize + 10, kBlockSize + 20);
    // Three blocks, no availability, no preview, time 0.
    auto blocks = map.pickBlocks(kPeerA, {}, 3, {}, false, 0);
    // Each block ends at a block boundary or where written bytes begin, and starts after them.
    EXPECT_EQ(blocks,
              (PartMap::Blocks{
                  {100, kBlockSize}, {kBlockSize, kBlockSize + 10}, {kBlockSize + 20, 2 * kBlockSize}}));
    // Every block handed out is recorded as a request.
    EXPECT_EQ(map.requests.size(), 3u);
    // The last block of a full part is the short one.
    PartMap tail(kPartSize);
    tail.markWritten(0, 52 * kBlockSize);
    // Asking for five blocks yields only the short last one, ending at kPartSize.
    EXPECT_EQ(tail.pickBlocks(kPeerA, {}, 5, {}, false, 0), (PartMap::Blocks{{52 * kBlockSize, kPartSize}}));
}

TEST(PartMapTest, OtherPeersRequestsAreTakenOverOnlyWhenOldAndNothingElseIsFree) {
    PartMap map(kBlockSize);
    EXPECT_EQ(map.pickBlocks(kPeerA, {}, 1, {}, false, 0), (PartMap::Blocks{{0, kBlockSize}}));
    // At 4 seconds peer A's request is too young for B to take over.
    EXPECT_TRUE(map.pickBlocks(kPeerB, {}, 1, {}, false, 4 * kSecond).empty());
    // A peer is never handed its own outstanding block again.
    EXPECT_TRUE(map.pickBlocks(kPeerA, {}, 1, {}, false, 60 * kSecond).empty());
    // At 5 seconds the request is old enough, and B gets the same block.
    EXPECT_EQ(map.pickBlocks(kPeerB, {}, 1, {}, false, 5 * kSecond), (PartMap::Blocks{{0, kBlockSize}}));
    // Both requests on offset 0 stay recorded.
    EXPECT_EQ(map.requests.count(0), 2u);

    // While a free block exists anywhere, the old request is left alone.
    PartMap two(2 * kBlockSize);
    two.pickBlocks(kPeerA, {}, 1, {}, false, 0);
    // At 10 seconds the old request would qualify, but the free second block is chosen instead.
    EXPECT_EQ(two.pickBlocks(kPeerB, {}, 2, {}, false, 10 * kSecond),
              (PartMap::Blocks{{kBlockSize, 2 * kBlockSize}}));
}

TEST(PartMapTest, ReleasingRequestsFreesTheirBlocks) {
    PartMap map(2 * kBlockSize);
    map.pickBlocks(kPeerA, {}, 2, {}, false, 0);
    // B holds no request at 0, so nothing is released.
    map.releaseRequest(kPeerB, 0);
    EXPECT_EQ(map.requests.size(), 2u);
    map.releaseRequest(kPeerA, 0);
    // Only block 0 is free again; A still holds the second block.
    EXPECT_EQ(map.pickBlocks(kPeerB, {}, 2, {}, false, 0), (PartMap::Blocks{{0, kBlockSize}}));
    map.releaseAll(kPeerA);
    map.releaseAll(kPeerB);
    EXPECT_TRUE(map.requests.empty());
}

TEST(PartMapTest, PartOrder) {
    struct Case {
        const char* name;
        std::int64_t size;
        std::vector<std::uint32_t> availability;
        bool preview;
        std::function<void(PartMap&)> prepare;
        std::size_t expectedPart;
        std::vector<bool> peer = {};
    };
    // Each case prepares a fresh map and states which part the single picked block must fall in.
    const Case cases[] = {
        {"rarest first", 3 * kPartSize, {5, 1, 3}, false, [](PartMap&) {}, 1},
        {"missing availability counts 0", 3 * kPartSize, {5, 1}, false, [](PartMap&) {}, 2},
        {"started before fresh", 3 * kPartSize, {5, 1, 3}, false, [](PartMap& m) { m.markWritten(0, 1); }, 0},
        {"own parts first",
         3 * kPartSize,
         {5, 1, 3},
         false,
         [](PartMap& m) {
             // A request held by kPeerA inside part 2 makes it this peer's part, chosen over part
             // 0 even though part 0 has bytes written.
             m.requests.emplace(2 * kPartSize, PartMap::Request{2 * kPartSize + 1, kPeerA, 0});
             m.markWritten(0, 1);
         },
         2},
        {"preview: last part", 3 * kPartSize, {5, 1, 3}, true, [](PartMap& m) { m.setVerified(0); }, 2},
        {"preview: second to last when last is short",
         3 * kPartSize + 10,
         {9, 1, 5, 9},
         true,
         [](PartMap& m) {
             // With parts 0 and 3 verified, preview picks part 2.
             m.setVerified(0);
             m.setVerified(3);
         },
         2},
        {"peer lacks the rarest", 3 * kPartSize, {5, 1, 3}, false, [](PartMap&) {}, 2, {true, false, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PartMap map(c.size);
        c.prepare(map);
        // One block is asked for, so the part of its start shows the choice.
        auto blocks = map.pickBlocks(kPeerA, c.peer, 1, c.availability, c.preview, 0);
        ASSERT_EQ(blocks.size(), 1u);
        EXPECT_EQ(map.partIndex(blocks[0].first), c.expectedPart);
    }
}

}  // namespace
}  // namespace quarn::ed2k
