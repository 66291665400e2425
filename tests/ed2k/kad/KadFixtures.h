#pragma once

// Ids and contacts placed by their distance from an own id, for Kad tests.

#include <cstdint>
#include <string>
#include <vector>

#include "ed2k/Wire.h"
#include "ed2k/kad/KadContact.h"
#include "ed2k/kad/KadId.h"
#include "ed2k/kad/KadMessages.h"
#include "ed2k/kad/KadSearchPackets.h"

namespace quarn::test {

// An own id with every word different, so that mistakes in word order show.
inline const std::string kOwnId =
    ed2k::le32(0x12345678) + ed2k::le32(0x9ABCDEF0) + ed2k::le32(0x0F1E2D3C) + ed2k::le32(0x4B5A6978);

// The id whose distance from `from` has these four words.
inline std::string idAtDistance(const std::string& from, std::uint32_t w0, std::uint32_t w1 = 0,
                                std::uint32_t w2 = 0, std::uint32_t w3 = 0) {
    const std::uint32_t w[4] = {w0, w1, w2, w3};
    std::string id;
    for (int i = 0; i < 4; ++i) id += ed2k::le32(ed2k::kadWord(from, i) ^ w[i]);
    return id;
}

inline ed2k::KadContact kadContact(const std::string& id, const std::string& address,
                                   std::uint16_t udpPort = 4672, std::uint8_t version = 8) {
    ed2k::KadContact contact;
    contact.id = id;
    contact.address = address;
    contact.udpPort = udpPort;
    contact.tcpPort = 4662;
    contact.version = version;
    return contact;
}

// `count` source tags as a forger makes a publication fat: the known source
// tags over and over, of source type 1, the last TCP port 4662.
inline std::vector<ed2k::Tag> fatKadTags(std::size_t count) {
    const std::uint8_t kinds[] = {0xFF, 0xFD, 0xFC, 0xFB, 0xFA, 0xF3, 0xD3};
    std::vector<ed2k::Tag> tags;
    for (std::size_t n = 0; n < count; ++n) {
        ed2k::Tag tag;
        tag.id = n + 1 == count ? 0xFD : kinds[n % 7];
        tag.kind = ed2k::Tag::Kind::Integer;
        tag.integer = n + 1 == count ? 4662 : tag.id == 0xFF ? 1 : 9;
        tags.push_back(tag);
    }
    return tags;
}

// A publication of that kind for `target`, with `tags` tags.
inline std::string fatKadPublication(const std::string& target, std::size_t tags) {
    return ed2k::makeDatagram(ed2k::kadProtocol, ed2k::kadOpcode::publishSourceRequest,
                              target + ed2k::writeKadSearchEntry({ed2k::randomKadId(), fatKadTags(tags)}));
}

}  // namespace quarn::test
