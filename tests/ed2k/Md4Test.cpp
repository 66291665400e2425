#include <gtest/gtest.h>

#include <sstream>

#include "core/Text.h"
#include "ed2k/HashFixtures.h"
#include "ed2k/Md4.h"
#include "support/TempDir.h"

namespace quarn::ed2k {
namespace {

TEST(Md4Test, ReferenceVectors) {
    struct Case {
        std::string input;
        const char* digest;
    };
    const Case cases[] = {
        {"", "31d6cfe0d16ae931b73c59d7e0c089c0"},
        {"a", "bde52cb31de33e46245e05fbdbd6fb24"},
        {"abc", "a448017aaf21d8525fc10ae87aa6729d"},
        {"message digest", "d9130a8164549fe818874806e1c7014b"},
        {"abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "043f8582f241db351ce627e153e7f0e4"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "e33b4ddc9c38f2199c3e7b164fcc0536"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(toHex(md4(c.input)), c.digest);
    }
    // Lengths around the padding boundary all hash without reading past the data.
    for (std::size_t n : {55u, 56u, 63u, 64u, 65u, 119u, 120u})
        EXPECT_EQ(md4(std::string(n, 'x')).size(), 16u);
}

// Parts are hashed read by read: any cut of the input, whatever it leaves in
// the 64-byte block being filled, gives the digest of the whole.
TEST(Md4Test, PiecewiseUpdatesGiveTheOneShotDigest) {
    std::string data(1000, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + 7);
    const std::string whole = md4(data);
    for (std::size_t piece : {1u, 3u, 55u, 63u, 64u, 65u, 128u, 999u, 1000u}) {
        SCOPED_TRACE(piece);
        Md4 hash;
        for (std::size_t at = 0; at < data.size(); at += piece)
            hash.update(std::string_view(data).substr(at, piece));
        hash.update({});
        EXPECT_EQ(toHex(hash.finish()), toHex(whole));
    }
}

TEST(Md4Test, PartCount) {
    const std::pair<std::int64_t, std::size_t> cases[] = {
        {-1, 0}, {0, 0}, {9727999, 0}, {9728000, 2}, {9728001, 2}, {19455999, 2}, {19456000, 3},
    };
    for (auto [size, count] : cases) EXPECT_EQ(partCount(size), count) << size;
}

TEST(Md4Test, FileHashFromParts) {
    EXPECT_EQ(fileHashFromParts({}), md4(""));
    EXPECT_EQ(fileHashFromParts({std::string(15, 'x')}), std::string(15, 'x'));
    EXPECT_EQ(fileHashFromParts({std::string(16, 'a'), std::string(16, 'b')}),
              md4(std::string(16, 'a') + std::string(16, 'b')));
    try {
        fileHashFromParts({std::string(16, 'a'), std::string(15, 'b')});
        ADD_FAILURE();
    } catch (const ProtocolError& e) {
        EXPECT_STREQ(e.what(), "Bad ED2K piece hash length.");
    }
}

// The committed expectations were printed by an independent hasher for the
// same pattern files; sizes sit on and around the part boundaries.
TEST(Md4Test, MatchesReferenceHashesAtPartBoundaries) {
    std::istringstream lines(test::readFile(TOVRELL_SOURCE_DIR "/tests/ed2k/fixtures/part-hashes.txt"));
    std::string line;
    int checked = 0;
    while (std::getline(lines, line)) {
        auto expected = test::parseReferenceLine(line);
        SCOPED_TRACE(expected.size);
        auto computed = test::hashPatternFile(expected.size);
        EXPECT_EQ(computed.fileHash, expected.fileHash);
        EXPECT_EQ(computed.partHashes, expected.partHashes);
        ++checked;
    }
    EXPECT_GE(checked, 7);
}

TEST(Md4Test, HashSetsOfBothCountsAreAcceptedForExactMultiples) {
    struct Case {
        const char* name;
        std::int64_t size;
        int dropLast;  // hashes taken off the end of the full set
        bool ok;
    };
    const Case cases[] = {
        {"one part, full set", kPartSize, 0, true},
        {"one part, without the empty hash", kPartSize, 1, true},
        {"one part, nothing", kPartSize, 2, false},
        {"two parts, full set", 2 * kPartSize, 0, true},
        {"two parts, without the empty hash", 2 * kPartSize, 1, true},
        {"two parts, one short", 2 * kPartSize, 2, false},
        {"not a multiple, one short", kPartSize + 1, 1, false},
        {"below one part", 10, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto set = test::hashPatternFile(c.size);
        std::vector<std::string> hashes;
        for (const auto& hex : set.partHashes) hashes.push_back(*fromHex(hex));
        hashes.resize(hashes.size() - c.dropLast);
        std::string fileHash = *fromHex(set.fileHash);
        EXPECT_EQ(partHashesMatch(c.size, fileHash, hashes), c.ok);
        if (!hashes.empty()) {
            hashes.front()[0] ^= 1;
            EXPECT_FALSE(partHashesMatch(c.size, fileHash, hashes));
        }
    }
    // A peer that hashes an exact multiple without the empty hash names the
    // file by the shorter set, and that set is accepted too.
    auto set = test::hashPatternFile(2 * kPartSize);
    std::vector<std::string> shortSet = {*fromHex(set.partHashes[0]), *fromHex(set.partHashes[1])};
    EXPECT_TRUE(partHashesMatch(2 * kPartSize, fileHashFromParts(shortSet), shortSet));
    EXPECT_FALSE(
        partHashesMatch(2 * kPartSize, fileHashFromParts(shortSet), {shortSet[0], std::string(15, 'x')}));
}

}  // namespace
}  // namespace quarn::ed2k
