#pragma once

// The global options as libtorrent session settings. Stateless: safe on any
// thread.

#include <libtorrent/fwd.hpp>
#include <libtorrent/settings_pack.hpp>
#include <string>
#include <vector>

namespace quarn {

class Options;

namespace bt {

// Every setting the program chooses; the rest stay libtorrent's. Throws Error
// BadInput for a value libtorrent must not see.
lt::settings_pack makeSettings(const Options& options);
// The entries of "bt-interface", brackets removed, IPv6 ones dropped under
// "disable-ipv6".
std::vector<std::string> listenInterfaces(const Options& options);
// Half the processors for hashing, between 1 and 4.
int hashingThreads(unsigned processors);
// Puts peers on loopback, link-local and private networks into the global
// peer class as well as the local one, so that the overall limits hold for
// them too.
void applyPeerClasses(lt::session& session);

}  // namespace bt

}  // namespace quarn
