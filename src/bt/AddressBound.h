#pragma once

#include <libtorrent/extensions.hpp>
#include <memory>

namespace quarn::bt {

// The session keeps a peer per address and port, not per address: a tracker
// that lists a live client beside a dead port of the same address (a client
// restarted on a new port, two behind one NAT address) would otherwise have
// the later port replace the earlier, and the live one never be tried. This
// plugin bounds the connections of one torrent to one address instead, so
// that one address cannot take every slot; those beyond the bound, the
// newest, are closed at the torrent's next tick. Runs on libtorrent's
// network thread.
std::shared_ptr<lt::plugin> makeAddressBound(int perAddress);

}  // namespace quarn::bt
