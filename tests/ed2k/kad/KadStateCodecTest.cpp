/*
 * Checks the saved Kad routing state: a version 6 blob round-trips through encodeKadState and
 * decodeKadState, older version 1 and 4 layouts still decode, and malformed blobs are refused with
 * the output left untouched. Writers throw ProtocolError when a string, id or count does not fit
 * its field.
 */
#include <gtest/gtest.h>

#include "ed2k/kad/KadFixtures.h"
#include "ed2k/kad/KadStateCodec.h"

namespace quarn::ed2k {
namespace {

using test::idAtDistance;
using test::kadContact;
using test::kOwnId;

// Strings in the saved form carry a 16-bit little-endian length prefix.
std::string str(const std::string& text) {
    return le16(static_cast<std::uint16_t>(text.size())) + text;
}

// One saved entry of an entry list.
std::string entryBytes(const KadContact& c, bool verified, std::uint32_t failures, std::int64_t seen) {
    // Field order: id, address, UDP and TCP ports, a version byte, a verified byte, a zero byte, a
    // 32-bit failure count and the seen time written twice as 64-bit values.
    return c.id + str(c.address) + le16(c.udpPort) + le16(c.tcpPort) + static_cast<char>(c.version) +
           static_cast<char>(verified ? 1 : 0) + '\0' + le32(failures) + le64(seen) + le64(seen);
}

// The twelve contacts at distance 0x80000000 + n fall into one bucket, which ends up with ten live
// entries and two replacements; even-numbered ones are added as verified.
KadState sampleState() {
    RoutingTable table(kOwnId);
    for (int n = 0; n < 12; ++n) {
        KadContact contact =
            kadContact(idAtDistance(kOwnId, 0x80000000u + n), "1.2.3." + std::to_string(n + 1));
        contact.udpKey = 1234;  // bucket entries do not keep it
        table.add(contact, n % 2 == 0, 100 + n);
    }
    table.addVerified(kadContact(idAtDistance(kOwnId, 0, 0, 0, 1), "9.9.9.9"), 300);
    KadContact router = kadContact(idAtDistance(kOwnId, 0x30000000u), "4.4.4.4", 5000);
    router.udpKey = 0xCAFEBABE;
    table.addRouter(router);
    table.addRouterEndpoint({"router.example", 4672, 0, ""});
    // Calling this with 500 sets the last self lookup time that the round trip checks.
    table.nextRefreshTarget(500);
    KadState state = table.snapshot();
    state.udpKey = 0x11223344;
    state.firewalled = false;
    state.observedAddresses = {"5.5.5.5", "6.6.6.6"};
    return state;
}

TEST(KadStateCodecTest, Version6RoundTrips) {
    const KadState state = sampleState();
    const std::string blob = encodeKadState(state);
    // The header is the 9-byte magic followed by a 32-bit version of 6, 13 bytes in all.
    EXPECT_EQ(blob.substr(0, 13), std::string("QNED2KKAD") + le32(6));
    KadState back;
    ASSERT_TRUE(decodeKadState(blob, back));
    KadState expected = state;
    // Bucket contacts are saved without their UDP key, so the expected state clears it there,
    // while router contacts keep theirs.
    for (auto& bucket : expected.buckets) {
        for (auto* list : {&bucket.live, &bucket.replacements}) {
            for (auto& entry : *list) entry.contact.udpKey = 0;
        }
    }
    EXPECT_EQ(back, expected);
    EXPECT_EQ(back.routerContacts[0].udpKey, 0xCAFEBABEu);
    EXPECT_EQ(back.buckets[7].live.size(), 10u);
    EXPECT_EQ(back.buckets[7].replacements.size(), 2u);
    EXPECT_EQ(back.lastSelfLookup, 500);
}

TEST(KadStateCodecTest, RefusesWhatIsNotAStateAndLeavesTheOutputAlone) {
    const std::string blob = encodeKadState(sampleState());
    std::string version2 = blob;
    // Byte 9 is the low byte of the little-endian version right after the magic.
    version2[9] = 2;
    std::string version7 = blob;
    version7[9] = 7;
    struct Case {
        const char* name;
        std::string bytes;
    };
    const Case cases[] = {
        {"a wrong magic", "QNED2KKAE" + blob.substr(9)},
        {"version 2", version2},
        {"version 7", version7},
        {"one trailing byte", blob + "x"},
        {"one byte short", blob.substr(0, blob.size() - 1)},
        {"only the magic", blob.substr(0, 9)},
        {"empty", ""},
        {"2^32-1 entries and 10 bytes", blob.substr(0, 13) + kOwnId + std::string(24, '\0') +
                                            std::string(33, '\0') + le16(0) + le16(0) + le16(0) + le16(1) +
                                            le64(0) + le32(0xFFFFFFFF) + std::string(10, 'x')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A non-default udpKey makes any partial write by a failed decode show up in the
        // comparison.
        KadState untouched;
        untouched.udpKey = 99;
        KadState out = untouched;
        EXPECT_FALSE(decodeKadState(c.bytes, out));
        EXPECT_EQ(out, untouched);
    }
}

TEST(KadStateCodecTest, ReadsOlderVersions) {
    const std::string header = std::string("QNED2KKAD");
    const std::string times = le64(0) + le64(700) + le64(800);
    const KadContact live = kadContact(idAtDistance(kOwnId, 0x80000000u), "1.2.3.4", 4672);
    // A bucket is its last-changed time, a 32-bit count of live entries with those entries, then a
    // 32-bit count of replacements, here 0.
    const std::string bucket = le64(900) + le32(1) + entryBytes(live, true, 2, 850) + le32(0);
    const std::string routers = le16(1) + str("7.7.7.7") + le16(4672);

    // Version 1: the routers follow the times at once; no router contacts.
    KadState v1;
    ASSERT_TRUE(decodeKadState(header + le32(1) + kOwnId + times + routers + le16(1) + bucket, v1));
    EXPECT_EQ(v1.ownId, kOwnId);
    EXPECT_EQ(v1.lastBucketRefresh, 700);
    EXPECT_EQ(v1.lastSelfLookup, 800);
    // Version 1 has no firewall flag, so the decoder reports firewalled and a key of 0.
    EXPECT_TRUE(v1.firewalled);
    EXPECT_EQ(v1.udpKey, 0u);
    EXPECT_TRUE(v1.routerContacts.empty());
    EXPECT_EQ(v1.routers, (std::vector<Endpoint>{{"7.7.7.7", 4672, 0, ""}}));
    ASSERT_EQ(v1.buckets.size(), 1u);
    EXPECT_EQ(v1.buckets[0].lastChanged, 900);
    ASSERT_EQ(v1.buckets[0].live.size(), 1u);
    EXPECT_EQ(v1.buckets[0].live[0].contact, live);
    EXPECT_TRUE(v1.buckets[0].live[0].verified);
    EXPECT_EQ(v1.buckets[0].live[0].failures, 2u);
    EXPECT_EQ(v1.buckets[0].live[0].lastSeen, 850);

    // Version 4: the reserved fields, the flag and the addresses; router contacts without a key.
    const KadContact router = kadContact(idAtDistance(kOwnId, 0x20000000u), "8.8.8.8", 5000);
    const std::string routerContacts = le16(1) + router.id + str(router.address) + le16(router.udpPort) +
                                       le16(router.tcpPort) + static_cast<char>(router.version);
    // Three reserved 64-bit fields, a reserved 32-bit field, a flag byte of 0 that decodes as not
    // firewalled, then one observed address.
    const std::string middle = le64(0) + le64(0) + le64(0) + le32(0) + '\0' + le16(1) + str("3.3.3.3");
    KadState v4;
    ASSERT_TRUE(decodeKadState(
        header + le32(4) + kOwnId + times + middle + routers + routerContacts + le16(1) + bucket, v4));
    EXPECT_FALSE(v4.firewalled);
    EXPECT_EQ(v4.observedAddresses, std::vector<std::string>{"3.3.3.3"});
    ASSERT_EQ(v4.routerContacts.size(), 1u);
    EXPECT_EQ(v4.routerContacts[0], router);
    EXPECT_EQ(v4.routerContacts[0].udpKey, 0u);
    EXPECT_EQ(v4.buckets[0].live[0].contact, live);
}

TEST(KadStateCodecTest, WritersRefuseWhatTheFormatCannotHold) {
    KadState state = sampleState();
    // 70000 characters exceed the 16-bit length prefix, so encoding throws.
    state.observedAddresses.push_back(std::string(70000, 'a'));
    EXPECT_THROW(encodeKadState(state), ProtocolError);
    state = sampleState();
    state.buckets[7].live[0].contact.id = "short";
    EXPECT_THROW(encodeKadState(state), ProtocolError);
    state = sampleState();
    // 65536 routers exceed the 16-bit router count.
    state.routers.resize(65536);
    EXPECT_THROW(encodeKadState(state), ProtocolError);
}

}  // namespace
}  // namespace quarn::ed2k
