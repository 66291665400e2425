#pragma once

#include <libtorrent/extensions.hpp>
#include <memory>

namespace quarn::bt {

// The session keeps a peer per address and port, not per address: a tracker
// that lists a live client beside a dead port of the same address (a client
// restarted on a new port, two behind one NAT address) would otherwise have
// the later port replace the earlier, and the live one never be tried. This
// plugin bounds the open connections of one torrent to one address instead,
// incoming and outgoing, so that one address cannot take every slot: one
// beyond the bound is closed before a byte of BitTorrent goes over it, and a
// closed one frees its place. An outgoing connection counts once its connect
// succeeded, not while it tries: libtorrent dials many listed ports of an
// address at once, and dead ports still connecting must not crowd out the
// live one, which libtorrent would then leave alone for a minute.
//
// Two peers that dial each other at once keep one of the two connections,
// the same one at both ends, and the peer still learns our listen port to
// pass us on and dial us again. A dial of ours still connecting never wins
// over a working connection from the same peer. Runs on libtorrent's network
// thread.
std::shared_ptr<lt::plugin> makeAddressBound(int perAddress);

}  // namespace quarn::bt
