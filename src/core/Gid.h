#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarn {

// Identifies a download; 0 stands for "no download" in links between downloads.
using Gid = std::uint64_t;

// Never 0; not checked against GIDs in use, callers that need a free one draw again.
Gid newGid();
// 16 lowercase hexadecimal digits, zero-padded.
std::string formatGid(Gid gid);
// Exactly 16 hexadecimal digits (either case) that do not make 0.
std::optional<Gid> parseGid(std::string_view text);

}  // namespace quarn
