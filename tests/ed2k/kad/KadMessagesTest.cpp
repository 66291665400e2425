/*
 * Tests the Kad wire codecs: the byte order that maps dotted IPv4 text and ED2K addresses to Kad
 * values, the 25-byte contact entry, the conversion between hashes and Kad ids, and the builders
 * and parsers of hello, contact-list and fixed-size messages. Each builder's output is checked
 * byte for byte and fed back to its parser. Malformed payloads must make the parsers return
 * nothing, and bad arguments must make the builders and readers throw ProtocolError.
 */
#include <gtest/gtest.h>

#include "ed2k/Bytes.h"
#include "ed2k/kad/KadFixtures.h"
#include "ed2k/kad/KadMessages.h"

namespace quarn::ed2k {
namespace {

using test::bytes;
using test::kadContact;

// Distinct bytes, so any reordering of groups of four shows up in the expected values.
const std::string kId = bytes({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15});
const std::string kOther(16, '\x77');

TEST(KadAddressTest, TheKadFormHasTheFirstOctetMostSignificant) {
    EXPECT_EQ(kadIpv4("1.2.3.4"), 0x01020304u);
    EXPECT_EQ(formatKadIpv4(0x01020304u), "1.2.3.4");
    EXPECT_EQ(kadToEd2kIpv4(0x01020304u), parseIpv4("1.2.3.4"));
    EXPECT_EQ(ed2kToKadIpv4(parseIpv4("1.2.3.4")), 0x01020304u);
    EXPECT_THROW(kadIpv4("1.2.3"), ProtocolError);

    const std::string entry = writeKadContact(kadContact(kId, "1.2.3.4", 0x1234, 8));
    // An entry is the 16-byte id, the IPv4 value little-endian, the UDP port and TCP port
    // little-endian (0x1236 is the fixture's 4662), then the version byte: 16+4+2+2+1 = 25 bytes.
    EXPECT_EQ(entry, kId + bytes({0x04, 0x03, 0x02, 0x01, 0x34, 0x12, 0x36, 0x12, 8}));
    std::uint64_t cursor = 0;
    KadContact back = readKadContact(entry, cursor);
    EXPECT_EQ(cursor, 25u);
    EXPECT_EQ(back, kadContact(kId, "1.2.3.4", 0x1234, 8));
    EXPECT_THROW(writeKadContact(kadContact("short", "1.2.3.4")), ProtocolError);
    // From offset 1 only 24 of the 25 bytes remain, so the read throws.
    cursor = 1;
    EXPECT_THROW(readKadContact(entry, cursor), ProtocolError);
}

TEST(KadAddressTest, PrivateAddresses) {
    // These cover 10/8, 127/8, both ends of 172.16/12 and 192.168/16.
    for (const char* text : {"10.0.0.1", "127.0.0.1", "172.16.0.1", "172.31.255.255", "192.168.1.5"}) {
        EXPECT_TRUE(isPrivateIpv4(text)) << text;
    }
    // Each just outside a range above, plus 100.64/10 and text that is no address, which yields
    // false instead of throwing.
    for (const char* text : {"172.15.0.1", "172.32.0.1", "192.169.0.1", "100.64.0.1", "11.0.0.1", "x"}) {
        EXPECT_FALSE(isPrivateIpv4(text)) << text;
    }
}

TEST(KadIdTest, IdsFromHashesReverseEachGroupOfFour) {
    const std::string id = bytes({3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12});
    EXPECT_EQ(kadIdFromHash(kId), id);
    EXPECT_EQ(hashFromKadId(id), kId);
    try {
        kadIdFromHash("short");
        ADD_FAILURE() << "a short hash was taken";
    } catch (const ProtocolError& e) {
        // The exact message is checked, not just the exception type.
        EXPECT_STREQ(e.what(), "Bad ED2K hash length.");
    }
}

TEST(KadMessagesTest, HelloCarriesItsOptionsInOneTag) {
    const std::string plain = makeHello(kId, 4662, 8, false, false, false);
    // The id, the TCP port 4662 little-endian, the version, then a tag count of 0 when no option
    // is set.
    EXPECT_EQ(plain, kId + bytes({0x36, 0x12, 8, 0}));
    const std::string flagged = makeHello(kId, 4662, 8, true, true, false);
    // One tag named 0xF2 whose value 6 sets both ack and firewalled. The case with value 4 below
    // shows ack alone.
    EXPECT_EQ(flagged, kId + bytes({0x36, 0x12, 8, 1, 0x03, 1, 0, 0xF2, 6, 0, 0, 0}));

    struct Case {
        const char* name;
        std::string payload;
        // All three empty means the parser must refuse the payload. Otherwise they give the flags
        // expected.
        std::optional<bool> ack, firewalled, notRoutable;  // nothing: refused
    };
    const std::string head = kId + bytes({0x36, 0x12, 8});
    const Case cases[] = {
        {"no options", plain, false, false, false},
        {"ack and firewalled", flagged, true, true, false},
        {"not routable", makeHello(kId, 1, 8, false, false, true), false, false, true},
        {"a later options tag wins", head + bytes({2, 0x83, 0xF2, 1, 0, 0, 0, 0x89, 0xF2, 4}), true, false,
         false},
        {"other tags are ignored", head + bytes({1, 0x89, 0x01, 7}), false, false, false},
        {"19 bytes", plain.substr(0, 19), {}, {}, {}},
        {"a count the bytes cannot hold", head + bytes({3, 0x89, 0xF2, 7}), {}, {}, {}},
        {"a tag cut off", flagged.substr(0, 25), {}, {}, {}},
        {"a byte left over", plain + "x", {}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto hello = parseHello(c.payload);
        ASSERT_EQ(hello.has_value(), c.ack.has_value());
        if (!hello) continue;
        EXPECT_EQ(hello->id, kId);
        EXPECT_EQ(hello->version, 8);
        EXPECT_EQ(hello->ackRequested, *c.ack);
        EXPECT_EQ(hello->tcpFirewalled, *c.firewalled);
        EXPECT_EQ(hello->notRoutable, *c.notRoutable);
    }
    EXPECT_EQ(parseHello(plain)->tcpPort, 4662);
    EXPECT_EQ(makeHelloAck(kId), kId + bytes({0}));
}

TEST(KadMessagesTest, ContactListsMustMatchTheirCounts) {
    const std::vector<KadContact> contacts = {kadContact(kOther, "1.2.3.4", 10),
                                              kadContact(kId, "5.6.7.8", 20)};
    const std::string bootstrap = makeBootstrapResponse(kId, 4662, 8, contacts);
    // 16-byte id, 2-byte port, version and a 2-byte contact count make 21 bytes, plus 25 per
    // contact.
    EXPECT_EQ(bootstrap.size(), 21u + 50u);
    EXPECT_EQ(bootstrap.substr(16, 5), bytes({0x36, 0x12, 8, 2, 0}));
    auto parsed = parseBootstrapResponse(bootstrap);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->id, kId);
    EXPECT_EQ(parsed->tcpPort, 4662);
    EXPECT_EQ(parsed->version, 8);
    EXPECT_EQ(parsed->contacts, contacts);

    const std::string response = makeKadResponse(kOther, contacts);
    // 16-byte target and a 1-byte count, plus 25 per contact.
    EXPECT_EQ(response.size(), 17u + 50u);
    auto answer = parseKadResponse(response);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->target, kOther);
    EXPECT_EQ(answer->contacts, contacts);

    // One byte too many or too few for the count.
    EXPECT_FALSE(parseBootstrapResponse(bootstrap + "x"));
    EXPECT_FALSE(parseBootstrapResponse(bootstrap.substr(0, bootstrap.size() - 1)));
    EXPECT_FALSE(parseKadResponse(response + "x"));
    EXPECT_FALSE(parseKadResponse(response.substr(0, response.size() - 1)));
    // Shorter than the 21-byte head.
    EXPECT_FALSE(parseBootstrapResponse(bootstrap.substr(0, 20)));
    EXPECT_FALSE(parseKadResponse(response.substr(0, 16)));
    EXPECT_TRUE(parseKadResponse(kOther + bytes({0})));
    // 256 does not fit the one-byte count, and 65536 below does not fit the two-byte count.
    EXPECT_THROW(makeKadResponse(kOther, std::vector<KadContact>(256, contacts[0])), ProtocolError);
    EXPECT_THROW(makeBootstrapResponse(kId, 1, 8, std::vector<KadContact>(65536, contacts[0])),
                 ProtocolError);
}

TEST(KadMessagesTest, FixedSizeMessages) {
    const std::string request = makeKadRequest(11, kOther, kId);
    // A type byte, then the target and then the receiver id: 33 bytes.
    EXPECT_EQ(request, bytes({11}) + kOther + kId);
    auto parsed = parseKadRequest(request);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->type, 11);
    EXPECT_EQ(parsed->target, kOther);
    EXPECT_EQ(parsed->receiver, kId);

    EXPECT_EQ(makePublishResponse(kId, 42), kId + bytes({42}));
    EXPECT_EQ(parsePublishResponse(kId + bytes({42}))->load, 42);

    const std::string firewall = makeFirewallRequest(4662, kOther, 1);
    // The TCP port little-endian, the 16-byte hash and an options byte: 19 bytes.
    EXPECT_EQ(firewall, bytes({0x36, 0x12}) + kOther + bytes({1}));
    EXPECT_EQ(parseFirewallRequest(firewall)->tcpPort, 4662);
    EXPECT_EQ(parseFirewallRequest(firewall)->userHash, kOther);
    EXPECT_EQ(parseFirewallRequest(firewall)->options, 1);

    EXPECT_EQ(makeFirewallResponse("1.2.3.4"), bytes({4, 3, 2, 1}));
    EXPECT_EQ(parseFirewallResponse(bytes({4, 3, 2, 1})), "1.2.3.4");

    struct Case {
        const char* name;
        std::string payload;
    };
    const Case tooShortOrLong[] = {{"request", request},
                                   {"publish response", kId + bytes({42})},
                                   {"firewall request", firewall},
                                   {"firewall response", bytes({4, 3, 2, 1})}};
    for (const auto& c : tooShortOrLong) {
        SCOPED_TRACE(c.name);
        // The four exact sizes (33, 17, 19 and 4) are all distinct, so one byte more or less
        // matches none of them, and every parser must refuse every variant.
        for (const std::string& bad : {c.payload + "x", c.payload.substr(1)}) {
            EXPECT_FALSE(parseKadRequest(bad));
            EXPECT_FALSE(parsePublishResponse(bad));
            EXPECT_FALSE(parseFirewallRequest(bad));
            EXPECT_FALSE(parseFirewallResponse(bad));
        }
    }
    // A target that is not 16 bytes, or text that is no IPv4 address below, makes the builder
    // throw.
    EXPECT_THROW(makeKadRequest(2, "short", kId), ProtocolError);
    EXPECT_THROW(makeFirewallResponse("nowhere"), ProtocolError);
}

}  // namespace
}  // namespace quarn::ed2k
