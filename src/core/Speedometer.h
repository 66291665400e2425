#pragma once

#include <array>
#include <cstdint>

namespace quarn {

// Steady-clock nanoseconds: the time base of the meters and of the tasks' timing.
std::int64_t steadyNow();

// Bytes per second over roughly the last four seconds, from a ring of eight
// half-second buckets. A zero-initialised meter is empty. Times are
// steady-clock nanoseconds. Used on the event-loop thread only.
struct Speedometer {
    std::array<std::int64_t, 8> buckets{};
    std::uint64_t current = 0;     // ring index of the bucket receiving bytes now
    std::int64_t bucketStart = 0;  // 0 until first used
    std::int64_t firstSample = 0;
    std::int64_t total = 0;  // every byte ever counted

    // Moves the ring forward to `now`; returns the start of the current bucket.
    std::int64_t advance(std::int64_t now);
    void add(std::int64_t bytes, std::int64_t now);
    std::int64_t rate(std::int64_t now);
};

}  // namespace quarn
