/*
 * Wraps and unwraps Kad datagrams in RC4. A clear marker byte and 2-byte key part come first, then
 * the encrypted header and the plain datagram. The RC4 key is MD5 of either the receiver's id or a
 * verify key, with the key part appended. A receiver rebuilds the same key from the clear key part
 * and recognises success by the magic at the start of the decrypted body. udpVerifyKey derives the
 * per-address verify keys from a secret.
 */
#include "ed2k/kad/KadObfuscation.h"

#include "ed2k/Obfuscation.h"
#include "ed2k/Wire.h"
#include "ed2k/kad/KadId.h"

namespace quarn::ed2k {
namespace {

constexpr std::uint8_t kMarkerId = 0x08;
constexpr std::uint8_t kMarkerVerifyKey = 0x0A;
// Decrypting with a wrong key almost never yields this value, so it tells a right key from a wrong
// one.
constexpr std::uint32_t kObfuscationMagic = 0x395F2EC1;
// Magic, padding length, receiver key, sender key.
constexpr std::size_t kEncryptedHeader = 4 + 1 + 4 + 4;

// Drops the marker and key part (3 bytes) and decrypts the rest. The padding length must leave
// room for both keys and at least one datagram byte: a 20-byte body with padding 6 gives 6 + 13 =
// 19, so a 1-byte datagram.
std::optional<KadPlainDatagram> unwrap(std::string_view datagram, const std::string& key) {
    std::string body(datagram.substr(3));
    Rc4 rc4(key);
    rc4.process(body);
    if (body.size() < kEncryptedHeader + 1 || loadLe32(body) != kObfuscationMagic) return std::nullopt;
    const std::size_t padding = static_cast<std::uint8_t>(body[4]);
    if (padding + kEncryptedHeader >= body.size()) return std::nullopt;
    KadPlainDatagram plain;
    // The two keys follow the padding, so their offsets move by its length.
    plain.receiverKey = loadLe32(std::string_view(body).substr(5 + padding, 4));
    plain.senderKey = loadLe32(std::string_view(body).substr(9 + padding, 4));
    plain.datagram = body.substr(kEncryptedHeader + padding);
    return plain;
}

std::uint16_t keyPartOf(std::string_view datagram) {
    return loadLe16(datagram.substr(1, 2));
}

}  // namespace

bool looksObfuscated(std::string_view datagram) {
    // Datagrams of 16 bytes or fewer are always taken as plain.
    if (datagram.size() <= 16) return false;
    const auto first = static_cast<std::uint8_t>(datagram[0]);
    // Protocol bytes such as kadProtocol and kadPackedProtocol, and any odd first byte, mark a
    // plain datagram; both markers are even.
    return first != 0xC5 && first != 0xE3 && first != 0xE4 && first != 0xE5 && (first & 1) == 0;
}

std::string kadKeyFromId(std::string_view id, std::uint16_t keyPart) {
    return md5(std::string(id) + le16(keyPart));
}

std::string kadKeyFromVerifyKey(std::uint32_t verifyKey, std::uint16_t keyPart) {
    return md5(le32(verifyKey) + le16(keyPart));
}

std::string obfuscateKadPacket(std::string_view datagram, std::string_view key, std::uint16_t keyPart,
                               bool keyedByVerifyKey, std::uint32_t receiverKey, std::uint32_t senderKey) {
    // The padding length is always written as 0, so only received datagrams can carry padding.
    std::string body = le32(kObfuscationMagic) + '\0' + le32(receiverKey) + le32(senderKey) + std::string(datagram);
    Rc4 rc4(key);
    rc4.process(body);
    // Marker and key part stay in clear so the receiver can rebuild the key before decrypting.
    return static_cast<char>(keyedByVerifyKey ? kMarkerVerifyKey : kMarkerId) + le16(keyPart) + body;
}

std::string obfuscateForId(std::string_view datagram, std::string_view receiverId, std::uint16_t keyPart,
                           std::uint32_t receiverKey, std::uint32_t senderKey) {
    checkKadHash(receiverId);
    return obfuscateKadPacket(datagram, kadKeyFromId(receiverId, keyPart), keyPart, false, receiverKey,
                              senderKey);
}

std::string obfuscateForVerifyKey(std::string_view datagram, std::uint32_t receiverKey,
                                  std::uint32_t senderKey, std::uint16_t keyPart) {
    return obfuscateKadPacket(datagram, kadKeyFromVerifyKey(receiverKey, keyPart), keyPart, true, receiverKey,
                              senderKey);
}

std::optional<KadPlainDatagram> deobfuscateWithId(std::string_view datagram, std::string_view ownId) {
    // The id length is checked here rather than by checkKadHash, so a bad id gives nothing instead
    // of throwing.
    if (!looksObfuscated(datagram) || ownId.size() != 16 || (datagram[0] & 3) != 0) return std::nullopt;
    return unwrap(datagram, kadKeyFromId(ownId, keyPartOf(datagram)));
}

std::optional<KadPlainDatagram> deobfuscateWithVerifyKey(std::string_view datagram, std::uint32_t verifyKey) {
    if (!looksObfuscated(datagram) || (datagram[0] & 3) != 2) return std::nullopt;
    return unwrap(datagram, kadKeyFromVerifyKey(verifyKey, keyPartOf(datagram)));
}

std::uint32_t udpVerifyKey(std::uint32_t secret, std::string_view address) {
    // 0 stands for "no key", so a missing secret or address yields it.
    if (secret == 0 || address.empty()) return 0;
    std::uint32_t ip = 0;
    try {
        ip = parseIpv4(address);
    } catch (const ProtocolError&) {
        return 0;
    }
    // Secret in the high 32 bits and IP in the low 32, hashed as 8 little-endian bytes; the
    // 16-byte digest is folded into 32 bits by XOR of its four words.
    const std::string digest = md5(le64(std::uint64_t{secret} << 32 | ip));
    std::uint32_t folded = 0;
    for (int i = 0; i < 4; ++i) folded ^= loadLe32(std::string_view(digest).substr(4 * i, 4));
    // Into 1 .. 0xFFFFFFFE: 0 means "no key".
    return folded % 0xFFFFFFFEu + 1;
}

}  // namespace quarn::ed2k
