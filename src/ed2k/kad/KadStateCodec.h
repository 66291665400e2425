#pragma once

// The saved routing state (`KadState`) as the byte string the eD2k state
// store keeps under "kad_state". Pure functions: safe on any thread.

#include <string>
#include <string_view>

#include "ed2k/kad/RoutingTable.h"

namespace quarn::ed2k {

// Version 6. Throws ProtocolError for a state that cannot be written (an id
// that is not 16 bytes, a list or text too long for its length field).
std::string encodeKadState(const KadState& state);
// Reads versions 1, 3, 4, 5 and 6. False, `state` untouched, for anything
// else or a blob that is cut off or has bytes left over; never throws.
bool decodeKadState(std::string_view bytes, KadState& state);

}  // namespace quarn::ed2k
