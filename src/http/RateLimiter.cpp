#include "http/RateLimiter.h"

#include <algorithm>

namespace quarn {
namespace {

constexpr std::int64_t kMinimumCap = 16384;
constexpr std::int64_t kNanoseconds = 1000000000;

}  // namespace

std::int64_t RateLimiter::cap() const {
    return std::max(rate / 2, kMinimumCap);
}

bool RateLimiter::refill(std::int64_t now) {
    if (rate <= 0) return true;
    if (now > last) {
        // Only whole bytes are credited, and only the time they took is used
        // up: a caller asking every microsecond earns as much as one asking
        // every second.
        const auto gained = static_cast<std::int64_t>(static_cast<__int128>(now - last) * rate / kNanoseconds);
        if (tokens + gained >= cap()) {
            tokens = cap();
            last = now;
        } else if (gained > 0) {
            tokens += gained;
            last += static_cast<std::int64_t>(static_cast<__int128>(gained) * kNanoseconds / rate);
        }
    }
    return tokens > 0;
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
