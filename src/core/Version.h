#pragma once

#include <string_view>

namespace quarn {
inline constexpr const char* kProgramName = "tovrell";
inline constexpr const char* kVersion = "3.0.5";
// In this order in the version banner and the RPC version reply.
inline constexpr std::string_view kEnabledFeatures[] = {"BitTorrent", "ED2K",           "GZip",     "HTTPS",
                                                        "HLS/DASH",   "Message Digest", "Metalink", "SFTP"};
}  // namespace quarn
