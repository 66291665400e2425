/*
 * Keeps the low byte of each Mersenne Twister output, so one seed always yields the same bytes.
 */
#include "support/RandomBytes.h"

#include <random>

namespace quarn::test {

std::string randomBytes(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string data(size, '\0');
    for (auto& c : data) c = static_cast<char>(generator());
    return data;
}

}  // namespace quarn::test
