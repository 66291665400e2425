/*
 * Tests the ed2k encryption helpers: RC4 and MD5 against fixed vectors, the random padding and
 * marker, the failure path of the random source, key derivation, the key exchange, and the
 * datagram decoder on hand-built and mutated datagrams. A local builder assembles datagrams the
 * way a sending client does, so each decoder case changes one input and checks whether the
 * datagram is still accepted.
 */
#include <gtest/gtest.h>
#include <openssl/rand.h>

#include "core/Error.h"
#include "core/Text.h"
#include "ed2k/Obfuscation.h"
#include "ed2k/StateStore.h"
#include "ed2k/Wire.h"
#include "support/Mutations.h"

namespace quarn::ed2k {
namespace {

// Each value is cut to one char, so the string holds exactly the listed bytes.
std::string bytes(std::initializer_list<unsigned> values) {
    std::string out;
    for (unsigned v : values) out.push_back(static_cast<char>(v));
    return out;
}

TEST(Rc4Test, KnownKeystreams) {
    struct Case {
        const char* key;
        const char* plain;
        const char* cipherHex;
    } cases[] = {
        {"Key", "Plaintext", "bbf316e8d940af0ad3"},
        {"Wiki", "pedia", "1021bf0420"},
        {"Secret", "Attack at dawn", "4543cb48deea40ac797757fb1333"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        std::string text = c.plain;
        // A temporary cipher encrypts the text in place.
        Rc4(c.key).process(text);
        EXPECT_EQ(toHex(text), c.cipherHex);
        // Decryption is the same operation, and the stream runs on across calls.
        Rc4 split(c.key);
        // The pointer overload with the same buffer as input and output decrypts the first three
        // bytes in place; the string overload then continues from the fourth keystream byte.
        split.process(3, reinterpret_cast<unsigned char*>(text.data()),
                      reinterpret_cast<unsigned char*>(text.data()));
        std::string rest = text.substr(3);
        split.process(rest);
        EXPECT_EQ(text.substr(0, 3) + rest, c.plain);
    }
}

TEST(Md5Test, KnownDigests) {
    EXPECT_EQ(toHex(md5("")), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(toHex(md5("abc")), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(ObfuscationRandomTest, PaddingAndMarkerStayInTheirRanges) {
    bool sawEmpty = false;
    for (int k = 0; k < 2000; ++k) {
        auto padding = randomPadding();
        ASSERT_GE(padding.size(), 1u);
        ASSERT_LE(padding.size(), 16u);
        // The first byte counts the padding bytes after it, so a size of 1 means no padding at
        // all.
        ASSERT_EQ(static_cast<unsigned char>(padding[0]), padding.size() - 1);
        // The size-1 case must turn up within 2000 draws.
        sawEmpty = sawEmpty || padding.size() == 1;
        // A marker must never be a byte that a plain TCP packet could start with.
        ASSERT_FALSE(isPlainTcpByte(randomMarker()));
    }
    EXPECT_TRUE(sawEmpty);
}

// Stands in for a broken random source: every draw fails.
int failingBytes(unsigned char*, int) {
    // Returning 0 from the bytes callback is how OpenSSL reports a failed draw.
    return 0;
}
int failingStatus() {
    // A status of 0 reports the generator as not ready.
    return 0;
}

// The replaceable generator interface is the one way to make OpenSSL's
// generator fail on purpose.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
TEST(ObfuscationRandomTest, FailingGeneratorIsAnErrorNeverZeros) {
    // Fields follow RAND_METHOD order (seed, bytes, cleanup, add, pseudorand, status); only the
    // byte sources and status are set, all of them failing.
    RAND_METHOD failing{nullptr, failingBytes, nullptr, nullptr, failingBytes, failingStatus};
    ASSERT_EQ(RAND_set_rand_method(&failing), 1);
    struct Restore {
        // Passing nullptr restores the default generator, even if an expectation fails.
        ~Restore() { RAND_set_rand_method(nullptr); }
    } restore;
    // Each helper must throw rather than return bytes that were never filled.
    EXPECT_THROW(randomBytes(16), Error);
    EXPECT_THROW(randomPadding(), Error);
    EXPECT_THROW(makeUserHash(), Error);
}
#pragma GCC diagnostic pop

TEST(ObfuscationKeyTest, KeysHashTheirInputsInWireOrder) {
    std::string hash(16, '\x11');
    // The IP 0x04030201 enters the digest as bytes 1, 2, 3, 4, that is little-endian, after the
    // hash and one magic byte.
    EXPECT_EQ(deriveClientKey(hash, requesterMagic, 0x04030201), md5(hash + "\x22" + bytes({1, 2, 3, 4})));
    EXPECT_NE(deriveClientKey(hash, requesterMagic, 1), deriveClientKey(hash, serverMagic, 1));
    // A 15-byte user hash yields an empty key instead of a digest.
    EXPECT_EQ(deriveClientKey(std::string(15, 'x'), requesterMagic, 1), "");
    std::string secret(96, '\x07');
    // The server key is the digest of the 96-byte secret followed by the magic byte; 95 bytes
    // yield an empty key.
    EXPECT_EQ(deriveServerKey(secret, serverMagic), md5(secret + "\xcb"));
    EXPECT_EQ(deriveServerKey(std::string(95, 'x'), serverMagic), "");
}

TEST(ObfuscationKeyTest, KeyExchangeAgrees) {
    // 2 to the power 1 is 2, returned as 96 big-endian bytes with leading zeros.
    EXPECT_EQ(dhPower("\x02", "\x01"), std::string(95, '\0') + "\x02");
    auto a = randomBytes(16), b = randomBytes(16);
    auto publicA = dhPower("\x02", a), publicB = dhPower("\x02", b);
    ASSERT_EQ(publicA.size(), 96u);
    // Each side raises the other's public value to its own exponent, and both reach the same
    // 96-byte secret.
    EXPECT_EQ(dhPower(publicB, a), dhPower(publicA, b));
}

// Builds a datagram the way a sending client obfuscates it.
std::string obfuscate(const std::string& plain, const std::string& receiverHash, std::uint32_t senderIp,
                      std::uint32_t sync, unsigned paddingLength) {
    // The two key bytes travel in clear so the receiver can rebuild the cipher key.
    std::string randomKey = "\x9a\x3c";
    Rc4 cipher(md5(receiverHash + le32(senderIp) + "\x5b" + randomKey));
    // The start of the keystream is thrown away, as the receiver also does.
    cipher.discard(keystreamDiscard);
    // Body layout: sync as le32, the padding length, that many padding bytes, then the plain
    // datagram.
    std::string body = le32(sync) + std::string(1, static_cast<char>(paddingLength)) +
                       std::string(paddingLength, '\x33') + plain;
    cipher.process(body);
    // Marker byte, clear key, then the encrypted body.
    return "\x01" + randomKey + body;
}

TEST(DeobfuscateDatagramTest, Cases) {
    const std::string hash(16, '\x42');
    const std::uint32_t ip = 0x0100007F;
    const std::string plain = "\xc5\x90payload";
    // ok marks the datagrams the decoder must read: sync 0xC12E5F39 in either byte order. The
    // other cases change one input, or leave nothing after the padding; the shortest, with no
    // payload and no padding, is 1 + 2 + 4 + 1 = 8 bytes.
    struct Case {
        const char* name;
        std::string datagram;
        std::string hash;
        std::uint32_t ip;
        bool ok;
    } cases[] = {
        {"readable", obfuscate(plain, hash, ip, 0xC12E5F39, 3), hash, ip, true},
        {"other sync order", obfuscate(plain, hash, ip, 0x395F2EC1, 0), hash, ip, true},
        {"wrong sync", obfuscate(plain, hash, ip, 0x12345678, 0), hash, ip, false},
        {"other sender", obfuscate(plain, hash, ip, 0xC12E5F39, 0), hash, ip + 1, false},
        {"other receiver", obfuscate(plain, hash, ip, 0xC12E5F39, 0), std::string(16, 'x'), ip, false},
        {"nothing after padding", obfuscate("", hash, ip, 0xC12E5F39, 2), hash, ip, false},
        {"too short", obfuscate("", hash, ip, 0xC12E5F39, 0), hash, ip, false},
        {"no sender", obfuscate(plain, hash, 0, 0xC12E5F39, 0), hash, 0, false},
        {"short user hash", obfuscate(plain, hash, ip, 0xC12E5F39, 0), hash.substr(1), ip, false},
        {"plain first byte", "\xe4" + obfuscate(plain, hash, ip, 0xC12E5F39, 0).substr(1), hash, ip, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out = "untouched";
        EXPECT_EQ(deobfuscateDatagram(c.datagram, c.hash, c.ip, out), c.ok);
        // out is written only when decoding succeeds.
        EXPECT_EQ(out, c.ok ? plain : "untouched");
    }
}

}  // namespace
}  // namespace quarn::ed2k

namespace quarn::ed2k {
namespace {

TEST(DeobfuscateDatagramTest, DamagedDatagramsAreReadOrRefusedWithinBounds) {
    const std::string hash(16, '\x42');
    const std::string valid = obfuscate("\xc5\x90payload", hash, 0x0100007F, 0xC12E5F39, 4);
    // 1000 damaged copies of one valid datagram.
    for (const auto& damaged : test::mutationsOf(valid, 1000)) {
        std::string plain;
        if (deobfuscateDatagram(damaged, hash, 0x0100007F, plain)) {
            EXPECT_FALSE(plain.empty());
            // Anything accepted must be non-empty and fit after the 8 header bytes: marker 1, key
            // 2, sync 4, padding length 1.
            EXPECT_LE(plain.size(), damaged.size() - 8);
        }
    }
}

}  // namespace
}  // namespace quarn::ed2k
