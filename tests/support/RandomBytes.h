#pragma once

#include <cstddef>
#include <string>

namespace quarn::test {

// Bytes that do not compress and are the same on every run for the same seed.
std::string randomBytes(std::size_t size, unsigned seed = 7);

}  // namespace quarn::test
