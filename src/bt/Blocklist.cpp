/*
 * Turns peer blocklist text into one libtorrent IP filter in which every rule blocks. Each line is
 * read as either a comment, an eMule DAT rule ("first - last , level , text"), a P2P rule
 * ("name:first-last"), a bare range, or a CIDR block or single address. Each of these ends as a
 * first/last address pair. Lines that give no pair are counted as skipped. The helpers keep no
 * state between calls.
 */
#include "bt/Blocklist.h"

#include <algorithm>
#include <array>
#include <libtorrent/error_code.hpp>
#include <string>

#include "core/Text.h"

namespace quarn::bt {

namespace {

// Dotted IPv4 text in canonical form, or empty: lists carry zero-padded
// pieces ("010.001.002.003") that address parsers refuse or read as octal.
std::string canonicalIpv4(std::string_view text) {
    std::string out;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t dot = text.find('.', start);
        if (dot == std::string_view::npos) dot = text.size();
        std::string_view piece = text.substr(start, dot - start);
        start = dot + 1;
        if (piece.empty()) continue;
        auto number = parseNonNegative(piece);
        if (!number || *number > 255) return "";
        if (!out.empty()) out += '.';
        out += std::to_string(*number);
    }
    return out;
}

std::optional<std::pair<lt::address, lt::address>> network(const lt::address& address, std::int64_t prefix) {
    if (address.is_v4()) {
        std::uint32_t host = prefix >= 32 ? 0 : 0xffffffffu >> prefix;
        std::uint32_t bits = address.to_v4().to_uint();
        return std::pair<lt::address, lt::address>(lt::address_v4(bits & ~host), lt::address_v4(bits | host));
    }
    auto first = address.to_v6().to_bytes();
    auto last = first;
    for (std::size_t i = 0; i < first.size(); ++i) {
        // How many bits of byte i belong to the network. With prefix 20, bytes 0 and 1 keep 8
        // bits, byte 2 keeps 4 (host mask 0x0f), and every later byte keeps 0 (host mask 0xff).
        std::int64_t kept = std::clamp<std::int64_t>(prefix - static_cast<std::int64_t>(i) * 8, 0, 8);
        auto host = static_cast<unsigned char>(0xffu >> kept);
        first[i] &= static_cast<unsigned char>(~host);
        last[i] |= host;
    }
    return std::pair<lt::address, lt::address>(lt::address_v6(first), lt::address_v6(last));
}

// With no slash, the prefix is the full width of the address, so the rule covers that one address.
// A prefix wider than the family allows (above 32 or 128) is refused.
std::optional<std::pair<lt::address, lt::address>> cidr(std::string_view line) {
    auto slash = line.find('/');
    auto address = parseAddress(line.substr(0, slash));
    if (!address) return std::nullopt;
    std::int64_t width = address->is_v4() ? 32 : 128;
    std::int64_t prefix = width;
    if (slash != std::string_view::npos) {
        auto given = parseNonNegative(trim(line.substr(slash + 1)));
        if (!given || *given > width) return std::nullopt;
        prefix = *given;
    }
    return network(*address, prefix);
}

std::optional<std::pair<lt::address, lt::address>> ruleOf(std::string_view line) {
    if (auto comma = line.find(','); comma != std::string_view::npos) {
        std::string_view rest = line.substr(comma + 1);
        // A level that does not parse still counts as blocking. Only a parsed level above 127
        // drops the line.
        auto level = parseNonNegative(trim(rest.substr(0, rest.find(','))));
        // Levels above 127 mark ranges that are allowed, not blocked.
        if (level && *level > 127) return std::nullopt;
        return parseAddressRange(line.substr(0, comma));
    }
    // The text after the last colon is taken as a range only if it holds both a dash and a dot.
    // This lets a P2P name contain dashes. An IPv6 range, whose last colon falls inside an
    // address, falls through to the bare-range case instead.
    if (auto colon = line.rfind(':'); colon != std::string_view::npos) {
        std::string_view rest = line.substr(colon + 1);
        if (rest.find('-') != std::string_view::npos && rest.find('.') != std::string_view::npos)
            return parseAddressRange(rest);
    }
    if (line.find('-') != std::string_view::npos) return parseAddressRange(line);
    return cidr(line);
}

}  // namespace

std::optional<lt::address> parseAddress(std::string_view text) {
    text = trim(text);
    std::string canonical(text);
    if (text.find(':') == std::string_view::npos) {
        canonical = canonicalIpv4(text);
        if (canonical.empty()) return std::nullopt;
    }
    lt::error_code ec;
    lt::address address = lt::make_address(canonical, ec);
    if (ec) return std::nullopt;
    // Mapped addresses come back as IPv4 so that they fit IPv4 rules. parseAddressRange refuses a
    // pair whose ends are of different families.
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return lt::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
    return address;
}

std::optional<std::pair<lt::address, lt::address>> parseAddressRange(std::string_view text) {
    auto dash = text.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    auto first = parseAddress(text.substr(0, dash));
    auto last = parseAddress(text.substr(dash + 1));
    if (!first || !last || first->is_v4() != last->is_v4() || *last < *first) return std::nullopt;
    return std::pair(*first, *last);
}

// Comment lines are neither rules nor skipped. Every other line either adds one blocking rule or
// adds one to the skipped count.
Blocklist parseBlocklist(std::string_view text) {
    Blocklist list;
    for (const std::string& line : split(text, '\n')) {
        if (line.starts_with('#') || line.starts_with("//")) continue;
        if (auto range = ruleOf(line)) {
            list.filter.add_rule(range->first, range->second, lt::ip_filter::blocked);
            ++list.rules;
        } else {
            ++list.skipped;
        }
    }
    return list;
}

}  // namespace quarn::bt
