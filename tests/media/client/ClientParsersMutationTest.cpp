// Damaged manifests, playlists and boxes: every reader either accepts them or
// refuses them with its own error, in bounded time and memory.

#include <gtest/gtest.h>

#include "media/client/ClientFetchers.h"
#include "media/client/HlsPlaylist.h"
#include "media/client/Mp4Boxes.h"
#include "media/client/Presentation.h"
#include "support/Mutations.h"

namespace quarn::media::client {
namespace {

// Opens the text as a presentation and takes a few segments of every group.
void drive(const std::string& url, const std::string& text,
           const std::map<std::string, std::string>& others = {}) {
    // `f` serves every fetch from memory, and `clock` is the fake clock handed to the presentation
    // through the options.
    test::MemoryFetcher f;
    test::FakeClock clock;
    f.files = others;
    // The text under test is set after the companion files, so it replaces any entry at the same
    // URL.
    f.files[url] = text;
    OpenOptions options;
    options.clock = &clock;
    try {
        auto p = Presentation::open(f, url, options);
        // At most four periods are walked. The first is already current when the presentation
        // opens, so only later periods need `nextPeriod`.
        for (std::size_t period = 0; period < p->periodCount() && period < 4; ++period) {
            if (period > 0) p->nextPeriod();
            for (const auto& g : p->groups()) {
                for (std::size_t q = 0; q < g.qualities.size(); ++q) {
                    // Qualities marked unusable are never selected, so only the ones the
                    // presentation accepted are driven.
                    if (g.qualities[q].unusable) continue;
                    p->select(g.index, static_cast<int>(q));
                    p->initSegment(g.index);
                    p->upcoming(g.index, 3);
                    Segment s;
                    // At most five segments are taken per quality, stopping early when `next`
                    // reports the end.
                    for (int i = 0; i < 5 && p->next(g.index, s) != Next::End; ++i) p->advance(g.index);
                    p->minWaitMs();
                    // Only ManifestError and FetchError count as a proper refusal. Any other
                    // exception leaves `drive` and fails the test.
                    p->refresh();
                }
            }
        }
    } catch (const ManifestError&) {
    } catch (const FetchError&) {
    }
}

TEST(ClientParsersMutationTest, HlsPlaylists) {
    const std::string master =
        "#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"en\",URI=\"a.m3u8\"\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=1,CODECS=\"avc1.4d401f\",RESOLUTION=1x1\nv.m3u8\n";
    const std::string media =
        "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:5\n#EXT-X-MAP:URI=\"i.mp4\",BYTERANGE=\"10@"
        "0\"\n"
        "#EXT-X-KEY:METHOD=AES-128,URI=\"k\",IV=0x01\n#EXTINF:2,\n#EXT-X-BYTERANGE:100@10\ns.mp4\n"
        "#EXT-X-DISCONTINUITY\n#EXT-X-PROGRAM-DATE-TIME:2024-01-01T00:00:00Z\n#EXTINF:2,\n#EXT-X-BYTERANGE:"
        "50\ns.mp4\n";
    std::map<std::string, std::string> playlists{{"http://h.test/v.m3u8", media},
                                                 {"http://h.test/a.m3u8", media}};
    for (const auto& m : test::mutationsOf(master)) drive("http://h.test/m.m3u8", m, playlists);
    // Here the media playlist is damaged and opened directly, without a master or companion files.
    for (const auto& m : test::mutationsOf(media)) drive("http://h.test/v.m3u8", m);
}

TEST(ClientParsersMutationTest, DashManifests) {
    const std::string mpd =
        R"(<MPD type="dynamic" availabilityStartTime="2023-11-14T22:00:00Z" minimumUpdatePeriod="PT2S" timeShiftBufferDepth="PT20S"><BaseURL>b/</BaseURL>
<Period id="1" duration="PT10S"><AdaptationSet id="1" lang="en"><SegmentTemplate timescale="10" media="$RepresentationID$-$Number%03d$-$Time$" initialization="i-$Bandwidth$" startNumber="3"><SegmentTimeline><S t="0" d="20" r="2"/><S d="10" r="-1"/></SegmentTimeline></SegmentTemplate>
<Representation id="v" bandwidth="9" width="2" height="2" frameRate="25"/></AdaptationSet></Period>
<Period><AdaptationSet><Representation id="l"><SegmentList duration="2"><Initialization range="0-9"/><SegmentURL mediaRange="10-19"/><SegmentURL media="x"/></SegmentList></Representation>
<Representation id="s"><BaseURL>w.mp4</BaseURL><SegmentBase indexRange="0-43"/></Representation></AdaptationSet></Period></MPD>)";
    // A small valid index for the SegmentBase representation.
    std::string sidx(
        "\0\0\0\x2c"
        "sidx\0\0\0\0\0\0\0\1\0\0\x03\xe8\0\0\0\0\0\0\0\0\0\0\0\1\0\0\0\x10\0\0\x07\xd0\x90\0\0\0",
        44);
    // The SegmentBase representation resolves to this file: its BaseURL "w.mp4" under "b/" on
    // d.test. The 44-byte index fills indexRange 0-43, and the 16 bytes after it stand in for
    // media.
    std::map<std::string, std::string> others{{"http://d.test/b/w.mp4", sidx + std::string(16, 'm')}};
    for (const auto& m : test::mutationsOf(mpd, 400)) drive("http://d.test/m.mpd", m, others);
}

TEST(ClientParsersMutationTest, IsoBoxes) {
    std::string sidx(
        "\0\0\0\x2c"
        "sidx\0\0\0\0\0\0\0\1\0\0\x03\xe8\0\0\0\0\0\0\0\0\0\0\0\1\0\0\0\x10\0\0\x07\xd0\x90\0\0\0",
        44);
    std::string moov(
        "\0\0\0\x10"
        "ftypisom\0\0\0\0"
        "\0\0\0\x74"
        "moov"
        "\0\0\0\x6c"
        "mvhd\0\0\0\0\0\0\0\0\0\0\0\0\0\0\x03\xe8\0\0\x0b\xb8",
        52);
    // Pads the movie header with zero bytes up to its stated size, so that the input that is not
    // mutated is a complete movie header.
    moov += std::string(0x6c - 8 - 20, '\0');
    std::string vtt(
        "\0\0\0\x1c"
        "vttc"
        "\0\0\0\x0a"
        "iden"
        "c1"
        "\0\0\0\x0a"
        "payl"
        "hi",
        28);
    // The results are ignored here. These loops only require that each damaged box is read without
    // crashing or hanging.
    for (const auto& m : test::mutationsOf(sidx)) parseSidx(m, 100);
    for (const auto& m : test::mutationsOf(moov)) isoDurationMs(m);
    for (const auto& m : test::mutationsOf(vtt)) parseWebVttSample(m);
    // The unmutated inputs must still parse. This shows that the mutations start from valid boxes.
    EXPECT_TRUE(parseSidx(sidx, 0));
    EXPECT_EQ(isoDurationMs(moov), 3000);
    EXPECT_TRUE(parseWebVttSample(vtt));
}

}  // namespace
}  // namespace quarn::media::client
