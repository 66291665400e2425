/*
 * Checks the digest helpers: naming an algorithm, hashing a whole file with an optional stop flag,
 * checking a file piece by piece, and parsing an expected checksum option and comparing it with a
 * computed one. Every file is written into a temporary directory. bigContent, larger than three
 * read blocks, makes reads cross block edges and end on a short block. Failure never shows up as
 * an exception: it is an empty digest string, an empty optional, or a problem message. So each
 * case compares one return value.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/Digest.h"
#include "support/TempDir.h"

namespace quarn {
namespace {

using test::TempDir;
using test::writeFile;
using Indices = std::optional<std::vector<std::size_t>>;

// 3 MiB and a bit, so that reads cross the 1 MiB block size and end short.
std::string bigContent() {
    // 3 * 1048576 + 17 = 3145745 bytes: three full 1 MiB blocks and a fourth read of only 17
    // bytes.
    std::string data(3 * 1048576 + 17, '\0');
    // gcd(31, 251) = 1, so the bytes repeat every 251 positions; 251 does not divide 1048576, so
    // each 1 MiB block starts at a different phase and no two blocks are equal.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 % 251);
    return data;
}

TEST(DigestTest, DigestByName) {
    // Every accepted name has the hyphen, and letter case does not matter.
    for (const char* name : {"md5", "sha-1", "SHA-256", "Sha-512", "sha-224", "sha-384"}) {
        SCOPED_TRACE(name);
        EXPECT_NE(digestByName(name), nullptr);
    }
    // Names without the hyphen, unknown algorithms, the empty name and a bare prefix all give
    // nullptr.
    for (const char* name : {"sha1", "SHA256", "md4", "", "sha-"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(digestByName(name), nullptr);
    }
}

TEST(DigestTest, FileDigestMatchesKnownVectors) {
    TempDir dir;
    writeFile(dir / "empty", "");
    writeFile(dir / "abc", "abc");
    writeFile(dir / "big", bigContent());
    struct Case {
        const char* file;
        const char* algorithm;
        const char* expected;
    };
    // The last two cases show that an unknown algorithm and a missing file both give an empty
    // digest.
    const Case cases[] = {
        {"empty", "md5", "d41d8cd98f00b204e9800998ecf8427e"},
        {"empty", "sha-1", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "md5", "900150983cd24fb0d6963f7d28e17f72"},
        {"abc", "sha-224", "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
        {"abc", "SHA-256", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abc", "sha-384",
         "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
        {"abc", "sha-512",
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454"
         "d442"
         "3643ce80e2a9ac94fa54ca49f"},
        {"big", "sha-256", "99ceeeaee769ac0285d331c913e13c9b17fc4579a92460e8f1487a6f12caaba1"},
        {"abc", "sha1", ""},
        {"missing", "md5", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + c.algorithm);
        EXPECT_EQ(fileDigest((dir / c.file).string(), c.algorithm), c.expected);
    }
    // A directory cannot be read as a file, so it gives an empty digest too.
    EXPECT_EQ(fileDigest(dir.path().string(), "md5"), "");
    // A stop asked before a block ends the pass without a digest.
    std::atomic<bool> stop{true};
    // The flag is already set before the first block, so the whole pass is skipped and no digest
    // is returned.
    EXPECT_EQ(fileDigest((dir / "big").string(), "sha-256", &stop), "");
    stop = false;
    // The same flag, now cleared, lets the pass run through all four blocks to the full digest.
    // The earlier stop leaves nothing behind.
    EXPECT_EQ(fileDigest((dir / "big").string(), "sha-256", &stop),
              "99ceeeaee769ac0285d331c913e13c9b17fc4579a92460e8f1487a6f12caaba1");
}

TEST(DigestTest, CheckPieces) {
    TempDir dir;
    const std::string path = (dir / "f").string();
    // The expected digests of the three 4-byte pieces of "abcdefghij"; the last piece holds only
    // "ij".
    const std::vector<std::string> abcdefghij = {"81fe8bfe87576c3ecb22426f8e57847382917acf",
                                                 "2aed8aa9f826c21ef07d5ee15b48eea06e9c8a62",
                                                 "4cfa380a7a05ae26270f5ea888009520ab54b677"};
    struct Case {
        const char* name;
        std::string content;
        PieceHashes hashes;
        Indices expected;
    };
    // With length 4, pieces span bytes 0-3, 4-7 and 8-9. 'X' at offset 4 falls in piece 1. An
    // 8-byte file lacks piece 2. A 6-byte file cuts piece 1 short and lacks piece 2. No digests
    // gives an empty list, not an empty optional; a zero length or an unknown name gives an empty
    // optional. 1572864 is 1.5 MiB, so the big content splits into 1.5 MiB, 1.5 MiB and 17 bytes,
    // and each of the first two spans a read-block edge.
    const Case cases[] = {
        {"all match", "abcdefghij", {"sha-1", 4, abcdefghij}, std::vector<std::size_t>{}},
        {"middle piece corrupt", "abcdXfghij", {"SHA-1", 4, abcdefghij}, std::vector<std::size_t>{1}},
        {"file short of last piece", "abcdefgh", {"sha-1", 4, abcdefghij}, std::vector<std::size_t>{2}},
        {"file short of two pieces", "abcdef", {"sha-1", 4, abcdefghij}, std::vector<std::size_t>{1, 2}},
        {"empty digest list", "abc", {"sha-1", 4, {}}, std::vector<std::size_t>{}},
        {"zero piece length", "abc", {"sha-1", 0, abcdefghij}, std::nullopt},
        {"unknown algorithm", "abc", {"sha1", 4, abcdefghij}, std::nullopt},
        {"pieces larger than a read block",
         bigContent(),
         {"md5",
          1572864,
          {"09cb2c1b80a24062d0365c1695048d6c", "8acdaa85bc29b574b861cff608e0f2f4",
           "7c91f8e11a20a16d838040cd8b5d92ab"}},
         std::vector<std::size_t>{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The same path is rewritten for each case, so no case depends on an earlier one.
        writeFile(path, c.content);
        EXPECT_EQ(checkPieces(path, c.hashes), c.expected);
    }
    // A missing file gives an empty optional, which differs from an empty list meaning all pieces
    // match.
    EXPECT_EQ(checkPieces((dir / "missing").string(), {"sha-1", 4, abcdefghij}), std::nullopt);
}

TEST(DigestTest, ChecksumOptionAgainstComputedDigest) {
    const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    struct Case {
        const char* name;
        std::string option;
        std::string computed;
        std::optional<std::string> problem;
    };
    // Hex is compared without regard to case. Base64 is accepted both padded in the standard
    // alphabet and unpadded in the URL-safe one. An unknown type is named as written. A value
    // missing its "=" or not decodable shows an empty expected value in the mismatch message.
    const Case cases[] = {
        {"upper-case hex", "sha-256=BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD", abc,
         std::nullopt},
        {"base64", "sha-256=ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=", abc, std::nullopt},
        {"base64 unpadded url-safe", "sha-256=ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0", abc,
         std::nullopt},
        {"unknown type as written", "SHA1=abcd", "", "Cannot compute the SHA1 checksum"},
        {"no equals sign", "sha-256", abc, "Checksum mismatch: expected , got " + abc},
        {"neither hex nor base64", "sha-256=zz!", abc, "Checksum mismatch: expected , got " + abc},
        {"different digest", "md5=00", "d41d8cd98f00b204e9800998ecf8427e",
         "Checksum mismatch: expected 00, got d41d8cd98f00b204e9800998ecf8427e"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(checksumProblem(parseChecksum(c.option), c.computed), c.problem);
    }
    // Only the first '=' separates type from value, so the type keeps its case as written and the
    // "=b" stays in the value.
    ExpectedChecksum parsed = parseChecksum("Sha-256=a=b");
    EXPECT_EQ(parsed.type, "Sha-256");
}

TEST(DigestTest, ChecksumValuesThatCanNeverMatchAreNamed) {
    const std::string sha256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    struct Case {
        std::string value;
        bool usable;
    };
    // An empty value is usable. A hex value two digits short, or "abc" for md5, has the wrong
    // length and so can never equal a computed digest.
    const Case cases[] = {
        {"", true},
        {"sha-256=" + sha256, true},
        {"SHA-256=" + sha256, true},
        {"sha-256=ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=", true},
        {"sha-256=ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0", true},
        {"md5=900150983cd24fb0d6963f7d28e17f72", true},
        {"sha256=" + sha256, false},
        {"crc32=00000000", false},
        {"sha-256=" + sha256.substr(2), false},
        {"sha-256", false},
        {"md5=abc", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        // A value is usable exactly when no problem text is returned.
        EXPECT_EQ(!checksumValueProblem(c.value).has_value(), c.usable);
    }
}

}  // namespace
}  // namespace quarn
