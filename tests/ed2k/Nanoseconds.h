#pragma once

#include <cstdint>

namespace quarn::test {

// The engine's clock counts nanoseconds.
inline constexpr std::int64_t kSecond = 1'000'000'000;

}  // namespace quarn::test
