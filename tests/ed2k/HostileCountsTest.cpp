// Counts and lengths taken from the network never size an allocation before
// the bytes they promise have arrived.

#include <gtest/gtest.h>

#include <functional>

#include "ed2k/Bytes.h"
#include "ed2k/AllocationProbe.h"
#include "ed2k/Client.h"
#include "ed2k/PeerMessages.h"
#include "ed2k/ServerMessages.h"
#include "ed2k/ServerMet.h"
#include "ed2k/Wire.h"
#include "ed2k/kad/KadMessages.h"
#include "ed2k/kad/KadSearchPackets.h"
#include "ed2k/kad/KadStateCodec.h"
#include "ed2k/kad/NodesDat.h"

namespace quarn::ed2k {
namespace {

using test::kHash;

// A saved Kad routing state of version 6 up to its observed addresses; `rest` follows.
std::string kadState(const std::string& rest) {
    // After the version and the hash, 61 zero bytes (6 * 8 + 4 + 4 + 1) fill the fixed fields up
    // to the observed addresses, so `rest` begins with the address count.
    return "QNED2KKAD" + le32(6) + kHash + std::string(6 * 8 + 4 + 4 + 1, '\0') + rest;
}

// Each case promises a large count or length but carries only a few bytes of it. Whether the
// parser returns or throws ProtocolError, no single allocation may reach 4096 bytes, so nothing
// may be reserved from the promised size.
TEST(HostileCountsTest, NothingIsSetAsideBeforeTheBytesAreThere) {
    struct Case {
        const char* name;
        std::function<void()> parse;
    };
    const Case cases[] = {
        {"tag list of 10000 tags",
         [] {
             std::vector<Tag> tags;
             // The list claims 10000 tags, but only one tag follows.
             parseTagList(tags, le32(10000) + uint32Tag(1, 1));
         }},
        {"blob of 4 GiB",
         [] {
             std::uint64_t cursor = 0;
             // The header claims 0xFFFFFFFF bytes of blob, but one byte follows.
             readTag(std::string("\x87\x01", 2) + le32(0xFFFFFFFF) + "x", cursor);
         }},
        {"string of 64 KiB",
         [] {
             std::uint64_t cursor = 0;
             readTag(std::string("\x82\x01", 2) + le16(0xFFFF) + "x", cursor);
         }},
        {"name of 64 KiB",
         [] {
             std::uint64_t cursor = 0;
             readTag(std::string("\x03", 1) + le16(0xFFFF) + "x", cursor);
         }},
        {"server.met of 4 billion servers",
         [] { readServerMet(le32(0xFFFFFFFF) + std::string(10, '\x01')); }},
        {"server entry of 4 billion tags",
         [] { readServerMet(le32(1) + std::string(6, '\x01') + le32(0xFFFFFFFF) + uint32Tag(1, 1)); }},
        {"hash set of 65535 hashes",
         [] {
             std::vector<std::string> hashes;
             // The answer claims 0xFFFF hashes, but only 16 bytes, one hash, follow.
             parseHashSetAnswer(hashes, kHash + le16(0xFFFF) + std::string(16, 'a'), kHash);
         }},
        {"source answer of 500 entries",
         [] {
             SourceAnswer answer;
             // The answer claims 500 entries, but only 29 bytes follow.
             parseSourceAnswer(answer, kHash + le16(500) + std::string(29, 'a'), kHash, 4);
         }},
        {"file status of 65535 parts",
         [] {
             PartBits parts;
             parseFileStatusAnswer(parts, kHash + le16(0xFFFF) + "x", kHash);
         }},
        {"reask answer of 65535 parts",
         [] {
             ReaskAck ack;
             // The answer claims 65535 parts, but two bytes follow.
             parseReaskAck(ack, le16(0xFFFF) + "xx");
         }},
        {"255 found sources", [] { parseFoundSources(kHash + "\xFF" + std::string(6, 'a'), kHash, true); }},
        {"multipacket name of 64 KiB",
         [] {
             MultipacketAnswer answer;
             parseMultipacketAnswer(answer, kHash + "\x59" + le16(0xFFFF) + "x", kHash);
         }},
        {"Kad search response of 65535 entries",
         [] {
             KadSearchResponse response;
             parseKadSearchResponse(kHash + kHash + le16(0xFFFF) + kHash + "\xFF", response);
         }},
        {"Kad publish of 255 tags",
         [] {
             KadPublishSourceRequest request;
             parseKadPublishSourceRequest(kHash + kHash + "\xFF" + std::string(4, '\x89'), request);
         }},
        {"Kad hello of 255 tags",
         [] { parseHello(kHash + std::string(3, '\0') + "\xFF" + std::string(4, 'x')); }},
        {"Kad bootstrap answer of 65535 contacts",
         [] { parseBootstrapResponse(kHash + std::string(3, '\0') + le16(0xFFFF) + std::string(25, 'x')); }},
        {"Kad state with 2^32-1 entries and 10 bytes",
         [] {
             KadState state;
             // The first three counts (addresses, routers, router contacts) are zero, and one
             // bucket follows whose entry count is 2^32-1 over only 10 bytes.
             decodeKadState(kadState(le16(0) + le16(0) + le16(0) + le16(1) + le64(0) + le32(0xFFFFFFFF) +
                                     std::string(10, 'x')),
                            state);
         }},
        {"Kad state with 65535 buckets",
         [] {
             KadState state;
             decodeKadState(kadState(le16(0) + le16(0) + le16(0) + le16(0xFFFF) + std::string(10, 'x')),
                            state);
         }},
        {"Kad state with 65535 addresses, routers and router contacts",
         [] {
             KadState state;
             // Each of the three leading counts is set to 65535 in turn, with the ones before it
             // zero; `state` is reused across the three calls.
             decodeKadState(kadState(le16(0xFFFF) + std::string(10, 'x')), state);
             decodeKadState(kadState(le16(0) + le16(0xFFFF) + std::string(10, 'x')), state);
             decodeKadState(kadState(le16(0) + le16(0) + le16(0xFFFF) + std::string(10, 'x')), state);
         }},
        {"nodes.dat of 2^32-1 contacts",
         [] {
             // Both nodes.dat inputs end in a count of 2^32-1 followed by far fewer bytes than one
             // contact per count would need.
             parseNodesDat(le32(0xFFFFFFFF) + std::string(25, 'x'));
             parseNodesDat(le32(0) + le32(2) + le32(0xFFFFFFFF) + std::string(34, 'x'));
         }},
    };
    // Every case gets a fresh probe, so a large allocation in one case is not charged to the next.
    // Only ProtocolError is caught here; any other exception escapes and fails the test.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::AllocationProbe probe;
        try {
            c.parse();
        } catch (const ProtocolError&) {
        }
        EXPECT_LT(probe.largest(), 4096u);
    }
}

// A packed packet or block of a few bytes costs a buffer of about its own
// inflated size, not one of the limit or of the room left in the block.
TEST(HostileCountsTest, InflatedOutputFollowsTheStream) {
    std::string packed;
    // 2000 equal bytes pack well below their size, so this succeeds, and both cases inflate this
    // one small stream.
    ASSERT_TRUE(compressIfSmaller(packed, std::string(2000, 'z')));
    struct Case {
        const char* name;
        std::function<bool(std::string&)> inflate;
    };
    const Case cases[] = {
        {"packed packet under a 2 MiB limit",
         [&](std::string& out) { return inflateLimited(out, packed, 2'097'152); }},
        {"packed block with 180 KiB of room",
         [&](std::string& out) {
             Client::Inflater inflater;
             // 184,320 bytes is 180 KiB of room, which is also far above the bound, so the
             // inflater must not size its buffer by the room.
             return inflater.inflateChunk(out, packed, 0, 184'320);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        test::AllocationProbe probe;
        EXPECT_TRUE(c.inflate(out));
        EXPECT_LT(probe.largest(), 32768u);
        // Besides the allocation bound, the output must match the original 2000 bytes exactly.
        EXPECT_EQ(out, std::string(2000, 'z'));
    }
}

// Output zlib still holds when the input is all taken is not lost, and a
// block that does not fit its room is refused.
TEST(HostileCountsTest, InflatedBlocksComeOutWhole) {
    std::string data;
    // A pattern of 60000 bytes stepping by 7919 mod 251 packs into a stream whose output is larger
    // than its input, so output is still pending after the last input byte is taken.
    for (int i = 0; i < 60000; ++i) data += static_cast<char>((i * 7919) % 251);
    std::string packed;
    ASSERT_TRUE(compressIfSmaller(packed, data));
    Client::Inflater inflater;
    std::string out;
    // Room of exactly the original size fits, and afterwards the inflater is no longer active
    // because the stream ended.
    ASSERT_TRUE(inflater.inflateChunk(out, packed, 0, data.size()));
    EXPECT_EQ(out, data);
    EXPECT_FALSE(inflater.active);
    Client::Inflater tight;
    // With one byte less room, the block is refused and `out` is left empty instead of holding a
    // truncated block.
    EXPECT_FALSE(tight.inflateChunk(out, packed, 0, data.size() - 1));
    EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace quarn::ed2k
