#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

namespace quarn::test {

// A byte string written as numbers, for wire layouts in tests.
inline std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out += static_cast<char>(v);
    return out;
}

// A file hash and a user hash that stand out in a dump.
inline const std::string kHash(16, '\x11');
inline const std::string kUser(16, '\x22');

// An IPv4 address as eD2k carries it: the first octet lowest.
inline std::uint32_t address(int a, int b, int c, int d) {
    return static_cast<std::uint32_t>(a) | static_cast<std::uint32_t>(b) << 8 |
           static_cast<std::uint32_t>(c) << 16 | static_cast<std::uint32_t>(d) << 24;
}

}  // namespace quarn::test
