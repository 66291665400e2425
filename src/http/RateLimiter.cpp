#include "http/RateLimiter.h"

#include <algorithm>

namespace quarn {
namespace {

constexpr std::int64_t kMinimumCap = 16384;

}  // namespace

std::int64_t RateLimiter::cap() const {
    return std::max(rate / 2, kMinimumCap);
}

bool RateLimiter::refill(std::int64_t now) {
    if (rate <= 0) return true;
    double elapsed = static_cast<double>(now - last) / 1e9;
    last = now;
    std::int64_t sum = static_cast<std::int64_t>(static_cast<double>(rate) * elapsed) + tokens;
    tokens = std::min(sum, cap());
    return sum > 0;
}

void RateLimiter::consume(std::int64_t bytes, std::int64_t now) {
    if (rate <= 0) return;
    refill(now);
    tokens -= bytes;
}

void RateLimiter::setRate(std::int64_t newRate) {
    rate = newRate;
    tokens = std::min(tokens, cap());
}

}  // namespace quarn
