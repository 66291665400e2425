/*
 * Builds a repeatable list of damaged inputs: every proper prefix of valid from the empty string
 * up, then randomCount copies, each changed by one of four edits picked by i % 4, with sizes taken
 * from i and positions from a seeded mt19937.
 */
#include "support/Mutations.h"

#include <random>

namespace quarn::test {

std::vector<std::string> mutationsOf(const std::string& valid, int randomCount, std::uint32_t seed) {
    std::vector<std::string> out;
    for (std::size_t length = 0; length < valid.size(); ++length) out.push_back(valid.substr(0, length));
    // An empty input yields an empty list, since it has no proper prefix and no position to
    // damage.
    if (valid.empty()) return out;
    std::mt19937 random(seed);
    auto position = [&](std::size_t size) {
        return std::uniform_int_distribution<std::size_t>(0, size - 1)(random);
    };
    for (int i = 0; i < randomCount; ++i) {
        std::string copy = valid;
        switch (i % 4) {
            case 0:
                for (int flips = 1 + i % 3; flips > 0; --flips)
                    copy[position(copy.size())] = static_cast<char>(random());
                break;
            case 1: {
                std::size_t at = position(copy.size());
                // The run is clipped at the end of the string; i = 5 writes up to six 0xFF bytes.
                for (std::size_t k = at; k < copy.size() && k < at + 1 + i % 8; ++k) copy[k] = '\xFF';
                break;
            }
            case 2:
                copy.erase(position(copy.size()), 1 + i % 5);
                break;
            default:
                copy.insert(position(copy.size()), std::string(1 + i % 5, static_cast<char>(random())));
                break;
        }
        out.push_back(std::move(copy));
    }
    return out;
}

}  // namespace quarn::test
