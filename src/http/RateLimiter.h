#pragma once

#include <cstdint>

namespace quarn {

// Token bucket capping a byte rate. A block is admitted whenever the balance is
// positive, however large, and the debt is paid back by later refills: blocks
// pass unsplit while the average rate holds. Times are steady-clock nanoseconds.
struct RateLimiter {
    std::int64_t rate = 0;    // bytes per second; 0 or less is unlimited
    std::int64_t tokens = 0;  // may go negative
    std::int64_t last = 0;    // time of the last refill

    // True when a block may be taken now.
    bool refill(std::int64_t now);
    void consume(std::int64_t bytes, std::int64_t now);
    // Cuts the balance down to the new rate's cap; the refill time stays.
    void setRate(std::int64_t newRate);
    std::int64_t cap() const;
};

}  // namespace quarn
