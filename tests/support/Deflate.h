#pragma once

#include <string>

namespace quarn::test {

// `content` compressed with zlib: 31 window bits for gzip, 15 for the zlib
// wrapper, -15 for a bare deflate stream.
std::string deflateBytes(const std::string& content, int windowBits);

}  // namespace quarn::test
