#pragma once

#include <cstddef>
#include <string>

namespace quarn::test {

// `size` bytes that look random and are the same for the same seed, so a
// file's content tells a wrong offset or a mix of two versions apart.
std::string randomBytes(std::size_t size, unsigned seed = 7);

}  // namespace quarn::test
