/*
 * Checks the DASH manifest reader against hand-written MPD documents. The tests cover how BaseURL
 * elements chain from the MPD down to the representation, and how attributes and segment templates
 * are inherited. They also cover how period start and duration are derived, and how
 * SegmentTimeline entries become runs with a start time, first index and count. Further tests
 * cover the dynamic (live) attributes and the refusal of unsafe or malformed documents, each
 * through a `ManifestError` whose message is matched by substring. Smaller helpers are tested too:
 * root-element detection, ISO 8601 durations and `$...$` template expansion.
 */
#include <gtest/gtest.h>

#include "media/client/ClientFetch.h"
#include "media/client/DashManifest.h"

namespace quarn::media::client {
namespace {

const std::string kUrl = "http://origin.test/show/manifest.mpd";

TEST(DashManifestTest, BaseUrlChainInheritanceAndPeriods) {
    const char* xml = R"(<?xml version="1.0"?>
<MPD xmlns="urn:mpeg:dash:schema:mpd:2011" type="static" mediaPresentationDuration="PT1M10S">
  <BaseURL>http://cdn.test/root/</BaseURL>
  <Period id="p1" duration="PT30S">
    <BaseURL>p1/</BaseURL>
    <SegmentTemplate timescale="1000" duration="2000" startNumber="5" media="$RepresentationID$/$Number%03d$.m4s"
                     initialization="$RepresentationID$/init.mp4"/>
    <AdaptationSet id="7" mimeType="video/mp4" codecs="avc1.4d401f" lang="en" frameRate="30000/1001">
      <BaseURL>video/</BaseURL>
      <ContentProtection schemeIdUri="urn:mpeg:dash:mp4protection:2011" value="cenc"/>
      <Representation id="v1" bandwidth="800000" width="640" height="360"/>
      <Representation id="v2" bandwidth="1600000" width="1280" height="720" codecs="avc1.64001f">
        <BaseURL>/abs/</BaseURL>
      </Representation>
    </AdaptationSet>
    <AdaptationSet mimeType="audio/mp4">
      <AudioChannelConfiguration schemeIdUri="urn:mpeg:dash:23003:3:audio_channel_configuration:2011" value="2"/>
      <Representation id="a1" bandwidth="128000" codecs="mp4a.40.2" audioSamplingRate="48000">
        <SegmentTemplate timescale="48000" media="a/$Time$.m4s">
          <SegmentTimeline><S t="0" d="96000" r="-1"/></SegmentTimeline>
        </SegmentTemplate>
      </Representation>
    </AdaptationSet>
  </Period>
  <Period id="p2">
    <AdaptationSet mimeType="video/mp4"><Representation id="v1" bandwidth="1"><BaseURL>whole.mp4</BaseURL></Representation></AdaptationSet>
  </Period>
</MPD>)";
    // mediaPresentationDuration PT1M10S is 70 seconds, which gives 70000 ms below.
    auto mpd = parseMpd(xml, kUrl);
    EXPECT_FALSE(mpd.dynamic);
    EXPECT_EQ(mpd.mediaPresentationDurationMs, 70000);
    ASSERT_EQ(mpd.periods.size(), 2u);
    EXPECT_EQ(mpd.periods[0].startMs, 0);
    EXPECT_EQ(mpd.periods[0].durationMs, 30000);
    // The second period starts where the first ends and lasts to the end of the presentation.
    EXPECT_EQ(mpd.periods[1].startMs, 30000);
    // The second period has neither start nor duration, so it gets 70000 - 30000 = 40000 ms.
    EXPECT_EQ(mpd.periods[1].durationMs, 40000);

    const auto& video = mpd.periods[0].adaptationSets[0];
    EXPECT_EQ(video.id, 7);
    EXPECT_EQ(video.lang, "en");
    // A ContentProtection element on the adaptation set marks it protected whatever its scheme.
    EXPECT_TRUE(video.protectedContent);
    ASSERT_EQ(video.representations.size(), 2u);
    const auto& v1 = video.representations[0];
    EXPECT_EQ(v1.codecs, "avc1.4d401f");
    EXPECT_EQ(v1.mimeType, "video/mp4");
    // The frame rate "30000/1001" on the adaptation set reaches the representation as a numerator
    // and denominator, not as a rounded decimal.
    EXPECT_EQ(v1.fpsNum, 30000);
    EXPECT_EQ(v1.fpsDen, 1001);
    // v1 has no segment element of its own, so it uses the SegmentTemplate declared on the Period.
    EXPECT_EQ(v1.addressing.kind, DashAddressing::Kind::Template);
    // Each level's relative BaseURL is appended to its parent's: root/ then p1/ then video/.
    EXPECT_EQ(v1.addressing.baseUrl, "http://cdn.test/root/p1/video/");
    EXPECT_EQ(v1.addressing.startNumber, 5);
    ASSERT_TRUE(v1.addressing.initialization);
    // The initialization pattern has $RepresentationID$ replaced with "v1" and is then resolved
    // against the chained base.
    EXPECT_EQ(v1.addressing.initialization->url, "http://cdn.test/root/p1/video/v1/init.mp4");
    ASSERT_EQ(v1.addressing.runs.size(), 1u);
    // A template with a fixed duration and no timeline becomes a single run of d=2000 ticks with
    // an open count of -1.
    EXPECT_EQ(v1.addressing.runs[0].d, 2000);
    EXPECT_EQ(v1.addressing.runs[0].count, -1);
    const auto& v2 = video.representations[1];
    // A codecs attribute on the representation replaces the one inherited from the adaptation set.
    EXPECT_EQ(v2.codecs, "avc1.64001f");
    // "/abs/" is an absolute path, so it keeps only the host of the inherited base and drops
    // root/p1/video/.
    EXPECT_EQ(v2.addressing.baseUrl, "http://cdn.test/abs/");

    const auto& audio = mpd.periods[0].adaptationSets[1];
    // An adaptation set without an id attribute reports -1.
    EXPECT_EQ(audio.id, -1);
    EXPECT_FALSE(audio.protectedContent);
    EXPECT_EQ(audio.representations[0].channels, 2);
    EXPECT_EQ(audio.representations[0].sampleRate, 48000);
    // The representation's own SegmentTemplate replaces the Period's, including its timescale of
    // 48000 instead of 1000.
    EXPECT_EQ(audio.representations[0].addressing.timescale, 48000);
    EXPECT_EQ(audio.representations[0].addressing.runs[0].count, -1);

    const auto& whole = mpd.periods[1].adaptationSets[0].representations[0];
    // A representation with only a BaseURL and no segment element is addressed as one whole
    // resource.
    EXPECT_EQ(whole.addressing.kind, DashAddressing::Kind::Base);
    // The second period has no BaseURL, so the chain is just the MPD root plus "whole.mp4".
    EXPECT_EQ(whole.addressing.baseUrl, "http://cdn.test/root/whole.mp4");
}

// With an Initialization range and no sourceURL, the initialization comes from the
// representation's BaseURL. SegmentURLs that carry only a mediaRange use that same resource. The
// range must not be taken as a replacement for the first SegmentURL.
TEST(DashManifestTest, SegmentListKeepsItsFirstSegmentBesideAnInitializationRange) {
    const char* xml = R"(<MPD type="static" mediaPresentationDuration="PT6S"><Period>
      <AdaptationSet><Representation id="0" bandwidth="1"><BaseURL>m-stream0.mp4</BaseURL>
        <SegmentList timescale="1000000" duration="2000000">
          <Initialization range="0-815"/>
          <SegmentURL mediaRange="816-10895"/>
          <SegmentURL mediaRange="10896-20919"/>
          <SegmentURL media="other.m4s"/>
        </SegmentList></Representation></AdaptationSet></Period></MPD>)";
    auto mpd = parseMpd(xml, kUrl);
    const auto& a = mpd.periods[0].adaptationSets[0].representations[0].addressing;
    EXPECT_EQ(a.kind, DashAddressing::Kind::List);
    ASSERT_TRUE(a.initialization);
    // No BaseURL sits above the representation, so "m-stream0.mp4" resolves against kUrl's
    // directory.
    EXPECT_EQ(a.initialization->url, "http://origin.test/show/m-stream0.mp4");
    EXPECT_EQ(a.initialization->first, 0);
    EXPECT_EQ(a.initialization->last, 815);
    ASSERT_EQ(a.list.size(), 3u);
    EXPECT_EQ(a.list[0].url, "http://origin.test/show/m-stream0.mp4");
    EXPECT_EQ(a.list[0].first, 816);
    EXPECT_EQ(a.list[0].last, 10895);
    EXPECT_EQ(a.list[2].url, "http://origin.test/show/other.m4s");
    // A SegmentURL with a media address and no mediaRange ends at -1, that is, the whole resource.
    EXPECT_EQ(a.list[2].last, -1);
    ASSERT_EQ(a.runs.size(), 1u);
    // The list's fixed duration gives one run whose count equals the number of SegmentURL
    // elements, 3.
    EXPECT_EQ(a.runs[0].count, 3);
}

// An r of -1 that is followed by another S entry repeats only until that entry's @t. Entries
// without @t continue from where the previous run ended.
TEST(DashManifestTest, TimelineRepeatsUpToTheNextEntry) {
    auto mpd = parseMpd(R"(<MPD type="static" mediaPresentationDuration="PT1S"><Period><AdaptationSet>
      <Representation id="r"><SegmentTemplate media="$Time$" presentationTimeOffset="7"><SegmentTimeline>
        <S d="3" r="-1"/><S t="10" d="5" r="1"/><S d="4" r="-1"/>
      </SegmentTimeline></SegmentTemplate></Representation></AdaptationSet></Period></MPD>)",
                        kUrl);
    const auto& runs = mpd.periods[0].adaptationSets[0].representations[0].addressing.runs;
    ASSERT_EQ(runs.size(), 3u);
    // No @t on the first entry: it starts at 0 whatever the offset.
    EXPECT_EQ(runs[0].t, 0);
    EXPECT_EQ(runs[0].count, 4);  // 0, 3, 6, 9: the last one reaches past 10
    // The second entry starts at its explicit t=10 and holds r+1 = 2 segments, the first of them
    // being the run's fifth segment (index 4).
    EXPECT_EQ(runs[1].t, 10);
    EXPECT_EQ(runs[1].first, 4);
    EXPECT_EQ(runs[1].count, 2);
    // After 10 + 2*5 = 20 the last entry continues at t=20 with segment index 4 + 2 = 6.
    EXPECT_EQ(runs[2].t, 20);
    EXPECT_EQ(runs[2].first, 6);
    EXPECT_EQ(runs[2].count, -1);  // closed later by the period's end or the live edge
}

TEST(DashManifestTest, DynamicAttributesAndClockSources) {
    const char* xml = R"(<MPD type="dynamic" availabilityStartTime="2024-05-01T00:00:00Z"
        publishTime="2024-05-01T10:00:00Z" minimumUpdatePeriod="PT2S" timeShiftBufferDepth="PT1M"
        suggestedPresentationDelay="PT6S">
      <Period start="PT0S"><AdaptationSet><Representation id="r" bandwidth="1">
        <SegmentTemplate media="$Number$.m4s" duration="2"/></Representation></AdaptationSet></Period>
      <UTCTiming schemeIdUri="urn:mpeg:dash:utc:http-xsdate:2014" value="/time"/>
      <UTCTiming schemeIdUri="urn:mpeg:dash:utc:direct:2014" value="2024-05-01T10:00:00Z"/>
    </MPD>)";
    auto mpd = parseMpd(xml, kUrl);
    EXPECT_TRUE(mpd.dynamic);
    // availabilityStartTime is converted to milliseconds since the Unix epoch, taken as UTC
    // because of the Z suffix.
    EXPECT_EQ(mpd.availabilityStartMs, 1714521600000);
    EXPECT_EQ(mpd.minimumUpdatePeriodMs, 2000);
    EXPECT_EQ(mpd.timeShiftBufferDepthMs, 60000);
    EXPECT_EQ(mpd.suggestedPresentationDelayMs, 6000);
    // Both UTCTiming elements are kept in document order, whatever their scheme.
    ASSERT_EQ(mpd.utcTimings.size(), 2u);
    EXPECT_EQ(mpd.utcTimings[0].scheme, "urn:mpeg:dash:utc:http-xsdate:2014");
    // A Period with only a start, in a manifest without mediaPresentationDuration, is left without
    // a duration.
    EXPECT_FALSE(mpd.periods[0].durationMs);
}

// Builds an otherwise valid static manifest whose Period wraps `depth` nested empty elements. The
// MPD and Period elements add to the total nesting.
std::string nested(int depth) {
    std::string xml = "<MPD type=\"static\" mediaPresentationDuration=\"PT1S\"><Period>";
    for (int i = 0; i < depth; ++i) xml += "<x>";
    for (int i = 0; i < depth; ++i) xml += "</x>";
    return xml + "</Period></MPD>";
}

TEST(DashManifestTest, RefusesUnsafeAndMalformedManifests) {
    std::string many = "<MPD type=\"static\" mediaPresentationDuration=\"PT1S\"><Period>";
    // kMaxMpdElements empty elements plus MPD and Period push the element count past the limit
    // while the depth stays small.
    for (std::size_t i = 0; i < kMaxMpdElements; ++i) many += "<e/>";
    many += "</Period></MPD>";
    // Each case names an input and a substring that the thrown error message must contain.
    struct Case {
        const char* name;
        std::string xml;
        const char* message;
    } cases[] = {
        {"doctype", "<!DOCTYPE MPD><MPD/>", "document type"},
        {"entity", "<!DOCTYPE MPD [<!ENTITY a \"aaaa\">]><MPD>&a;</MPD>", "document type"},
        {"external entity", "<!DOCTYPE MPD [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><MPD>&x;</MPD>",
         "document type"},
        {"too deep", nested(kMaxMpdDepth), "nested too deeply"},
        {"too many elements", many, "too many elements"},
        {"xlink period",
         "<MPD type=\"static\" mediaPresentationDuration=\"PT1S\"><Period xlink:href=\"http://x/p\" "
         "xmlns:xlink=\"http://www.w3.org/1999/xlink\"/></MPD>",
         "Remote periods are not supported"},
        {"not xml", "MPD", "Malformed DASH manifest"},
        {"other root", "<html/>", "Not a DASH manifest"},
        {"no periods", "<MPD type=\"static\"/>", "without periods"},
        {"live without start", "<MPD type=\"dynamic\"><Period/></MPD>", "availabilityStartTime"},
        {"static without duration", "<MPD type=\"static\"><Period/></MPD>", "duration"},
        {"file base url",
         "<MPD type=\"static\" mediaPresentationDuration=\"PT1S\"><BaseURL>file:///etc/</BaseURL>"
         "<Period/></MPD>",
         "HTTP(S)"},
        {"zero duration timeline entry",
         "<MPD type=\"static\" mediaPresentationDuration=\"PT1S\"><Period><AdaptationSet><Representation "
         "id=\"r\">"
         "<SegmentTemplate media=\"$Time$\"><SegmentTimeline><S d=\"0\"/></SegmentTimeline></SegmentTemplate>"
         "</Representation></AdaptationSet></Period></MPD>",
         "positive duration"},
        {"timeline going back",
         "<MPD type=\"static\" mediaPresentationDuration=\"PT1S\"><Period><AdaptationSet><Representation "
         "id=\"r\">"
         "<SegmentTemplate media=\"$Time$\"><SegmentTimeline><S t=\"100\" d=\"10\" r=\"3\"/><S t=\"120\" "
         "d=\"10\"/>"
         "</SegmentTimeline></SegmentTemplate></Representation></AdaptationSet></Period></MPD>",
         "back in time"},
        {"timeline past the representable time",
         "<MPD type=\"static\" mediaPresentationDuration=\"PT1S\"><Period><AdaptationSet><Representation "
         "id=\"r\">"
         "<SegmentTemplate media=\"$Time$\"><SegmentTimeline><S t=\"9223372036854775000\" d=\"1000\" "
         "r=\"5\"/>"
         "</SegmentTimeline></SegmentTemplate></Representation></AdaptationSet></Period></MPD>",
         "representable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            parseMpd(c.xml, kUrl);
            // Reaching this line means the parser accepted input that should have been refused.
            ADD_FAILURE() << "accepted";
        } catch (const ManifestError& e) {
            // Only a substring is compared, so the wording around it may vary.
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
    // One level less than the limit is fine.
    EXPECT_NO_THROW(parseMpd(nested(kMaxMpdDepth - 3), kUrl));
}

TEST(DashManifestTest, RootKinds) {
    // The XML declaration and a comment before the root are skipped.
    EXPECT_EQ(xmlManifestKind("<?xml version=\"1.0\"?>\n<!-- c --><MPD/>"), XmlManifestKind::Mpd);
    // A namespace prefix on the root element does not stop it from being detected as an MPD.
    EXPECT_EQ(xmlManifestKind("<dash:MPD xmlns:dash=\"x\"/>"), XmlManifestKind::Mpd);
    // The root is detected from its start tag alone; the document need not be complete.
    EXPECT_EQ(xmlManifestKind("<SmoothStreamingMedia MajorVersion=\"2\">"), XmlManifestKind::SmoothStreaming);
    EXPECT_EQ(xmlManifestKind("<html>"), XmlManifestKind::Other);
    EXPECT_EQ(xmlManifestKind("no xml"), XmlManifestKind::Other);
}

// Each row gives an xs:duration text and the milliseconds expected, or no value when it must be
// refused.
TEST(DashManifestTest, XsDurations) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> ms;
    } cases[] = {
        {"PT0S", 0},          {"PT1.5S", 1500},         {"PT1H2M3.25S", 3723250}, {"P1DT1S", 86401000},
        {"PT0.04S", 40},      {"P365D", 31536000000},   {"-PT1S", -1000},         {"P1W", 604800000},
        {"PT", std::nullopt}, {"1S", std::nullopt},     {"PT1X", std::nullopt},   {"P1H", std::nullopt},
        {"", std::nullopt},   {"PT1.S2", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseXsDurationMs(c.text), c.ms);
    }
}

// Every row is expanded with the same values: id "video-1", number 42, bandwidth 800000 and time
// 90000.
TEST(DashManifestTest, TemplateIdentifiers) {
    struct Case {
        const char* pattern;
        const char* expected;
    } cases[] = {
        {"$RepresentationID$/$Number$.m4s", "video-1/42.m4s"},
        {"seg-$Number%05d$.m4s", "seg-00042.m4s"},
        {"t$Time$-$Time%012d$", "t90000-000000090000"},
        {"$Bandwidth$_$Bandwidth%09d$", "800000_000800000"},
        {"cost$$$Number$", "cost$42"},
        {"plain.mp4", "plain.mp4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        EXPECT_EQ(expandTemplate(c.pattern, "video-1", 42, 800000, 90000), c.expected);
    }
    for (const char* bad :
         {"$Number", "$Unknown$", "$Number%5s$", "$Number%0999999999d$", "$RepresentationID%05d$"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(expandTemplate(bad, "v", 1, 1, 1), ManifestError);
    }
}

}  // namespace
}  // namespace quarn::media::client
