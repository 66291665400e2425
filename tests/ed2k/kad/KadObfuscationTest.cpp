#include <gtest/gtest.h>

#include <set>

#include "ed2k/Bytes.h"
#include "ed2k/Obfuscation.h"
#include "ed2k/Wire.h"
#include "ed2k/kad/KadFixtures.h"
#include "ed2k/kad/KadObfuscation.h"

namespace quarn::ed2k {
namespace {

const std::string kPlain = std::string("\xE4\x21", 2) + "12345678";  // 10 bytes

TEST(KadObfuscationTest, BothKeyKindsRoundTrip) {
    const std::string id = test::kOwnId;
    const std::string byId = obfuscateForId(kPlain, id, 0xBEEF, 0x01020304, 0x0A0B0C0D);
    // Both wrap kinds turn these 10 bytes into 26, so each adds 16 bytes here.
    EXPECT_EQ(byId.size(), 26u);
    // The clear header is the marker 0x08 followed by the key part 0xBEEF in little-endian order.
    EXPECT_EQ(byId.substr(0, 3), test::bytes({0x08, 0xEF, 0xBE}));
    auto plain = deobfuscateWithId(byId, id);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->datagram, kPlain);
    EXPECT_EQ(plain->receiverKey, 0x01020304u);
    EXPECT_EQ(plain->senderKey, 0x0A0B0C0Du);

    const std::string byKey = obfuscateForVerifyKey(kPlain, 0x55667788, 0x99AABBCC, 7);
    EXPECT_EQ(byKey.size(), 26u);
    EXPECT_EQ(static_cast<std::uint8_t>(byKey[0]), 0x0A);
    plain = deobfuscateWithVerifyKey(byKey, 0x55667788);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->datagram, kPlain);
    EXPECT_EQ(plain->receiverKey, 0x55667788u);
    EXPECT_EQ(plain->senderKey, 0x99AABBCCu);

    // The key is MD5 of the id and the key part; the stream starts with the first keystream byte.
    Rc4 rc4(md5(id + le16(0xBEEF)));
    std::string body = byId.substr(3);
    rc4.process(body);
    // The decrypted body opens with 0x395F2EC1 in little-endian order, the same value the padding
    // case encrypts by hand. It is followed by a padding length of 0.
    EXPECT_EQ(body.substr(0, 5), test::bytes({0xC1, 0x2E, 0x5F, 0x39, 0}));
}

TEST(KadObfuscationTest, WhatDoesNotUnwrap) {
    const std::string id = test::kOwnId;
    const std::string byId = obfuscateForId(kPlain, id, 1, 0, 0);
    const std::string byKey = obfuscateForVerifyKey(kPlain, 42, 0, 1);
    // Claims 255 bytes of padding where there are 20.
    std::string longPadding =
        std::string(1, '\x08') + le16(1) + le32(0x395F2EC1) + '\xFF' + std::string(20, 'p');
    // Everything after the 3-byte clear header is encrypted with the key for key part 1. That
    // leaves the 255-byte padding claim as the only fault.
    Rc4 rc4(md5(id + le16(1)));
    std::string body = longPadding.substr(3);
    rc4.process(body);
    longPadding = longPadding.substr(0, 3) + body;

    struct Case {
        const char* name;
        std::optional<KadPlainDatagram> result;
    };
    const Case cases[] = {
        {"a wrong id", deobfuscateWithId(byId, std::string(16, 'x'))},
        {"a wrong verify key", deobfuscateWithVerifyKey(byKey, 43)},
        {"a verify-key datagram taken as keyed by id", deobfuscateWithId(byKey, id)},
        {"an id datagram taken as keyed by a verify key", deobfuscateWithVerifyKey(byId, 42)},
        {"padding past the data", deobfuscateWithId(longPadding, id)},
        {"a short own id", deobfuscateWithId(byId, "short")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(c.result);
    }
}

TEST(KadObfuscationTest, PlainDatagramsDoNotLookObfuscated) {
    struct Case {
        std::string datagram;
        bool obfuscated;
    };
    const Case cases[] = {
        {std::string(1, '\x08') + std::string(16, 'x'), true},
        {std::string(1, '\x08') + std::string(15, 'x'), false},
        {std::string(1, '\xE4') + std::string(20, 'x'), false},
        {std::string(1, '\xE5') + std::string(20, 'x'), false},
        {std::string(1, '\xC5') + std::string(20, 'x'), false},
        {std::string(1, '\xE3') + std::string(20, 'x'), false},
        {std::string(1, '\x09') + std::string(20, 'x'), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(static_cast<std::uint8_t>(c.datagram[0])));
        EXPECT_EQ(looksObfuscated(c.datagram), c.obfuscated);
    }
}

TEST(KadObfuscationTest, VerifyKeysArePerAddressAndNeverZero) {
    // A zero secret, an empty address or an unparsable address all yield 0, so a valid key is
    // never 0.
    EXPECT_EQ(udpVerifyKey(0, "1.2.3.4"), 0u);
    EXPECT_EQ(udpVerifyKey(7, ""), 0u);
    EXPECT_EQ(udpVerifyKey(7, "not an address"), 0u);
    std::set<std::uint32_t> keys;
    for (int n = 1; n <= 200; ++n) {
        const std::uint32_t key =
            udpVerifyKey(0xDEADBEEF, "10.0." + std::to_string(n / 100) + "." + std::to_string(n));
        EXPECT_NE(key, 0u);
        keys.insert(key);
    }
    EXPECT_EQ(keys.size(), 200u);
    EXPECT_EQ(udpVerifyKey(0xDEADBEEF, "1.2.3.4"), udpVerifyKey(0xDEADBEEF, "1.2.3.4"));
    EXPECT_NE(udpVerifyKey(0xDEADBEEF, "1.2.3.4"), udpVerifyKey(0xDEADBEEE, "1.2.3.4"));
}

}  // namespace
}  // namespace quarn::ed2k
