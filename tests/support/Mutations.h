#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quarn::test {

// Damaged copies of a well-formed input for parsers that face the network:
// every prefix, then byte flips, runs of 0xFF (huge length fields), deletions
// and insertions. Seeded, so a failure repeats.
std::vector<std::string> mutationsOf(const std::string& valid, int randomCount = 300, std::uint32_t seed = 1);

}  // namespace quarn::test
