/*
 * Exercises Presentation over HLS playlists and DASH manifests served from a MemoryFetcher, an
 * in-memory map of files and redirects that also logs each request, with a FakeClock whose now
 * field the live tests move by hand. Each test opens through openWith, selects a quality per
 * group, then pulls segments with next and moves on with advance. next alone leaves the cursor
 * where it is, so the same segment comes back until advance, skip or missing is called. Live tests
 * interleave those pulls with clock steps of minWaitMs and refresh calls, rewriting the served
 * manifest between reloads to play the server's part.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>

#include "media/client/ClientFetchers.h"
#include "media/client/Presentation.h"

namespace quarn::media::client {
namespace {

using test::FakeClock;
using test::MemoryFetcher;

// Wraps Presentation::open with OpenOptions: the clock defaults to null, and fromOldest sets
// liveFromOldest, which the live tests use to begin at the oldest entry of the window rather than
// near the live edge.
std::unique_ptr<Presentation> openWith(MemoryFetcher& f, const std::string& url,
                                       const FakeClock* clock = nullptr, bool fromOldest = false) {
    OpenOptions options;
    options.clock = clock;
    options.liveFromOldest = fromOldest;
    return Presentation::open(f, url, options);
}

// All segments of a group on demand, in order.
std::vector<Segment> drain(Presentation& p, int group, std::size_t limit = 1000) {
    std::vector<Segment> out;
    Segment s;
    // The limit bounds the loop if a presentation never ends; any answer other than Segment must
    // be End, so NotReady or Dropped on demand content records a failure.
    while (out.size() < limit) {
        auto n = p.next(group, s);
        if (n != Next::Segment) {
            EXPECT_EQ(n, Next::End);
            break;
        }
        out.push_back(s);
        // next does not move the cursor, so without advance the loop would collect the same
        // segment until the limit.
        p.advance(group);
    }
    return out;
}

// ---------------------------------------------------------------- HLS

const char* kMaster =
    "#EXTM3U\n"
    "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"en\",LANGUAGE=\"en\",URI=\"audio.m3u8\"\n"
    "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"s\",NAME=\"de\",LANGUAGE=\"de\",URI=\"subs.m3u8\"\n"
    "#EXT-X-STREAM-INF:BANDWIDTH=500000,RESOLUTION=320x180,AUDIO=\"a\"\n"
    "lo.m3u8\n"
    "#EXT-X-STREAM-INF:BANDWIDTH=900000,CODECS=\"avc1.64001f,mp4a.40.2\",RESOLUTION=640x360,AUDIO=\"a\"\n"
    "hi.m3u8\n"
    "#EXT-X-I-FRAME-STREAM-INF:BANDWIDTH=90000,URI=\"iframes.m3u8\"\n"
    "#EXT-X-STREAM-INF:BANDWIDTH=2000000\n"
    "gone.m3u8\n";

// The master is reached through a redirect, so every relative URI must resolve against the
// redirected address, as each expected URL checks. Of its four variants the I-frame one is left
// out, and the third points at a playlist that is not served, so it is kept but marked unusable.
TEST(HlsPresentationTest, MasterGroupsQualitiesAndSegments) {
    MemoryFetcher f;
    f.redirects["http://h.test/m.m3u8"] = "http://cdn.test/x/m.m3u8";
    f.files["http://cdn.test/x/m.m3u8"] = kMaster;
    f.files["http://cdn.test/x/lo.m3u8"] =
        "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\nlo0.ts\n#EXT-X-ENDLIST\n";
    // hi numbers from MEDIA-SEQUENCE 10 and covers a byte range whose offset is implied by the one
    // before, a discontinuity that switches both key and map, a gap, and a switch to SAMPLE-AES.
    f.files["http://cdn.test/x/hi.m3u8"] =
        "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:10\n#EXT-X-PLAYLIST-TYPE:VOD\n"
        "#EXT-X-MAP:URI=\"init.mp4\"\n"
        "#EXT-X-KEY:METHOD=AES-128,URI=\"k.bin\"\n"
        "#EXTINF:2,\n#EXT-X-BYTERANGE:100@0\nhi.mp4\n"
        "#EXTINF:2,\n#EXT-X-BYTERANGE:50\nhi.mp4\n"
        "#EXT-X-DISCONTINUITY\n"
        "#EXT-X-KEY:METHOD=AES-128,URI=\"k2.bin\",IV=0x000102030405060708090a0b0c0d0e0f\n"
        "#EXT-X-MAP:URI=\"init2.mp4\",BYTERANGE=\"10@5\"\n"
        "#EXTINF:1.5,\nhi2.m4s\n"
        "#EXT-X-GAP\n#EXTINF:2,\nmissing.m4s\n"
        "#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"k3.bin\"\n"
        "#EXTINF:2,\nhi4.m4s\n"
        "#EXT-X-ENDLIST\n";
    f.files["http://cdn.test/x/audio.m3u8"] =
        "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\na0.aac\n#EXTINF:2,\na1.aac\n#EXT-X-ENDLIST\n";
    f.files["http://cdn.test/x/subs.m3u8"] =
        "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\ns0.vtt\n#EXT-X-ENDLIST\n";

    auto p = openWith(f, "http://h.test/m.m3u8");
    EXPECT_TRUE(p->hls());
    EXPECT_FALSE(p->dynamic());
    EXPECT_EQ(p->durationMs(), 2000);  // of the first variant read
    ASSERT_EQ(p->groups().size(), 3u);
    const auto& variants = p->groups()[0];
    ASSERT_EQ(variants.qualities.size(), 3u);  // the I-frame playlist is no variant
    // lo lists .ts segments and no CODECS, and comes out as video/mp2t with an empty codec string.
    EXPECT_EQ(variants.qualities[0].mime, "video/mp2t");
    EXPECT_EQ(variants.qualities[0].codecs, "");
    EXPECT_EQ(variants.qualities[0].playlistUrl, "http://cdn.test/x/lo.m3u8");
    EXPECT_EQ(variants.qualities[1].mime, "video/mp4");
    EXPECT_EQ(variants.qualities[1].width, 640);
    EXPECT_EQ(variants.qualities[1].bandwidth, 900000);
    EXPECT_FALSE(variants.qualities[1].unusable);
    EXPECT_TRUE(variants.qualities[2].unusable);  // its playlist is not there
    EXPECT_TRUE(variants.protectedContent);       // one segment is sample-encrypted
    EXPECT_EQ(p->groups()[1].language, "en");
    EXPECT_EQ(p->groups()[1].qualities[0].mime, "audio/aac");
    EXPECT_FALSE(p->groups()[1].protectedContent);
    EXPECT_EQ(p->groups()[2].language, "de");
    EXPECT_EQ(p->groups()[2].qualities[0].mime, "text/vtt");
    // Selecting the unusable quality, or a group index past the three that exist, throws
    // ManifestError.
    EXPECT_THROW(p->select(0, 2), ManifestError);
    EXPECT_THROW(p->select(5, 0), ManifestError);

    p->select(0, 1);
    // hi has an EXT-X-MAP, so its init segment is a separate resource, under the first key with
    // AES-128 (encryption 1).
    EXPECT_FALSE(p->initIsMedia(0));
    auto init = p->initSegment(0);
    ASSERT_TRUE(init);
    EXPECT_EQ(init->mediaUrl, "http://cdn.test/x/init.mp4");
    EXPECT_EQ(init->keyUrl, "http://cdn.test/x/k.bin");
    EXPECT_EQ(init->encryption, 1);

    auto segments = drain(*p, 0);
    ASSERT_EQ(segments.size(), 4u);  // the gap is never handed out
    // Starts are in microseconds: 0, 2 s, 4 s, then 4 s + 1.5 s + the 2 s gap = 7.5 s, so the gap
    // still moves the timeline while its number 13 is never handed out. Byte range 50 with no
    // offset follows 100@0, giving 100..149; without a range last is -1. The IV ends in the
    // sequence number (10, 11, 14) except where IV is given.
    struct Expected {
        std::int64_t number;
        const char* url;
        std::int64_t first, last;
        std::int64_t startUs;
        std::int64_t durationMs;
        const char* key;
        int encryption;
        std::uint8_t ivLast;
        const char* init;
        std::int64_t discontinuity;
    } expected[] = {
        {10, "hi.mp4", 0, 99, 0, 2000, "k.bin", 1, 10, "init.mp4", 0},
        {11, "hi.mp4", 100, 149, 2000000, 2000, "k.bin", 1, 11, "init.mp4", 0},
        {12, "hi2.m4s", 0, -1, 4000000, 1500, "k2.bin", 1, 0x0f, "init2.mp4", 1},
        {14, "hi4.m4s", 0, -1, 7500000, 2000, "k3.bin", 2, 14, "init2.mp4", 1},
    };
    for (std::size_t i = 0; i < segments.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& s = segments[i];
        const auto& e = expected[i];
        EXPECT_EQ(s.number, e.number);
        EXPECT_EQ(s.where.mediaUrl, std::string("http://cdn.test/x/") + e.url);
        EXPECT_EQ(s.where.first, e.first);
        EXPECT_EQ(s.where.last, e.last);
        EXPECT_EQ(s.start, e.startUs);
        EXPECT_EQ(s.timescale, 1000000);
        EXPECT_EQ(s.durationMs, e.durationMs);
        EXPECT_EQ(s.where.encryption, e.encryption);
        EXPECT_EQ(s.where.iv[15], e.ivLast);
        EXPECT_EQ(s.where.initUrl, std::string("http://cdn.test/x/") + e.init);
        EXPECT_EQ(s.where.discontinuity, e.discontinuity);
        // keyUrl is compared only for AES-128 rows; the SAMPLE-AES row's key is not checked.
        if (e.encryption == 1) {
            EXPECT_EQ(s.where.keyUrl, std::string("http://cdn.test/x/") + e.key);
        }
    }
    // Without an IV attribute the IV is the sequence number, big-endian.
    EXPECT_EQ(segments[1].where.iv[14], 0);
    // The explicit IV attribute is used byte for byte; the map's BYTERANGE 10@5 gives init bytes 5
    // to 14.
    EXPECT_EQ(segments[2].where.iv[0], 0x00);
    EXPECT_EQ(segments[2].where.iv[1], 0x01);
    EXPECT_EQ(segments[2].where.initFirst, 5);
    EXPECT_EQ(segments[2].where.initLast, 14);

    // audio.m3u8 has no map, so its first media segment serves as the init segment.
    p->select(1, 0);
    EXPECT_TRUE(p->initIsMedia(1));
    auto first = p->initSegment(1);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->mediaUrl, "http://cdn.test/x/a0.aac");
    // 2.5 s falls in the second 2 s segment, a1.aac, which next then returns.
    p->seek(1, 2.5);
    Segment s;
    ASSERT_EQ(p->next(1, s), Next::Segment);
    EXPECT_EQ(s.where.mediaUrl, "http://cdn.test/x/a1.aac");
    // Group 0 was drained to its end above, so nothing is left to look ahead to.
    auto upcoming = p->upcoming(0, 3);
    EXPECT_TRUE(upcoming.empty());
}

// A media playlist opened directly becomes a single group; its duration is the sum of its EXTINF
// values, 3 × 4 s = 12000 ms.
TEST(HlsPresentationTest, MediaPlaylistGivenDirectlyIsOneGroup) {
    MemoryFetcher f;
    f.files["http://h.test/v.m3u8"] =
        "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXTINF:4,\na.ts\n#EXTINF:4,\nb.ts\n#EXTINF:4,\nc.ts\n#EXT-X-"
        "ENDLIST\n";
    auto p = openWith(f, "http://h.test/v.m3u8");
    ASSERT_EQ(p->groups().size(), 1u);
    EXPECT_EQ(p->durationMs(), 12000);
    p->select(0, 0);
    // upcoming looks past the current segment: with the cursor on a.ts the one after it is b.ts.
    auto next = p->upcoming(0, 1);
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].mediaUrl, "http://h.test/b.ts");
    EXPECT_EQ(drain(*p, 0).size(), 3u);
    EXPECT_EQ(f.requests.size(), 1u);  // the one playlist, read once
}

// Only HLS and DASH are opened: Smooth Streaming is refused with its own message, unrecognized
// text and a non-HTTP scheme with ManifestError, and a URL with no file behind it with FetchError.
TEST(HlsPresentationTest, RefusesOtherManifests) {
    MemoryFetcher f;
    f.files["http://h.test/ss"] = "<?xml version=\"1.0\"?><SmoothStreamingMedia MajorVersion=\"2\"/>";
    f.files["http://h.test/html"] = "<html></html>";
    try {
        openWith(f, "http://h.test/ss");
        ADD_FAILURE();
    } catch (const ManifestError& e) {
        EXPECT_STREQ(e.what(), "Smooth Streaming is not supported");
    }
    EXPECT_THROW(openWith(f, "http://h.test/html"), ManifestError);
    EXPECT_THROW(openWith(f, "ftp://h.test/x.m3u8"), ManifestError);
    EXPECT_THROW(openWith(f, "http://h.test/none"), FetchError);
}

// A live playlist that the test moves on: `count` segments from `first`, 2 s each.
std::string window(std::int64_t first, int count, bool endList = false, bool dates = false) {
    // Each segment s<N>.ts lasts 2 s; with dates it carries a program date 2·N seconds past the
    // base minute, zero-padded, so segment 61 gets 122 s, written as minute 02 and second 02.
    std::string t = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:" + std::to_string(first) + "\n";
    for (int i = 0; i < count; ++i) {
        if (dates)
            t += "#EXT-X-PROGRAM-DATE-TIME:2024-01-01T00:" +
                 std::string((first + i) * 2 / 60 < 10 ? "0" : "") + std::to_string((first + i) * 2 / 60) +
                 ":" + ((first + i) * 2 % 60 < 10 ? "0" : "") + std::to_string((first + i) * 2 % 60) + "Z\n";
        t += "#EXTINF:2.000,\ns" + std::to_string(first + i) + ".ts\n";
    }
    if (endList) t += "#EXT-X-ENDLIST\n";
    return t;
}

// Fixture for one live media playlist at a fixed URL, with the fetcher and clock shared by the
// presentation under test.
class HlsLiveTest : public ::testing::Test {
protected:
    const std::string url = "http://live.test/v.m3u8";
    MemoryFetcher f;
    FakeClock clock;

    // The server publishes segment `last` at second 2 * last; its window is 6 segments.
    void publishUpTo(std::int64_t last, bool endList = false) {
        // For last 20 the window is 15..20; early on it is clamped at 0 and shorter.
        std::int64_t first = std::max<std::int64_t>(0, last - 5);
        f.files[url] = window(first, static_cast<int>(last - first + 1), endList);
    }

    // Takes what is available, then moves the clock by `stepMs`.
    std::vector<std::int64_t> takeAll(Presentation& p) {
        // Pulls group 0 until next answers anything but Segment, advancing after each and
        // returning the numbers taken.
        std::vector<std::int64_t> taken;
        Segment s;
        while (p.next(0, s) == Next::Segment) {
            taken.push_back(s.number);
            p.advance(0);
        }
        return taken;
    }
};

// Follows the live edge for 80 s of simulated time while the server adds a segment every 2 s,
// checking that numbers are consecutive and starts stay 2 s apart across reloads.
TEST_F(HlsLiveTest, CursorAdvancesOneSegmentPerTargetDurationWithoutDuplicateOrSkip) {
    f.liveMisses = true;
    std::int64_t last = 20;
    publishUpTo(last);
    auto p = openWith(f, url, &clock);
    EXPECT_TRUE(p->dynamic());
    EXPECT_EQ(p->durationMs(), 0);
    p->select(0, 0);
    Segment s;
    // Three target durations from the end: 6 s before the end of s20 is the start of s18.
    ASSERT_EQ(p->next(0, s), Next::Segment);
    EXPECT_EQ(s.number, 18);
    std::vector<std::int64_t> numbers;
    std::vector<std::int64_t> starts;
    const std::int64_t begin = clock.now;
    while (clock.now - begin < 80000) {
        for (; p->next(0, s) == Next::Segment; p->advance(0)) {
            numbers.push_back(s.number);
            starts.push_back(s.start);
        }
        // minWaitMs is the time until the next reload is due; here it stays within one target
        // duration.
        std::int64_t wait = p->minWaitMs();
        EXPECT_GT(wait, 0);
        EXPECT_LE(wait, 2000);
        clock.now += wait;
        // The server adds one segment every two seconds.
        std::int64_t due = 20 + (clock.now - begin) / 2000;
        // The window is rewritten only when a new segment is due, so some reloads see an unchanged
        // playlist.
        if (due > last) publishUpTo(last = due);
        p->refresh();
    }
    // When the loop stops, the newest segment may be listed but not yet taken; next then answers
    // Segment and it is left out of the count. Otherwise 18..last were all taken, last − 18 + 1
    // numbers.
    ASSERT_EQ(numbers.size(), static_cast<std::size_t>(last - 18 + (p->next(0, s) == Next::Segment ? 0 : 1)));
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        EXPECT_EQ(numbers[i], 18 + static_cast<std::int64_t>(i));
        EXPECT_EQ(starts[i], starts[0] + 2000000 * static_cast<std::int64_t>(i));
    }
    // Reloading every minWaitMs kept the cursor inside the window, so nothing fell out unseen.
    EXPECT_EQ(p->droppedFromWindow(0), 0);
    EXPECT_FALSE(p->stalled());
    // Starts stay continuous across reloads while the window slides.
    publishUpTo(last, true);
    clock.now += 2000;
    p->refresh();
    takeAll(*p);
    // ENDLIST makes the playlist end; after its last segment next gives End, and that end is not
    // counted as a stall.
    EXPECT_EQ(p->next(0, s), Next::End);
    EXPECT_FALSE(p->stalled());
}

// A reload is due one target duration after a changed playlist and half of one after an unchanged
// one; a refresh before the due time sends no request.
TEST_F(HlsLiveTest, ReloadsAfterTargetDurationAndHalfOfItWhenUnchanged) {
    publishUpTo(10);
    auto p = openWith(f, url, &clock);
    p->select(0, 0);
    EXPECT_EQ(p->minWaitMs(), 2000);
    clock.now += 2000;
    std::size_t before = f.requests.size();
    p->refresh();
    EXPECT_EQ(f.requests.size(), before + 1);
    EXPECT_EQ(p->minWaitMs(), 1000);  // the playlist did not change
    // 999 ms into the 1000 ms wait, refresh is still early and fetches nothing.
    clock.now += 999;
    p->refresh();
    EXPECT_EQ(f.requests.size(), before + 1);
    clock.now += 1;
    // At exactly the due time the reload goes out, and because the playlist changed the wait is
    // back to 2000.
    publishUpTo(11);
    p->refresh();
    EXPECT_EQ(f.requests.size(), before + 2);
    EXPECT_EQ(p->minWaitMs(), 2000);
}

// A playlist that never changes: next gives NotReady at every reload for 29 s after everything was
// taken; at 30 s the presentation ends and reports stalled.
TEST_F(HlsLiveTest, PlaylistThatStopsMovingEndsAsStalled) {
    publishUpTo(10);
    auto p = openWith(f, url, &clock);
    p->select(0, 0);
    takeAll(*p);
    Segment s;
    std::int64_t start = clock.now;
    while (clock.now - start < 29000) {
        EXPECT_EQ(p->next(0, s), Next::NotReady);
        clock.now += p->minWaitMs();
        p->refresh();
    }
    clock.now = start + 30000;
    p->refresh();
    EXPECT_EQ(p->next(0, s), Next::End);
    EXPECT_TRUE(p->stalled());
}

// Opened on window 5..10, the start is s8: s10 ends at 22 s, and 6 s back is 16 s, the start of
// s8.
TEST_F(HlsLiveTest, FallingBehindTheWindowIsReportedAsDropped) {
    publishUpTo(10);
    auto p = openWith(f, url, &clock);
    p->select(0, 0);
    Segment s;
    ASSERT_EQ(p->next(0, s), Next::Segment);
    EXPECT_EQ(s.number, 8);
    EXPECT_TRUE(s.listed);
    publishUpTo(30);  // the window is now 25..30
    clock.now += 2000;
    p->refresh();
    // What was listed before and not taken yet is still offered, the server
    // may still have it; what was never seen is dropped.
    for (std::int64_t number : {8, 9, 10}) {
        ASSERT_EQ(p->next(0, s), Next::Segment);
        EXPECT_EQ(s.number, number);
        EXPECT_FALSE(s.listed);
        p->advance(0);
    }
    // 11 to 24 were never listed to this client: Dropped is answered, they count as 14 dropped,
    // and the next call gives 25.
    EXPECT_EQ(p->next(0, s), Next::Dropped);
    EXPECT_EQ(p->droppedFromWindow(0), 14);
    ASSERT_EQ(p->next(0, s), Next::Segment);
    EXPECT_EQ(s.number, 25);
    EXPECT_TRUE(s.listed);
}

// With fromOldest the cursor starts at s5, the oldest of 5..10. continueAfter(n) is accepted when
// n + 1 is listed or is the next number to come, 11: after 4 gives 5, after 10 waits on 11, while
// after 3 and after 11 fall outside and are refused.
TEST_F(HlsLiveTest, ResumingStartsAtTheOldestEntryAndContinuesAfterANumber) {
    publishUpTo(10);
    auto p = openWith(f, url, &clock, true);
    p->select(0, 0);
    Segment s;
    ASSERT_EQ(p->next(0, s), Next::Segment);
    EXPECT_EQ(s.number, 5);
    struct Case {
        std::int64_t after;
        bool accepted;
        std::int64_t next;
    } cases[] = {
        {7, true, 8},   {4, true, 5},   {3, false, 0}, {9, true, 10},
        {10, true, 11}, {11, false, 0}, {0, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.after);
        EXPECT_EQ(p->continueAfter(0, c.after), c.accepted);
        if (!c.accepted) continue;
        auto n = p->next(0, s);
        // A next number past 10, the newest listed, is not out yet, so next gives NotReady.
        if (c.next <= 10) {
            ASSERT_EQ(n, Next::Segment);
            EXPECT_EQ(s.number, c.next);
        } else {
            EXPECT_EQ(n, Next::NotReady);
        }
    }
}

// Each missing call holds the current segment back until the next reload; three times it is
// offered again, and the fourth gives it up as one dropped segment and moves on to the following
// number.
TEST_F(HlsLiveTest, MissingSegmentWaitsForTheNextReloadAndIsGivenUpAfterRetries) {
    publishUpTo(10);
    auto p = openWith(f, url, &clock);
    p->select(0, 0);
    Segment s;
    ASSERT_EQ(p->next(0, s), Next::Segment);
    std::int64_t missing = s.number;
    for (int attempt = 0; attempt < 3; ++attempt) {
        SCOPED_TRACE(attempt);
        p->missing(0);
        EXPECT_EQ(p->next(0, s), Next::NotReady);
        // Waiting minWaitMs makes the reload due, so refresh fetches and the segment is retried.
        clock.now += p->minWaitMs();
        p->refresh();
        ASSERT_EQ(p->next(0, s), Next::Segment);
        EXPECT_EQ(s.number, missing);
    }
    p->missing(0);
    EXPECT_EQ(p->droppedFromWindow(0), 1);
    ASSERT_EQ(p->next(0, s), Next::Segment);
    EXPECT_EQ(s.number, missing + 1);
}

// An encoder restarted before segment 4 (a tag before it); the window of four
// moves on until the tag has scrolled out. Each segment keeps the
// discontinuity number it had when first listed, whether the playlist counts
// the tags that left it (EXT-X-DISCONTINUITY-SEQUENCE) or not, and a reload
// that shares no entry with the one before starts a run of its own.
TEST_F(HlsLiveTest, ASegmentKeepsTheDiscontinuityItWasFirstListedWith) {
    // Builds the window first..last with the DISCONTINUITY tag before s4 while s4 is listed; with
    // counted the sequence reads 1 once first > 4, the tag having left the top.
    auto windowOf = [](std::int64_t first, std::int64_t last, bool counted) {
        std::string t =
            "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:" + std::to_string(first) + "\n";
        if (counted) t += "#EXT-X-DISCONTINUITY-SEQUENCE:" + std::string(first > 4 ? "1" : "0") + "\n";
        for (std::int64_t n = first; n <= last; ++n) {
            if (n == 4) t += "#EXT-X-DISCONTINUITY\n";
            t += "#EXTINF:2.000,\ns" + std::to_string(n) + ".ts\n";
        }
        return t;
    };
    for (bool counted : {false, true}) {
        SCOPED_TRACE(counted ? "with a discontinuity sequence" : "without");
        // The first window is 0..3 and the live start is s1 (s3 ends at 8 s, 6 s back is 2 s), so
        // s0 is never taken and runs ends up holding 1..12, twelve entries.
        f.files[url] = windowOf(0, 3, counted);
        clock.now = 0;
        auto p = openWith(f, url, &clock);
        p->select(0, 0);
        std::map<std::int64_t, std::int64_t> runs;  // discontinuity by number
        Segment s;
        for (std::int64_t last = 4; last <= 12; ++last) {
            for (; p->next(0, s) == Next::Segment; p->advance(0)) runs[s.number] = s.where.discontinuity;
            f.files[url] = windowOf(last - 3, last, counted);
            clock.now += 2000;
            p->refresh();
        }
        for (; p->next(0, s) == Next::Segment; p->advance(0)) runs[s.number] = s.where.discontinuity;
        ASSERT_EQ(runs.size(), 12u);
        // Values are relative: the base is whatever s1 got, and only the step of one at s4 is
        // checked.
        const std::int64_t base = runs.begin()->second;
        for (const auto& [number, discontinuity] : runs)
            EXPECT_EQ(discontinuity, base + (number >= 4 ? 1 : 0)) << "segment " << number;

        // Nothing in common with the last reload: what was missed may hold a restart.
        f.files[url] = windowOf(30, 33, counted);
        clock.now += 2000;
        p->refresh();
        // 30..33 shares nothing with 9..12, so the gap is reported as dropped and s30 opens a new
        // run above base + 1.
        EXPECT_EQ(p->next(0, s), Next::Dropped);
        ASSERT_EQ(p->next(0, s), Next::Segment);
        EXPECT_EQ(s.number, 30);
        EXPECT_GT(s.where.discontinuity, base + 1);
    }
}

// Video numbers 100..105 are dated 2·N s; audio numbers 50..55 are dated (99 + i)·2 s, so audio 50
// lines up with video 99. Video starts at 103 (s105 ends at 212 s, 6 s back is 206 s), and audio
// starts at the segment dated 206 s: i = 4, number 54.
TEST_F(HlsLiveTest, RenditionsStartInStepByProgramDate) {
    f.files["http://live.test/m.m3u8"] =
        "#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"a\",URI=\"a.m3u8\"\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=1,AUDIO=\"a\"\nv.m3u8\n";
    f.files["http://live.test/v.m3u8"] = window(100, 6, false, true);
    // The audio playlist numbers its segments differently and lags by one.
    std::string audio = window(50, 6, false, false);
    std::string dated = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:50\n";
    for (int i = 0; i < 6; ++i) {
        std::int64_t second = (99 + i) * 2;
        dated += "#EXT-X-PROGRAM-DATE-TIME:" +
                 fmt::format("2024-01-01T00:{:02d}:{:02d}Z\n", second / 60, second % 60) +
                 "#EXTINF:2.000,\na" + std::to_string(50 + i) + ".ts\n";
    }
    f.files["http://live.test/a.m3u8"] = dated;
    auto p = openWith(f, "http://live.test/m.m3u8", &clock);
    p->select(0, 0);
    p->select(1, 0);
    Segment video, audioSegment;
    ASSERT_EQ(p->next(0, video), Next::Segment);
    EXPECT_EQ(video.number, 103);  // starts 6 s, three target durations, before the end
    ASSERT_EQ(p->next(1, audioSegment), Next::Segment);
    EXPECT_EQ(audioSegment.number, 54);  // dated like video segment 103
}

// ---------------------------------------------------------------- DASH

const std::string kMpdUrl = "http://d.test/a/m.mpd";

// Two periods: the first lasts 6 s with a template timeline whose open repeat (r = -1) stops at
// the period end, times offset by presentationTimeOffset 500 in timescale 1000 and numbers from 7;
// the second uses a SegmentList of byte ranges in one file.
TEST(DashPresentationTest, MultiPeriodTimelineAndListAddressing) {
    MemoryFetcher f;
    f.files[kMpdUrl] = R"(<MPD type="static" mediaPresentationDuration="PT10S">
      <Period id="one" duration="PT6S">
        <AdaptationSet id="3" mimeType="video/mp4" lang="und">
          <SegmentTemplate timescale="1000" presentationTimeOffset="500" startNumber="7"
                           media="$RepresentationID$/$Number%03d$-$Time$.m4s" initialization="$RepresentationID$/i.mp4">
            <SegmentTimeline><S t="500" d="2000" r="-1"/></SegmentTimeline>
          </SegmentTemplate>
          <Representation id="lo" bandwidth="100" width="320" height="180" codecs="avc1.4d400d"/>
          <Representation id="hi" bandwidth="200" width="640" height="360" codecs="avc1.4d401e"/>
        </AdaptationSet>
        <AdaptationSet id="4" mimeType="audio/mp4"><ContentProtection schemeIdUri="urn:x"/>
          <Representation id="a" bandwidth="64"><SegmentTemplate media="$Number$.m4s" duration="2"/></Representation>
        </AdaptationSet>
      </Period>
      <Period id="two">
        <AdaptationSet mimeType="video/mp4"><Representation id="v" bandwidth="1"><BaseURL>all.mp4</BaseURL>
          <SegmentList timescale="10" duration="20"><Initialization range="0-99"/>
            <SegmentURL mediaRange="100-199"/><SegmentURL mediaRange="200-299"/></SegmentList>
        </Representation></AdaptationSet>
      </Period></MPD>)";
    auto p = openWith(f, kMpdUrl);
    EXPECT_FALSE(p->hls());
    EXPECT_EQ(p->durationMs(), 10000);
    EXPECT_EQ(p->periodCount(), 2u);
    EXPECT_FALSE(p->lastPeriod());
    ASSERT_EQ(p->groups().size(), 2u);
    // numericId takes the AdaptationSet id attribute, 3 here.
    EXPECT_EQ(p->groups()[0].numericId, 3);
    EXPECT_EQ(p->groups()[0].language, "und");
    EXPECT_EQ(p->groups()[0].qualities[1].id, "hi");
    EXPECT_EQ(p->groups()[0].qualities[1].codecs, "avc1.4d401e");
    EXPECT_FALSE(p->groups()[0].protectedContent);
    // ContentProtection on the audio set marks only that group protected.
    EXPECT_TRUE(p->groups()[1].protectedContent);

    p->select(0, 1);
    // The offset comes as a pair of value and timescale, 500 in 1000.
    EXPECT_EQ(p->presentationTimeOffset(0), (std::pair<std::int64_t, std::int64_t>(500, 1000)));
    auto init = p->initSegment(0);
    ASSERT_TRUE(init);
    // $RepresentationID$ is filled with the selected id hi, and the result resolves against the
    // manifest's directory.
    EXPECT_EQ(init->mediaUrl, "http://d.test/a/hi/i.mp4");
    auto segments = drain(*p, 0);
    ASSERT_EQ(segments.size(), 3u);  // r = -1 closed by the period's end
    for (std::size_t i = 0; i < segments.size(); ++i) {
        SCOPED_TRACE(i);
        // Times go 500, 2500, 4500 in timescale 1000; $Number%03d$ pads 7 to 007, and $Time$
        // writes the raw timeline time.
        std::int64_t t = 500 + 2000 * static_cast<std::int64_t>(i);
        EXPECT_EQ(segments[i].number, 7 + static_cast<std::int64_t>(i));
        EXPECT_EQ(segments[i].start, t);
        EXPECT_EQ(segments[i].timescale, 1000);
        EXPECT_EQ(segments[i].durationMs, 2000);
        EXPECT_EQ(segments[i].where.mediaUrl, fmt::format("http://d.test/a/hi/{:03d}-{}.m4s", 7 + i, t));
        EXPECT_EQ(segments[i].where.initUrl, "http://d.test/a/hi/i.mp4");
    }
    // 3.0 s into the period falls in the second segment, 2 to 4 s after the offset, number 8.
    p->seek(0, 3.0);
    Segment s;
    ASSERT_EQ(p->next(0, s), Next::Segment);
    EXPECT_EQ(s.number, 8);

    // The second period is not dropped.
    p->nextPeriod();
    EXPECT_TRUE(p->lastPeriod());
    // The first period's 6 s duration gives the second its start, as it has no start attribute.
    EXPECT_EQ(p->periodStartMs(), 6000);
    ASSERT_EQ(p->groups().size(), 1u);
    p->select(0, 0);
    auto second = drain(*p, 0);
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(second[0].where.mediaUrl, "http://d.test/a/all.mp4");
    EXPECT_EQ(second[0].where.first, 100);
    EXPECT_EQ(second[1].where.first, 200);
    // SegmentList duration 20 in timescale 10 is 2 s per entry, so the second entry starts at 20
    // ticks.
    EXPECT_EQ(second[1].start, 20);
    EXPECT_EQ(second[0].where.initFirst, 0);
    EXPECT_EQ(second[0].where.initLast, 99);
    // No period follows the last, so moving on throws.
    EXPECT_THROW(p->nextPeriod(), ManifestError);
}

// An ISO BMFF box: a 32-bit big-endian size counting the 8-byte header, then the four-character
// type and the payload.
std::string isoBox(const std::string& type, const std::string& payload) {
    std::uint32_t size = static_cast<std::uint32_t>(8 + payload.size());
    std::string out;
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>(size >> (8 * i)));
    return out + type + payload;
}
// Writes the low width bytes of v, most significant first; higher bytes are dropped.
std::string bigEndian(std::uint64_t v, int width) {
    std::string out;
    for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<char>(v >> (8 * i)));
    return out;
}
// One sidx reference: nested sets the top bit, a reference to another sidx; size is the referenced
// byte count and duration is in the sidx timescale.
struct Ref {
    bool nested;
    std::uint32_t size, duration;
};
std::string sidx(std::uint32_t timescale, std::uint64_t ept, std::uint64_t firstOffset,
                 const std::vector<Ref>& refs, int version = 0) {
    // Full-box header of version and zero flags, reference ID 1 and timescale; version 0 writes
    // earliest presentation time and first offset in 32 bits, any other version in 64.
    std::string p = bigEndian(version, 1) + bigEndian(0, 3) + bigEndian(1, 4) + bigEndian(timescale, 4);
    p += version == 0 ? bigEndian(ept, 4) + bigEndian(firstOffset, 4)
                      : bigEndian(ept, 8) + bigEndian(firstOffset, 8);
    // A zero reserved field, then the reference count.
    p += bigEndian(0, 2) + bigEndian(refs.size(), 2);
    // Each reference is the type bit with size, the duration, and a fixed SAP word.
    for (const auto& r : refs)
        p += bigEndian((r.nested ? 0x80000000u : 0) | r.size, 4) + bigEndian(r.duration, 4) +
             bigEndian(0x90000000u, 4);
    return isoBox("sidx", p);
}

// Offsets in a sidx count from the end of that box: the top index is followed by nestedA, nestedA
// by its 2000 media bytes, then nestedB and its 1200, so each top reference spans one nested index
// plus its media. nestedB is version 1 to cover the 64-bit fields.
TEST(DashPresentationTest, SegmentBaseReadsItsIndexIncludingNestedOnes) {
    MemoryFetcher f;
    // File: init (0-99), top sidx at 100 pointing to two nested sidx boxes,
    // each describing two media subsegments.
    std::string media(10000, 'm');
    std::string nestedA = sidx(1000, 0, 0, {{false, 1000, 2000}, {false, 1000, 2000}});
    std::string nestedB = sidx(1000, 4000, 0, {{false, 500, 1500}, {false, 700, 1000}}, 1);
    std::string top = sidx(1000, 0, 0,
                           {{true, static_cast<std::uint32_t>(nestedA.size() + 2000), 4000},
                            {true, static_cast<std::uint32_t>(nestedB.size() + 1200), 2500}});
    std::string file =
        std::string(100, 'i') + top + nestedA + std::string(2000, 'a') + nestedB + std::string(1200, 'b');
    f.files["http://d.test/a/whole.mp4"] = file;
    // The top sidx starts at byte 100, right after the init range 0-99.
    std::int64_t topLast = 100 + static_cast<std::int64_t>(top.size()) - 1;
    f.files[kMpdUrl] = fmt::format(R"(<MPD type="static" mediaPresentationDuration="PT6.5S"><Period>
      <AdaptationSet><Representation id="r" bandwidth="1"><BaseURL>whole.mp4</BaseURL>
        <SegmentBase indexRange="100-{}" timescale="90000" presentationTimeOffset="9000"><Initialization range="0-99"/></SegmentBase>
      </Representation></AdaptationSet></Period></MPD>)",
                                   topLast);
    auto p = openWith(f, kMpdUrl);
    // presentationTimeOffset 9000 in timescale 90000 is 0.1 s, reported below as 100 in the
    // index's timescale of 1000.
    p->select(0, 0);
    // The offset is given in the manifest's timescale, the times in the index's.
    EXPECT_EQ(p->presentationTimeOffset(0), (std::pair<std::int64_t, std::int64_t>(100, 1000)));
    auto segments = drain(*p, 0);
    ASSERT_EQ(segments.size(), 4u);
    // A's media begins after the top index and nestedA, B's after A's 2000 bytes and nestedB;
    // within each, subsegments follow back to back, 1000 + 1000 for A and 500 then 700 for B, with
    // B's times continuing from its earliest time 4000.
    std::int64_t aStart = topLast + 1 + static_cast<std::int64_t>(nestedA.size());
    std::int64_t bStart = aStart + 2000 + static_cast<std::int64_t>(nestedB.size());
    struct Expected {
        std::int64_t first, last, start, durationMs;
    } expected[] = {
        {aStart, aStart + 999, 0, 2000},
        {aStart + 1000, aStart + 1999, 2000, 2000},
        {bStart, bStart + 499, 4000, 1500},
        {bStart + 500, bStart + 1199, 5500, 1000},
    };
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(segments[i].where.first, expected[i].first);
        EXPECT_EQ(segments[i].where.last, expected[i].last);
        EXPECT_EQ(segments[i].start, expected[i].start);
        EXPECT_EQ(segments[i].timescale, 1000);
        EXPECT_EQ(segments[i].durationMs, expected[i].durationMs);
        EXPECT_EQ(segments[i].where.initLast, 99);
    }
    // One index read for the top sidx and one per nested box, three in all.
    std::size_t indexReads = 0;
    for (const auto& r : f.requests) indexReads += r.kind == Resource::Index;
    EXPECT_EQ(indexReads, 3u);
}

// A sidx whose first offset is minus its own size modulo 2^32 and whose one nested reference has
// that same size lands back on its own start, so following references would never end.
TEST(DashPresentationTest, IndexesNestedWithoutEndAreRefused) {
    MemoryFetcher f;
    // A sidx that points at itself as its own nested index.
    std::string self = sidx(1000, 0, 0, {{true, 0, 1}});
    // self has the same layout and so the same size, which gives looping the length to point back
    // by.
    std::string looping =
        sidx(1000, 0, static_cast<std::uint64_t>(-static_cast<std::int64_t>(self.size())) & 0xffffffffu,
             {{true, static_cast<std::uint32_t>(self.size()), 1}});
    f.files["http://d.test/a/w.mp4"] = looping;
    f.files[kMpdUrl] =
        fmt::format(R"(<MPD type="static" mediaPresentationDuration="PT1S"><Period><AdaptationSet>
      <Representation id="r" bandwidth="1"><BaseURL>w.mp4</BaseURL><SegmentBase indexRange="0-{}"/>
      </Representation></AdaptationSet></Period></MPD>)",
                    looping.size() - 1);
    auto p = openWith(f, kMpdUrl);
    // select reads the index and throws, and the request count stays small, so the chain of
    // references is cut off.
    EXPECT_THROW(p->select(0, 0), std::exception);
    EXPECT_LE(f.requests.size(), 6u);
}

// A one-period manifest with representation r: attributes go on the MPD element, addressing inside
// the Representation.
std::string singleRepresentation(const std::string& attributes, const std::string& addressing) {
    return "<MPD " + attributes +
           "><Period start=\"PT0S\"><AdaptationSet><Representation id=\"r\" bandwidth=\"1\">" + addressing +
           "</Representation></AdaptationSet></Period></MPD>";
}

// Both cases describe billions of 1 ms segments numbered from 1: a timeline repeat r = 2^31 − 1
// gives 2^31 entries, and 365 days at 1 ms gives 31,536,000,000. Segment n starts at n − 1 ms, so
// seeking to (last − 1) / 1000 s lands on the last one.
TEST(DashPresentationTest, HugeRepeatCountsAreLookedUpNotListed) {
    struct Case {
        const char* name;
        std::string mpd;
        std::int64_t lastNumber;
    } cases[] = {
        {"timeline repeat of 2^31",
         singleRepresentation("type=\"static\" mediaPresentationDuration=\"P30D\"",
                              "<SegmentTemplate timescale=\"1000\" media=\"$Number$\"><SegmentTimeline>"
                              "<S d=\"1\" r=\"2147483647\"/></SegmentTimeline></SegmentTemplate>"),
         2147483648},
        {"duration of 1 over 365 days",
         singleRepresentation("type=\"static\" mediaPresentationDuration=\"P365D\"",
                              "<SegmentTemplate timescale=\"1000\" duration=\"1\" media=\"$Number$\"/>"),
         31536000000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryFetcher f;
        f.files[kMpdUrl] = c.mpd;
        auto started = std::chrono::steady_clock::now();
        auto p = openWith(f, kMpdUrl);
        p->select(0, 0);
        // From segment 1, the five upcoming are 2..6, and number 6 fills $Number$.
        auto next = p->upcoming(0, 5);
        EXPECT_EQ(next.size(), 5u);
        EXPECT_EQ(next[4].mediaUrl, "http://d.test/a/6");
        p->seek(0, static_cast<double>(c.lastNumber - 1) / 1000.0);
        Segment s;
        ASSERT_EQ(p->next(0, s), Next::Segment);
        EXPECT_EQ(s.number, c.lastNumber);
        p->advance(0);
        EXPECT_EQ(p->next(0, s), Next::End);
        // Bounded work: nothing close to a list of billions was made.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    }
}

// Fixture for dynamic DASH; its clock starts one hour after the availabilityStartTime the
// manifests use.
class DashLiveTest : public ::testing::Test {
protected:
    MemoryFetcher f;
    FakeClock clock{1714521600000 + 3600000};  // an hour after the availability start below

    // Like drain but for live use: a Dropped answer is passed over, as the next call then gives
    // the first segment after the gap; it stops at NotReady or End.
    std::vector<std::int64_t> takeAll(Presentation& p, int group = 0) {
        std::vector<std::int64_t> taken;
        Segment s;
        for (Next n; (n = p.next(group, s)) == Next::Segment || n == Next::Dropped;) {
            if (n == Next::Dropped) continue;
            taken.push_back(s.number);
            p.advance(group);
        }
        return taken;
    }

    // Runs the client for `steps` waits and checks the numbers are consecutive.
    void followsTheLiveEdge(Presentation& p, int steps, std::int64_t firstExpected) {
        // Takes what is out, waits minWaitMs and refreshes, steps times; at least half the steps
        // must have yielded a segment, every number must follow the last, and none may be dropped.
        std::vector<std::int64_t> numbers;
        for (int i = 0; i < steps; ++i) {
            for (auto n : takeAll(p)) numbers.push_back(n);
            std::int64_t wait = p.minWaitMs();
            EXPECT_GT(wait, 0);
            EXPECT_LE(wait, 2000);
            clock.now += wait;
            p.refresh();
        }
        ASSERT_GE(numbers.size(), static_cast<std::size_t>(steps / 2));
        for (std::size_t i = 0; i < numbers.size(); ++i)
            EXPECT_EQ(numbers[i], firstExpected + static_cast<std::int64_t>(i));
        EXPECT_EQ(p.droppedFromWindow(0), 0);
    }
};

// Number template of 2 s segments from 1, with a 6 s suggested presentation delay.
TEST_F(DashLiveTest, NumberTemplateFollowsTheLiveEdge) {
    f.files[kMpdUrl] = singleRepresentation(
        "type=\"dynamic\" availabilityStartTime=\"2024-05-01T00:00:00Z\" timeShiftBufferDepth=\"PT30S\" "
        "suggestedPresentationDelay=\"PT6S\"",
        "<SegmentTemplate timescale=\"1000\" duration=\"2000\" startNumber=\"1\" media=\"$Number$.m4s\"/>");
    auto p = openWith(f, kMpdUrl, &clock);
    EXPECT_TRUE(p->dynamic());
    EXPECT_EQ(p->durationMs(), 0);
    p->select(0, 0);
    // An hour in, 1800 segments are out; 6 s behind the edge is the one
    // starting at 3594 s, number 1798.
    Segment s;
    ASSERT_EQ(p->next(0, s), Next::Segment);
    EXPECT_EQ(s.number, 1798);
    // start is in the template timescale: number 1798 starts at (1798 − 1) · 2000 = 3594000.
    EXPECT_EQ(s.start, 1797 * 2000);
    // next above did not advance, so following the edge begins again at 1798.
    followsTheLiveEdge(*p, 30, 1798);
}

TEST_F(DashLiveTest, OpenTimelineWithReloadsAndAServerClock) {
    // The local clock is ten minutes slow; the server's time comes from UTCTiming.
    clock.now -= 600000;
    // The time resource answers the hour, ten minutes ahead of the local clock, which corrects the
    // local error.
    f.files["http://d.test/time"] = "2024-05-01T01:00:00.000Z\n";
    f.files[kMpdUrl] =
        singleRepresentation(
            "type=\"dynamic\" availabilityStartTime=\"2024-05-01T00:00:00Z\" minimumUpdatePeriod=\"PT4S\"",
            "<SegmentTemplate timescale=\"10\" media=\"$Time$.m4s\"><SegmentTimeline>"
            "<S t=\"35000\" d=\"20\" r=\"-1\"/></SegmentTimeline></SegmentTemplate>") +
        "";
    // UTCTiming goes after the periods.
    f.files[kMpdUrl].insert(
        f.files[kMpdUrl].size() - 6,
        "<UTCTiming schemeIdUri=\"urn:mpeg:dash:utc:http-xsdate:2014\" value=\"/time\"/>");
    auto p = openWith(f, kMpdUrl, &clock);
    p->select(0, 0);
    Segment s;
    ASSERT_EQ(p->next(0, s), Next::Segment);
    // Segments from 3500 s: at 3600 s segment 49 (3598-3600 s) is the newest complete one.
    EXPECT_EQ(s.number, 50);
    // Timescale 10: 35980 is 3598 s, and $Time$ writes it into the URL.
    EXPECT_EQ(s.start, 35980);
    EXPECT_EQ(s.where.mediaUrl, "http://d.test/a/35980.m4s");
    followsTheLiveEdge(*p, 20, 50);
    // minimumUpdatePeriod of 4 s across the edge-following waits forces several reloads of the
    // manifest.
    std::size_t reloads = 0;
    for (const auto& r : f.requests) reloads += r.url == kMpdUrl;
    EXPECT_GE(reloads, 5u);
}

TEST_F(DashLiveTest, ListedTimelineOfALiveManifestWaitsForTheNextManifest) {
    // An hour in, the manifest lists the last three segments; each reload adds one.
    auto manifest = [](int count) {
        return singleRepresentation(
            "type=\"dynamic\" availabilityStartTime=\"2024-05-01T00:00:00Z\" minimumUpdatePeriod=\"PT2S\"",
            "<SegmentTemplate timescale=\"1\" startNumber=\"1798\" media=\"$Number$.m4s\"><SegmentTimeline>"
            "<S t=\"3594\" d=\"2\" r=\"" +
                std::to_string(count - 1) + "\"/></SegmentTimeline></SegmentTemplate>");
    };
    // fromOldest takes the three listed, 1798..1800, and nothing after them is listed.
    f.files[kMpdUrl] = manifest(3);
    auto p = openWith(f, kMpdUrl, &clock, true);
    p->select(0, 0);
    EXPECT_EQ(takeAll(*p), (std::vector<std::int64_t>{1798, 1799, 1800}));
    Segment s;
    EXPECT_EQ(p->next(0, s), Next::NotReady);
    clock.now += 2000;
    EXPECT_EQ(p->next(0, s), Next::NotReady);  // due by the clock, but not listed yet
    // Only once a reload lists 1801 is it handed out.
    f.files[kMpdUrl] = manifest(4);
    p->refresh();
    EXPECT_EQ(takeAll(*p), (std::vector<std::int64_t>{1801}));
}

TEST_F(DashLiveTest, TracksStartAtOneTimeWhenOneHasItsNewestSegmentOutFirst) {
    // As a packager writes it: the audio of 3598-3600 s is listed, its
    // video not yet; audio segments run 5 ms longer, as AAC frames fall.
    const std::string mpd =
        "<MPD type=\"dynamic\" availabilityStartTime=\"2024-05-01T00:00:00Z\" minimumUpdatePeriod=\"PT2S\">"
        "<Period start=\"PT0S\"><AdaptationSet><Representation id=\"v\" bandwidth=\"1\">"
        "<SegmentTemplate timescale=\"1000\" media=\"v$Time$.m4s\"><SegmentTimeline>"
        "<S t=\"3590021\" d=\"2000\" r=\"3\"/></SegmentTimeline></SegmentTemplate></Representation>"
        "</AdaptationSet><AdaptationSet><Representation id=\"a\" bandwidth=\"1\">"
        "<SegmentTemplate timescale=\"48000\" media=\"a$Number$.m4s\" startNumber=\"1\"><SegmentTimeline>"
        "<S t=\"172320000\" d=\"96256\" r=\"4\"/></SegmentTimeline></SegmentTemplate></Representation>"
        "</AdaptationSet></Period></MPD>";
    // Video lists four 2000 ms segments from 3590021, the last starting at 3596021; audio lists
    // five of 96256 ticks at 48000 from 172320000 (3590 s), so a4 starts at 172608768, about
    // 3596.016 s, and a5, the newest, near 3598.02 s. Whichever group asks first, both start near
    // 3596 s, though audio has a newer segment listed.
    for (const int first : {0, 1}) {
        SCOPED_TRACE(first == 0 ? "video asked first" : "audio asked first");
        f.files[kMpdUrl] = mpd;
        auto p = openWith(f, kMpdUrl, &clock);
        p->select(0, 0);
        p->select(1, 0);
        // The clock is set after opening, 100 ms past the hour, so the newest audio segment is
        // complete.
        clock.now = 1714521600000 + 3600100;
        Segment s[2];
        ASSERT_EQ(p->next(first, s[first]), Next::Segment);
        ASSERT_EQ(p->next(1 - first, s[1 - first]), Next::Segment);
        EXPECT_EQ(s[0].start, 3596021);
        EXPECT_EQ(s[1].where.mediaUrl, "http://d.test/a/a4.m4s");
    }
}

TEST_F(DashLiveTest, ServerClockFromEachTimingScheme) {
    // The local clock is ten minutes fast; every scheme brings it back to the server's hour.
    clock.now += 600000;
    // direct carries the time in value; the HTTP schemes fetch it, one by absolute URL and one by
    // a path resolved against the manifest.
    struct Case {
        const char* scheme;
        const char* value;
    } cases[] = {
        {"urn:mpeg:dash:utc:direct:2014", "2024-05-01T01:00:00Z"},
        {"urn:mpeg:dash:utc:http-xsdate:2014", "http://d.test/time"},
        {"urn:mpeg:dash:utc:http-iso:2014", "/time"},
    };
    f.files["http://d.test/time"] = "2024-05-01T01:00:00Z";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scheme);
        f.files[kMpdUrl] =
            singleRepresentation("type=\"dynamic\" availabilityStartTime=\"2024-05-01T00:00:00Z\"",
                                 "<SegmentTemplate timescale=\"1\" duration=\"2\" media=\"$Number$.m4s\"/>");
        f.files[kMpdUrl].insert(f.files[kMpdUrl].size() - 6, std::string("<UTCTiming schemeIdUri=\"") +
                                                                 c.scheme + "\" value=\"" + c.value + "\"/>");
        auto p = openWith(f, kMpdUrl, &clock);
        p->select(0, 0);
        Segment s;
        ASSERT_EQ(p->next(0, s), Next::Segment);
        // With the corrected hour, 3600 s of 2 s segments from number 1 puts the start at 1800.
        EXPECT_EQ(s.number, 1800);
    }
    // Without a clock source the local time holds: ten minutes later.
    f.files[kMpdUrl] =
        singleRepresentation("type=\"dynamic\" availabilityStartTime=\"2024-05-01T00:00:00Z\"",
                             "<SegmentTemplate timescale=\"1\" duration=\"2\" media=\"$Number$.m4s\"/>");
    auto p = openWith(f, kMpdUrl, &clock);
    p->select(0, 0);
    Segment s;
    ASSERT_EQ(p->next(0, s), Next::Segment);
    // Uncorrected, the local clock reads 4200 s, and 4200 / 2 = 2100.
    EXPECT_EQ(s.number, 2100);
}

// The first takeAll gives only 1800; once the manifest turns static at 3606 s, 1801..1803 remain
// (1803 ends at 3606 s) and then End.
TEST_F(DashLiveTest, ManifestThatTurnsStaticEndsAfterItsLastSegment) {
    f.files[kMpdUrl] = singleRepresentation(
        "type=\"dynamic\" availabilityStartTime=\"2024-05-01T00:00:00Z\" minimumUpdatePeriod=\"PT2S\"",
        "<SegmentTemplate timescale=\"1\" duration=\"2\" media=\"$Number$.m4s\"/>");
    auto p = openWith(f, kMpdUrl, &clock);
    p->select(0, 0);
    auto first = takeAll(*p);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0], 1800);
    f.files[kMpdUrl] =
        singleRepresentation("type=\"static\" mediaPresentationDuration=\"PT3606S\"",
                             "<SegmentTemplate timescale=\"1\" duration=\"2\" media=\"$Number$.m4s\"/>");
    clock.now += 2000;
    p->refresh();
    EXPECT_FALSE(p->dynamic());
    auto rest = takeAll(*p);
    EXPECT_EQ(rest, (std::vector<std::int64_t>{1801, 1802, 1803}));
    Segment s;
    EXPECT_EQ(p->next(0, s), Next::End);
}

TEST_F(DashLiveTest, OpenRepeatAndWindowStayArithmetic) {
    // A timeline of 1 ms segments repeated without end, a year after its start.
    clock.now = 1714521600000 + 365LL * 86400 * 1000;
    f.files[kMpdUrl] = singleRepresentation(
        "type=\"dynamic\" availabilityStartTime=\"2024-05-01T00:00:00Z\" timeShiftBufferDepth=\"PT10S\"",
        "<SegmentTemplate timescale=\"1000\" media=\"$Number$\"><SegmentTimeline><S t=\"0\" d=\"1\" "
        "r=\"-1\"/>"
        "</SegmentTimeline></SegmentTemplate>");
    auto p = openWith(f, kMpdUrl, &clock);
    p->select(0, 0);
    Segment s;
    ASSERT_EQ(p->next(0, s), Next::Segment);
    // Number n covers n − 1 to n ms, so the newest complete segment a year in carries the year's
    // millisecond count.
    EXPECT_EQ(s.number, 365LL * 86400 * 1000);
    EXPECT_EQ(p->upcoming(0, 10).size(), 0u);  // nothing newer is out yet
    clock.now += 5;
    // 5 ms later five more are out; three are asked for.
    EXPECT_EQ(p->upcoming(0, 3).size(), 3u);
    // Starting at the oldest entry means ten seconds back: the segment that
    // ends exactly then is still offered.
    auto oldest = openWith(f, kMpdUrl, &clock, true);
    oldest->select(0, 0);
    ASSERT_EQ(oldest->next(0, s), Next::Segment);
    // The buffer reaches 10 s back from now, year + 5 ms, so the first number is year + 5 − 10000.
    EXPECT_EQ(s.number, 365LL * 86400 * 1000 + 5 - 10000);
}

// startLiveAt takes milliseconds from the availability start: 120 s back is outside the 60 s
// buffer and refused; 20 s back is 3580000, number 3580000 / 2000 + 1 = 1791.
TEST_F(DashLiveTest, StartLiveAtRefusesATimeBeforeTheWindow) {
    f.files[kMpdUrl] = singleRepresentation(
        "type=\"dynamic\" availabilityStartTime=\"2024-05-01T00:00:00Z\" timeShiftBufferDepth=\"PT60S\"",
        "<SegmentTemplate timescale=\"1000\" duration=\"2000\" media=\"$Number$.m4s\"/>");
    auto p = openWith(f, kMpdUrl, &clock);
    p->select(0, 0);
    EXPECT_FALSE(p->startLiveAt(3600000 - 120000));
    ASSERT_TRUE(p->startLiveAt(3600000 - 20000));
    Segment s;
    ASSERT_EQ(p->next(0, s), Next::Segment);
    EXPECT_EQ(s.start, 3600000 - 20000);
    EXPECT_EQ(s.number, 1791);
}

TEST_F(DashLiveTest, SegmentsNoLongerListedAreDroppedAndCannotBeResumedFrom) {
    // A live encoder's manifest: only its last three segments, no buffer depth.
    auto manifest = [](std::int64_t number) {
        return singleRepresentation(
            "type=\"dynamic\" availabilityStartTime=\"2024-05-01T00:00:00Z\" minimumUpdatePeriod=\"PT2S\"",
            "<SegmentTemplate timescale=\"1\" startNumber=\"" + std::to_string(number) +
                "\" media=\"$Number$.m4s\"><SegmentTimeline><S t=\"" + std::to_string(2 * (number - 1)) +
                "\" d=\"2\" r=\"2\"/></SegmentTimeline></SegmentTemplate>");
    };
    // manifest(n) lists n..n+2, starting at 2·(n − 1) s.
    f.files[kMpdUrl] = manifest(1798);
    auto p = openWith(f, kMpdUrl, &clock, true);
    p->select(0, 0);
    EXPECT_EQ(takeAll(*p), (std::vector<std::int64_t>{1798, 1799, 1800}));
    // Twenty seconds later it lists 1808 to 1810: 1801 to 1807 are gone.
    clock.now += 20000;
    f.files[kMpdUrl] = manifest(1808);
    p->refresh();
    Segment s;
    EXPECT_EQ(p->next(0, s), Next::Dropped);
    // 1801..1807 were never listed to this client: seven dropped.
    EXPECT_EQ(p->droppedFromWindow(0), 7);
    ASSERT_EQ(p->next(0, s), Next::Segment);
    EXPECT_EQ(s.number, 1808);
    // A resumed recording cannot continue after 1800 any more, but after 1808 it can.
    auto resumed = openWith(f, kMpdUrl, &clock, true);
    resumed->select(0, 0);
    // 3600000 is the start of 1801, no longer listed, so it is refused; 3616000 is 2·(1809 − 1) s,
    // the start of 1809.
    EXPECT_FALSE(resumed->startLiveAt(3600000));
    ASSERT_TRUE(resumed->startLiveAt(3616000));
    ASSERT_EQ(resumed->next(0, s), Next::Segment);
    EXPECT_EQ(s.number, 1809);
}

// Buffer 10 s. After 60 s the window begins at 3650 s; 1825 covers 3648..3650 and is still
// offered, so 1800..1824, 25 segments including the one next had already returned, are dropped.
TEST_F(DashLiveTest, FallingBehindTheWindowIsReportedAsDropped) {
    f.files[kMpdUrl] = singleRepresentation(
        "type=\"dynamic\" availabilityStartTime=\"2024-05-01T00:00:00Z\" timeShiftBufferDepth=\"PT10S\"",
        "<SegmentTemplate timescale=\"1000\" duration=\"2000\" media=\"$Number$.m4s\"/>");
    auto p = openWith(f, kMpdUrl, &clock);
    p->select(0, 0);
    Segment s;
    ASSERT_EQ(p->next(0, s), Next::Segment);
    EXPECT_EQ(s.number, 1800);
    clock.now += 60000;
    EXPECT_EQ(p->next(0, s), Next::Dropped);
    EXPECT_EQ(p->droppedFromWindow(0), 25);
    ASSERT_EQ(p->next(0, s), Next::Segment);
    EXPECT_EQ(s.number, 1825);
}

// skip moves past the failing segment; if the one after is served the recording continues, and if
// nothing follows it ends as stalled once enough time has passed since the first failure, here
// between 32 and 36 s.
TEST_F(DashLiveTest, SegmentsTheServerNeverHasEndTheRecordingAsStalledOnlyWhenNoneFollows) {
    // A template without a timeline: segments are offered by the clock alone.
    f.files[kMpdUrl] = singleRepresentation(
        "type=\"dynamic\" availabilityStartTime=\"2024-05-01T00:00:00Z\" timeShiftBufferDepth=\"PT60S\"",
        "<SegmentTemplate timescale=\"1000\" duration=\"2000\" media=\"$Number$.m4s\"/>");
    for (const bool sourceLives : {false, true}) {
        SCOPED_TRACE(sourceLives ? "one segment missing" : "the encoder is gone");
        auto p = openWith(f, kMpdUrl, &clock);
        p->select(0, 0);
        Segment s;
        const std::int64_t start = clock.now;
        ASSERT_EQ(p->next(0, s), Next::Segment);
        const std::int64_t first = s.number;
        // Asked for again every second, as the recording does after a 404,
        // and given up after 30 seconds.
        Next n = Next::Segment;
        // next keeps handing out the same number through 30 s of one-second retries; nothing gives
        // up on its own.
        while (n == Next::Segment && clock.now - start < 30000) {
            clock.now += 1000;
            n = p->next(0, s);
        }
        ASSERT_EQ(n, Next::Segment);
        EXPECT_FALSE(p->stalled());
        p->skip(0);
        ASSERT_EQ(p->next(0, s), Next::Segment);
        EXPECT_EQ(s.number, first + 1);
        if (sourceLives) {
            p->advance(0);
            ASSERT_EQ(p->next(0, s), Next::Segment);
            EXPECT_EQ(s.number, first + 2);
            EXPECT_FALSE(p->stalled());
            continue;
        }
        // Nothing comes after it either: no segment for three durations
        // (30 s at least) since the first one failed.
        while ((n = p->next(0, s)) == Next::Segment && clock.now - start < 60000) clock.now += 1000;
        EXPECT_EQ(n, Next::End);
        EXPECT_TRUE(p->stalled());
        EXPECT_GE(clock.now - start, 32000);
        EXPECT_LE(clock.now - start, 36000);
    }
}

// A live manifest over its faults and rewrites: the recording goes on while
// new segments come, and only then. Each row: the manifests served in turn
// (one per reload, null for a 404), and whether it ends as stalled.
TEST_F(DashLiveTest, ProgressIsANewSegmentThroughFailedAndRewrittenManifests) {
    // The last `count` segments up to an hour in, from number 1798; `stamp` rewrites the text only.
    auto manifest = [](int count, int stamp) {
        // count 0 writes an empty timeline; otherwise count segments from 3594 s, 2 s each,
        // numbered from 1798. stamp only moves the publishTime seconds, 10 + stamp mod 50.
        const std::string timeline = count == 0 ? "<SegmentTimeline/>"
                                                : "<SegmentTimeline><S t=\"3594\" d=\"2\" r=\"" +
                                                      std::to_string(count - 1) + "\"/></SegmentTimeline>";
        return singleRepresentation(
            "type=\"dynamic\" availabilityStartTime=\"2024-05-01T00:00:00Z\" minimumUpdatePeriod=\"PT2S\" "
            "publishTime=\"2024-05-01T01:00:" +
                std::to_string(10 + stamp % 50) + "Z\"",
            "<SegmentTemplate timescale=\"1\" startNumber=\"1798\" media=\"$Number$.m4s\">" + timeline +
                "</SegmentTemplate>");
    };
    struct Case {
        const char* name;
        std::function<std::optional<std::string>(int reload)> served;
        std::vector<std::int64_t> taken;
        bool stalls;
    };
    // A new publishTime alone is not progress and stalls; a single failed reload is survived; an
    // empty timeline that fills later is followed; one that stays empty stalls with nothing taken.
    const Case cases[] = {
        {"publishTime changes, the timeline does not", [&](int i) { return manifest(1, i); }, {1798}, true},
        {"the manifest is answered 404 once",
         [&](int i) { return i == 1 ? std::nullopt : std::optional(manifest(i == 0 ? 1 : i, 0)); },
         {1798, 1799, 1800, 1801, 1802, 1803, 1804, 1805, 1806, 1807},
         false},
        {"a timeline that starts empty",
         [&](int i) { return manifest(std::max(0, i - 2), 0); },
         {1798, 1799, 1800, 1801, 1802, 1803, 1804, 1805, 1806, 1807},
         false},
        {"a timeline that stays empty", [&](int i) { return manifest(0, i); }, {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clock.now = 1714521600000 + 3600000;
        f.files[kMpdUrl] = *c.served(0);
        auto p = openWith(f, kMpdUrl, &clock, true);
        p->select(0, 0);
        std::vector<std::int64_t> taken;
        // Up to 24 reloads 2 s apart, stopping early once stalled.
        for (int reload = 1; reload <= 24 && !p->stalled(); ++reload) {
            for (auto n : takeAll(*p)) taken.push_back(n);
            if (auto text = c.served(reload))
                f.files[kMpdUrl] = *text;
            else
                f.files.erase(kMpdUrl);
            clock.now += 2000;
            ASSERT_NO_THROW(p->refresh());
            // Ten listed segments are enough to show that it goes on.
            if (taken.size() >= 10) break;
        }
        for (auto n : takeAll(*p)) taken.push_back(n);
        // Only the first ten are compared, as the final takeAll can add a few more after the last
        // reload.
        taken.resize(std::min<std::size_t>(taken.size(), 10));
        EXPECT_EQ(taken, c.taken);
        EXPECT_EQ(p->stalled(), c.stalls);
    }
}

}  // namespace
}  // namespace quarn::media::client
