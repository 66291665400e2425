// The media client following presentations that ffmpeg writes in real time,
// served by nginx: every segment is taken once, in order, without a gap.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "media/ClientFetchers.h"
#include "media/ClientFixtures.h"
#include "media/Presentation.h"
#include "support/ChildProcess.h"
#include "support/Nginx.h"
#include "support/WaitFor.h"

namespace quarn::media::client {
namespace {

namespace fx = test::client_fixtures;

// Drives the client like the media session does until `wanted` segments
// were taken (each fetched from the server) or the bound passed.
std::vector<Segment> record(Presentation& p, test::CurlFetcher& fetcher, std::size_t wanted,
                            std::chrono::seconds bound) {
    std::vector<Segment> taken;
    // A fixed deadline bounds the whole recording, however long each fetch takes.
    auto until = std::chrono::steady_clock::now() + bound;
    while (taken.size() < wanted && std::chrono::steady_clock::now() < until) {
        // The playlist is reloaded each round, before asking for due segments.
        p.refresh();
        Segment s;
        Next n;
        while ((n = p.next(0, s)) == Next::Segment && taken.size() < wanted) {
            try {
                // Only the segment's byte range of its media URL is fetched.
                auto body =
                    fetcher.fetch(s.where.mediaUrl, s.where.first, s.where.last, Resource::Media, 0).body;
                EXPECT_FALSE(body.empty());
            } catch (const FetchError& e) {
                // Listed or due, but not written yet: asked for again later.
                EXPECT_EQ(e.status, 404) << e.what();
                // Any status other than 404 ends the recording with what was taken.
                if (e.status != 404) return taken;
                // The presentation is told the segment is missing, so next returns it again later
                // instead of skipping it.
                p.missing(0);
                continue;
            }
            taken.push_back(s);
            // The client advances only after a successful fetch, so no segment is lost.
            p.advance(0);
        }
        if (n == Next::End) break;
        // Dropped would mean segments left the live window before they were taken.
        EXPECT_NE(n, Next::Dropped);
        // The wait hint is clamped to 10..2000 ms, so a zero hint cannot spin and a large hint
        // cannot outlast the bound.
        std::this_thread::sleep_for(
            std::chrono::milliseconds(std::clamp<std::int64_t>(p.minWaitMs(), 10, 2000)));
    }
    return taken;
}

// Numbers must rise by one and URLs must differ. The start gap, converted to seconds, must match
// the previous duration within 50 ms. For example, a gap of 180000 at timescale 90000 is 2.0 s
// against a durationMs of 2000.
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
    if (!fx::haveFfmpeg()) GTEST_SKIP() << "needs the package ffmpeg";
    test::Nginx nginx;
    auto dir = nginx.root() / "live";
    std::filesystem::create_directories(dir);
    auto args = fx::sources(120);
    // "-re" goes after "-y", before the first input, so ffmpeg reads at real speed. The program
    // path then becomes the first argument.
    args.insert(args.begin() + 4, "-re");
    args.insert(args.begin(), fx::kFfmpeg);
    // A 4-entry list with deleted segments keeps a moving window, which the client must follow
    // without gaps.
    for (std::string a : {"-f", "hls", "-hls_time", "2", "-hls_list_size", "4", "-hls_flags",
                          "delete_segments+program_date_time", "-hls_segment_filename"})
        args.push_back(a);
    args.push_back((dir / "s%d.ts").string());
    args.push_back((dir / "v.m3u8").string());
    test::ChildProcess ffmpeg(args, (nginx.root().parent_path() / "ffmpeg.log").string());
    ASSERT_TRUE(
        test::waitFor([&] { return std::filesystem::exists(dir / "v.m3u8"); }, std::chrono::seconds(30)));

    test::CurlFetcher fetcher;
    auto p = Presentation::open(fetcher, nginx.url("/live/v.m3u8"));
    EXPECT_TRUE(p->dynamic());
    p->select(0, 0);
    // Five 2 s segments need about 10 s of real time, well inside the bound.
    auto taken = record(*p, fetcher, 5, std::chrono::seconds(90));
    ASSERT_EQ(taken.size(), 5u);
    consecutive(taken);
    EXPECT_EQ(p->droppedFromWindow(0), 0);
    EXPECT_FALSE(p->stalled());
}

TEST(ClientLiveTest, FollowsALiveDashManifestThatFfmpegWrites) {
    if (!fx::haveFfmpeg()) GTEST_SKIP() << "needs the package ffmpeg";
    test::NginxConfig config;
    // The server's clock, as the manifest's UTCTiming names it.
    config.locations = "location = /time { default_type text/plain; return 200 $time_iso8601; }\n";
    test::Nginx nginx(config);
    auto dir = nginx.root() / "live";
    std::filesystem::create_directories(dir);
    auto args = fx::sources(120, false);
    // sources without audio has the same first four arguments, so "-re" lands in the same place.
    args.insert(args.begin() + 4, "-re");
    args.insert(args.begin(), fx::kFfmpeg);
    for (std::string a : {"-f", "dash", "-seg_duration", "2", "-window_size", "5", "-use_template", "1",
                          "-use_timeline", "1", "-utc_timing_url"})
        args.push_back(a);
    args.push_back(nginx.url("/time"));
    args.push_back((dir / "m.mpd").string());
    test::ChildProcess ffmpeg(args, (nginx.root().parent_path() / "ffmpeg.log").string());
    // Opening waits until a third chunk exists, so the manifest already lists segments.
    ASSERT_TRUE(test::waitFor([&] { return std::filesystem::exists(dir / "chunk-stream0-00002.m4s"); },
                              std::chrono::seconds(30)));

    test::CurlFetcher fetcher;
    auto p = Presentation::open(fetcher, nginx.url("/live/m.mpd"));
    EXPECT_TRUE(p->dynamic());
    p->select(0, 0);
    auto taken = record(*p, fetcher, 5, std::chrono::seconds(90));
    ASSERT_EQ(taken.size(), 5u);
    consecutive(taken);
    // No segment was dropped from the window while recording.
    EXPECT_EQ(p->droppedFromWindow(0), 0);
}

}  // namespace
}  // namespace quarn::media::client
