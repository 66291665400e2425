#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/Deflate.h"
#include "support/FaultServer.h"
#include "support/Nginx.h"
#include "support/RandomBytes.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;

class EncodedBodyTest : public ::testing::Test {
protected:
    test::ProgramResult run(const std::string& url) const {
        return test::runProgram(
            TOVRELL_BINARY,
            {"--no-conf", "--dir=" + (dir / "out").string(), "--state-dir=" + (dir / "state").string(),
             "--console-log-level=warn", "--incomplete-suffix=.part", "--max-tries=2", "--retry-wait=1", url},
            test::runInside(dir.path()));
    }

    // The file is `expected` byte for byte.
    bool holds(const fs::path& file, const std::string& expected) const {
        if (!fs::exists(file) || fs::file_size(file) != expected.size()) return false;
        std::ifstream stream(file, std::ios::binary);
        std::string block(1 << 20, '\0');
        for (std::size_t at = 0; at < expected.size(); at += block.size()) {
            const std::size_t n = std::min(block.size(), expected.size() - at);
            if (!stream.read(block.data(), static_cast<std::streamsize>(n)) ||
                expected.compare(at, n, block.data(), n) != 0)
                return false;
        }
        return true;
    }

    test::TempDir dir;
};

// Bodies a real server will not send on purpose, each given for every request
// whatever the request offered: a gzip body cut short (with a Content-Length
// that matches what is sent) or with a bad check value must fail, never leave
// a short file reported complete.
TEST_F(EncodedBodyTest, CutOrCorruptBodiesFailAndGoodOnesAreInflated) {
    const std::string content = test::randomBytes(500000) + std::string(500000, 'x');
    const std::string gzip = test::deflateBytes(content, 31);
    std::string badCheck = gzip;
    badCheck[badCheck.size() - 6] ^= 0x20;  // inside the CRC-32 of the trailer
    struct Case {
        const char* name;
        std::string encoding;
        std::string body;
        int status;
        std::string message;  // in the output; empty for a whole download
    };
    const Case cases[] = {
        {"gzip cut in half", "gzip", gzip.substr(0, gzip.size() / 2), 6,
         "The gzip body ended before its compressed data did"},
        {"gzip without its last byte", "gzip", gzip.substr(0, gzip.size() - 1), 6,
         "The gzip body ended before its compressed data did"},
        {"gzip with a bad check value", "gzip", badCheck, 6, "Corrupt gzip data: incorrect data check"},
        {"an encoding not offered", "br", gzip, 22, "Content-Encoding br is not supported"},
        {"deflate with the zlib wrapper", "deflate", test::deflateBytes(content, 15), 0, ""},
        {"bare deflate", "deflate", test::deflateBytes(content, -15), 0, ""},
        {"x-gzip", "x-gzip", gzip, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir / "out");
        test::FaultServer server([&](const test::FaultRequest&) {
            return test::FaultServer::response(200, {"Content-Encoding: " + c.encoding}, c.body);
        });
        auto result = run(server.url("/f.bin"));
        EXPECT_EQ(result.status, c.status) << result.out << result.err;
        if (c.status == 0) {
            EXPECT_TRUE(holds(dir / "out/f.bin", content));
            EXPECT_FALSE(fs::exists(dir / "out/f.bin.part"));
        } else {
            EXPECT_NE(result.out.find(c.message), std::string::npos) << result.out;
            EXPECT_FALSE(fs::exists(dir / "out/f.bin")) << "a failed download is never published";
            EXPECT_EQ(result.out.find("Download complete"), std::string::npos) << result.out;
        }
        // The first request asks for a range of the file as it is; once the
        // server showed that it encodes, only what the program inflates is offered.
        const auto requests = server.requests();
        ASSERT_GE(requests.size(), 2u);
        EXPECT_EQ(requests[0].header("accept-encoding"), "identity");
        for (std::size_t i = 1; i < requests.size(); ++i) {
            EXPECT_EQ(requests[i].header("accept-encoding"), "gzip, deflate") << i;
            EXPECT_EQ(requests[i].header("range"), "") << i;
        }
        // Two tries, each a request or two.
        EXPECT_LE(requests.size(), c.status == 0 ? 2u : 4u);
    }
}

// Each corrupt copy inflates a little further than the one before it; bytes
// that failed their check are no progress, so the tries still run out.
TEST_F(EncodedBodyTest, CorruptBodiesThatGetFurtherEachTimeStillUseUpTheTries) {
    const std::string content = test::randomBytes(600000, 3);
    std::atomic<int> served{0};
    test::FaultServer server([&](const test::FaultRequest&) {
        const int n = ++served;
        std::string gzip = test::deflateBytes(content.substr(0, 100000 * static_cast<std::size_t>(n)), 31);
        gzip[gzip.size() - 6] ^= 0x20;  // inside the CRC-32 of the trailer
        return test::FaultServer::response(200, {"Content-Encoding: gzip"}, gzip);
    });
    auto result = run(server.url("/f.bin"));
    EXPECT_EQ(result.status, 6) << result.out << result.err;
    EXPECT_NE(result.out.find("Corrupt gzip data: incorrect data check"), std::string::npos) << result.out;
    EXPECT_FALSE(fs::exists(dir / "out/f.bin"));
    // The ranged first request, then one whole request for each of the two tries.
    EXPECT_EQ(server.requests().size(), 3u) << result.out;
}

// What nginx serves precompressed: a body of two gzip members is the two
// contents one after the other, and one that inflates a thousandfold is
// written whole instead of failing for lack of memory.
TEST_F(EncodedBodyTest, PrecompressedFilesFromNginxAreWrittenWhole) {
    test::Nginx nginx(test::NginxConfig{.locations = "location /gz/ { gzip_static always; }"});
    struct Case {
        const char* name;
        std::string content;
        std::string gzip;
    };
    const std::string first = test::randomBytes(300000, 1);
    const std::string second = std::string(200000, 'y') + test::randomBytes(1000, 2);
    const std::string zeros(160 * 1024 * 1024, '\0');
    const Case cases[] = {
        {"two gzip members", first + second, test::deflateBytes(first, 31) + test::deflateBytes(second, 31)},
        {"a thousandfold", zeros, test::deflateBytes(zeros, 31)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir / "out");
        const std::size_t before = nginx.requests().size();
        nginx.addFile("gz/f.bin.gz", c.gzip);
        auto result = run(nginx.url("/gz/f.bin"));
        EXPECT_EQ(result.status, 0) << result.out << result.err;
        EXPECT_TRUE(holds(dir / "out/f.bin", c.content));
        // The ranged first request shows the encoding; the whole body comes once, compressed.
        const auto requests = nginx.waitForRequests(before + 2);
        ASSERT_EQ(requests.size(), before + 2);
        EXPECT_NE(requests[before].range, "-");
        EXPECT_EQ(requests[before + 1].range, "-");
        EXPECT_EQ(requests[before + 1].status, 200);
        EXPECT_EQ(requests[before + 1].bytesSent, static_cast<std::int64_t>(c.gzip.size()));
    }
}

}  // namespace
}  // namespace quarn
