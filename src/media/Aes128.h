#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

namespace quarn::media {

using AesBlock = std::array<std::uint8_t, 16>;

// AES-128-CBC with PKCS#7 padding over a whole file, in 64 KiB blocks. Writes
// `path` + ".clear" (through a ".clear.partial" file renamed once the padding
// checked) and returns that path. A set `stop` ends it with an error.
std::string decryptAes128(const std::string& path, const AesBlock& key, const AesBlock& iv,
                          const std::atomic<bool>& stop);

// The IV of an HLS segment without an IV attribute: its sequence number as a
// big-endian 128-bit integer.
AesBlock sequenceIv(std::uint64_t number);

}  // namespace quarn::media
