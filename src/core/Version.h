#pragma once

#include <string_view>
#include <vector>

namespace quarn {
inline constexpr const char* kProgramName = "tovrell";
inline constexpr const char* kVersion = "3.0.5";

// What this build does, in the order of the version banner and the RPC
// version reply: a name that the running libcurl cannot serve is left out,
// and media recording joins the list once it is part of the program.
std::vector<std::string_view> enabledFeatures();
}  // namespace quarn
