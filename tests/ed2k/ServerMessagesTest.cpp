/*
 * Tests builders for messages sent to an ED2K server (login, offered files, source and callback
 * requests) against exact bytes, and parsers for server replies (server list, status, text
 * message, id change, callback request, server ident, found sources). Parsers return an empty
 * optional for framing they reject, and some of them throw ProtocolError when a count promises
 * more data than is present. The last test runs each parser on mutated copies of a valid payload
 * through test::expectSurvivesMutations.
 */
#include <gtest/gtest.h>

#include "core/Text.h"
#include "ed2k/Bytes.h"
#include "ed2k/FuzzCheck.h"
#include "ed2k/ServerMessages.h"
#include "ed2k/Wire.h"

namespace quarn::ed2k {
namespace {

using test::kHash;
using test::kUser;

using test::bytes;

// The login layout is the 16-byte user hash, le32 id, le16 port (0x36 0x12 is 4662), le32 tag
// count 4, then the four tags in this order.
TEST(ServerMessagesTest, Login) {
    std::string payload = loginPayload(kUser, 0, 4662, "tovrell");
    EXPECT_EQ(payload, kUser + bytes({0, 0, 0, 0, 0x36, 0x12, 4, 0, 0, 0}) + uint32Tag(0x11, 60) +
                           uint32Tag(0x20, 0x71D) + stringTag(0x01, "tovrell") + uint32Tag(0xFB, 0x03060000));
    // A user hash that is not 16 bytes is refused by throwing.
    EXPECT_THROW(loginPayload("short", 0, 1, "x"), ProtocolError);
}

// Only named files are written, so the leading count is 2 and not 3. A size above 32 bits adds a
// 0x3A tag with the high word, turning 0x100000005 into 0x02=5 plus 0x3A=1 and a tag count of 3.
TEST(ServerMessagesTest, OfferedFiles) {
    std::vector<OfferedFile> files = {
        {kHash, "small", 5, false},
        {std::string(16, '\x33'), "", 9, true},  // nameless: left out
        {std::string(16, '\x44'), "large", 0x100000005ULL, true},
    };
    std::string expected = le32(2) + kHash + le32(0x01020304) + le16(4662) + le32(2) +
                           stringTag(0x01, "small") + uint32Tag(0x02, 5) + std::string(16, '\x44') +
                           le32(0x01020304) + le16(4662) + le32(3) + stringTag(0x01, "large") +
                           uint32Tag(0x02, 5) + uint32Tag(0x3A, 1);
    EXPECT_EQ(offerFilesPayload(files, 0, 0x01020304, 4662), expected);

    // With flags 0x01 the id and port fields hold fixed marker bytes instead, FC for a file whose
    // fourth field is false and FB for one where it is true. Offset 4+16 skips the count and the
    // first hash.
    std::string markers = offerFilesPayload(files, 0x01, 0x01020304, 4662);
    EXPECT_EQ(markers.substr(4 + 16, 6), le32(0xFCFCFCFC) + le16(0xFCFC));
    std::size_t second = markers.find(std::string(16, '\x44'));
    EXPECT_EQ(markers.substr(second + 16, 6), le32(0xFBFBFBFB) + le16(0xFBFB));
    EXPECT_EQ(offerFilesPayload({}, 0, 0, 0), le32(0));
}

// Sizes up to 0xFFFFFFFF follow the hash as le32. Larger ones are written as le32 0 and then le64,
// so 5000000000 gives 00000000 00f2052a01000000. A negative size or a hash that is not 16 bytes
// throws.
TEST(ServerMessagesTest, SourceAndCallbackRequests) {
    EXPECT_EQ(getSourcesPayload(kHash, 5000000000LL),
              kHash + bytes({0, 0, 0, 0, 0x00, 0xF2, 0x05, 0x2A, 1, 0, 0, 0}));
    EXPECT_EQ(getSourcesPayload(kHash, 0xFFFFFFFFLL), kHash + le32(0xFFFFFFFF));
    EXPECT_THROW(getSourcesPayload(kHash, -1), ProtocolError);
    EXPECT_THROW(getSourcesPayload("x", 1), ProtocolError);
    EXPECT_EQ(callbackRequestPayload(0x123456), le32(0x123456));
}

// A server list is a count byte and then 6-byte addresses, with trailing bytes ignored. Twelve
// bytes cut the second address short, and a message whose le16 length of 6 exceeds its 5 bytes is
// refused.
TEST(ServerMessagesTest, ServerListAndStatusAndMessage) {
    std::string two = bytes({2}) + writeAddress({"1.2.3.4", 1, 0, ""}) + writeAddress({"5.6.7.8", 2, 0, ""});
    auto list = parseServerList(two + "extra");
    ASSERT_TRUE(list);
    EXPECT_EQ(*list, (std::vector<Endpoint>{{"1.2.3.4", 1, 0, ""}, {"5.6.7.8", 2, 0, ""}}));
    EXPECT_FALSE(parseServerList(""));
    EXPECT_FALSE(parseServerList(two.substr(0, 12)));

    EXPECT_EQ(parseServerStatus(le32(7) + le32(9) + "x"), (std::pair<std::uint32_t, std::uint32_t>{7, 9}));
    EXPECT_FALSE(parseServerStatus(le32(7)));

    EXPECT_EQ(parseServerMessage(bytes({5, 0}) + "Hello"), std::optional<std::string>("Hello"));
    EXPECT_FALSE(parseServerMessage(bytes({6, 0}) + "Hello"));
    EXPECT_FALSE(parseServerMessage("\x01"));
}

TEST(ServerMessagesTest, IdChange) {
    struct Case {
        const char* name;
        std::string payload;
        bool ok;
        std::uint32_t tcpFlags;
        bool highId;
        std::string address;
        std::uint16_t obfuscationPort;
    };
    const Case cases[] = {
        {"three bytes", bytes({1, 2, 3}), false, 0, false, "", 0},
        {"low id alone", le32(5), true, 0, false, "", 0},
        {"high id with flags", le32(0x0400000A) + le32(0x19), true, 0x19, true, "10.0.0.4", 0},
        {"reported address", le32(0x0400000A) + le32(1) + le32(0) + le32(0x0100007F) + le32(4662), true, 1,
         true, "127.0.0.1", 4662},
        {"small address and huge port ignored", le32(7) + le32(1) + le32(0) + le32(5) + le32(0x10000), true,
         1, false, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto change = parseIdChange(c.payload);
        ASSERT_EQ(change.has_value(), c.ok);
        if (!change) continue;
        EXPECT_EQ(change->tcpFlags, c.tcpFlags);
        EXPECT_EQ(change->highId, c.highId);
        EXPECT_EQ(change->address, c.address);
        EXPECT_EQ(change->obfuscationPort, c.obfuscationPort);
    }
}

TEST(ServerMessagesTest, CallbackRequested) {
    std::string address = writeAddress({"9.8.7.6", 4662, 0, ""});
    auto plain = parseCallbackRequested(address);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->endpoint, (Endpoint{"9.8.7.6", 4662, 0, ""}));
    // Only a bare 6-byte address or 23 bytes (address, crypt byte, 16-byte hash) are accepted, and
    // every length in between is refused.
    for (std::size_t size = 7; size <= 22; ++size)
        EXPECT_FALSE(parseCallbackRequested(std::string(size, 'x')));
    auto full = parseCallbackRequested(address + bytes({0x83}) + kUser);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->endpoint, (Endpoint{"9.8.7.6", 4662, 0x83, kUser}));
}

TEST(ServerMessagesTest, ServerIdent) {
    std::string head = kHash + writeAddress({"1.2.3.4", 4661, 0, ""});
    // The third tag is keyed by name: 02, le16 length 11, "description", le16 4, "Desc". It, not
    // the 0x0B integer tag, supplies the description.
    std::string tags = le32(3) + stringTag(0x01, "Name") + uint32Tag(0x0B, 5) +
                       std::string("\x02\x0B\x00", 3) + "description" + le16(4) + "Desc";
    auto ident = parseServerIdent(head + tags);
    ASSERT_TRUE(ident);
    EXPECT_EQ(ident->endpoint, (Endpoint{"1.2.3.4", 4661, 0, ""}));
    EXPECT_EQ(ident->name, "Name");
    EXPECT_EQ(ident->description, "Desc");
    // A trailing byte, a count of 10001 and the 22-byte head with no tag count all return empty,
    // but a count of 4 over three tags throws.
    EXPECT_FALSE(parseServerIdent(head + tags + "x"));
    EXPECT_FALSE(parseServerIdent(head + le32(10001) + tags.substr(4)));
    EXPECT_FALSE(parseServerIdent(head.substr(0, 25)));
    EXPECT_THROW(parseServerIdent(head + le32(4) + tags.substr(4)), ProtocolError);
}

TEST(ServerMessagesTest, FoundSources) {
    std::string high = writeAddress({"10.0.0.1", 4662, 0, ""});
    std::string low = le32(0x00001234) + le16(4663);
    auto plain = parseFoundSources(kHash + bytes({2}) + high + low, kHash, false);
    ASSERT_TRUE(plain);
    ASSERT_EQ(plain->size(), 2u);
    EXPECT_EQ((*plain)[0].clientId, 0x0100000Au);
    EXPECT_FALSE((*plain)[0].lowId);
    EXPECT_TRUE((*plain)[1].lowId);
    EXPECT_EQ((*plain)[1].endpoint.port, 4663);

    auto obfuscated = parseFoundSources(
        kHash + bytes({2}) + high + bytes({0x81}) + kUser + low + bytes({0x01}), kHash, true);
    ASSERT_TRUE(obfuscated);
    EXPECT_EQ((*obfuscated)[0].endpoint, (Endpoint{"10.0.0.1", 4662, 0x81, kUser}));
    EXPECT_EQ((*obfuscated)[1].endpoint.cryptOptions, 0x01);
    EXPECT_TRUE((*obfuscated)[1].endpoint.userHash.empty());

    // A trailing byte and a hash other than the one asked for both return empty, while a count of
    // 3 over one entry throws.
    EXPECT_FALSE(parseFoundSources(kHash + bytes({1}) + high + "x", kHash, false));
    EXPECT_FALSE(parseFoundSources(kHash + bytes({1}) + high, std::string(16, 'z'), false));
    EXPECT_THROW(parseFoundSources(kHash + bytes({3}) + high, kHash, false), ProtocolError);
}

// Each seed is a valid payload, so the mutations start from input every parser gets past its
// length checks.
TEST(ServerMessagesTest, MutatedPayloadsGiveAResultOrAProtocolError) {
    std::string address = writeAddress({"10.0.0.1", 4662, 0, ""});
    test::expectSurvivesMutations(bytes({2}) + address + address,
                                  [](const std::string& p) { parseServerList(p); });
    test::expectSurvivesMutations(le32(0x0400000A) + le32(1) + le32(0) + le32(0x0100007F) + le32(4662),
                                  [](const std::string& p) { parseIdChange(p); });
    test::expectSurvivesMutations(bytes({5, 0}) + "Hello",
                                  [](const std::string& p) { parseServerMessage(p); });
    test::expectSurvivesMutations(le32(1) + le32(2), [](const std::string& p) { parseServerStatus(p); });
    test::expectSurvivesMutations(address + bytes({0x83}) + kUser,
                                  [](const std::string& p) { parseCallbackRequested(p); });
    test::expectSurvivesMutations(
        kHash + address + le32(2) + stringTag(0x01, "Name") + stringTag(0x0B, "Desc"),
        [](const std::string& p) { parseServerIdent(p); });
    test::expectSurvivesMutations(kHash + bytes({2}) + address + bytes({0x81}) + kUser + address + bytes({0}),
                                  [](const std::string& p) { parseFoundSources(p, kHash, true); });
}

}  // namespace
}  // namespace quarn::ed2k
