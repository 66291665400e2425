/*
 * Checks that InOrderDigest, fed blocks at any offset, yields the SHA-256 digests of the whole
 * file and of each fixed-size piece, as if the bytes had arrived in order. Overlapping or repeated
 * blocks must not be hashed twice. A missing range must hold the hashed end before the gap.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "http/InOrderDigest.h"

namespace quarn::http {
namespace {

// Reference digest computed in one pass, used to check both the whole-file result and each piece.
std::string digestOfBytes(const std::string& bytes) {
    StreamDigest digest(digestByName("sha-256"));
    digest.update(bytes.data(), bytes.size());
    return digest.finish();
}

// Blocks handed over in any order, or sent again over what was hashed, give
// the digests of the bytes in file order.
TEST(InOrderDigestTest, BlocksInAnyOrderGiveTheDigestsOfTheFile) {
    std::string file;
    // 1000 bytes make four 256-byte pieces, the last one 232 bytes long.
    for (int i = 0; i < 1000; ++i) file += static_cast<char>(i * 7 + i / 13);
    constexpr std::int64_t kPiece = 256;
    std::vector<std::string> pieces;
    for (std::size_t at = 0; at < file.size(); at += kPiece)
        pieces.push_back(digestOfBytes(file.substr(at, kPiece)));
    using Blocks = std::vector<std::pair<std::int64_t, std::int64_t>>;  // offset, length
    struct Case {
        const char* name;
        Blocks blocks;
    } cases[] = {
        {"in order", {{0, 300}, {300, 300}, {600, 400}}},
        {"backwards", {{600, 400}, {300, 300}, {0, 300}}},
        {"a retried block overlapping the hashed ones", {{0, 500}, {200, 600}, {800, 200}}},
        {"a block ahead sent twice", {{500, 500}, {500, 500}, {0, 500}}},
        {"piece boundaries inside blocks", {{0, 1}, {1, 255}, {256, 257}, {513, 487}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InOrderDigest digest("sha-256", "sha-256", kPiece);
        for (const auto& [offset, length] : c.blocks)
            digest.add(offset,
                       file.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(length)));
        EXPECT_EQ(digest.end(), static_cast<std::int64_t>(file.size()));
        EXPECT_EQ(digest.finishWhole(), digestOfBytes(file));
        EXPECT_EQ(digest.finishPieces(), pieces);
    }
}

// A gap left open is no digest of the file.
TEST(InOrderDigestTest, AGapStopsTheHashedEnd) {
    // With no piece algorithm and a piece length of 0, only the whole digest is kept. Bytes 100 to
    // 200 never arrive, so end() stays at 100 even though later bytes were added.
    InOrderDigest digest("sha-256", "", 0);
    digest.add(0, std::string(100, 'a'));
    digest.add(200, std::string(100, 'b'));
    EXPECT_EQ(digest.end(), 100);
}

}  // namespace
}  // namespace quarn::http
