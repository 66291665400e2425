// The media client over presentations that ffmpeg wrote, served by nginx and
// read over HTTP: what the client lists is compared with the files on disk.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <set>

#include "media/client/ClientFetchers.h"
#include "media/client/ClientFixtures.h"
#include "media/client/Presentation.h"
#include "support/Nginx.h"

namespace quarn::media::client {
namespace {

namespace fx = test::client_fixtures;

// The fixture serves the client's fixtures over HTTP from one nginx per suite, and it lists and
// checks segments through a CurlFetcher.
class ClientFixturesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Without media fixtures no server is started; SetUp then skips every test.
        if (test::mediaFixtures().empty()) return;
        test::NginxConfig config;
        // A 302 from /moved.m3u8 to the fmp4 playlist lets a test check that relative names
        // resolve against the redirect's target.
        config.locations = "location = /moved.m3u8 { return 302 /hls-fmp4/v.m3u8; }\n";
        nginx_ = std::make_unique<test::Nginx>(config);
    }
    static void TearDownTestSuite() { nginx_.reset(); }

    void SetUp() override {
        if (test::mediaFixtures().empty()) GTEST_SKIP() << "needs ffmpeg (Debian package ffmpeg)";
        ASSERT_TRUE(nginx_);
    }

    // Copies a fixture under the server's root the first time a test of this
    // process needs it (a test may add files beside it).
    void need(const std::string& name) {
        auto dir = nginx_->root() / name;
        if (std::filesystem::exists(dir)) return;
        // An ASSERT inside a void helper only ends this function, which is why callers wrap need()
        // in ASSERT_NO_FATAL_FAILURE.
        ASSERT_TRUE(std::filesystem::exists(fx::clientFixture(name))) << name;
        std::filesystem::copy(fx::clientFixture(name), dir, std::filesystem::copy_options::recursive);
    }

    std::string url(const std::string& path) const { return nginx_->url(path); }
    std::filesystem::path file(const std::string& path) const { return nginx_->root() / path; }

    // The bytes of a segment as the client locates them.
    std::string bytesOf(const std::string& where, std::int64_t first, std::int64_t last) {
        // CurlFetcher only records kind and group, so these values do not change what is fetched.
        return fetcher.fetch(where, first, last, Resource::Media, 0).body;
    }

    // Every segment of one quality of a group, in order.
    std::vector<Segment> list(Presentation& p, int group, int quality) {
        p.select(group, quality);
        std::vector<Segment> out;
        Segment s;
        Next n;
        // The walk stops at 100 segments, so a list that never ends fails the End check below
        // instead of looping forever.
        while ((n = p.next(group, s)) == Next::Segment && out.size() < 100) {
            out.push_back(s);
            p.advance(group);
        }
        EXPECT_EQ(n, Next::End);
        return out;
    }

    // Checks the segments' start times against the first presentation time
    // ffprobe reads in each (init + segment), relative to the first segment.
    void startsMatchTheMedia(const std::vector<Segment>& segments, const std::string& stream) {
        ASSERT_FALSE(segments.empty());
        test::TempDir scratch;
        double firstMedia = 0, firstListed = 0;
        for (std::size_t i = 0; i < segments.size(); ++i) {
            SCOPED_TRACE(segments[i].where.mediaUrl + " #" + std::to_string(i));
            const auto& w = segments[i].where;
            std::string content;
            // Init data, when the segment has any, is prepended so that the scratch file can be
            // read on its own.
            if (!w.initUrl.empty()) content = bytesOf(w.initUrl, w.initFirst, w.initLast);
            content += bytesOf(w.mediaUrl, w.first, w.last);
            auto path = scratch / ("s" + std::to_string(i));
            test::writeFile(path, content);
            double media = fx::firstPts(path, stream);
            double listed =
                static_cast<double>(segments[i].start) / static_cast<double>(segments[i].timescale);
            if (i == 0) {
                firstMedia = media;
                firstListed = listed;
            }
            // Only differences from the first segment are compared. For example, a start of
            // 2000000 at timescale 1000000 is listed at 2.0 s and must be within 0.05 s of the
            // media's pts minus the first segment's pts.
            EXPECT_NEAR(listed - firstListed, media - firstMedia, 0.05);
        }
    }

    static std::unique_ptr<test::Nginx> nginx_;
    test::CurlFetcher fetcher;
};

std::unique_ptr<test::Nginx> ClientFixturesTest::nginx_;

std::set<std::string> filesMatching(const std::filesystem::path& dir, const std::string& prefix) {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        auto name = e.path().filename().string();
        // rfind with position 0 can only match at the start, which makes this a prefix test.
        if (name.rfind(prefix, 0) == 0) out.insert(name);
    }
    return out;
}

std::string nameOf(const std::string& url) {
    // If the URL has no '/', rfind gives npos, and npos + 1 wraps to 0, so the whole string is
    // returned.
    return url.substr(url.rfind('/') + 1);
}

TEST_F(ClientFixturesTest, HlsFragmentedMp4ThroughARedirect) {
    ASSERT_NO_FATAL_FAILURE(need("hls-fmp4"));
    // Opening through /moved.m3u8 means the client must follow the 302 before it reads the
    // playlist.
    auto p = Presentation::open(fetcher, url("/moved.m3u8"));
    ASSERT_EQ(p->groups().size(), 1u);
    const auto& q = p->groups()[0].qualities[0];
    EXPECT_EQ(q.mime, "video/mp4");
    EXPECT_FALSE(p->dynamic());
    EXPECT_EQ(p->durationMs(), 6000);
    auto segments = list(*p, 0, 0);
    ASSERT_EQ(segments.size(), 3u);
    for (std::size_t i = 0; i < segments.size(); ++i) {
        SCOPED_TRACE(i);
        // Relative names resolve against where the redirect led.
        EXPECT_EQ(segments[i].where.mediaUrl, url("/hls-fmp4/seg" + std::to_string(i) + ".m4s"));
        EXPECT_EQ(segments[i].where.initUrl, url("/hls-fmp4/init.mp4"));
        EXPECT_EQ(segments[i].number, static_cast<std::int64_t>(i));
        // With 2000 ms segments, the starts step by 2000000, which is a million ticks per second.
        EXPECT_EQ(segments[i].start, 2000000 * static_cast<std::int64_t>(i));
        EXPECT_EQ(segments[i].durationMs, 2000);
        EXPECT_EQ(segments[i].where.encryption, 0);
    }
    // Together with the per-name checks above, equal counts mean that every seg file on disk is
    // listed.
    EXPECT_EQ(filesMatching(file("hls-fmp4"), "seg").size(), segments.size());
    startsMatchTheMedia(segments, "v:0");
}

std::string decrypt(const std::string& data, const std::array<std::uint8_t, 16>& key,
                    const std::array<std::uint8_t, 16>& iv) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        &EVP_CIPHER_CTX_free);
    EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key.data(), iv.data());
    // Decryption never yields more than the input plus one 16-byte block, so this buffer is large
    // enough for Update and Final together.
    std::string out(data.size() + 16, '\0');
    int n = 0, m = 0;
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    // A failure at either step, including bad padding at Final, returns an empty string, which the
    // caller's ASSERT_FALSE catches.
    if (EVP_DecryptUpdate(ctx.get(), o, &n, reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size())) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), o + n, &m) != 1)
        return {};
    // Adding n and m leaves out the padding bytes that Final removed.
    out.resize(static_cast<std::size_t>(n + m));
    return out;
}

std::array<std::uint8_t, 16> fromHex(const std::string& hex) {
    std::array<std::uint8_t, 16> out{};
    for (std::size_t i = 0; i < 16; ++i)
        out[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    return out;
}

TEST_F(ClientFixturesTest, HlsMasterWithRenditionsByteRangesAndKeys) {
    ASSERT_NO_FATAL_FAILURE(need("hls-aes"));
    auto p = Presentation::open(fetcher, url("/hls-aes/master.m3u8"));
    ASSERT_EQ(p->groups().size(), 3u);
    const auto& variant = p->groups()[0].qualities.at(0);
    EXPECT_EQ(variant.mime, "video/mp2t");
    EXPECT_EQ(variant.width, 64);
    EXPECT_EQ(variant.height, 48);
    EXPECT_NE(variant.codecs.find("avc1."), std::string::npos);
    EXPECT_EQ(p->groups()[1].language, "en");
    EXPECT_EQ(p->groups()[2].language, "de");
    EXPECT_EQ(p->groups()[1].qualities[0].mime, "audio/mp2t");
    // The test expects no group to be flagged as protected, even though its segments carry keys.
    for (const auto& g : p->groups()) EXPECT_FALSE(g.protectedContent);

    auto key = test::readFile(file("hls-aes/k.bin"));
    ASSERT_EQ(key.size(), 16u);
    // The key used for decryption comes from the fixture constant; the file's bytes are compared
    // with what the server returns at the end.
    std::array<std::uint8_t, 16> keyBytes = fromHex(fx::kKeyHex);
    struct Case {
        int group;
        const char* file;
        const char* stream;
    } cases[] = {{0, "out_0.ts", "v:0"}, {1, "out_1.ts", "a:0"}, {2, "out_2.ts", "a:0"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto segments = list(*p, c.group, 0);
        ASSERT_GE(segments.size(), 3u);
        auto whole = test::readFile(file(std::string("hls-aes/") + c.file));
        test::TempDir scratch;
        std::int64_t expectedFirst = 0;
        double firstMedia = 0;
        for (std::size_t i = 0; i < segments.size(); ++i) {
            SCOPED_TRACE(i);
            const auto& w = segments[i].where;
            EXPECT_EQ(w.mediaUrl, url(std::string("/hls-aes/") + c.file));
            EXPECT_EQ(w.keyUrl, url("/hls-aes/k.bin"));
            EXPECT_EQ(w.encryption, 1);
            EXPECT_EQ(w.iv, fromHex(fx::kIvHex));
            EXPECT_TRUE(w.initUrl.empty());
            EXPECT_EQ(segments[i].number, static_cast<std::int64_t>(i));
            // The ranges follow each other and cover the file.
            EXPECT_EQ(w.first, expectedFirst);
            // Each range must start one byte after the previous one ended; after the loop,
            // expectedFirst must equal the file's size, so the ranges cover the file with no gap
            // or overlap.
            expectedFirst = w.last + 1;
            // The key and IV the client reports open the range into MPEG-TS.
            auto clear = decrypt(bytesOf(w.mediaUrl, w.first, w.last), keyBytes, w.iv);
            ASSERT_FALSE(clear.empty());
            ASSERT_EQ(clear.size() % 188, 0u);
            // MPEG-TS is a run of 188-byte packets, each starting with the sync byte 0x47, so a
            // wrong key or IV shows up here.
            for (std::size_t at = 0; at < clear.size(); at += 188) ASSERT_EQ(clear[at], 0x47);
            auto path = scratch / ("s" + std::to_string(i) + ".ts");
            test::writeFile(path, clear);
            double media = fx::firstPts(path, c.stream);
            if (i == 0) firstMedia = media;
            // Here the start is divided by 1e6 rather than by the segment's timescale, and the
            // first listed start is not subtracted, so the first segment must start at 0.
            EXPECT_NEAR(static_cast<double>(segments[i].start) / 1e6, media - firstMedia, 0.05);
        }
        EXPECT_EQ(expectedFirst, static_cast<std::int64_t>(whole.size()));
    }
    // The key itself is what the fixture holds.
    EXPECT_EQ(bytesOf(url("/hls-aes/k.bin"), 0, -1), key);
}

// Both template styles are checked against the same expectations, except for the audio timing that
// is skipped below.
TEST_F(ClientFixturesTest, DashTemplates) {
    for (const char* dir : {"dash-timeline", "dash-number"}) {
        SCOPED_TRACE(dir);
        ASSERT_NO_FATAL_FAILURE(need(dir));
        auto p = Presentation::open(fetcher, url(std::string("/") + dir + "/m.mpd"));
        EXPECT_EQ(p->durationMs(), 6000);
        ASSERT_EQ(p->groups().size(), 2u);
        const auto& video = p->groups()[0].qualities.at(0);
        EXPECT_EQ(video.mime, "video/mp4");
        EXPECT_EQ(video.width, 64);
        EXPECT_EQ(video.fpsNum, 10);
        EXPECT_EQ(video.fpsDen, 1);
        EXPECT_EQ(video.codecs.substr(0, 5), "avc1.");
        EXPECT_GT(video.bandwidth, 0);
        const auto& audio = p->groups()[1].qualities.at(0);
        EXPECT_EQ(audio.mime, "audio/mp4");
        EXPECT_EQ(audio.codecs, "mp4a.40.2");
        EXPECT_EQ(audio.sampleRate, 48000);
        EXPECT_EQ(audio.channels, 1);
        for (int group : {0, 1}) {
            SCOPED_TRACE(group);
            auto segments = list(*p, group, 0);
            std::string stream = std::to_string(group);
            // These are the files on disk for this stream, by the naming that the checks below
            // expect.
            auto onDisk = filesMatching(file(dir), "chunk-stream" + stream + "-");
            std::set<std::string> listed;
            for (std::size_t i = 0; i < segments.size(); ++i) {
                // Template numbers here start at 1, not 0.
                EXPECT_EQ(segments[i].number, static_cast<std::int64_t>(i) + 1);
                listed.insert(nameOf(segments[i].where.mediaUrl));
                EXPECT_EQ(segments[i].where.initUrl,
                          url(std::string("/") + dir + "/init-stream" + stream + ".m4s"));
                // For example, stream "1" and number 3 give chunk-stream1-00003.m4s.
                EXPECT_EQ(nameOf(segments[i].where.mediaUrl),
                          fmt::format("chunk-stream{}-{:05d}.m4s", stream, segments[i].number));
            }
            // ffmpeg cuts audio at frame boundaries and may write a last
            // sliver that starts at the end of the presentation: by the MPD
            // it is not part of it. Everything else must be listed.
            for (const auto& name : onDisk) {
                if (listed.count(name)) continue;
                SCOPED_TRACE(name);
                test::TempDir scratch;
                test::writeFile(scratch / "s",
                                test::readFile(file(std::string(dir) + "/init-stream" + stream + ".m4s")) +
                                    test::readFile(file(std::string(dir) + "/" + name)));
                // An unlisted chunk is accepted only if its first audio packet is at 5.9 s or
                // later, near the end of the 6 s presentation.
                EXPECT_GE(fx::firstPts(scratch / "s", "a:0"), 5.9);
            }
            // And every listed name must exist on disk.
            for (const auto& name : listed) EXPECT_TRUE(onDisk.count(name)) << name;
            // A @duration template gives nominal times, and ffmpeg cuts audio
            // where its frames end, up to 0.2 s away from them: only the
            // timeline's audio times and the video times are exact.
            if (std::string(dir) == "dash-number" && group == 1) continue;
            startsMatchTheMedia(segments, group == 0 ? "v:0" : "a:0");
        }
    }
}

TEST_F(ClientFixturesTest, DashSingleFileListKeepsItsFirstSegment) {
    ASSERT_NO_FATAL_FAILURE(need("dash-list"));
    auto p = Presentation::open(fetcher, url("/dash-list/m.mpd"));
    auto boxes = fx::topBoxes(test::readFile(file("dash-list/m-stream0.mp4")));
    std::vector<std::int64_t> moofs;
    for (const auto& b : boxes)
        if (b.type == "moof" || b.type == "sidx" || b.type == "styp")
            if (moofs.empty() || b.offset > moofs.back() + 0) moofs.push_back(b.offset);
    auto segments = list(*p, 0, 0);
    ASSERT_EQ(segments.size(), 3u);
    // The initialisation range is read from the same file as the media, starting at byte 0.
    auto init = p->initSegment(0);
    ASSERT_TRUE(init);
    EXPECT_EQ(init->mediaUrl, url("/dash-list/m-stream0.mp4"));
    EXPECT_EQ(init->first, 0);
    // The first segment begins right after the initialisation data.
    EXPECT_EQ(segments[0].where.first, init->last + 1);
    for (std::size_t i = 1; i < segments.size(); ++i)
        EXPECT_EQ(segments[i].where.first, segments[i - 1].where.last + 1);
    // The last range ends at the file's last byte, so together with the chain above, the list
    // covers the whole file after the init data.
    EXPECT_EQ(segments.back().where.last + 1,
              static_cast<std::int64_t>(std::filesystem::file_size(file("dash-list/m-stream0.mp4"))));
    startsMatchTheMedia(segments, "v:0");
}

TEST_F(ClientFixturesTest, DashSegmentBaseReadsTheIndexOfTheFile) {
    ASSERT_NO_FATAL_FAILURE(need("dash-base"));
    auto bytes = test::readFile(file("dash-base/whole.mp4"));
    auto boxes = fx::topBoxes(bytes);
    std::int64_t moovEnd = -1, sidxAt = -1, sidxEnd = -1;
    std::vector<std::pair<std::int64_t, std::int64_t>> fragments;  // moof through its mdat
    for (const auto& b : boxes) {
        // Ends are inclusive: a box at offset 40 with size 100 ends at 139.
        if (b.type == "moov") moovEnd = b.offset + b.size - 1;
        if (b.type == "sidx") {
            sidxAt = b.offset;
            sidxEnd = b.offset + b.size - 1;
        }
        if (b.type == "moof") fragments.push_back({b.offset, -1});
        // An mdat closes the most recent moof, so each fragment spans from its moof through its
        // mdat; an mdat before any moof is ignored.
        if (b.type == "mdat" && !fragments.empty()) fragments.back().second = b.offset + b.size - 1;
    }
    // This check fails both when no sidx was found (-1) and when it sits at offset 0.
    ASSERT_GT(sidxAt, 0);
    ASSERT_EQ(fragments.size(), 3u);
    // The MPD is written at test time because the index and init ranges depend on the bytes ffmpeg
    // wrote; for example, a sidx at 800 of 52 bytes gives indexRange 800-851.
    nginx_->addFile("dash-base/m.mpd", fmt::format(R"(<?xml version="1.0"?>
<MPD xmlns="urn:mpeg:dash:schema:mpd:2011" type="static" mediaPresentationDuration="PT6S">
  <Period><AdaptationSet mimeType="video/mp4"><Representation id="v" bandwidth="1000" codecs="avc1.640015">
    <BaseURL>whole.mp4</BaseURL>
    <SegmentBase indexRange="{}-{}"><Initialization range="0-{}"/></SegmentBase>
  </Representation></AdaptationSet></Period></MPD>)",
                                                   sidxAt, sidxEnd, moovEnd));
    auto p = Presentation::open(fetcher, url("/dash-base/m.mpd"));
    auto segments = list(*p, 0, 0);
    ASSERT_EQ(segments.size(), fragments.size());
    for (std::size_t i = 0; i < segments.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(segments[i].where.mediaUrl, url("/dash-base/whole.mp4"));
        // The client's ranges must match the moof-to-mdat spans found by the test's own box
        // walker.
        EXPECT_EQ(segments[i].where.first, fragments[i].first);
        EXPECT_EQ(segments[i].where.last, fragments[i].second);
        // The init range must end where the moov box ends.
        EXPECT_EQ(segments[i].where.initLast, moovEnd);
        EXPECT_EQ(segments[i].durationMs, 2000);
    }
    startsMatchTheMedia(segments, "v:0");
}

}  // namespace
}  // namespace quarn::media::client
