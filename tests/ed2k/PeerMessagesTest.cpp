/*
 * Checks the peer message builders and parsers in isolation: most tests build a payload, parse it
 * back and compare fields, then feed truncated, padded or mismatched payloads to show which
 * parsers return false and which throw ProtocolError. Shared fixtures (a 16-byte file hash, a user
 * hash and ten part flags) keep the expected byte strings short, and the last test passes every
 * parser mutated copies of a valid payload.
 */
#include <gtest/gtest.h>

#include "core/Text.h"
#include "ed2k/Bytes.h"
#include "ed2k/FuzzCheck.h"
#include "ed2k/PeerMessages.h"
#include "ed2k/Wire.h"
#include "support/TempDir.h"

namespace quarn::ed2k {
namespace {

using test::kHash;
using test::kUser;

using test::bytes;

// Ten parts with only parts 0, 2 and 9 present; set bits land in both the first and second status
// byte, so byte order and bit order are both exercised.
PartBits tenParts() {
    PartBits parts(10);
    parts[0] = parts[2] = parts[9] = true;
    return parts;
}

TEST(PeerMessagesTest, CapabilitiesPackIntoMiscOptions) {
    Capabilities own;
    // A default Capabilities packs to fixed words, while unknown() packs to zero and reports no
    // eMule version.
    EXPECT_EQ(packMiscOptions1(own), 0x30103202u);
    EXPECT_EQ(packMiscOptions2(own), 0x000005B8u);
    Capabilities none = Capabilities::unknown();
    EXPECT_EQ(packMiscOptions1(none), 0u);
    EXPECT_EQ(packMiscOptions2(none), 0u);
    EXPECT_EQ(none.emuleVersion, 0);

    // Unpacking those same words and packing again must give them back unchanged, so no field is
    // lost on the way through.
    Capabilities read = Capabilities::unknown();
    unpackMiscOptions1(read, 0x30103202);
    unpackMiscOptions2(read, 0x000005B8);
    EXPECT_EQ(packMiscOptions1(read), 0x30103202u);
    EXPECT_EQ(packMiscOptions2(read), 0x000005B8u);

    // Requested and required need the bits below them as well.
    struct Case {
        std::uint32_t word;
        bool supported, requested, required;
    };
    // Traced from the cases: 0x100 and 0x300 lack 0x80 and give no flag at all, 0x280 gives only
    // supported because 0x100 is missing, and only 0x380 sets all three.
    for (auto c :
         {Case{0x100, false, false, false}, Case{0x180, true, true, false}, Case{0x300, false, false, false},
          Case{0x280, true, false, false}, Case{0x380, true, true, true}}) {
        SCOPED_TRACE(c.word);
        // The same Capabilities is reused across cases, so each case must overwrite all three
        // flags, not just set them.
        unpackMiscOptions2(read, c.word);
        EXPECT_EQ(read.cryptSupported, c.supported);
        EXPECT_EQ(read.cryptRequested, c.requested);
        EXPECT_EQ(read.cryptRequired, c.required);
    }
}

TEST(PeerMessagesTest, HelloRoundTrip) {
    Capabilities own;
    own.udpPort = 4672;
    std::string hello = helloPayload(kUser, 0x0100000A, 4662, {}, "tovrell", own, true);
    // With the last argument true the payload starts with one extra byte, 0x10, which is why the
    // parse below is given an offset of 1.
    EXPECT_EQ(hello[0], '\x10');
    // With no server endpoint given, the payload ends in six zero bytes where an address would go.
    EXPECT_EQ(hello.substr(hello.size() - 6), std::string(6, '\0'));
    // The UDP tag carries the port in both 16-bit halves: 4672 * 65537 equals 4672 << 16 | 4672.
    EXPECT_NE(hello.find(uint32Tag(0xF9, 4672u * 65537u)), std::string::npos);
    EXPECT_NE(hello.find(uint32Tag(0xFA, 0x30103202)), std::string::npos);
    EXPECT_NE(hello.find(uint32Tag(0xFE, 0x000005B8)), std::string::npos);

    Capabilities read = Capabilities::unknown();
    ASSERT_TRUE(parseHello(read, hello, 1));
    EXPECT_EQ(read.userHash, kUser);
    EXPECT_EQ(read.udpPort, 4672);
    EXPECT_EQ(packMiscOptions1(read), 0x30103202u);
    EXPECT_EQ(packMiscOptions2(read), 0x000005B8u);

    // The answer form has no leading byte and is parsed from offset 0; its last six bytes are the
    // server address as writeAddress writes it.
    std::string answer = helloPayload(kUser, 1, 2, {"10.0.0.1", 4661, 0, ""}, "tovrell", own, false);
    EXPECT_EQ(answer.substr(answer.size() - 6), writeAddress({"10.0.0.1", 4661, 0, ""}));
    EXPECT_TRUE(parseHello(read, answer, 0));
    // A user hash that is not 16 bytes is refused when building, with a throw rather than a false
    // result.
    EXPECT_THROW(helloPayload("short", 0, 0, {}, "x", own, true), ProtocolError);
}

TEST(PeerMessagesTest, HelloRefusals) {
    auto hello = [](const std::string& tags, const std::string& tail) {
        // Layout assumed here: 16-byte user hash, 4-byte address, 2-byte port, a 32-bit tag count
        // with its tags, then the six-byte tail.
        return kUser + le32(1) + le16(2) + tags + tail;
    };
    // One tag whose high half holds 4665 and whose low half holds 4672, so the test can tell which
    // half is read.
    std::string udp = le32(1) + uint32Tag(0xF9, 4665u << 16 | 4672u);
    Capabilities caps = Capabilities::unknown();
    ASSERT_TRUE(parseHello(caps, hello(udp, std::string(6, '\0')), 0));
    EXPECT_EQ(caps.udpPort, 4672);  // the low half is the eD2k UDP port

    Capabilities untouched = Capabilities::unknown();
    EXPECT_FALSE(
        parseHello(untouched, hello(udp, std::string(7, '\0')), 0));  // list does not end 6 before the end
    // A tag count of 10001 with no tag bytes behind it must be refused.
    EXPECT_FALSE(parseHello(untouched, hello(le32(10001), std::string(6, '\0')), 0));
    // Twenty-seven zero bytes hold a 26-byte head with a tag count of zero, which leaves one byte
    // where six are needed.
    EXPECT_FALSE(parseHello(untouched, std::string(27, '\0'), 0));
    // Every refusal above left the Capabilities unchanged, so a failed parse writes nothing.
    EXPECT_TRUE(untouched.userHash.empty());
}

// A hello answer captured from an amuled: its tags carry one-byte names written
// with a length prefix, which must count as ids.
TEST(PeerMessagesTest, ReadsARealPeersHelloAnswer) {
    std::string payload = test::readFile(TOVRELL_SOURCE_DIR "/tests/ed2k/fixtures/peer-hello-answer.bin");
    Capabilities caps = Capabilities::unknown();
    ASSERT_TRUE(parseHello(caps, payload, 0));
    EXPECT_EQ(toHex(caps.userHash), "fcd007a52c0e5242358ede30e6896fcc");
    EXPECT_EQ(caps.udpPort, 24672);
    EXPECT_EQ(caps.aichVersion, 1);
    EXPECT_EQ(caps.udpVersion, 4);
    EXPECT_EQ(caps.secureIdent, 3);
    EXPECT_EQ(caps.sourceExchangeVersion, 3);
    EXPECT_EQ(caps.extendedRequestsVersion, 2);
    EXPECT_TRUE(caps.multipacket);
    EXPECT_EQ(caps.kadVersion, 8);
    EXPECT_TRUE(caps.sourceExchange2);
    EXPECT_TRUE(caps.cryptSupported && caps.cryptRequested);
    EXPECT_FALSE(caps.cryptRequired);
}

TEST(PeerMessagesTest, EmuleInfo) {
    Capabilities own;
    own.udpPort = 4672;
    std::string info = emuleInfoPayload(own);
    // Only the first six bytes are pinned here; the rest must round-trip through parseEmuleInfo.
    EXPECT_EQ(info.substr(0, 6), bytes({0x3C, 1, 9, 0, 0, 0}));
    Capabilities read = Capabilities::unknown();
    ASSERT_TRUE(parseEmuleInfo(read, info));
    EXPECT_EQ(read.emuleVersion, 0x3C);
    EXPECT_EQ(read.udpPort, 4672);
    EXPECT_EQ(read.compressionVersion, 1);
    EXPECT_EQ(read.sourceExchangeVersion, 3);
    EXPECT_EQ(read.extendedRequestsVersion, 2);
    // Both one byte too many and one byte too few are refused.
    EXPECT_FALSE(parseEmuleInfo(read, info + "x"));
    EXPECT_FALSE(parseEmuleInfo(read, info.substr(0, 5)));
}

TEST(PeerMessagesTest, FileStatusFields) {
    std::string out;
    appendFileStatus(out, tenParts());
    // Count 10 as little-endian 16 bits, then bits packed lowest first: parts 0 and 2 give 0x05
    // and part 9 is bit 1 of the next byte, 0x02.
    EXPECT_EQ(out, bytes({0x0A, 0x00, 0x05, 0x02}));
    // The reask answer packs the same parts highest bit first: parts 0 and 2 give 0xA0, part 9
    // gives 0x40, followed by rank 7 as 16 bits.
    EXPECT_EQ(reaskAckPayload(tenParts(), 7), bytes({0x0A, 0x00, 0xA0, 0x40, 7, 0}));
    out.clear();
    appendFileStatus(out, {});
    // No parts writes a count of zero and no flag bytes.
    EXPECT_EQ(out, bytes({0, 0}));
    // 0x10000 parts do not fit the 16-bit count, so both writers throw.
    EXPECT_THROW(appendFileStatus(out, PartBits(0x10000)), ProtocolError);
    EXPECT_THROW(reaskAckPayload(PartBits(0x10000), 0), ProtocolError);

    PartBits parts;
    std::uint64_t cursor = 0;
    // 0xFE sets bit 1 (part 9) and bits 2 to 7, which stand for parts 10 to 15 beyond the count of
    // ten and must be dropped.
    std::string field = bytes({0x0A, 0x00, 0x05, 0xFE});  // bits beyond the count are ignored
    ASSERT_TRUE(readFileStatus(parts, field, cursor));
    EXPECT_EQ(parts, tenParts());
    EXPECT_EQ(cursor, 4u);
    cursor = 0;
    // A field cut to three bytes is refused and the cursor stays where it was, so a caller can
    // retry or report from the same place.
    EXPECT_FALSE(readFileStatus(parts, field.substr(0, 3), cursor));
    EXPECT_EQ(cursor, 0u);

    std::string answer = fileStatusPayload(kHash, tenParts());
    ASSERT_TRUE(parseFileStatusAnswer(parts, answer, kHash));
    EXPECT_EQ(parts, tenParts());
    EXPECT_FALSE(parseFileStatusAnswer(parts, answer + "x", kHash));
    // An answer naming another file hash is refused even when its status is well formed.
    EXPECT_FALSE(parseFileStatusAnswer(parts, answer, std::string(16, 'z')));
}

TEST(PeerMessagesTest, HashSets) {
    std::vector<std::string> hashes = {std::string(16, 'a'), std::string(16, 'b')};
    std::string payload = hashSetPayload(kHash, hashes);
    // The hash set is the file hash, a 16-bit count, then the part hashes back to back.
    EXPECT_EQ(payload, kHash + le16(2) + hashes[0] + hashes[1]);
    std::vector<std::string> read;
    // Bytes after the announced hashes are ignored rather than refused.
    ASSERT_TRUE(parseHashSetAnswer(read, payload + "extra", kHash));
    EXPECT_EQ(read, hashes);
    EXPECT_FALSE(parseHashSetAnswer(read, payload, std::string(16, 'z')));
    // A count of 0xFFFF with only one hash behind it throws instead of returning false.
    EXPECT_THROW(parseHashSetAnswer(read, kHash + le16(0xFFFF) + hashes[0], kHash), ProtocolError);
    // The builder throws on a part hash that is not 16 bytes and on 0x10000 hashes, which the
    // 16-bit count cannot hold.
    EXPECT_THROW(hashSetPayload(kHash, {"short"}), ProtocolError);
    EXPECT_THROW(hashSetPayload(kHash, std::vector<std::string>(0x10000, std::string(16, 'a'))),
                 ProtocolError);
}

TEST(PeerMessagesTest, FileNameAnswerCutsLongNames) {
    EXPECT_EQ(fileNameAnswerPayload(kHash, "a.txt"), kHash + le16(5) + "a.txt");
    // A 70000-byte name is cut to 0xFFFF bytes so its length still fits in 16 bits: 16 + 2 + 65535
    // bytes in all.
    EXPECT_EQ(fileNameAnswerPayload(kHash, std::string(70000, 'n')).size(), 16u + 2 + 0xFFFF);
}

TEST(PeerMessagesTest, RequestParts) {
    // The narrow form writes three 32-bit starts and then three 32-bit ends, zero-filling unused
    // slots; 184320 is 0x2D000, written as 00 D0 02 00.
    EXPECT_EQ(requestPartsPayload(kHash, {{0, 184320}}, false),
              kHash + le32(0) + le32(0) + le32(0) + bytes({0x00, 0xD0, 0x02, 0x00}) + le32(0) + le32(0));
    // The wide form takes offsets past 32 bits, here 2^33, and parses back to the same two ranges.
    std::string wide = requestPartsPayload(kHash, {{1LL << 33, (1LL << 33) + 10}, {0, 5}}, true);
    std::string hash;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    ASSERT_TRUE(parseRequestParts(wide, true, hash, ranges));
    EXPECT_EQ(ranges.size(), 2u);
    struct Case {
        const char* name;
        ByteRanges ranges;
        bool wide;
        const char* error;
    };
    // Three slots is the limit, narrow ranges must fit 32 bits at both ends, and empty or negative
    // ranges are refused even in the wide form.
    const Case cases[] = {
        {"four ranges", {{0, 1}, {1, 2}, {2, 3}, {3, 4}}, false, "Too many ED2K part ranges."},
        {"narrow end above 32 bits", {{0, 0x100000000LL}}, false, "Bad ED2K part range."},
        {"narrow start above 32 bits", {{0x100000000LL, 0x100000001LL}}, false, "Bad ED2K part range."},
        {"empty range", {{5, 5}}, true, "Bad ED2K part range."},
        {"negative start", {{-1, 5}}, true, "Bad ED2K part range."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            requestPartsPayload(kHash, c.ranges, c.wide);
            ADD_FAILURE() << "accepted";
        } catch (const ProtocolError& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
    }
}

TEST(PeerMessagesTest, SourceRequestsSuitThePeer) {
    Capabilities caps = Capabilities::unknown();
    // A peer with no known source exchange version gets no request, shown by opcode 0.
    EXPECT_EQ(sourceRequestFor(caps, kHash).first, 0);
    caps.sourceExchangeVersion = 2;
    // Version 2 alone gives opcode 0x81 with the bare hash; adding sourceExchange2 switches to
    // 0x83 with three bytes before the hash.
    EXPECT_EQ(sourceRequestFor(caps, kHash), (std::pair<std::uint8_t, std::string>{0x81, kHash}));
    caps.sourceExchange2 = true;
    EXPECT_EQ(sourceRequestFor(caps, kHash),
              (std::pair<std::uint8_t, std::string>{0x83, bytes({4, 0, 0}) + kHash}));
}

TEST(PeerMessagesTest, MultipacketRequests) {
    Capabilities peer = Capabilities::unknown();
    peer.extendedRequestsVersion = 2;
    peer.sourceExchange2 = true;
    std::string status;
    appendFileStatus(status, PartBits(1));
    // With extended requests version 2 the status follows the name opcode 0x58, and source
    // exchange 2 makes the request end with 0x83 and its three bytes.
    EXPECT_EQ(multipacketRequest(kHash, 5, PartBits(1), peer, false),
              kHash + "\x58" + status + bytes({0, 0, 0x83, 4, 0, 0}));

    peer = Capabilities::unknown();
    peer.sourceExchangeVersion = 2;
    peer.aichVersion = 1;
    // Here the 64-bit size follows the hash, no status is sent, and the old source request 0x81
    // and the AICH opcode 0x9E are asked for instead.
    EXPECT_EQ(multipacketRequest(kHash, 1LL << 33, PartBits(3), peer, true),
              kHash + le64(1ULL << 33) + bytes({0x58, 0x4F, 0x81, 0x9E}));
    // A negative file size throws before anything is built.
    EXPECT_THROW(multipacketRequest(kHash, -1, {}, peer, false), ProtocolError);
}

TEST(PeerMessagesTest, MultipacketAnswers) {
    std::string status;
    appendFileStatus(status, {});
    // An answer is the hash followed by opcode-led entries: 0x59 a 16-bit length and name, 0x50 a
    // file status, 0x9D a 20-byte AICH hash.
    std::string payload = kHash + "\x59" + le16(3) + "abc" + "\x50" + status + "\x9D" + std::string(20, 'r');
    MultipacketAnswer answer;
    ASSERT_TRUE(parseMultipacketAnswer(answer, payload, kHash));
    EXPECT_TRUE(answer.hasName);
    EXPECT_EQ(answer.name, "abc");
    EXPECT_TRUE(answer.hasStatus);
    // A status with a part count of zero is read as a complete file.
    EXPECT_TRUE(answer.complete);
    EXPECT_EQ(answer.aichHash, std::string(20, 'r'));

    MultipacketAnswer empty;
    // The bare hash is a valid answer that sets none of the three entries.
    EXPECT_TRUE(parseMultipacketAnswer(empty, kHash, kHash));
    EXPECT_FALSE(empty.hasName || empty.hasStatus || empty.hasAichHash);
    // An unknown opcode, a 19-byte AICH hash, a cut-off status and a hash one byte short are all
    // refused.
    EXPECT_FALSE(parseMultipacketAnswer(empty, kHash + "\x77", kHash));
    EXPECT_FALSE(parseMultipacketAnswer(empty, kHash + "\x9D" + std::string(19, 'r'), kHash));
    EXPECT_FALSE(parseMultipacketAnswer(empty, kHash + "\x50\x09", kHash));
    EXPECT_FALSE(parseMultipacketAnswer(empty, kHash.substr(1), kHash));
}

TEST(PeerMessagesTest, SourceExchangeAtEveryVersion) {
    SourceEntry a{{"10.0.0.1", 4662, 0, ""}, {"10.0.0.9", 4661, 0, ""}, kUser, 0x81};
    // The zero crypt byte and the empty server show which fields each version drops or fills in.
    SourceEntry b{{"10.0.0.2", 4663, 0, ""}, {}, kUser, 0x00};  // no server known
    for (std::uint8_t version = 1; version <= 4; ++version) {
        SCOPED_TRACE(int(version));
        // Per-entry sizes: version 1 writes 12 bytes, versions 2 and 3 add the 16-byte user hash
        // for 28, and version 4 adds one crypt byte for 29.
        std::size_t entrySize = version == 1 ? 12 : version == 4 ? 29 : 28;
        std::string first = sourceAnswerPayload(kHash, version, {a, b});
        // The payload is the 16-byte hash, a 16-bit count, then the entries: at version 4, 16 + 2
        // + 2 * 29 = 76 bytes.
        EXPECT_EQ(first.size(), 16 + 2 + 2 * entrySize);
        SourceAnswer answer;
        ASSERT_TRUE(parseSourceAnswer(answer, first, kHash, version));
        ASSERT_EQ(answer.entries.size(), 2u);
        EXPECT_EQ(answer.entries[0].client.host, "10.0.0.1");
        EXPECT_EQ(answer.entries[0].server, (Endpoint{"10.0.0.9", 4661, 0, ""}));
        // An entry built with no server reads back with host 0.0.0.0.
        EXPECT_EQ(answer.entries[1].server.host, "0.0.0.0");
        EXPECT_EQ(answer.entries[0].client.userHash, version >= 2 ? kUser : "");
        EXPECT_EQ(answer.entries[0].client.cryptOptions, version == 4 ? 0x81 : 0);
        EXPECT_FALSE(parseSourceAnswer(answer, first + "x", kHash, version));
        EXPECT_FALSE(parseSourceAnswer(answer, first, std::string(16, 'z'), version));

        std::string second = sourceAnswer2Payload(kHash, version, {a});
        // The second form carries its version in the payload, so the parser reports it instead of
        // being told it.
        ASSERT_TRUE(parseSourceAnswer2(answer, second, kHash));
        EXPECT_EQ(answer.version, version);
        EXPECT_EQ(answer.entries.size(), 1u);
    }
    SourceAnswer answer;
    // Version 5 is refused, and so is a payload whose count is cut to one byte.
    EXPECT_FALSE(parseSourceAnswer(answer, sourceAnswerPayload(kHash, 1, {a}), kHash, 5));
    EXPECT_FALSE(parseSourceAnswer(answer, kHash + "\x00", kHash, 1));
    EXPECT_FALSE(parseSourceAnswer2(answer, bytes({5}) + kHash + le16(0), kHash));
    // A version-4 answer whose hash is one byte short throws rather than returning false.
    EXPECT_THROW(parseSourceAnswer2(answer, bytes({4}) + kHash.substr(1), kHash), ProtocolError);

    std::vector<SourceEntry> many(501, a);
    // 501 entries is one more than the builder accepts, and a 501-entry payload is refused by the
    // parser as well.
    try {
        sourceAnswerPayload(kHash, 4, many);
        ADD_FAILURE();
    } catch (const ProtocolError& e) {
        EXPECT_STREQ(e.what(), "Too many ED2K source exchange entries.");
    }
    std::string oversized = kHash + le16(501);
    for (int i = 0; i < 501; ++i) oversized += std::string(29, '\x01');
    EXPECT_FALSE(parseSourceAnswer(answer, oversized, kHash, 4));
    // Building throws on version 0, on a missing user hash at version 2, and on a host that is not
    // a numeric address at version 1.
    EXPECT_THROW(sourceAnswerPayload(kHash, 0, {a}), ProtocolError);
    EXPECT_THROW(sourceAnswerPayload(kHash, 2, {SourceEntry{a.client, a.server, "", 0}}), ProtocolError);
    EXPECT_THROW(sourceAnswerPayload(kHash, 1, {SourceEntry{{"host.example", 1, 0, ""}, {}, "", 0}}),
                 ProtocolError);
}

TEST(PeerMessagesTest, QueueRank) {
    struct Case {
        std::string payload;
        bool ok;
        std::uint16_t rank;
    };
    // The rank may come as 32 or 16 bits; a 32-bit value above 0xFFFF, three bytes or an empty
    // payload is refused.
    const Case cases[] = {
        {le32(7), true, 7}, {le32(0xFFFF), true, 0xFFFF}, {le32(0x10000), false, 0},
        {le16(9), true, 9}, {bytes({1, 2, 3}), false, 0}, {"", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload.size());
        std::uint16_t rank = 0;
        EXPECT_EQ(parseQueueRank(rank, c.payload), c.ok);
        if (c.ok) {
            EXPECT_EQ(rank, c.rank);
        }
    }
}

TEST(PeerMessagesTest, ReaskDatagrams) {
    std::string status;
    appendFileStatus(status, tenParts());
    struct Case {
        const char* name;
        std::string payload;
        bool ok;
        bool hasSources;
        std::size_t parts;
    };
    // A ping is the hash, then optionally a file status, then optionally a 16-bit source count;
    // any leftover that is neither is refused.
    const Case cases[] = {
        {"hash alone", kHash, true, false, 0},
        {"hash and count", kHash + le16(3), true, true, 0},
        {"seventeen bytes", kHash + "x", false, false, 0},
        {"hash and status", kHash + status, true, false, 10},
        {"status and count", kHash + status + le16(4), true, true, 10},
        {"one byte after status", kHash + status + "x", false, false, 0},
        {"three bytes after status", kHash + status + "xyz", false, false, 0},
        {"short", kHash.substr(1), false, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReaskPing ping;
        EXPECT_EQ(parseReaskPing(ping, c.payload), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(ping.hash, kHash);
        EXPECT_EQ(ping.hasSources, c.hasSources);
        EXPECT_EQ(ping.parts.size(), c.parts);
    }
    // The last argument decides whether the status is included; the count of 0 is still written in
    // both forms.
    EXPECT_EQ(reaskPingPayload(kHash, tenParts(), 0, true), kHash + status + le16(0));
    EXPECT_EQ(reaskPingPayload(kHash, tenParts(), 0, false), kHash + le16(0));

    ReaskAck ack;
    // Two bytes alone are read as a rank with no part status.
    ASSERT_TRUE(parseReaskAck(ack, le16(12)));
    EXPECT_TRUE(ack.parts.empty());
    EXPECT_EQ(ack.rank, 12);
    ASSERT_TRUE(parseReaskAck(ack, reaskAckPayload(tenParts(), 7)));
    EXPECT_EQ(ack.parts, tenParts());
    EXPECT_EQ(ack.rank, 7);
    EXPECT_FALSE(parseReaskAck(ack, bytes({1, 2, 3})));
    // A trailing byte after the rank makes the answer invalid.
    EXPECT_FALSE(parseReaskAck(ack, reaskAckPayload(tenParts(), 7) + "x"));
}

TEST(PeerMessagesTest, InflateAndCompress) {
    std::string data(100000, 'a');
    std::string packed;
    ASSERT_TRUE(compressIfSmaller(packed, data));
    EXPECT_LT(packed.size(), data.size());
    std::string out;
    // The limit caps the inflated size: 100000 bytes fit under 200000.
    ASSERT_TRUE(inflateLimited(out, packed, 200000));
    EXPECT_EQ(out, data);
    // A limit too small for the data fails and leaves the output empty instead of partly filled.
    EXPECT_FALSE(inflateLimited(out, packed, 1000));  // would not fit
    EXPECT_TRUE(out.empty());
    // A trailing byte, a missing last byte and text that is not zlib are all refused.
    EXPECT_FALSE(inflateLimited(out, packed + "x", 200000));
    EXPECT_FALSE(inflateLimited(out, packed.substr(0, packed.size() - 1), 200000));
    EXPECT_FALSE(inflateLimited(out, "not zlib", 200000));
    // One byte cannot shrink, so compressIfSmaller reports false and leaves the output empty.
    EXPECT_FALSE(compressIfSmaller(out, "x"));
    EXPECT_TRUE(out.empty());
}

// Each parser is given mutated copies of a valid payload; per the test name, each must either
// return a result or throw ProtocolError.
TEST(PeerMessagesTest, MutatedPayloadsGiveAResultOrAProtocolError) {
    Capabilities own;
    own.udpPort = 4672;
    Capabilities caps = Capabilities::unknown();
    test::expectSurvivesMutations(helloPayload(kUser, 1, 2, {"1.2.3.4", 5, 0, ""}, "tovrell", own, true),
                                  [&](const std::string& p) { parseHello(caps, p, 1); });
    test::expectSurvivesMutations(emuleInfoPayload(own),
                                  [&](const std::string& p) { parseEmuleInfo(caps, p); });
    PartBits parts;
    test::expectSurvivesMutations(fileStatusPayload(kHash, tenParts()),
                                  [&](const std::string& p) { parseFileStatusAnswer(parts, p, kHash); });
    std::vector<std::string> hashes;
    test::expectSurvivesMutations(hashSetPayload(kHash, {std::string(16, 'a'), std::string(16, 'b')}),
                                  [&](const std::string& p) { parseHashSetAnswer(hashes, p, kHash); });
    std::string status;
    appendFileStatus(status, tenParts());
    MultipacketAnswer answer;
    test::expectSurvivesMutations(
        kHash + "\x59" + le16(3) + "abc" + "\x50" + status + "\x9D" + std::string(20, 'r'),
        [&](const std::string& p) { parseMultipacketAnswer(answer, p, kHash); });
    SourceEntry entry{{"10.0.0.1", 4662, 0, ""}, {"10.0.0.9", 4661, 0, ""}, kUser, 0x81};
    SourceAnswer sources;
    test::expectSurvivesMutations(sourceAnswerPayload(kHash, 4, {entry, entry}),
                                  [&](const std::string& p) { parseSourceAnswer(sources, p, kHash, 4); });
    test::expectSurvivesMutations(sourceAnswer2Payload(kHash, 2, {entry}),
                                  [&](const std::string& p) { parseSourceAnswer2(sources, p, kHash); });
    ReaskPing ping;
    test::expectSurvivesMutations(reaskPingPayload(kHash, tenParts(), 0, true),
                                  [&](const std::string& p) { parseReaskPing(ping, p); });
    ReaskAck ack;
    test::expectSurvivesMutations(reaskAckPayload(tenParts(), 3),
                                  [&](const std::string& p) { parseReaskAck(ack, p); });
    std::uint16_t rank = 0;
    test::expectSurvivesMutations(le32(5), [&](const std::string& p) { parseQueueRank(rank, p); });
    std::string packed;
    // The packed input is 5000 bytes of one letter, well under the 10240-byte inflate limit used
    // below.
    compressIfSmaller(packed, std::string(5000, 'q'));
    std::string inflated;
    test::expectSurvivesMutations(
        packed, [&](const std::string& p) { inflateLimited(inflated, p, 10240); }, 1 << 20);
}

}  // namespace
}  // namespace quarn::ed2k
