#pragma once

// The global options as libtorrent session settings. Stateless: safe on any
// thread.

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

}  // namespace bt

}  // namespace quarn
