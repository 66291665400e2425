#pragma once

// One Kad node as the rest of Kad sees it, its 25-byte wire entry, and the
// Kad form of an IPv4 address. Pure functions: safe on any thread.

#include <cstdint>
#include <string>
#include <string_view>

#include "ed2k/ProtocolError.h"

namespace quarn::ed2k {

struct KadContact {
    std::string id;       // Kad byte order; 16 bytes when valid
    std::string address;  // dotted IPv4
    std::uint16_t udpPort = 0;
    std::uint16_t tcpPort = 0;
    std::uint8_t version = 0;
    std::uint32_t udpKey = 0;  // the verify key to present to that node; 0 = not learned

    bool operator==(const KadContact&) const = default;
};

// A 16-byte id, an address other than "" and "0.0.0.0", a UDP port (53 only
// from version 6 on) and a version above 1.
bool isValidKadContact(const KadContact& contact);
// Same non-empty id, or same address and UDP port.
bool sameKadNode(const KadContact& a, const KadContact& b);

// The Kad wire holds an IPv4 address with its first octet as the most
// significant byte; the eD2k wire (`parseIpv4`, `formatIpv4`) has it in the
// lowest byte. Every change between the two forms goes through these.
std::uint32_t kadIpv4(std::string_view text);  // throws "Bad ED2K IPv4 address: {}"
std::string formatKadIpv4(std::uint32_t value);
std::uint32_t kadToEd2kIpv4(std::uint32_t value);
std::uint32_t ed2kToKadIpv4(std::uint32_t value);
// 10/8, 127/8, 172.16/12 and 192.168/16; text that does not parse is not private.
bool isPrivateIpv4(std::string_view text);

inline constexpr std::size_t kadContactSize = 25;
// `udpKey` comes back 0. Throws "Truncated ED2K data." when fewer than 25 bytes are left.
KadContact readKadContact(std::string_view data, std::uint64_t& cursor);
std::string writeKadContact(const KadContact& contact);

}  // namespace quarn::ed2k
