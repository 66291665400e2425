/*
 * Builds and parses the payloads of the Kad2 bootstrap, hello, Kademlia request and response,
 * publish answer and firewall messages. Writers check each 16-byte id with checkKadHash, then join
 * the fields in wire order with little-endian integers and append contacts through
 * writeKadContact. Parsers first check the payload size against its fixed header, or against the
 * size implied by its count, and only then read. This lets readContacts run without bounds checks
 * of its own.
 */
#include "ed2k/kad/KadMessages.h"

#include "ed2k/Wire.h"
#include "ed2k/kad/KadId.h"

namespace quarn::ed2k {
namespace {

// Hello option bits travel in an integer tag with this one-byte id; parseHello ignores every other
// tag.
constexpr std::uint8_t kHelloOptionsTag = 0xF2;
// 16-byte id, 2-byte TCP port, version byte and tag count byte.
constexpr std::size_t kHelloHeader = 20;
// 16-byte id, 2-byte TCP port, version byte and 2-byte contact count.
constexpr std::size_t kBootstrapHeader = 21;
// 16-byte target and 1-byte contact count.
constexpr std::size_t kResponseHeader = 17;

std::string writeContacts(const std::vector<KadContact>& contacts) {
    std::string out;
    // Reserves the exact final size: each contact is written as kadContactSize bytes.
    out.reserve(contacts.size() * kadContactSize);
    for (const KadContact& contact : contacts) out += writeKadContact(contact);
    return out;
}

// The caller has checked that exactly `count` entries are left.
std::vector<KadContact> readContacts(std::string_view payload, std::uint64_t cursor, std::size_t count) {
    std::vector<KadContact> contacts;
    contacts.reserve(count);
    for (std::size_t i = 0; i < count; ++i) contacts.push_back(readKadContact(payload, cursor));
    return contacts;
}

}  // namespace

std::string makeBootstrapResponse(std::string_view id, std::uint16_t tcpPort, std::uint8_t version,
                                  const std::vector<KadContact>& contacts) {
    checkKadHash(id);
    // The count is written in 16 bits, so a larger list would wrap and disagree with the bytes
    // that follow.
    if (contacts.size() > 0xFFFF) throw ProtocolError("Too many ED2K Kad contacts.");
    return std::string(id) + le16(tcpPort) + static_cast<char>(version) +
           le16(static_cast<std::uint16_t>(contacts.size())) + writeContacts(contacts);
}

std::optional<KadBootstrapResponse> parseBootstrapResponse(std::string_view payload) {
    if (payload.size() < kBootstrapHeader) return std::nullopt;
    // The size must match the count exactly, so a short or padded payload is refused; a count of 0
    // needs exactly 21 bytes.
    const std::size_t count = loadLe16(payload.substr(19, 2));
    if (payload.size() != kBootstrapHeader + kadContactSize * count) return std::nullopt;
    KadBootstrapResponse out;
    out.id = std::string(payload.substr(0, 16));
    out.tcpPort = loadLe16(payload.substr(16, 2));
    out.version = static_cast<std::uint8_t>(payload[18]);
    out.contacts = readContacts(payload, kBootstrapHeader, count);
    return out;
}

std::string makeHello(std::string_view id, std::uint16_t tcpPort, std::uint8_t version, bool ackRequested,
                      bool tcpFirewalled, bool notRoutable) {
    checkKadHash(id);
    // Ack is bit 4, firewalled is bit 2 and not routable is bit 1, so ack plus firewalled gives 6.
    const std::uint32_t options =
        (ackRequested ? 4u : 0u) | (tcpFirewalled ? 2u : 0u) | (notRoutable ? 1u : 0u);
    std::string out = std::string(id) + le16(tcpPort) + static_cast<char>(version);
    // With no option set, a zero tag count ends a 20-byte hello. Otherwise one tag follows: count
    // 1, type 0x03, name length 1, the name byte and a 32-bit value, 29 bytes in all.
    if (options == 0) return out + '\0';
    // Kad nodes read a tag name as a 16-bit length and the name, never as
    // the one-byte form of eD2k packets: a tag in that form makes them drop
    // the hello.
    return out + '\x01' + '\x03' + le16(1) + static_cast<char>(kHelloOptionsTag) + le32(options);
}

std::optional<KadHello> parseHello(std::string_view payload) {
    if (payload.size() < kHelloHeader) return std::nullopt;
    const std::uint8_t count = static_cast<std::uint8_t>(payload[19]);
    // Each tag needs at least two bytes, so a count the rest cannot hold is refused before any tag
    // is parsed. The subtraction cannot wrap because the size is at least 20.
    if (payload.size() - kHelloHeader < 2u * count) return std::nullopt;
    std::vector<Tag> tags;
    try {
        // parseTagList wants a 32-bit count first, so the one-byte count is widened and put before
        // the tags. Its exceptions become nullopt so this parser never throws.
        if (!parseTagList(tags, le32(count) + std::string(payload.substr(kHelloHeader)))) return std::nullopt;
    } catch (const ProtocolError&) {
        return std::nullopt;
    }
    KadHello hello;
    hello.id = std::string(payload.substr(0, 16));
    hello.tcpPort = loadLe16(payload.substr(16, 2));
    hello.version = static_cast<std::uint8_t>(payload[18]);
    // Unknown tags are skipped; if the option tag appears twice, the last one wins.
    for (const Tag& tag : tags) {
        if (tag.id != kHelloOptionsTag || tag.kind != Tag::Kind::Integer) continue;
        hello.ackRequested = tag.integer & 4;
        hello.tcpFirewalled = tag.integer & 2;
        hello.notRoutable = tag.integer & 1;
    }
    return hello;
}

std::string makeHelloAck(std::string_view id) {
    checkKadHash(id);
    // The id followed by a single zero byte, the same ending as an option-free hello.
    return std::string(id) + '\0';
}

std::string makeKadRequest(std::uint8_t type, std::string_view target, std::string_view receiver) {
    checkKadHash(target);
    checkKadHash(receiver);
    // Type byte and two ids: 33 bytes, the exact size parseKadRequest accepts.
    return static_cast<char>(type) + std::string(target) + std::string(receiver);
}

std::optional<KadRequest> parseKadRequest(std::string_view payload) {
    if (payload.size() != 33) return std::nullopt;
    return KadRequest{static_cast<std::uint8_t>(payload[0]), std::string(payload.substr(1, 16)),
                      std::string(payload.substr(17, 16))};
}

std::string makeKadResponse(std::string_view target, const std::vector<KadContact>& contacts) {
    checkKadHash(target);
    // The count is one byte, so at most 255 contacts fit.
    if (contacts.size() > 0xFF) throw ProtocolError("Too many ED2K Kad response contacts.");
    return std::string(target) + static_cast<char>(contacts.size()) + writeContacts(contacts);
}

std::optional<KadResponse> parseKadResponse(std::string_view payload) {
    if (payload.size() < kResponseHeader) return std::nullopt;
    // The count byte sits right after the 16-byte target.
    const std::size_t count = static_cast<std::uint8_t>(payload[16]);
    if (payload.size() != kResponseHeader + kadContactSize * count) return std::nullopt;
    return KadResponse{std::string(payload.substr(0, 16)), readContacts(payload, kResponseHeader, count)};
}

std::string makePublishResponse(std::string_view target, std::uint8_t load) {
    checkKadHash(target);
    // 17 bytes: target and load.
    return std::string(target) + static_cast<char>(load);
}

std::optional<KadPublishResponse> parsePublishResponse(std::string_view payload) {
    if (payload.size() != 17) return std::nullopt;
    return KadPublishResponse{std::string(payload.substr(0, 16)), static_cast<std::uint8_t>(payload[16])};
}

std::string makeFirewallRequest(std::uint16_t tcpPort, std::string_view userHash, std::uint8_t options) {
    checkKadHash(userHash);
    // 19 bytes: port, user hash and options, the size parseFirewallRequest demands.
    return le16(tcpPort) + std::string(userHash) + static_cast<char>(options);
}

std::optional<KadFirewallRequest> parseFirewallRequest(std::string_view payload) {
    if (payload.size() != 19) return std::nullopt;
    return KadFirewallRequest{loadLe16(payload), std::string(payload.substr(2, 16)),
                              static_cast<std::uint8_t>(payload[18])};
}

std::string makeFirewallResponse(std::string_view address) {
    // kadIpv4 packs the dotted address and parseFirewallResponse reverses it with formatKadIpv4.
    return le32(kadIpv4(address));
}

std::optional<std::string> parseFirewallResponse(std::string_view payload) {
    if (payload.size() != 4) return std::nullopt;
    return formatKadIpv4(loadLe32(payload));
}

}  // namespace quarn::ed2k
