/*
 * Encodes bytes as standard padded Base64, each three-byte group becoming four characters.
 */
#include "support/Base64.h"

#include <algorithm>
#include <cstdint>

namespace quarn::test {

std::string base64(std::string_view bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        std::uint32_t chunk = 0;
        for (std::size_t k = 0; k < 3; ++k)
            chunk = chunk << 8 | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
        // A short last group emits n+1 characters, then '=': the single byte 'M' gives 'TQ==', and
        // two bytes give three characters and one '='.
        for (std::size_t k = 0; k < 4; ++k) out += k <= n ? alphabet[(chunk >> (18 - 6 * k)) & 63] : '=';
    }
    return out;
}

}  // namespace quarn::test
