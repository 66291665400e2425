#include <gtest/gtest.h>

#include <cstdint>

#include "core/Speedometer.h"

namespace quarn {
namespace {

constexpr std::int64_t kMs = 1000000;
constexpr std::int64_t kStart = 1000000 * kMs;  // any steady-clock time that is not 0

TEST(SpeedometerTest, UnfedMeterReadsZero) {
    Speedometer meter;
    EXPECT_EQ(meter.rate(kStart), 0);
    EXPECT_EQ(meter.rate(kStart + 3000 * kMs), 0);
}

TEST(SpeedometerTest, WindowIsTimeSinceFirstSampleWhileShort) {
    struct Case {
        std::int64_t readAfterMs;
        std::int64_t expected;
    };
    const Case cases[] = {{1000, 1000000}, {2000, 500000}, {250, 4000000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.readAfterMs);
        Speedometer meter;
        meter.add(1000000, kStart);
        EXPECT_EQ(meter.rate(kStart + c.readAfterMs * kMs), c.expected);
    }
}

TEST(SpeedometerTest, SteadyFeedDividesByElapsedBucketWindow) {
    Speedometer meter;
    for (std::int64_t t = 0; t <= 10000; t += 100) meter.add(1000, kStart + t * kMs);
    // 200 ms into the bucket begun at 10 s: seven full buckets plus 0.2 s, i.e.
    // 36 blocks added from 6.5 s to 10.0 s over 3.7 s.
    EXPECT_EQ(meter.rate(kStart + 10200 * kMs), static_cast<std::int64_t>(36000 / 3.7));
    EXPECT_EQ(meter.total, 101000);
}

TEST(SpeedometerTest, OldBytesLeaveTheRing) {
    struct Case {
        const char* name;
        std::int64_t readAfterMs;  // after the bytes were added
        std::int64_t expected;
        bool gridRestarts;
    };
    const Case cases[] = {
        {"seven steps later still counted", 3900, static_cast<std::int64_t>(1000 / 3.901), false},
        {"eight steps later gone", 4000, 0, false},
        {"long pause restarts the grid", 5000, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Speedometer meter;
        meter.advance(kStart);
        meter.add(1000, kStart + 1 * kMs);
        std::int64_t now = kStart + 1 * kMs + c.readAfterMs * kMs;
        EXPECT_EQ(meter.rate(now), c.expected);
        EXPECT_EQ(meter.bucketStart == now, c.gridRestarts);
        EXPECT_EQ(meter.total, 1000);
    }
}

TEST(SpeedometerTest, BytesOfOneIntervalShareABucket) {
    Speedometer meter;
    meter.add(10, kStart);
    meter.add(20, kStart + 100 * kMs);
    meter.add(30, kStart + 499 * kMs);
    EXPECT_EQ(meter.buckets[meter.current], 60);
    meter.add(5, kStart + 500 * kMs);
    EXPECT_EQ(meter.buckets[meter.current], 5);
    EXPECT_EQ(meter.total, 65);
}

}  // namespace
}  // namespace quarn
