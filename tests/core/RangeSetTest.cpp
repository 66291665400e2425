/*
 * Tests RangeSet, whose ranges map holds half-open intervals from begin to end. Hand-written cases
 * check add and remove; fixed cases check contains, total, coveredWithin and firstGap; a seeded
 * random run then compares every operation with a model of one flag per position. The expected
 * maps show the invariant the set keeps: intervals are non-empty, disjoint and never touch, so
 * adjacent ones are merged.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "core/RangeSet.h"

namespace quarn {
namespace {

using Ranges = std::map<std::int64_t, std::int64_t>;
using Gap = std::optional<std::pair<std::int64_t, std::int64_t>>;

// Builds through add, so overlapping or touching input ranges come out already merged.
RangeSet make(const Ranges& ranges) {
    RangeSet set;
    for (const auto& [begin, end] : ranges) set.add(begin, end);
    return set;
}

TEST(RangeSetTest, AddAndRemove) {
    struct Case {
        const char* name;
        Ranges before;
        bool add;
        std::int64_t begin, end;
        Ranges after;
    };
    // Intervals are half-open: [0,10) and [10,20) touch and merge, while [11,20) leaves position
    // 10 uncovered. Empty or inverted spans change nothing, for add and remove alike. A remove can
    // split one interval in two or trim the facing ends of two intervals.
    const Case cases[] = {
        {"touching ranges merge", {{0, 10}}, true, 10, 20, {{0, 20}}},
        {"gap of one byte stays", {{0, 10}}, true, 11, 20, {{0, 10}, {11, 20}}},
        {"bridge two ranges", {{0, 10}, {12, 20}}, true, 5, 15, {{0, 20}}},
        {"swallow several", {{2, 3}, {5, 6}, {8, 9}}, true, 0, 10, {{0, 10}}},
        {"inside existing", {{0, 10}}, true, 2, 4, {{0, 10}}},
        {"touch from the left", {{10, 20}}, true, 5, 10, {{5, 20}}},
        {"empty span", {{0, 10}}, true, 20, 20, {{0, 10}}},
        {"inverted span", {{0, 10}}, true, 30, 20, {{0, 10}}},
        {"punch a hole", {{0, 10}}, false, 3, 5, {{0, 3}, {5, 10}}},
        {"remove everything", {{10, 20}, {30, 40}}, false, 0, 100, {}},
        {"remove adjacent nothing", {{0, 10}}, false, 10, 20, {{0, 10}}},
        {"cut both edges", {{0, 10}, {20, 30}}, false, 5, 25, {{0, 5}, {25, 30}}},
        {"remove inverted", {{0, 10}}, false, 8, 2, {{0, 10}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RangeSet set = make(c.before);
        if (c.add) {
            set.add(c.begin, c.end);
        } else {
            set.remove(c.begin, c.end);
        }
        EXPECT_EQ(set.ranges, c.after);
    }
}

TEST(RangeSetTest, Queries) {
    RangeSet set = make({{0, 10}, {12, 20}});
    // [8,13) spans the uncovered 10..12, and [10,11) lies wholly in it; an empty query is
    // contained even in an empty set. Totals: 10 + 8 = 18. coveredWithin(5,15) counts 5..10 (5)
    // plus 12..15 (3) = 8.
    EXPECT_TRUE(set.contains(2, 4));
    EXPECT_TRUE(set.contains(0, 10));
    EXPECT_FALSE(set.contains(8, 13));
    EXPECT_FALSE(set.contains(10, 11));
    EXPECT_TRUE(RangeSet().contains(5, 5));
    EXPECT_EQ(RangeSet().total(), 0);
    EXPECT_EQ(set.total(), 18);
    EXPECT_EQ(set.coveredWithin(5, 15), 8);

    RangeSet gaps = make({{0, 10}, {20, 30}});
    // firstGap gives the first uncovered span clipped to the query: [25,100) passes covered 25..30
    // and yields [30,100); [12,15) lies wholly in the gap; a fully covered query gives nullopt.
    EXPECT_EQ(gaps.firstGap(0, 100), Gap({10, 20}));
    EXPECT_EQ(gaps.firstGap(0, 10), std::nullopt);
    EXPECT_EQ(gaps.firstGap(25, 100), Gap({30, 100}));
    EXPECT_EQ(gaps.firstGap(12, 15), Gap({12, 15}));
    EXPECT_EQ(RangeSet().firstGap(5, 8), Gap({5, 8}));
}

// Every operation against a plain vector of present flags.
TEST(RangeSetTest, MatchesBitVectorOnRandomOperations) {
    constexpr int kSize = 200;
    // The fixed seed makes any failing round and step reproducible from the trace.
    std::mt19937 random(12345);
    // Positions run to kSize inclusive because they serve as exclusive ends; pairs drawn inverted
    // leave the model loops empty and exercise the ignored-span path.
    std::uniform_int_distribution<int> position(0, kSize);
    for (int round = 0; round < 50; ++round) {
        RangeSet set;
        std::vector<bool> model(kSize, false);
        for (int step = 0; step < 100; ++step) {
            int begin = position(random);
            int end = position(random);
            SCOPED_TRACE(testing::Message()
                         << "round " << round << " step " << step << " [" << begin << "," << end << ")");
            if (random() % 3 == 0) {
                set.remove(begin, end);
                for (int i = begin; i < end; ++i) model[i] = false;
            } else {
                set.add(begin, end);
                for (int i = begin; i < end; ++i) model[i] = true;
            }

            // Turns each maximal run of true flags into one begin-to-end entry; maximal runs never
            // touch, which matches the merge invariant of the set.
            Ranges expected;
            for (int i = 0; i < kSize;) {
                if (!model[i]) {
                    ++i;
                    continue;
                }
                int j = i;
                while (j < kSize && model[j]) ++j;
                expected[i] = j;
                i = j;
            }
            ASSERT_EQ(set.ranges, expected);

            int qBegin = position(random);
            int qEnd = position(random);
            bool all = true;
            std::int64_t covered = 0;
            Gap gap;
            // The gap is the first maximal run of false flags, stopped at qEnd. For an empty or
            // inverted query the loop never runs: all stays true, covered 0 and gap nullopt.
            for (int i = qBegin; i < qEnd; ++i) {
                all = all && model[i];
                covered += model[i];
                if (!model[i] && !gap) {
                    int j = i;
                    while (j < qEnd && !model[j]) ++j;
                    gap = {i, j};
                }
            }
            ASSERT_EQ(set.contains(qBegin, qEnd), all) << qBegin << "," << qEnd;
            ASSERT_EQ(set.coveredWithin(qBegin, qEnd), covered) << qBegin << "," << qEnd;
            ASSERT_EQ(set.firstGap(qBegin, qEnd), gap) << qBegin << "," << qEnd;
            ASSERT_EQ(set.total(), std::count(model.begin(), model.end(), true));
        }
    }
}

}  // namespace
}  // namespace quarn
