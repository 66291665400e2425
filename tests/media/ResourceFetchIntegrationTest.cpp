/*
 * Integration tests that run the media Transport against a local nginx serving the generated media
 * fixtures, checking byte-range fetches, AES decryption against the openssl command line, keys
 * supplied in a plan, cache reuse by cache key and content digest, prefetching of following
 * playlist entries, manifests served from a plan, up-front URL and range checks, and the client
 * Presentation reading through a TransportSource. The ResourceFetch fixture owns the nginx, a
 * temporary directory and a Transport that makeTransport rebuilds over the same cache directory
 * with fresh Options. FetchedDigest adds a redirect and a connection-dropping location. Request
 * counts come from nginx's log, which tests first wait on with waitForRequests when a request may
 * not be logged yet.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>

#include "core/Options.h"
#include "core/Text.h"
#include "media/Control.h"
#include "media/DigestWorker.h"
#include "media/Digests.h"
#include "media/Transport.h"
#include "media/TransportSource.h"
#include "media/client/Presentation.h"
#include "support/MediaFixtures.h"
#include "support/Nginx.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

namespace quarn::media {
namespace {

namespace fs = std::filesystem;
using test::kFixtureIv;
using test::kFixtureKeyA;
using test::kFixtureKeyB;
using test::TempDir;

using Settings = std::vector<std::pair<std::string, std::string>>;

// Copies the bytes decoded from hex into a zeroed AesBlock; hex must decode and be no longer than
// the block, and a shorter one leaves the rest zero.
AesBlock block(const std::string& hex) {
    AesBlock b{};
    auto bytes = fromHex(hex);
    std::copy(bytes->begin(), bytes->end(), b.begin());
    return b;
}

// The fixtures served by a test nginx under /fx, and a transport over a fresh cache.
class ResourceFetch : public ::testing::Test {
protected:
    // The config is a parameter so that a derived fixture can add nginx locations; the default
    // serves only the root.
    explicit ResourceFetch(test::NginxConfig config = {}) : nginx(std::move(config)) {}
    void SetUp() override {
        if (test::mediaFixtures().empty()) GTEST_SKIP() << "needs ffmpeg (Debian package ffmpeg)";
        // The fixture directory appears under the server root as fx, so url("a/b") names the
        // fixture file a/b.
        fs::create_directory_symlink(test::mediaFixtures(), nginx.root() / "fx");
        makeTransport({});
    }
    // Each call starts from new Options with max-tries 1, so a failed request is not retried and
    // request counts stay exact; the settings are applied afterwards and may override it. The
    // Control is shared by every transport the fixture builds.
    void makeTransport(const Settings& settings) {
        options = std::make_shared<Options>();
        options->set("max-tries", "1");
        for (const auto& [name, value] : settings) options->set(name, value);
        // The old transport is destroyed before the new one is built over the same cache
        // directory.
        transport.reset();
        transport =
            std::make_unique<Transport>(options, nginx.url("/fx/"), (dir / "cache").string(), control);
    }
    std::string url(const std::string& path) const { return nginx.url("/fx/" + path); }
    // Counts nginx log entries whose URI is exactly /fx/ plus path; a request that reached the
    // fixture through another location, such as a redirect, counts under its own URI.
    std::size_t requestsFor(const std::string& path) const {
        std::size_t n = 0;
        for (const auto& r : nginx.requests())
            if (r.uri == "/fx/" + path) ++n;
        return n;
    }

    // Members are destroyed in reverse order, so the transport goes before the temporary directory
    // holding its cache and before the server.
    test::Nginx nginx;
    TempDir dir;
    std::shared_ptr<Options> options;
    std::shared_ptr<Control> control = std::make_shared<Control>();
    std::unique_ptr<Transport> transport;
};

// Fetches each EXT-X-BYTERANGE of the single-file playlist as an inclusive range: length 1000 at
// offset 2000 asks for bytes 2000 to 2999. Their concatenation equals the whole file only if the
// ranges cover it in playlist order with no gaps or overlap.
TEST_F(ResourceFetch, EveryByteRangeOfTheSingleFilePlaylistMakesUpTheFile) {
    std::ifstream playlist(test::mediaFixtures() / "hls_single" / "index.m3u8");
    std::string line, joined;
    std::regex range(R"(#EXT-X-BYTERANGE:(\d+)@(\d+))");
    int ranges = 0;
    for (std::smatch m; std::getline(playlist, line);) {
        if (!std::regex_match(line, m, range)) continue;
        const std::int64_t length = std::stoll(m[1]);
        const std::int64_t offset = std::stoll(m[2]);
        auto response =
            transport->fetchResource(url("hls_single/index.ts"), offset, offset + length - 1, false);
        EXPECT_EQ(response.bytes, length);
        joined += test::readFile(response.path);
        ++ranges;
    }
    // Fewer than three ranges would make the joined check close to a whole-file fetch.
    EXPECT_GE(ranges, 3);
    EXPECT_EQ(joined, test::readFile(test::mediaFixtures() / "hls_single" / "index.ts"));
}

// The regex expects indexRange directly before an Initialization element starting at 0, as the
// fixture MPD writes them.
TEST_F(ResourceFetch, SegmentBaseInitAndIndexRanges) {
    const std::string mpd = test::readFile(test::mediaFixtures() / "dash_base" / "manifest.mpd");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        mpd, m, std::regex(R"re(indexRange="(\d+)-(\d+)"><Initialization range="0-(\d+)")re")));
    const std::int64_t indexFirst = std::stoll(m[1]), indexLast = std::stoll(m[2]),
                       initLast = std::stoll(m[3]);
    auto init = transport->fetchResource(url("dash_base/video.mp4"), 0, initLast, true, Resource::Init);
    auto index =
        transport->fetchResource(url("dash_base/video.mp4"), indexFirst, indexLast, true, Resource::Index);
    EXPECT_EQ(init.bytes, initLast + 1);
    // An MP4 box starts with a 4-byte size followed by its 4-byte type, so bytes 4 to 7 name the
    // first box of each range.
    EXPECT_EQ(test::readFile(init.path).substr(4, 4), "ftyp");
    EXPECT_EQ(index.bytes, indexLast - indexFirst + 1);
    EXPECT_EQ(test::readFile(index.path).substr(4, 4), "sidx");
    // The same URL with different ranges gives different cache files.
    EXPECT_NE(init.path, index.path);
}

// Each segment is fetched whole, decrypted with its key URL and IV into a file beside it ending in
// .clear, and compared with what openssl aes-128-cbc produces from the same hex key and IV; where
// the clear source is known, it must match that too.
TEST_F(ResourceFetch, DecryptedSegmentsEqualWhatOpensslDecrypts) {
    struct Case {
        const char* name;
        const char* segment;
        const char* keyFile;
        std::string key;
        AesBlock iv;
        const char* clear;  // the clear segment it was made from, when known
    };
    const Case cases[] = {
        {"explicit IV", "hls_aes_iv/s1.ts", "hls_aes_iv/key.bin", kFixtureKeyA, block(kFixtureIv), nullptr},
        {"IV from the media sequence", "hls_aes_seq/s101.ts", "hls_aes_seq/key.bin", kFixtureKeyA,
         sequenceIv(101), "hls_ts/v0_1.ts"},
        {"before the key change", "hls_aes_rekey/s1.ts", "hls_aes_rekey/a.bin", kFixtureKeyA, sequenceIv(1),
         "hls_ts/v0_1.ts"},
        {"after the key change", "hls_aes_rekey/s2.ts", "hls_aes_rekey/b.bin", kFixtureKeyB,
         block(kFixtureIv), "hls_ts/v0_2.ts"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto segment = transport->fetchResource(url(c.segment), 0, -1, true);
        const std::string clear = transport->decrypt(segment.path, url(c.keyFile), c.iv, true, "");
        EXPECT_EQ(clear, segment.path + ".clear");
        const fs::path expected = dir / "openssl.ts";
        const std::string command = "openssl aes-128-cbc -d -K " + c.key + " -iv " +
                                    toHex(std::string(c.iv.begin(), c.iv.end())) + " -in '" + segment.path +
                                    "' -out '" + expected.string() + "'";
        // Needs the openssl command on PATH; the quoted paths come from the temporary directory.
        ASSERT_EQ(std::system(command.c_str()), 0);
        EXPECT_EQ(test::readFile(clear), test::readFile(expected));
        if (c.clear) {
            EXPECT_EQ(test::readFile(clear), test::readFile(test::mediaFixtures() / c.clear));
        }
    }
    // The keys went through memory only.
    for (const auto& entry : fs::directory_iterator(dir / "cache"))
        EXPECT_NE(fs::file_size(entry.path()), 16u) << entry.path();
}

// The plan passed through media-input holds two keys: key B bound to no URL, then key A bound to
// the segment's key URL. Decryption must give openssl's result under key A without the key URL
// ever being requested.
TEST_F(ResourceFetch, SuppliedKeysAreTriedInTurnAndTheReadableResultWins) {
    const std::string plan = R"({"manifests":[],"tracks":[],"keys":[{"url":"","key":")" + kFixtureKeyB +
                             R"(","iv":""},{"url":")" + url("hls_aes_iv/key.bin") + R"(","key":")" +
                             kFixtureKeyA + R"(","iv":""}]})";
    makeTransport({{"media-input", plan}});
    auto segment = transport->fetchResource(url("hls_aes_iv/s0.ts"), 0, -1, true);
    const std::string clear =
        transport->decrypt(segment.path, url("hls_aes_iv/key.bin"), block(kFixtureIv), true, "");
    const fs::path expected = dir / "openssl.ts";
    ASSERT_EQ(std::system(("openssl aes-128-cbc -d -K " + kFixtureKeyA + " -iv " + kFixtureIv + " -in '" +
                           segment.path + "' -out '" + expected.string() + "'")
                              .c_str()),
              0);
    EXPECT_EQ(test::readFile(clear), test::readFile(expected));
    EXPECT_EQ(requestsFor("hls_aes_iv/key.bin"), 0u);

    // A clear segment with keys in the plan but no key URL stays as it is.
    auto plain = transport->fetchResource(url("hls_ts/v0_0.ts"), 0, -1, true);
    // With an empty key URL, decrypt hands back the input path itself.
    EXPECT_EQ(transport->decrypt(plain.path, "", sequenceIv(0), true, ""), plain.path);
}

// Both keys in the plan are wrong for this segment; decrypt must throw an invalidInput Failure,
// and neither the final .clear file nor a .clear.partial file may remain.
TEST_F(ResourceFetch, WithOnlyWrongKeysNothingIsPublished) {
    const std::string plan = R"({"manifests":[],"tracks":[],"keys":[{"url":"","key":")" + kFixtureKeyB +
                             R"(","iv":""},{"url":"","key":"00000000000000000000000000000000","iv":""}]})";
    makeTransport({{"media-input", plan}});
    auto segment = transport->fetchResource(url("hls_aes_iv/s0.ts"), 0, -1, true);
    try {
        transport->decrypt(segment.path, url("hls_aes_iv/key.bin"), block(kFixtureIv), true, "");
        ADD_FAILURE() << "decrypted";
    } catch (const Failure& f) {
        EXPECT_EQ(f.kind, invalidInput);
        EXPECT_STREQ(f.what(), "No supplied AES key produced readable media");
    }
    EXPECT_FALSE(fs::exists(segment.path + ".clear"));
    EXPECT_FALSE(fs::exists(segment.path + ".clear.partial"));
}

TEST_F(ResourceFetch, ACachedResourceIsNotFetchedAgain) {
    auto first = transport->fetchResource(url("hls_ts/v0_0.ts"), 0, -1, true);
    const std::string name = fs::path(first.path).filename().string();
    // The file name is the 64-character cache key, one separator character and the 64-character
    // content digest: 64 + 1 + 64 = 129.
    ASSERT_EQ(name.size(), 129u);
    EXPECT_EQ(name.substr(0, 64), cacheKey(url("hls_ts/v0_0.ts"), 0, -1));
    EXPECT_EQ(name.substr(65), contentDigest(first.path));
    nginx.waitForRequests(1);
    // Committing a segment registers its file, as the cache index does.
    transport->rememberCachedFile(first.path);

    // Once the file is remembered, the same URL and range is answered from the cache with no new
    // request.
    auto second = transport->fetchResource(url("hls_ts/v0_0.ts"), 0, -1, true);
    EXPECT_EQ(second.path, first.path);
    EXPECT_EQ(requestsFor("hls_ts/v0_0.ts"), 1u);

    // After a restart the store hands the file back; an altered file is fetched again.
    makeTransport({});
    // A new transport knows nothing until the file is remembered again, after which the fetch
    // still makes no request.
    transport->rememberCachedFile(first.path);
    transport->fetchResource(url("hls_ts/v0_0.ts"), 0, -1, true);
    EXPECT_EQ(requestsFor("hls_ts/v0_0.ts"), 1u);
    // Appending bytes changes the file's digest, so the next fetch downloads again and writes the
    // original bytes back under the same name.
    std::ofstream(first.path, std::ios::app) << "tampered";
    auto refetched = transport->fetchResource(url("hls_ts/v0_0.ts"), 0, -1, true);
    EXPECT_EQ(refetched.path, first.path);
    EXPECT_EQ(contentDigest(refetched.path), name.substr(65));
    nginx.waitForRequests(2);
    EXPECT_EQ(requestsFor("hls_ts/v0_0.ts"), 2u);
    // Without reuse the network is asked every time; one final file stays.
    transport->fetchResource(url("hls_ts/v0_0.ts"), 0, -1, false);
    nginx.waitForRequests(3);
    EXPECT_EQ(requestsFor("hls_ts/v0_0.ts"), 3u);
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(dir / "cache"))
        files += entry.path().filename().string().starts_with(name.substr(0, 64));
    EXPECT_EQ(files, 1u);
}

// The digest a fetch reports is taken from the bytes as they go into the
// file; it names the file and is what the commit records, so it must be that
// of the file however the body arrived.
class FetchedDigest : public ResourceFetch {
protected:
    // The first location answers /go/v0_1.ts with a 302 to the fixture. The second returns 444,
    // which nginx answers by closing the connection, for any request but the first on a
    // connection.
    FetchedDigest()
        : ResourceFetch(test::NginxConfig{
              .locations = "location = /go/v0_1.ts { return 302 /fx/hls_ts/v0_1.ts; }\n"
                           // A reused connection is closed unanswered: the request goes again on a new one.
                           "location /again/ { if ($connection_requests != 1) { return 444; } }\n"}) {}
    void SetUp() override {
        ResourceFetch::SetUp();
        if (IsSkipped()) return;
        // The fixtures also appear under again, so /again/hls_ts/... reaches the same files
        // through the dropping location.
        fs::create_directory_symlink(test::mediaFixtures(), nginx.root() / "again");
    }
};

TEST_F(FetchedDigest, IsThatOfTheBytesInTheFile) {
    const fs::path fixtures = test::mediaFixtures();
    const std::string single = test::readFile(fixtures / "hls_single" / "index.ts");
    // Bodies longer than the digest thread may have waiting, each byte
    // depending on its place so that bytes digested out of order show.
    auto body = [](std::uint32_t seed) {
        // The size exceeds three backlogs, so the digest thread must fall behind and catch up
        // several times.
        std::string bytes(3 * DigestWorker::kBacklog + 12345, '\0');
        for (char& c : bytes) {
            // A linear congruential step; the top byte of each state becomes the byte, so equal
            // runs of bytes do not repeat at regular places.
            seed = seed * 1664525u + 1013904223u;
            c = static_cast<char>(seed >> 24);
        }
        return bytes;
    };
    const std::string longA = body(1), longB = body(2);
    nginx.addFile("long/a.ts", longA);
    nginx.addFile("long/b.ts", longB);
    nginx.addFile("long/list.m3u8",
                  "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\na.ts\n#EXTINF:2,\nb.ts\n"
                  "#EXT-X-ENDLIST\n");
    struct Case {
        const char* name;
        std::function<Transport::Response()> fetch;
        std::string expected;
    };
    const Case cases[] = {
        {"whole", [&] { return transport->fetchResource(url("hls_ts/v0_0.ts"), 0, -1, true); },
         test::readFile(fixtures / "hls_ts" / "v0_0.ts")},
        {"range", [&] { return transport->fetchResource(url("hls_single/index.ts"), 1000, 200000, true); },
         single.substr(1000, 199001)},
        {"redirected", [&] { return transport->fetchResource(nginx.url("/go/v0_1.ts"), 0, -1, true); },
         test::readFile(fixtures / "hls_ts" / "v0_1.ts")},
        {"prefetched",
         [&] {
             // Reading the playlist first lets the fetch of its first segment start transfers for
             // the segments after it.
             transport->fetchResource(url("hls_ts/v1.m3u8"), 0, -1, true, Resource::Playlist);
             transport->fetchResource(url("hls_ts/v1_0.ts"), 0, -1, true);
             // Received whole before it is asked for.
             const auto ahead = static_cast<std::int64_t>(fs::file_size(fixtures / "hls_ts" / "v1_1.ts") +
                                                          fs::file_size(fixtures / "hls_ts" / "v1_2.ts"));
             // pump drives the transfers forward; the wait ends once both following segments are
             // held whole.
             EXPECT_TRUE(test::waitFor(
                 [&] {
                     transport->pump();
                     return transport->prefetchedBytes() >= ahead;
                 },
                 std::chrono::seconds(30)));
             return transport->fetchResource(url("hls_ts/v1_1.ts"), 0, -1, true);
         },
         test::readFile(fixtures / "hls_ts" / "v1_1.ts")},
        {"sent again",
         [&] {
             // The first request is the first on its connection and is answered; the second, with
             // reuse off, goes out on the reused connection, gets 444, and must be sent again on a
             // new connection.
             transport->fetchResource(nginx.url("/again/hls_ts/v0_2.ts"), 0, -1, false);
             return transport->fetchResource(nginx.url("/again/hls_ts/v1_2.ts"), 0, -1, false);
         },
         test::readFile(fixtures / "hls_ts" / "v1_2.ts")},
        {"longer than the digest backlog",
         [&] { return transport->fetchResource(nginx.url("/long/a.ts"), 0, -1, true); }, longA},
        {"dropped midway, then fetched again",
         [&] {
             // A budget of 1 MiB; the test then expects b.ts to be held only in part, below its
             // full length.
             transport->setPrefetchBudget(1024 * 1024);
             transport->fetchResource(nginx.url("/long/list.m3u8"), 0, -1, true, Resource::Playlist);
             transport->fetchResource(nginx.url("/long/a.ts"), 0, -1, true);
             // b.ts is fetched ahead until the budget holds it.
             EXPECT_TRUE(test::waitFor(
                 [&] {
                     transport->pump();
                     return transport->prefetchedBytes() > 0;
                 },
                 std::chrono::seconds(30)));
             EXPECT_LT(transport->prefetchedBytes(), static_cast<std::int64_t>(longB.size()));
             // The partly held transfer is dropped; the fetch after it must digest the new body,
             // not bytes kept from the dropped one.
             transport->cancelPrefetch();
             return transport->fetchResource(nginx.url("/long/b.ts"), 0, -1, true);
         },
         longB},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh transport allowing four connections per server.
        makeTransport({{"max-connection-per-server", "4"}});
        const auto response = c.fetch();
        EXPECT_EQ(test::readFile(response.path), c.expected);
        EXPECT_EQ(response.digest, contentDigest(response.path));
        // Bytes 65 onward of the file name are the digest the fetch reported.
        EXPECT_EQ(fs::path(response.path).filename().string().substr(65), response.digest);
    }
    // The last case did meet a reused connection closed unanswered.
    bool refused = false;
    // Status 444 appears in the log only if some request met the dropping location on a reused
    // connection.
    for (const auto& r : nginx.requests()) refused |= r.status == 444;
    EXPECT_TRUE(refused);
}

TEST_F(ResourceFetch, SegmentsFollowingInThePlaylistArePrefetched) {
    struct Case {
        const char* connections;
        std::size_t inflight;
    };
    // Each case is a cap on connections per server and the number of prefetches expected with it:
    // 16 gives 2, 2 gives 1, 1 gives none.
    for (const auto& c : {Case{"16", 2}, Case{"2", 1}, Case{"1", 0}}) {
        SCOPED_TRACE(c.connections);
        makeTransport({{"max-connection-per-server", c.connections}});
        transport->resetCaches();
        transport->fetchResource(url("hls_ts/v0.m3u8"), 0, -1, true, Resource::Playlist);
        // A fetch with reuse off leaves nothing in flight; only the reuse-on fetch of the same
        // segment below starts the prefetches.
        transport->fetchResource(url("hls_ts/v0_0.ts"), 0, -1, false);
        EXPECT_EQ(transport->inflightCount(), 0u);
        transport->fetchResource(url("hls_ts/v0_0.ts"), 0, -1, true);
        EXPECT_EQ(transport->inflightCount(), c.inflight);
        for (const char* segment : {"hls_ts/v0_1.ts", "hls_ts/v0_2.ts"}) {
            auto response = transport->fetchResource(url(segment), 0, -1, true);
            EXPECT_EQ(test::readFile(response.path), test::readFile(test::mediaFixtures() / segment));
        }
        // The following segments were handed over from their transfers, leaving none in flight.
        EXPECT_EQ(transport->inflightCount(), 0u);
    }
    // Each run makes five requests: the playlist, v0_0.ts twice, v0_1.ts and v0_2.ts.
    nginx.waitForRequests(3 * 5);
    // Each prefetched segment was asked for once per run, never twice.
    EXPECT_EQ(requestsFor("hls_ts/v0_1.ts"), 3u);
    EXPECT_EQ(requestsFor("hls_ts/v0_2.ts"), 3u);
}

TEST_F(ResourceFetch, ByteRangesWithoutOffsetFollowThePreviousRange) {
    const std::string file = test::readFile(test::mediaFixtures() / "hls_single" / "index.ts");
    // For a 3000-byte file, third is 1000 and the ranges are 0–999, 1000–1999 and 2000–2999; any
    // remainder of the division is never fetched.
    const std::int64_t third = static_cast<std::int64_t>(file.size()) / 3;
    struct Case {
        const char* name;
        std::string secondTag;
        std::size_t prefetched;
    };
    // A length alone continues after the previous range of the playlist; a
    // length of 0 makes the playlist unusable for prefetching.
    for (const auto& c : {Case{"length alone", std::to_string(third), 2}, Case{"length 0", "0", 0}}) {
        SCOPED_TRACE(c.name);
        // Each case writes its own playlist file, so the second does not replace the first.
        const std::string name = c.prefetched ? "ranges.m3u8" : "zero.m3u8";
        nginx.addFile(
            name, "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\n#EXT-X-BYTERANGE:" + std::to_string(third) +
                      "@0\nfx/hls_single/index.ts\n#EXTINF:2,\n#EXT-X-BYTERANGE:" + c.secondTag +
                      "\nfx/hls_single/index.ts\n#EXTINF:2,\n#EXT-X-BYTERANGE:" + std::to_string(third) +
                      "\nfx/hls_single/index.ts\n#EXT-X-ENDLIST\n");
        makeTransport({{"max-connection-per-server", "4"}});
        transport->fetchResource(nginx.url("/" + name), 0, -1, true, Resource::Playlist);
        // Fetching the first range after the playlist starts transfers for the next two when the
        // second tag's offset can be worked out.
        transport->fetchResource(url("hls_single/index.ts"), 0, third - 1, true);
        EXPECT_EQ(transport->inflightCount(), c.prefetched);
        if (!c.prefetched) continue;
        for (int i = 1; i < 3; ++i) {
            auto part =
                transport->fetchResource(url("hls_single/index.ts"), i * third, (i + 1) * third - 1, true);
            EXPECT_EQ(test::readFile(part.path),
                      file.substr(static_cast<std::size_t>(i * third), static_cast<std::size_t>(third)));
        }
        EXPECT_EQ(transport->inflightCount(), 0u);
        // The playlist, then each range once: the prefetched ones were claimed.
        nginx.waitForRequests(4);
        EXPECT_EQ(requestsFor("hls_single/index.ts"), 3u);
    }
}

TEST_F(ResourceFetch, CapturedManifestsAreServedFromThePlan) {
    // The plan captures a manifest for v0.m3u8 whose content differs from the file on the server.
    const std::string plan = R"({"manifests":[{"url":")" + url("hls_ts/v0.m3u8") +
                             R"(","content":"#EXTM3U\n#EXTINF:2,\nv0_0.ts\n"}],"tracks":[],"keys":[]})";
    makeTransport({{"media-input", plan}});
    // The first fetch is served from the plan's content, with time 0.
    auto captured = transport->fetchResource(url("hls_ts/v0.m3u8"), 0, -1, false);
    EXPECT_EQ(test::readFile(captured.path), "#EXTM3U\n#EXTINF:2,\nv0_0.ts\n");
    EXPECT_EQ(captured.time, 0);
    // The next fetch with reuse off goes to the server and gets the real playlist.
    auto fetched = transport->fetchResource(url("hls_ts/v0.m3u8"), 0, -1, false);
    EXPECT_NE(test::readFile(fetched.path), test::readFile(captured.path));
    // With reuse on, the captured file is handed back again; the server saw only the one request.
    auto again = transport->fetchResource(url("hls_ts/v0.m3u8"), 0, -1, true);
    EXPECT_EQ(again.path, captured.path);
    nginx.waitForRequests(1);
    EXPECT_EQ(requestsFor("hls_ts/v0.m3u8"), 1u);
    // A byte range over the captured manifest is refused with a runtime_error.
    EXPECT_THROW(transport->fetchResource(url("hls_ts/v0.m3u8"), 0, 10, true), std::runtime_error);
}

TEST_F(ResourceFetch, UrlsAndRangesAreCheckedBeforeAnyRequest) {
    struct Case {
        std::string url;
        std::int64_t first, last;
        const char* error;
    };
    // An upper-case HTTP scheme is refused with the same message as file:; a last byte before the
    // first, or a negative first byte, is an invalid range.
    const Case cases[] = {
        {"HTTP://127.0.0.1/x", 0, -1, "Media manifests may reference HTTP(S) resources only"},
        {"file:///etc/passwd", 0, -1, "Media manifests may reference HTTP(S) resources only"},
        {url("hls_ts/v0_0.ts"), 5, 4, "Invalid media byte range"},
        {url("hls_ts/v0_0.ts"), -1, 4, "Invalid media byte range"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        try {
            transport->fetchResource(c.url, c.first, c.last, false);
            ADD_FAILURE() << "fetched";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
    }
    // A last byte of −1 means up to the end, so starting at 5 gives the file size minus 5 bytes.
    EXPECT_EQ(transport->fetchResource(url("hls_ts/v0_0.ts"), 5, -1, false).bytes,
              static_cast<std::int64_t>(fs::file_size(test::mediaFixtures() / "hls_ts/v0_0.ts")) - 5);
    // Both ends are inclusive: 0 to 0 is one byte.
    EXPECT_EQ(transport->fetchResource(url("hls_ts/v0_0.ts"), 0, 0, false).bytes, 1);
}

// The client reads its playlists through the transport: what it lists is on
// the server, the transport's caps see the kind of each resource, and an HTTP
// failure keeps its status for the client's live rules.
TEST_F(ResourceFetch, TheClientReadsThroughTheTransport) {
    // A session view that never stops or waits, and records the kind of each manifest read.
    struct View : client::SessionView {
        bool stopRequested() const override { return false; }
        bool awaitingSelection() const override { return false; }
        bool recordingLive() const override { return false; }
        void manifestRead(const std::string& kind, const std::string&, int) override {
            kinds.push_back(kind);
        }
        std::vector<std::string> kinds;
    } view;
    TransportSource source(*transport);
    client::SessionFetcher fetcher(source, view);

    auto presentation = client::Presentation::open(fetcher, url("hls_ts/master.m3u8"));
    // Opening reads the master as a manifest, then two playlists.
    EXPECT_EQ(view.kinds, (std::vector<std::string>{"manifest", "playlist", "playlist"}));
    ASSERT_FALSE(presentation->groups().empty());
    presentation->select(0, 0);
    std::vector<std::string> listed;
    client::Segment segment;
    // Walks the selected group until next stops yielding segments, collecting each media URL.
    while (presentation->next(0, segment) == client::Next::Segment) {
        listed.push_back(segment.where.mediaUrl);
        presentation->advance(0);
    }
    // Each listed URL must name a file in the fixture directory that the server serves.
    ASSERT_EQ(listed.size(), 3u);
    for (const auto& u : listed) {
        auto name = u.substr(u.rfind('/') + 1);
        EXPECT_TRUE(fs::exists(test::mediaFixtures() / "hls_ts" / name)) << u;
    }

    try {
        // The missing playlist must fail as a FetchError carrying the HTTP status 404.
        fetcher.fetch(url("hls_ts/gone.m3u8"), 0, -1, client::Resource::Playlist, 0);
        ADD_FAILURE() << "a missing playlist was read";
    } catch (const client::FetchError& e) {
        EXPECT_EQ(e.status, 404);
    }

    // Over 16 MiB, a manifest is cut off by the transport as it arrives, not
    // read whole and refused afterwards.
    {
        std::ofstream big(nginx.root() / "big.m3u8", std::ios::binary);
        // 8 bytes of header plus 17 MiB of filler exceeds the 16 MiB cap.
        big << "#EXTM3U\n" << std::string(17 << 20, '#');
    }
    try {
        fetcher.fetch(nginx.url("/big.m3u8"), 0, -1, client::Resource::Manifest, -1);
        ADD_FAILURE() << "an oversized manifest was read";
    } catch (const client::ManifestError&) {
        ADD_FAILURE() << "the oversized manifest was fetched whole";
    } catch (const Failure& e) {
        EXPECT_STREQ(e.what(), "Media manifest exceeds 16 MiB");
    }
}

}  // namespace
}  // namespace quarn::media
