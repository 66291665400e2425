#pragma once

#include <array>
#include <string_view>

namespace quarn {
inline constexpr const char* kProgramName = "tovrell";
inline constexpr const char* kVersion = "3.0.5";
// Shown by the version banner and by "quarn.getVersion".
inline constexpr std::array<std::string_view, 8> kEnabledFeatures{
    "BitTorrent", "ED2K", "GZip", "HTTPS", "HLS/DASH", "Message Digest", "Metalink", "SFTP"};
}  // namespace quarn
