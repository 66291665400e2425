#pragma once

namespace quarn {
inline constexpr const char* kProgramName = "tovrell";
inline constexpr const char* kVersion = "1.0.0";
}  // namespace quarn
