#include "ed2k/Md4.h"

#include <array>
#include <cstring>

namespace quarn::ed2k {
namespace {

inline std::uint32_t rotl(std::uint32_t x, int s) {
    return (x << s) | (x >> (32 - s));
}

void transform(std::array<std::uint32_t, 4>& state, const unsigned char* block) {
    std::uint32_t x[16];
    for (int i = 0; i < 16; ++i) {
        x[i] = static_cast<std::uint32_t>(block[4 * i]) | static_cast<std::uint32_t>(block[4 * i + 1]) << 8 |
               static_cast<std::uint32_t>(block[4 * i + 2]) << 16 |
               static_cast<std::uint32_t>(block[4 * i + 3]) << 24;
    }
    auto [a, b, c, d] = state;
    auto f = [](std::uint32_t x, std::uint32_t y, std::uint32_t z) { return (x & y) | (~x & z); };
    auto g = [](std::uint32_t x, std::uint32_t y, std::uint32_t z) { return (x & y) | (x & z) | (y & z); };
    auto h = [](std::uint32_t x, std::uint32_t y, std::uint32_t z) { return x ^ y ^ z; };

    static constexpr int kShift1[4] = {3, 7, 11, 19};
    for (int i = 0; i < 16; ++i) {
        std::uint32_t t = rotl(a + f(b, c, d) + x[i], kShift1[i % 4]);
        a = d, d = c, c = b, b = t;
    }
    static constexpr int kShift2[4] = {3, 5, 9, 13};
    for (int i = 0; i < 16; ++i) {
        int k = (i % 4) * 4 + i / 4;
        std::uint32_t t = rotl(a + g(b, c, d) + x[k] + 0x5A827999u, kShift2[i % 4]);
        a = d, d = c, c = b, b = t;
    }
    static constexpr int kShift3[4] = {3, 9, 11, 15};
    static constexpr int kOrder3[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
    for (int i = 0; i < 16; ++i) {
        std::uint32_t t = rotl(a + h(b, c, d) + x[kOrder3[i]] + 0x6ED9EBA1u, kShift3[i % 4]);
        a = d, d = c, c = b, b = t;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

}  // namespace

std::string md4(std::string_view bytes) {
    std::array<std::uint32_t, 4> state = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u};
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t full = bytes.size() / 64 * 64;
    for (std::size_t i = 0; i < full; i += 64) transform(state, data + i);

    unsigned char tail[128] = {};
    std::size_t rest = bytes.size() - full;
    if (rest) std::memcpy(tail, data + full, rest);
    tail[rest] = 0x80;
    std::size_t tailSize = rest < 56 ? 64 : 128;
    std::uint64_t bits = static_cast<std::uint64_t>(bytes.size()) * 8;
    for (int i = 0; i < 8; ++i) tail[tailSize - 8 + i] = static_cast<unsigned char>(bits >> (8 * i));
    for (std::size_t i = 0; i < tailSize; i += 64) transform(state, tail + i);

    std::string out(16, '\0');
    for (int i = 0; i < 16; ++i) out[i] = static_cast<char>(state[i / 4] >> (8 * (i % 4)));
    return out;
}

std::size_t partCount(std::int64_t size) {
    if (size < kPartSize) return 0;
    return static_cast<std::size_t>(size / kPartSize + 1);
}

std::string fileHashFromParts(const std::vector<std::string>& partHashes) {
    if (partHashes.empty()) return md4("");
    if (partHashes.size() == 1) return partHashes.front();
    std::string joined;
    joined.reserve(partHashes.size() * 16);
    for (const auto& hash : partHashes) {
        if (hash.size() != 16) throw ProtocolError("Bad ED2K piece hash length.");
        joined += hash;
    }
    return md4(joined);
}

bool partHashesMatch(std::int64_t size, std::string_view fileHash,
                     const std::vector<std::string>& partHashes) {
    if (partHashes.empty()) return partCount(size) == 0;
    std::size_t parts = size <= 0 ? 0 : static_cast<std::size_t>((size + kPartSize - 1) / kPartSize);
    if (partHashes.size() != partCount(size) && partHashes.size() != parts) return false;
    for (const auto& hash : partHashes) {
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
