#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <limits>
#include <string>

#include "http/BodyDecoder.h"
#include "support/Deflate.h"
#include "support/RandomBytes.h"

namespace quarn::http {
namespace {

struct BodyDecoderRun {
    bool ok = true;
    std::string out;
    bool finished = false;
    std::string problem;
};

// Feeds `body` in blocks of `block` bytes with `budget` bytes of output per
// call, as a transfer delivers it: a block is fed only once nothing is held
// back, then what is left is drained as at the end of a transfer.
BodyDecoderRun bodyDecoderFeed(const std::string& encoding, const std::string& body, std::size_t block,
                               std::int64_t budget) {
    BodyDecoderRun run;
    auto decoder = BodyDecoder::forEncoding(encoding);
    if (!decoder) {
        run.ok = false;
        return run;
    }
    std::int64_t room = budget;
    auto sink = [&](std::string_view piece) {
        room -= static_cast<std::int64_t>(piece.size());
        EXPECT_GE(room, 0) << "more output than the step allows";
        run.out.append(piece);
        return true;
    };
    for (std::size_t at = 0; at < body.size() && run.ok;) {
        room = budget;
        if (decoder->holding()) {
            run.ok = decoder->decode({}, sink, budget);
            continue;
        }
        const std::size_t n = std::min(block, body.size() - at);
        run.ok = decoder->decode(std::string_view(body).substr(at, n), sink, budget);
        at += n;
    }
    room = std::numeric_limits<std::int64_t>::max();
    if (run.ok) run.ok = decoder->decode({}, sink, room);
    run.finished = decoder->finished();
    run.problem = decoder->problem();
    return run;
}

TEST(BodyDecoderTest, InflatesWhateverTheBlocksAndStepsAndTellsACutOrCorruptBody) {
    const std::string content = test::randomBytes(70000) + std::string(300000, 'z');
    const std::string gzip = test::deflateBytes(content, 31);
    std::string corrupt = gzip;
    corrupt[gzip.size() - 5] ^= 1;  // the CRC-32
    struct Case {
        const char* name;
        std::string encoding;
        std::string body;
        std::string expected;  // the output when whole
        bool ok;
        bool finished;
    };
    const Case cases[] = {
        {"gzip", "gzip", gzip, content, true, true},
        {"x-gzip, any case", " X-Gzip ", gzip, content, true, true},
        {"deflate with the zlib wrapper", "deflate", test::deflateBytes(content, 15), content, true, true},
        {"bare deflate", "deflate", test::deflateBytes(content, -15), content, true, true},
        {"two gzip members", "gzip", gzip + test::deflateBytes("tail", 31), content + "tail", true, true},
        {"bytes after the end that are no member", "gzip", gzip + "junk", content, true, true},
        {"an empty body", "gzip", "", "", true, true},
        {"gzip cut in half", "gzip", gzip.substr(0, gzip.size() / 2), "", true, false},
        {"gzip without its length", "gzip", gzip.substr(0, gzip.size() - 4), "", true, false},
        {"a second member cut short", "gzip", gzip + gzip.substr(0, 15), "", true, false},
        {"bare deflate of one byte", "deflate", "\x03", "", true, false},
        {"gzip with a bad CRC", "gzip", corrupt, "", false, false},
        {"not gzip at all", "gzip", "plain text", "", false, false},
    };
    for (const auto& c : cases) {
        for (std::size_t block : {std::size_t{1}, std::size_t{7}, std::size_t{131072}}) {
            for (std::int64_t budget : {std::int64_t{1000}, std::int64_t{2} << 20}) {
                SCOPED_TRACE(::testing::Message()
                             << c.name << ", blocks of " << block << ", steps of " << budget);
                auto run = bodyDecoderFeed(c.encoding, c.body, block, budget);
                EXPECT_EQ(run.ok, c.ok) << run.problem;
                EXPECT_EQ(run.finished, c.finished);
                if (c.finished) EXPECT_TRUE(run.out == c.expected);
                if (!c.ok) EXPECT_EQ(run.problem.rfind("Corrupt gzip data: ", 0), 0u) << run.problem;
            }
        }
    }
}

TEST(BodyDecoderTest, OnlyOneLayerOfGzipOrDeflateIsDecoded) {
    for (const char* encoding : {"gzip", "x-gzip", "deflate", "GZIP"})
        EXPECT_TRUE(BodyDecoder::forEncoding(encoding));
    for (const char* encoding : {"br", "zstd", "compress", "gzip, gzip", "identity", ""})
        EXPECT_FALSE(BodyDecoder::forEncoding(encoding)) << encoding;
}

}  // namespace
}  // namespace quarn::http
