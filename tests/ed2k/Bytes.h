#pragma once

#include <initializer_list>
#include <string>

namespace quarn::test {

// A byte string written as numbers, for wire layouts in tests.
inline std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out += static_cast<char>(v);
    return out;
}

}  // namespace quarn::test
