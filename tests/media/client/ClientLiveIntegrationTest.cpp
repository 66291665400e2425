// The media client following presentations that ffmpeg writes in real time,
// served by nginx: every segment is taken once, in order, without a gap.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "media/client/ClientFetchers.h"
#include "media/client/Presentation.h"
#include "support/LiveFfmpeg.h"
#include "support/MediaFixtures.h"
#include "support/Nginx.h"
#include "support/WaitFor.h"

namespace quarn::media::client {
namespace {

// Drives the client like the media session does until `wanted` segments
// were taken (each fetched from the server) or the bound passed.
std::vector<Segment> record(Presentation& p, test::CurlFetcher& fetcher, std::size_t wanted,
                            std::chrono::seconds bound) {
    std::vector<Segment> taken;
    auto until = std::chrono::steady_clock::now() + bound;
    while (taken.size() < wanted && std::chrono::steady_clock::now() < until) {
        p.refresh();
        Segment s;
        Next n;
        while ((n = p.next(0, s)) == Next::Segment && taken.size() < wanted) {
            try {
                auto body =
                    fetcher.fetch(s.where.mediaUrl, s.where.first, s.where.last, Resource::Media, 0).body;
                EXPECT_FALSE(body.empty());
            } catch (const FetchError& e) {
                // Listed or due, but not written yet: asked for again later.
                EXPECT_EQ(e.status, 404) << e.what();
                if (e.status != 404) return taken;
                p.missing(0);
                continue;
            }
            taken.push_back(s);
            p.advance(0);
        }
        if (n == Next::End) break;
        EXPECT_NE(n, Next::Dropped);
        std::this_thread::sleep_for(
            std::chrono::milliseconds(std::clamp<std::int64_t>(p.minWaitMs(), 10, 2000)));
    }
    return taken;
}

void consecutive(const std::vector<Segment>& taken) {
    for (std::size_t i = 1; i < taken.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(taken[i].number, taken[i - 1].number + 1);
        EXPECT_NE(taken[i].where.mediaUrl, taken[i - 1].where.mediaUrl);
        EXPECT_NEAR(static_cast<double>(taken[i].start - taken[i - 1].start) /
                        static_cast<double>(taken[i].timescale),
                    static_cast<double>(taken[i - 1].durationMs) / 1000, 0.05);
    }
}

TEST(ClientLiveTest, FollowsALiveHlsPlaylistThatFfmpegWrites) {
    if (test::mediaFixtures().empty()) GTEST_SKIP() << "needs ffmpeg (Debian package ffmpeg)";
    test::Nginx nginx;
    test::LiveFfmpeg live(nginx, {.format = test::LiveFormat::hls, .window = 4});
    ASSERT_TRUE(live.ready());

    test::CurlFetcher fetcher;
    auto p = Presentation::open(fetcher, live.url());
    EXPECT_TRUE(p->dynamic());
    p->select(0, 0);
    auto taken = record(*p, fetcher, 5, std::chrono::seconds(90));
    ASSERT_EQ(taken.size(), 5u);
    consecutive(taken);
    EXPECT_EQ(p->droppedFromWindow(0), 0);
    EXPECT_FALSE(p->stalled());
}

TEST(ClientLiveTest, FollowsALiveDashManifestThatFfmpegWrites) {
    if (test::mediaFixtures().empty()) GTEST_SKIP() << "needs ffmpeg (Debian package ffmpeg)";
    test::NginxConfig config;
    // The server's clock, as the manifest's UTCTiming names it.
    config.locations = "location = /time { default_type text/plain; return 200 $time_iso8601; }\n";
    test::Nginx nginx(config);
    test::LiveFfmpeg live(
        nginx,
        {.format = test::LiveFormat::dash, .window = 5, .audio = false, .timeUrl = nginx.url("/time")});
    ASSERT_TRUE(live.ready());

    test::CurlFetcher fetcher;
    auto p = Presentation::open(fetcher, live.url());
    EXPECT_TRUE(p->dynamic());
    p->select(0, 0);
    auto taken = record(*p, fetcher, 5, std::chrono::seconds(90));
    ASSERT_EQ(taken.size(), 5u);
    consecutive(taken);
    EXPECT_EQ(p->droppedFromWindow(0), 0);
}

}  // namespace
}  // namespace quarn::media::client
