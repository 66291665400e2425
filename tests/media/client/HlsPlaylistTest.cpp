/*
 * Checks the HLS reader for both master playlists and media playlists, and the URL and date
 * helpers it relies on. The master tests cover variant attributes, the renditions that are kept,
 * and session keys. The media test traces how the tags that apply to the following segments are
 * carried into each one: byte ranges, init maps, keys, discontinuities and program date-times,
 * with sequence numbers and start times accumulated. The last tests list input that must raise
 * `ManifestError`, cover the accepted date-time forms, and cover URL resolution limited to HTTP
 * and HTTPS.
 */
#include <gtest/gtest.h>

#include "media/client/ClientFetch.h"
#include "media/client/HlsPlaylist.h"

namespace quarn::media::client {
namespace {

const std::string kBase = "http://media.test/live/v/index.m3u8";

TEST(HlsPlaylistTest, MasterListsVariantsAndRenditionsWithTheirOwnUri) {
    const char* text =
        "#EXTM3U\n"
        "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",NAME=\"English\",LANGUAGE=\"en\",DEFAULT=YES,CHANNELS="
        "\"2\","
        "URI=\"audio/en.m3u8\"\n"
        "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",NAME=\"Muxed\",LANGUAGE=\"fr\"\n"
        "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"subs\",NAME=\"Deutsch\",LANGUAGE=\"de\",URI=\"/subs/"
        "de.m3u8\"\n"
        "#EXT-X-MEDIA:TYPE=CLOSED-CAPTIONS,GROUP-ID=\"cc\",NAME=\"CC\",INSTREAM-ID=\"CC1\"\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=1280000,AVERAGE-BANDWIDTH=1000000,CODECS=\"avc1.64001f,mp4a.40.2\","
        "RESOLUTION=1280x720,FRAME-RATE=29.970,AUDIO=\"aud\",SUBTITLES=\"subs\"\n"
        "hi/index.m3u8\n"
        "#EXT-X-I-FRAME-STREAM-INF:BANDWIDTH=86000,URI=\"iframes.m3u8\"\n"
        "\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=300000\r\n"
        "https://cdn.test/lo.m3u8?token=a,b\r\n";
    ASSERT_TRUE(isHlsMaster(text));
    // The second variant's lines end in CRLF, and its URI holds a comma. Both must pass through
    // intact.
    auto master = parseHlsMaster(text, kBase);
    ASSERT_EQ(master.variants.size(), 2u);
    EXPECT_EQ(master.variants[0].uri, "http://media.test/live/v/hi/index.m3u8");
    EXPECT_EQ(master.variants[0].bandwidth, 1280000);
    EXPECT_EQ(master.variants[0].averageBandwidth, 1000000);
    EXPECT_EQ(master.variants[0].codecs, "avc1.64001f,mp4a.40.2");
    EXPECT_EQ(master.variants[0].width, 1280);
    EXPECT_EQ(master.variants[0].height, 720);
    // FRAME-RATE 29.970 is kept as the exact fraction 29970/1000.
    EXPECT_EQ(master.variants[0].fpsNum, 29970);
    EXPECT_EQ(master.variants[0].fpsDen, 1000);
    EXPECT_EQ(master.variants[0].audio, "aud");
    // The URI line is taken whole, so the comma in its query is not treated as an attribute
    // separator.
    EXPECT_EQ(master.variants[1].uri, "https://cdn.test/lo.m3u8?token=a,b");
    // A variant without CODECS reports an empty string.
    EXPECT_EQ(master.variants[1].codecs, "");
    // Of the four EXT-X-MEDIA tags, only the two with a URI are kept. The I-frame stream is not
    // counted as a variant.
    ASSERT_EQ(master.renditions.size(), 2u);
    EXPECT_EQ(master.renditions[0].type, "AUDIO");
    EXPECT_EQ(master.renditions[0].language, "en");
    EXPECT_EQ(master.renditions[0].channels, 2);
    EXPECT_EQ(master.renditions[0].uri, "http://media.test/live/v/audio/en.m3u8");
    EXPECT_EQ(master.renditions[1].type, "SUBTITLES");
    // A URI starting with "/" replaces the whole path of the base.
    EXPECT_EQ(master.renditions[1].uri, "http://media.test/subs/de.m3u8");
    EXPECT_FALSE(master.protectedSession);
}

TEST(HlsPlaylistTest, SessionKeyOfAnotherFormatMarksTheMasterProtected) {
    auto master = parseHlsMaster(
        "#EXTM3U\n#EXT-X-SESSION-KEY:METHOD=SAMPLE-AES,URI=\"skd://"
        "k\",KEYFORMAT=\"com.apple.streamingkeydelivery\"\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=1\nv.m3u8\n",
        kBase);
    // A session key whose KEYFORMAT names another key system is enough to mark the whole master
    // protected.
    EXPECT_TRUE(master.protectedSession);
}

// Each tag applies to the segments that follow it until another tag of its kind replaces it. Keys
// and maps are stored once in their own lists and referred to from segments by index.
TEST(HlsPlaylistTest, MediaPlaylistCarriesEveryTagIntoItsSegments) {
    const char* text =
        "#EXTM3U\n"
        "#EXT-X-VERSION:7\n"
        "#EXT-X-TARGETDURATION:6\n"
        "#EXT-X-MEDIA-SEQUENCE:9007199254740993\n"
        "#EXT-X-DISCONTINUITY-SEQUENCE:4\n"
        "#EXT-X-PLAYLIST-TYPE:EVENT\n"
        "#EXT-X-MAP:URI=\"init1.mp4\",BYTERANGE=\"720@0\"\n"
        "#EXT-X-KEY:METHOD=AES-128,URI=\"k1.bin\"\n"
        "#EXT-X-PROGRAM-DATE-TIME:2024-01-02T03:04:05.500Z\n"
        "#EXTINF:5.005,first\n"
        "#EXT-X-BYTERANGE:1000@720\n"
        "all.mp4\n"
        "#EXTINF:4.995,\n"
        "#EXT-X-BYTERANGE:500\n"
        "all.mp4\n"
        "#EXT-X-DISCONTINUITY\n"
        "#EXT-X-MAP:URI=\"init2.mp4\"\n"
        "#EXT-X-KEY:METHOD=AES-128,URI=\"k2.bin\",IV=0x0102\n"
        "#EXTINF:6,\n"
        "s3.m4s\n"
        "#EXT-X-KEY:METHOD=NONE\n"
        "#EXT-X-GAP\n"
        "#EXTINF:6,\n"
        "s4.m4s\n"
        "#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"skd://x\",KEYFORMAT=\"com.apple.streamingkeydelivery\"\n"
        "#EXTINF:6,\n"
        "s5.m4s\n"
        "#EXT-X-ENDLIST\n";
    auto p = parseHlsMedia(text, kBase);
    // A target duration of 6 seconds is stored in microseconds.
    EXPECT_EQ(p.targetDurationUs, 6000000);
    // This sequence number is above 2^53, so the assertion also checks that it is not rounded
    // through a double.
    EXPECT_EQ(p.mediaSequence, 9007199254740993);
    EXPECT_EQ(p.playlistType, "EVENT");
    EXPECT_TRUE(p.endList);
    EXPECT_FALSE(p.live());
    ASSERT_EQ(p.segments.size(), 5u);
    const auto& s = p.segments;
    EXPECT_EQ(s[0].sequence, 9007199254740993);
    // Segments number on from EXT-X-MEDIA-SEQUENCE, so the fifth is the first plus 4.
    EXPECT_EQ(s[4].sequence, 9007199254740997);
    EXPECT_EQ(s[0].uri, "http://media.test/live/v/all.mp4");
    EXPECT_EQ(s[0].first, 720);
    // "1000@720" is a length and an offset, giving bytes 720 to 720 + 1000 - 1 = 1719.
    EXPECT_EQ(s[0].last, 1719);
    // A range without offset follows the previous range of the same resource.
    EXPECT_EQ(s[1].first, 1720);
    EXPECT_EQ(s[1].last, 2219);
    // A segment without EXT-X-BYTERANGE covers its whole resource: first 0, last -1.
    EXPECT_EQ(s[2].first, 0);
    EXPECT_EQ(s[2].last, -1);
    EXPECT_EQ(s[0].durationUs, 5005000);
    EXPECT_EQ(s[1].startUs, 5005000);
    // Start times add up the durations: 5.005 s + 4.995 s = 10 s.
    EXPECT_EQ(s[2].startUs, 10000000);
    // The first segments take EXT-X-DISCONTINUITY-SEQUENCE (4), and each EXT-X-DISCONTINUITY tag
    // raises the count by one for the segments after it.
    EXPECT_EQ(s[0].discontinuity, 4);
    EXPECT_EQ(s[1].discontinuity, 4);
    EXPECT_EQ(s[2].discontinuity, 5);
    ASSERT_EQ(p.maps.size(), 2u);
    EXPECT_EQ(s[0].map, 0);
    EXPECT_EQ(p.maps[0].first, 0);
    // The map's BYTERANGE "720@0" gives bytes 0 to 719.
    EXPECT_EQ(p.maps[0].last, 719);
    EXPECT_EQ(s[2].map, 1);
    EXPECT_EQ(p.maps[1].last, -1);
    // The two AES-128 keys and the SAMPLE-AES key each get an entry. METHOD=NONE adds none and
    // leaves the segment's key index at -1.
    ASSERT_EQ(p.keys.size(), 3u);
    EXPECT_EQ(p.keys[s[0].key].uri, "http://media.test/live/v/k1.bin");
    EXPECT_FALSE(p.keys[s[0].key].iv);
    EXPECT_EQ(p.keys[s[2].key].uri, "http://media.test/live/v/k2.bin");
    ASSERT_TRUE(p.keys[s[2].key].iv);
    // IV=0x0102 is right-aligned in the 16-byte IV, so only the last two bytes are set.
    EXPECT_EQ((*p.keys[s[2].key].iv)[14], 0x01);
    EXPECT_EQ((*p.keys[s[2].key].iv)[15], 0x02);
    EXPECT_EQ(s[3].key, -1);
    EXPECT_TRUE(s[3].gap);
    // A SAMPLE-AES key with another KEYFORMAT does not count as a clear key.
    EXPECT_FALSE(p.keys[s[4].key].clearKey());
    ASSERT_TRUE(s[0].programDateTimeMs);
    EXPECT_EQ(*s[0].programDateTimeMs, 1704164645500);
    // Segments after a program date-time get it advanced by the preceding durations, here 5005 ms.
    EXPECT_EQ(*s[1].programDateTimeMs, 1704164645500 + 5005);
}

// A playlist counts as live only without EXT-X-ENDLIST and without the VOD playlist type. The
// previous test shows that EVENT with ENDLIST is not live.
TEST(HlsPlaylistTest, LiveWithoutEndListOrVodType) {
    auto live = parseHlsMedia("#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\na.ts\n", kBase);
    EXPECT_TRUE(live.live());
    auto vod = parseHlsMedia("#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-PLAYLIST-TYPE:VOD\n#EXTINF:2,\na.ts\n",
                             kBase);
    EXPECT_FALSE(vod.live());
}

TEST(HlsPlaylistTest, RefusesMalformedAndUnsafeInput) {
    struct Case {
        const char* name;
        std::string text;
    } cases[] = {
        {"no header", "#EXTINF:2,\na.ts\n"},
        {"segment without duration", "#EXTM3U\na.ts\n"},
        {"negative duration", "#EXTM3U\n#EXTINF:-2,\na.ts\n"},
        {"zero-length range", "#EXTM3U\n#EXTINF:2,\n#EXT-X-BYTERANGE:0@5\na.ts\n"},
        {"range that does not parse", "#EXTM3U\n#EXTINF:2,\n#EXT-X-BYTERANGE:ten\na.ts\n"},
        {"file scheme", "#EXTM3U\n#EXTINF:2,\nfile:///etc/passwd\n"},
        {"key on another scheme", "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"ftp://k\"\n#EXTINF:2,\na.ts\n"},
        {"key without uri", "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128\n#EXTINF:2,\na.ts\n"},
        {"bad iv", "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"k\",IV=0xZZ\n#EXTINF:2,\na.ts\n"},
        {"sequence after a segment", "#EXTM3U\n#EXTINF:2,\na.ts\n#EXT-X-MEDIA-SEQUENCE:4\n"},
    };
    // Every case must be refused with a ManifestError. No other exception type is accepted.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(parseHlsMedia(c.text, kBase), ManifestError);
    }
    std::string many = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n";
    // More than 200000 segments must be refused rather than stored.
    for (int i = 0; i < 200001; ++i) many += "#EXTINF:1,\na.ts\n";
    EXPECT_THROW(parseHlsMedia(many, kBase), ManifestError);
}

TEST(HlsPlaylistTest, DateTimeForms) {
    struct Case {
        const char* text;
        // Each row gives a date-time text and the epoch milliseconds expected, or no value when it
        // must be refused.
        std::optional<std::int64_t> ms;
    } cases[] = {
        {"1970-01-01T00:00:00Z", 0},
        {"2024-01-02T03:04:05.5Z", 1704164645500},
        {"2024-01-02T04:04:05.500+01:00", 1704164645500},
        {"2024-01-02T03:04:05.500+0000", 1704164645500},
        {"2024-01-02T02:04:05.500-01", 1704164645500},
        {"2000-02-29T00:00:00", 951782400000},
        {"2024-13-02T03:04:05Z", std::nullopt},
        {"2024-01-02 03:04", std::nullopt},
        {"yesterday", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseDateTimeMs(c.text), c.ms);
    }
}

TEST(ClientUrlTest, ResolvesReferencesAndRefusesOtherSchemes) {
    // Relative references are resolved with dot segments removed, here "../" drops "y/".
    EXPECT_EQ(resolveUrl("http://a.test/x/y/m.mpd", "../seg/1.m4s"), "http://a.test/x/seg/1.m4s");
    // A reference starting with "//" keeps only the base's scheme.
    EXPECT_EQ(resolveUrl("http://a.test/x/m.mpd", "//b.test/s.m4s"), "http://b.test/s.m4s");
    // The base's query is dropped and the reference's own query is kept.
    EXPECT_EQ(resolveUrl("http://a.test/x/m.mpd?q=1", "s.m4s?t=2"), "http://a.test/x/s.m4s?t=2");
    // An empty reference gives back the base unchanged.
    EXPECT_EQ(resolveUrl("https://a.test/m.mpd", ""), "https://a.test/m.mpd");
    for (const char* ref :
         {"file:///etc/passwd", "ftp://a.test/x", "data:text/plain,hi", "gopher://a.test/"}) {
        SCOPED_TRACE(ref);
        EXPECT_THROW(resolveUrl("http://a.test/m.mpd", ref), ManifestError);
    }
    // A file-scheme base is refused as well, not only file-scheme references.
    EXPECT_THROW(resolveUrl("file:///tmp/m.mpd", "a.ts"), ManifestError);
}

}  // namespace
}  // namespace quarn::media::client
