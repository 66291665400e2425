/*
 * Unit checks of RateLimiter, built as {rate, tokens, last} with times in nanoseconds: a rate of 0
 * leaves it untouched, refill caps the balance at the larger of 16384 and half the rate, consume
 * may push the balance below zero, and refill reports false until that debt is earned back.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "http/RateLimiter.h"

namespace quarn {
namespace {

constexpr std::int64_t kSecond = 1000000000;
constexpr std::int64_t kMillisecond = 1000000;

TEST(RateLimiterTest, UnlimitedChangesNothing) {
    RateLimiter limiter{0, 5, 7};
    EXPECT_TRUE(limiter.refill(100 * kSecond));
    limiter.consume(1000, 200 * kSecond);
    EXPECT_EQ(limiter.tokens, 5);
    EXPECT_EQ(limiter.last, 7);
}

TEST(RateLimiterTest, BalanceIsCapped) {
    struct Case {
        std::int64_t rate;
        std::int64_t cap;
    };
    // For example, 32769 / 2 = 16384, so that rate still gets the floor, while 1048576 / 2 =
    // 524288.
    const Case cases[] = {{10000, 16384}, {32769, 16384}, {40000, 20000}, {1048576, 524288}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        RateLimiter limiter{c.rate, 0, 0};
        EXPECT_TRUE(limiter.refill(3600 * kSecond));
        EXPECT_EQ(limiter.tokens, c.cap);
    }
}

TEST(RateLimiterTest, LargeBlockGoesIntoDebtUntilRefilled) {
    RateLimiter limiter{1048576, 0, 0};
    ASSERT_TRUE(limiter.refill(10 * kSecond));
    ASSERT_EQ(limiter.tokens, 524288);
    limiter.consume(600000, 10 * kSecond);
    EXPECT_EQ(limiter.tokens, -75712);

    // 75712 bytes at 1 MiB/s take about 72.2 ms to earn back.
    EXPECT_FALSE(limiter.refill(10 * kSecond + 50 * kMillisecond));
    EXPECT_FALSE(limiter.refill(10 * kSecond + 72 * kMillisecond));
    EXPECT_TRUE(limiter.refill(10 * kSecond + 73 * kMillisecond));
}

TEST(RateLimiterTest, AverageRateHoldsOverManyBlocks) {
    // However often it is asked: a transfer loop may ask every few microseconds.
    for (const std::int64_t step : {10 * kMillisecond, 1000 * std::int64_t{1}, 50 * std::int64_t{1}}) {
        SCOPED_TRACE(step);
        RateLimiter limiter{100000, 0, 0};
        std::int64_t taken = 0;
        // Finer steps get shorter runs, which keeps the loop count near one or two million; earned
        // is end × 100000 / 10^9, for example 1000000 bytes over 10 s.
        const std::int64_t end = step >= kMillisecond ? 10 * kSecond : step >= 1000 ? kSecond : kSecond / 10;
        for (std::int64_t now = 0; now <= end; now += step) {
            while (limiter.refill(now)) {
                limiter.consume(4096, now);
                taken += 4096;
            }
        }
        // At 100000 B/s, give or take the cap and one block.
        const std::int64_t earned = end / 10000;
        EXPECT_GE(taken, earned - 4096);
        EXPECT_LE(taken, earned + 16384 + 4096);
    }
}

TEST(RateLimiterTest, ChangingTheRateCutsTheBalanceOnlyDownward) {
    RateLimiter limiter{1048576, 400000, 5};
    limiter.setRate(40000);
    EXPECT_EQ(limiter.tokens, 20000);
    EXPECT_EQ(limiter.last, 5);
    limiter.setRate(1048576);
    EXPECT_EQ(limiter.tokens, 20000);
}

}  // namespace
}  // namespace quarn
