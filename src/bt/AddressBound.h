#pragma once

#include <libtorrent/extensions.hpp>
#include <memory>

namespace quarn::bt {

// The session keeps a peer per address and port, not per address: a tracker
// that lists a live client beside a dead port of the same address (a client
// restarted on a new port, two behind one NAT address) would otherwise have
// the later port replace the earlier, and the live one never be tried. This
// plugin bounds the connections of one torrent to one address instead
// (incoming and outgoing, connecting or open), so that one address cannot
// take every slot: a connection beyond the bound is closed as it comes,
// before it is used, and a closed one frees its place. Runs on libtorrent's
// network thread.
std::shared_ptr<lt::plugin> makeAddressBound(int perAddress);

}  // namespace quarn::bt
