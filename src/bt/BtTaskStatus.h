#pragma once

// The parts of a torrent's reports that need no running torrent. Stateless:
// safe on any thread.

#include <cstdint>
#include <libtorrent/bitfield.hpp>
#include <libtorrent/file_storage.hpp>
#include <libtorrent/peer_info.hpp>
#include <libtorrent/socket.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Json.h"

namespace quarn::bt {

// Lowercase hex of the bytes as on the wire: the first piece is the most
// significant bit of the first byte. "" for an empty bitfield.
std::string bitfieldHex(const lt::bitfield& bits);

// Completed bytes per file (pad files included, by file index) from the
// pieces we have: the share of each whole piece that lies in the file. Empty
// when `pieces` does not cover the torrent.
std::vector<std::int64_t> fileProgress(const lt::file_storage& files, const lt::bitfield& pieces);

// The one-letter summary of a peer's choking, interest, encryption and
// origin, in the fixed letter order.
std::string peerFlags(const lt::peer_info& peer);

// The object one peer has in "quarn.getPeers".
Json peerObject(const lt::peer_info& peer);

// "IP:port" or "[IPv6]:port" with a literal address (never a name lookup)
// and a port in 1..65535.
std::optional<lt::tcp::endpoint> peerEndpoint(std::string_view text);

}  // namespace quarn::bt
