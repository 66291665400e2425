#pragma once

// Peer blocklists (eMule DAT, P2P and CIDR lines) as a libtorrent IP filter.
// Stateless: safe on any thread.

#include <cstdint>
#include <libtorrent/address.hpp>
#include <libtorrent/ip_filter.hpp>
#include <optional>
#include <string_view>
#include <utility>

namespace quarn::bt {

struct Blocklist {
    lt::ip_filter filter;  // every rule blocks
    std::uint64_t rules = 0;
    std::uint64_t skipped = 0;  // lines that were neither comments nor rules
};

Blocklist parseBlocklist(std::string_view text);
// "first-last" of one family with first <= last.
std::optional<std::pair<lt::address, lt::address>> parseAddressRange(std::string_view text);
// IPv4 pieces may carry leading zeros; an IPv4-mapped IPv6 address comes back as IPv4.
std::optional<lt::address> parseAddress(std::string_view text);

}  // namespace quarn::bt
