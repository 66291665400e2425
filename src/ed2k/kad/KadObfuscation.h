#pragma once

// The obfuscation of Kad datagrams between nodes of Kad version 6 and above:
// an RC4 stream keyed by MD5 of the receiver's Kad id or of a verify key the
// receiver handed out. Pure functions: the caller draws the random key part.
// Safe on any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarn::ed2k {

struct KadPlainDatagram {
    std::string datagram;  // protocol byte, opcode, payload
    std::uint32_t receiverKey = 0;
    std::uint32_t senderKey = 0;
};

bool looksObfuscated(std::string_view datagram);

std::string kadKeyFromId(std::string_view id, std::uint16_t keyPart);
std::string kadKeyFromVerifyKey(std::uint32_t verifyKey, std::uint16_t keyPart);

std::string obfuscateKadPacket(std::string_view datagram, std::string_view key, std::uint16_t keyPart,
                               bool keyedByVerifyKey, std::uint32_t receiverKey, std::uint32_t senderKey);
// Keyed by the receiver's id; throws "Bad ED2K hash length." unless it is 16 bytes.
std::string obfuscateForId(std::string_view datagram, std::string_view receiverId, std::uint16_t keyPart,
                           std::uint32_t receiverKey, std::uint32_t senderKey);
std::string obfuscateForVerifyKey(std::string_view datagram, std::uint32_t receiverKey,
                                  std::uint32_t senderKey, std::uint16_t keyPart);

// Nothing for a datagram not wrapped for that key; never throws.
std::optional<KadPlainDatagram> deobfuscateWithId(std::string_view datagram, std::string_view ownId);
std::optional<KadPlainDatagram> deobfuscateWithVerifyKey(std::string_view datagram, std::uint32_t verifyKey);

// The key this node hands to the node at `address` (dotted IPv4), derived from
// its secret; never 0, except 0 for a zero secret or an address that is empty
// or not IPv4.
std::uint32_t udpVerifyKey(std::uint32_t secret, std::string_view address);

}  // namespace quarn::ed2k
