#pragma once

// nodes.dat files: the Kad contacts a node starts from. Pure functions: safe
// on any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ed2k/kad/KadContact.h"

namespace quarn::ed2k {

// Versions 0 to 3. Invalid contacts are left out; a file that is cut off, has
// bytes left over or claims more entries than it holds gives nothing. Never throws.
std::optional<std::vector<KadContact>> parseNodesDat(std::string_view bytes);

// Version 0 (short entries, no header), 2 (long entries) or 3 (a bootstrap
// file: short entries). Throws ProtocolError for another version or a
// contact that cannot be written.
std::string writeNodesDat(const std::vector<KadContact>& contacts, std::uint32_t version = 2);

}  // namespace quarn::ed2k
