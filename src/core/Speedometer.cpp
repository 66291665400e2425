/*
 * Measures throughput from a ring of half-second buckets. add and rate both call advance first,
 * which steps the ring forward to the given time and zeroes each bucket it enters, so the sum of
 * the ring covers only recent bytes.
 */
#include "core/Speedometer.h"

#include <algorithm>
#include <chrono>
#include <numeric>

namespace quarn {

std::int64_t steadyNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

namespace {

constexpr std::int64_t kBucketLength = 500000000;
constexpr std::int64_t kGapLimit = 4000000000;
constexpr std::int64_t kWindowOffset = 3500000000;

}  // namespace

std::int64_t Speedometer::advance(std::int64_t now) {
    if (bucketStart == 0) {
        bucketStart = now;
        firstSample = now;
    }
    while (now - bucketStart >= kBucketLength) {
        current = (current + 1) % buckets.size();
        buckets[current] = 0;
        bucketStart += kBucketLength;
        // After a long pause nothing in the ring is recent: restart the grid now
        // instead of stepping through every missed bucket.
        if (now - bucketStart > kGapLimit) {
            buckets.fill(0);
            bucketStart = now;
        }
    }
    return bucketStart;
}

void Speedometer::add(std::int64_t bytes, std::int64_t now) {
    advance(now);
    buckets[current] += bytes;
    total += bytes;
}

std::int64_t Speedometer::rate(std::int64_t now) {
    advance(now);
    std::int64_t sum = std::accumulate(buckets.begin(), buckets.end(), std::int64_t{0});
    // The ring covers seven whole past buckets (3.5 s) plus the current partial one, unless the
    // meter itself is younger. Example: first used 1 s ago gives a 1 s window; in steady use, with
    // the current bucket 0.2 s old, it gives 3.7 s.
    std::int64_t window = std::min(now - firstSample, now - bucketStart + kWindowOffset);
    double seconds = static_cast<double>(window) / 1e9;
    if (seconds <= 0) return 0;
    return static_cast<std::int64_t>(static_cast<double>(sum) / seconds);
}

}  // namespace quarn
