/*
 * Computes MD4 digests incrementally and applies them to eD2k part hashes. Md4 buffers input into
 * 64-byte blocks, runs transform on each full block and pads the tail in finish; md4 is one update
 * followed by finish. partCount, fileHashFromParts and partHashesMatch use that digest to relate a
 * file size, its part-hash list and its file hash. They accept sets with or without the trailing
 * hash of no data when the size is an exact multiple of kPartSize.
 */
#include "ed2k/Md4.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace quarn::ed2k {
namespace {

// Reads 4 bytes as a little-endian word on any host; memcpy avoids an unaligned load.
inline std::uint32_t loadWord(const unsigned char* p) {
    if constexpr (std::endian::native == std::endian::little) {
        std::uint32_t word;
        std::memcpy(&word, p, 4);
        return word;
    } else {
        return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
               static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
    }
}

// Written out round by round: part hashing runs at disk speed only when the
// compiler keeps all sixteen words and the state in registers.
#define QUARN_MD4_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define QUARN_MD4_G(x, y, z) (((x) & (y)) | ((z) & ((x) | (y))))
#define QUARN_MD4_H(x, y, z) ((x) ^ (y) ^ (z))
// Each step adds the round function and the message word to a, then rotates left by s; the callers
// rotate the roles of a, b, c and d.
#define QUARN_MD4_STEP(f, a, b, c, d, x, s) a = std::rotl(a + f(b, c, d) + (x), s)

// Mixes one 64-byte block into state in three rounds of sixteen steps, each round taking the words
// in its own order, then adds the result onto the previous state.
void transform(std::uint32_t* state, const unsigned char* block) {
    std::uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = loadWord(block + 4 * i);
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];

    QUARN_MD4_STEP(QUARN_MD4_F, a, b, c, d, x[0], 3);
    QUARN_MD4_STEP(QUARN_MD4_F, d, a, b, c, x[1], 7);
    QUARN_MD4_STEP(QUARN_MD4_F, c, d, a, b, x[2], 11);
    QUARN_MD4_STEP(QUARN_MD4_F, b, c, d, a, x[3], 19);
    QUARN_MD4_STEP(QUARN_MD4_F, a, b, c, d, x[4], 3);
    QUARN_MD4_STEP(QUARN_MD4_F, d, a, b, c, x[5], 7);
    QUARN_MD4_STEP(QUARN_MD4_F, c, d, a, b, x[6], 11);
    QUARN_MD4_STEP(QUARN_MD4_F, b, c, d, a, x[7], 19);
    QUARN_MD4_STEP(QUARN_MD4_F, a, b, c, d, x[8], 3);
    QUARN_MD4_STEP(QUARN_MD4_F, d, a, b, c, x[9], 7);
    QUARN_MD4_STEP(QUARN_MD4_F, c, d, a, b, x[10], 11);
    QUARN_MD4_STEP(QUARN_MD4_F, b, c, d, a, x[11], 19);
    QUARN_MD4_STEP(QUARN_MD4_F, a, b, c, d, x[12], 3);
    QUARN_MD4_STEP(QUARN_MD4_F, d, a, b, c, x[13], 7);
    QUARN_MD4_STEP(QUARN_MD4_F, c, d, a, b, x[14], 11);
    QUARN_MD4_STEP(QUARN_MD4_F, b, c, d, a, x[15], 19);

    constexpr std::uint32_t k2 = 0x5A827999u;
    QUARN_MD4_STEP(QUARN_MD4_G, a, b, c, d, x[0] + k2, 3);
    QUARN_MD4_STEP(QUARN_MD4_G, d, a, b, c, x[4] + k2, 5);
    QUARN_MD4_STEP(QUARN_MD4_G, c, d, a, b, x[8] + k2, 9);
    QUARN_MD4_STEP(QUARN_MD4_G, b, c, d, a, x[12] + k2, 13);
    QUARN_MD4_STEP(QUARN_MD4_G, a, b, c, d, x[1] + k2, 3);
    QUARN_MD4_STEP(QUARN_MD4_G, d, a, b, c, x[5] + k2, 5);
    QUARN_MD4_STEP(QUARN_MD4_G, c, d, a, b, x[9] + k2, 9);
    QUARN_MD4_STEP(QUARN_MD4_G, b, c, d, a, x[13] + k2, 13);
    QUARN_MD4_STEP(QUARN_MD4_G, a, b, c, d, x[2] + k2, 3);
    QUARN_MD4_STEP(QUARN_MD4_G, d, a, b, c, x[6] + k2, 5);
    QUARN_MD4_STEP(QUARN_MD4_G, c, d, a, b, x[10] + k2, 9);
    QUARN_MD4_STEP(QUARN_MD4_G, b, c, d, a, x[14] + k2, 13);
    QUARN_MD4_STEP(QUARN_MD4_G, a, b, c, d, x[3] + k2, 3);
    QUARN_MD4_STEP(QUARN_MD4_G, d, a, b, c, x[7] + k2, 5);
    QUARN_MD4_STEP(QUARN_MD4_G, c, d, a, b, x[11] + k2, 9);
    QUARN_MD4_STEP(QUARN_MD4_G, b, c, d, a, x[15] + k2, 13);

    constexpr std::uint32_t k3 = 0x6ED9EBA1u;
    QUARN_MD4_STEP(QUARN_MD4_H, a, b, c, d, x[0] + k3, 3);
    QUARN_MD4_STEP(QUARN_MD4_H, d, a, b, c, x[8] + k3, 9);
    QUARN_MD4_STEP(QUARN_MD4_H, c, d, a, b, x[4] + k3, 11);
    QUARN_MD4_STEP(QUARN_MD4_H, b, c, d, a, x[12] + k3, 15);
    QUARN_MD4_STEP(QUARN_MD4_H, a, b, c, d, x[2] + k3, 3);
    QUARN_MD4_STEP(QUARN_MD4_H, d, a, b, c, x[10] + k3, 9);
    QUARN_MD4_STEP(QUARN_MD4_H, c, d, a, b, x[6] + k3, 11);
    QUARN_MD4_STEP(QUARN_MD4_H, b, c, d, a, x[14] + k3, 15);
    QUARN_MD4_STEP(QUARN_MD4_H, a, b, c, d, x[1] + k3, 3);
    QUARN_MD4_STEP(QUARN_MD4_H, d, a, b, c, x[9] + k3, 9);
    QUARN_MD4_STEP(QUARN_MD4_H, c, d, a, b, x[5] + k3, 11);
    QUARN_MD4_STEP(QUARN_MD4_H, b, c, d, a, x[13] + k3, 15);
    QUARN_MD4_STEP(QUARN_MD4_H, a, b, c, d, x[3] + k3, 3);
    QUARN_MD4_STEP(QUARN_MD4_H, d, a, b, c, x[11] + k3, 9);
    QUARN_MD4_STEP(QUARN_MD4_H, c, d, a, b, x[7] + k3, 11);
    QUARN_MD4_STEP(QUARN_MD4_H, b, c, d, a, x[15] + k3, 15);

    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

#undef QUARN_MD4_STEP
#undef QUARN_MD4_H
#undef QUARN_MD4_G
#undef QUARN_MD4_F

}  // namespace

void Md4::update(std::string_view bytes) {
    // An empty view may carry no pointer at all, which memcpy must not see.
    if (bytes.empty()) return;
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t size = bytes.size();
    // Counts every byte accepted, for the bit length that finish appends.
    length_ += size;
    // Bytes left from an earlier call are topped up to a whole block first. With 60 pending and 10
    // new, 4 complete the block and the other 6 become the new pending bytes.
    if (pendingSize_ > 0) {
        const std::size_t take = std::min(size, sizeof pending_ - pendingSize_);
        std::memcpy(pending_ + pendingSize_, data, take);
        pendingSize_ += take;
        data += take;
        size -= take;
        // Still short of 64 bytes: everything is buffered and nothing is hashed yet.
        if (pendingSize_ < sizeof pending_) return;
        transform(state_, pending_);
        pendingSize_ = 0;
    }
    // Whole blocks are hashed straight from the caller's buffer, with no copy.
    for (; size >= 64; data += 64, size -= 64) transform(state_, data);
    if (size > 0) std::memcpy(pending_, data, size);
    pendingSize_ = size;
}

std::string Md4::finish() {
    // Zeroed, so the padding after the 0x80 marker needs no loop.
    unsigned char tail[128] = {};
    std::memcpy(tail, pending_, pendingSize_);
    tail[pendingSize_] = 0x80;
    // The 0x80 byte and the 8-byte length must both fit. With 55 pending bytes they fill one block
    // exactly (55 + 1 + 8 = 64); with 56 they need a second block.
    const std::size_t tailSize = pendingSize_ < 56 ? 64 : 128;
    const std::uint64_t bits = length_ * 8;
    // The bit length is stored least significant byte first, in the last 8 bytes of the tail.
    for (int i = 0; i < 8; ++i) tail[tailSize - 8 + i] = static_cast<unsigned char>(bits >> (8 * i));
    for (std::size_t i = 0; i < tailSize; i += 64) transform(state_, tail + i);

    std::string out(16, '\0');
    // Each state word is emitted least significant byte first.
    for (int i = 0; i < 16; ++i) out[i] = static_cast<char>(state_[i / 4] >> (8 * (i % 4)));
    return out;
}

std::string md4(std::string_view bytes) {
    Md4 hash;
    hash.update(bytes);
    return hash.finish();
}

// For example, 9727999 bytes gives 0, 9728000 gives 2 and 19456001 gives 3.
std::size_t partCount(std::int64_t size) {
    if (size < kPartSize) return 0;
    return static_cast<std::size_t>(size / kPartSize + 1);
}

std::string fileHashFromParts(const std::vector<std::string>& partHashes) {
    // An empty set gives the digest of no input; a single hash is itself the file hash, with no
    // second MD4 run.
    if (partHashes.empty()) return md4("");
    if (partHashes.size() == 1) return partHashes.front();
    std::string joined;
    joined.reserve(partHashes.size() * 16);
    for (const auto& hash : partHashes) {
        // Hash lengths are checked only when two or more hashes are combined.
        if (hash.size() != 16) throw ProtocolError("Bad ED2K piece hash length.");
        joined += hash;
    }
    return md4(joined);
}

bool partHashesMatch(std::int64_t size, std::string_view fileHash,
                     const std::vector<std::string>& partHashes) {
    // An empty set fits only a file smaller than one part.
    if (partHashes.empty()) return partCount(size) == 0;
    // parts is the number of data parts, rounded up; partCount(size) may be one more than this.
    std::size_t parts = size <= 0 ? 0 : static_cast<std::size_t>((size + kPartSize - 1) / kPartSize);
    // For example, size 9728000 accepts 1 or 2 hashes and 9728001 accepts only 2. Size 5000000
    // accepts 1 hash, which must then equal the file hash.
    if (partHashes.size() != partCount(size) && partHashes.size() != parts) return false;
    for (const auto& hash : partHashes) {
        // Wrong lengths are rejected here, so fileHashFromParts below cannot throw.
        if (hash.size() != 16) return false;
    }
    if (fileHashFromParts(partHashes) == fileHash) return true;
    // A set without the trailing hash of no data, for a file hash made with it.
    if (partHashes.size() == parts && parts + 1 == partCount(size)) {
        auto completed = partHashes;
        completed.push_back(md4(""));
        return fileHashFromParts(completed) == fileHash;
    }
    return false;
}

}  // namespace quarn::ed2k
