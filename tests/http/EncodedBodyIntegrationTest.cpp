#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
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
    test::ProgramResult run(const std::string& url) const { return run(std::vector<std::string>{url}); }
    test::ProgramResult run(const std::vector<std::string>& extra) const {
        std::vector<std::string> args{"--no-conf",
                                      "--dir=" + (dir / "out").string(),
                                      "--state-dir=" + (dir / "state").string(),
                                      "--console-log-level=warn",
                                      "--incomplete-suffix=.part",
                                      "--max-tries=2",
                                      "--retry-wait=1"};
        args.insert(args.end(), extra.begin(), extra.end());
        return test::runProgram(TOVRELL_BINARY, args, test::runInside(dir.path()));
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

std::string sha256Hex(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        hex += pair;
    }
    return hex;
}

// The byte range a request asks for within `size` bytes; the whole when none.
std::pair<std::size_t, std::size_t> askedRange(const test::FaultRequest& request, std::size_t size) {
    const std::string range = request.header("range");
    if (!range.starts_with("bytes=")) return {0, size};
    const auto dash = range.find('-');
    const std::size_t first = std::stoull(range.substr(6, dash - 6));
    const std::string last = range.substr(dash + 1);
    return {first, last.empty() ? size : std::min<std::size_t>(size, std::stoull(last) + 1)};
}

// A server without byte ranges that compresses when asked to, and cuts its
// first answer, which is not compressed: the retry asks for the whole file
// again, compressed, and what it inflates to is the file, whether or not the
// compressed answer tells its length.
TEST_F(EncodedBodyTest, RetryOfACutAnswerInflatesTheCompressedWholeFile) {
    const std::string content = test::randomBytes(400000, 5) + std::string(400000, 'z');
    const std::string gzip = test::deflateBytes(content, 31);
    struct Case {
        const char* name;
        bool compressedLength;
    };
    for (const Case c : {Case{"close-delimited", false}, Case{"with its compressed length", true}}) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir / "out");
        std::atomic<int> identity{0};
        test::FaultServer server([&](const test::FaultRequest& r) -> std::string {
            if (r.header("accept-encoding").find("gzip") != std::string::npos) {
                if (c.compressedLength)
                    return test::FaultServer::response(200, {"Content-Encoding: gzip"}, gzip);
                return "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nConnection: close\r\n\r\n" + gzip;
            }
            auto answer = test::FaultServer::response(200, {}, content);
            if (identity++ > 0) return answer;
            return answer.substr(0, answer.size() - content.size() / 2);
        });
        auto result = run(server.url("/f.bin"));
        EXPECT_EQ(result.status, 0) << result.out << result.err;
        EXPECT_TRUE(holds(dir / "out/f.bin", content));
    }
}

// Two mirrors, one of which answers byte ranges compressed although it was
// asked for them as they are (its Content-Range counts the bytes before
// compression): none of its bytes lands in the file, and the file is the source.
TEST_F(EncodedBodyTest, CompressedRangesOfOneMirrorNeverBecomeFileBytes) {
    const std::string content = test::randomBytes(2 * 1024 * 1024, 6) + std::string(2 * 1024 * 1024, 'q');
    test::FaultServer good([&](const test::FaultRequest& r) { return test::FaultServer::serve(r, content); },
                           2 * 1024 * 1024);
    test::FaultServer encoding(
        [&](const test::FaultRequest& r) {
            const auto [first, end] = askedRange(r, content.size());
            const std::string body = test::deflateBytes(content.substr(first, end - first), 31);
            if (r.header("range").empty())
                return test::FaultServer::response(200, {"Content-Encoding: gzip", "Accept-Ranges: bytes"},
                                                   body);
            return test::FaultServer::response(
                206,
                {"Content-Encoding: gzip", "Accept-Ranges: bytes",
                 "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(end - 1) + "/" +
                     std::to_string(content.size())},
                body);
        },
        2 * 1024 * 1024);
    auto result = run({"-s4", "-x4", "-k1M", good.url("/f.bin"), encoding.url("/f.bin")});
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_TRUE(holds(dir / "out/f.bin", content));
    EXPECT_FALSE(encoding.requests().empty()) << "the mirror was never asked";
}

// Objects stored compressed are sent with Content-Encoding and the compressed
// length, byte ranges counting compressed bytes: a Metalink's stated size and
// hash are those of the inflated file.
TEST_F(EncodedBodyTest, MetalinkSizeAndHashAreThoseOfTheInflatedFile) {
    const std::string content = test::randomBytes(300000, 7) + std::string(300000, 'w');
    const std::string gzip = test::deflateBytes(content, 31);
    test::FaultServer server([&](const test::FaultRequest& r) {
        return test::FaultServer::serve(r, gzip, {"Content-Encoding: gzip"});
    });
    struct Case {
        const char* name;
        std::size_t size;
        int status;
    };
    for (const Case c :
         {Case{"the inflated size", content.size(), 0}, Case{"another size", content.size() + 1, 22}}) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir / "out");
        test::writeFile(dir / "f.meta4",
                        R"(<metalink xmlns="urn:ietf:params:xml:ns:metalink"><file name="f.bin"><size>)" +
                            std::to_string(c.size) + "</size><hash type=\"sha-256\">" + sha256Hex(content) +
                            "</hash><url>" + server.url("/f.bin") + "</url></file></metalink>");
        auto result = run({"-M", (dir / "f.meta4").string()});
        EXPECT_EQ(result.status, c.status) << result.out << result.err;
        if (c.status == 0) {
            EXPECT_TRUE(holds(dir / "out/f.bin", content));
        } else {
            EXPECT_NE(result.out.find("No mirror has the stated length"), std::string::npos) << result.out;
            EXPECT_FALSE(fs::exists(dir / "out/f.bin"));
        }
    }
}

}  // namespace
}  // namespace quarn
