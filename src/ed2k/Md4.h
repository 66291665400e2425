#pragma once

// MD4 and the rules that tie eD2k part hashes to a file size and file hash.
// Pure functions: safe on any thread (hashing runs on worker-pool threads).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ed2k/ProtocolError.h"

namespace quarn::ed2k {

constexpr std::int64_t kPartSize = 9728000;
constexpr std::int64_t kBlockSize = 184320;

// MD4 fed in pieces, so a part can be hashed from a small buffer reused for
// each read. One object per digest, on one thread.
class Md4 {
public:
    void update(std::string_view bytes);
    // 16 raw bytes; the object is spent afterwards.
    std::string finish();

private:
    std::uint32_t state_[4] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u};
    std::uint64_t length_ = 0;
    unsigned char pending_[64] = {};
    std::size_t pendingSize_ = 0;
};

// 16 raw bytes.
std::string md4(std::string_view bytes);

// The number of hashes in a hash set as this program sends it: none below one
// part, else size / part size + 1 (a trailing hash of no data when the size is
// an exact multiple).
std::size_t partCount(std::int64_t size);
std::string fileHashFromParts(const std::vector<std::string>& partHashes);

// Whether a received hash set belongs to the file. Peers disagree on files of
// an exact multiple of the part size: some leave out the hash of no data. Both
// counts are accepted when the set, with or without that hash, gives the file
// hash; part i of the file is checked against entry i either way.
bool partHashesMatch(std::int64_t size, std::string_view fileHash,
                     const std::vector<std::string>& partHashes);

}  // namespace quarn::ed2k
