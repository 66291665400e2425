/*
 * Compresses the whole string with a single deflate call at level 9 and memory level 9, and
 * reports zlib failures through gtest expectations instead of throwing.
 */
#include "support/Deflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

namespace quarn::test {

std::string deflateBytes(const std::string& content, int windowBits) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, windowBits, 9, Z_DEFAULT_STRATEGY), Z_OK);
    // Sized above deflateBound so that one Z_FINISH call has room to emit everything.
    std::string out(deflateBound(&z, content.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
    z.avail_in = static_cast<uInt>(content.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    // The buffer is cut back to the bytes zlib actually wrote.
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

}  // namespace quarn::test
