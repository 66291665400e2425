#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A DASH MPD (ISO/IEC 23009-1) as read from the server, with inheritance
// between levels already applied and every URL resolved. Segment lists are
// kept as runs of equal durations and are never expanded: a run may stand
// for billions of segments. Parsing throws ManifestError.
namespace quarn::media::client {

// `count` segments starting at time `t`, each `d` long, the first of them
// being segment `first` (0-based) of the representation in its period.
// `count` -1: open, the run goes on until the period ends or, in a live
// presentation, until what is available now.
struct SegmentRun {
    std::int64_t t = 0;
    std::int64_t d = 0;
    std::int64_t count = 0;
    std::int64_t first = 0;
};

struct ByteRangeRef {
    std::string url;
    std::int64_t first = 0, last = -1;  // -1: to the end
};

struct DashAddressing {
    enum class Kind { Template, List, Base };
    Kind kind = Kind::Base;
    std::int64_t timescale = 1;
    std::int64_t presentationTimeOffset = 0;
    std::int64_t startNumber = 1;
    std::optional<std::int64_t> endNumber;
    std::vector<SegmentRun> runs;                // Template and List; Base gets them from its index
    std::string mediaTemplate;                   // Template, identifiers still to substitute
    std::optional<ByteRangeRef> initialization;  // resolved (Template: RepresentationID and Bandwidth done)
    std::vector<ByteRangeRef> list;              // List
    std::optional<ByteRangeRef> index;           // Base with indexRange
    std::string baseUrl;                         // the representation's resolved BaseURL
};

struct DashRepresentation {
    std::string id;
    std::int64_t bandwidth = 0;
    int width = 0, height = 0;
    int fpsNum = 0, fpsDen = 0;
    int sampleRate = 0, channels = 0;
    std::string mimeType, codecs;
    bool protectedContent = false;
    DashAddressing addressing;
};

struct DashAdaptationSet {
    std::int64_t id = -1;  // @id, -1 when absent
    std::string lang, mimeType, contentType;
    bool protectedContent = false;
    std::vector<DashRepresentation> representations;
};

struct DashPeriod {
    std::string id;
    std::int64_t startMs = 0;
    std::optional<std::int64_t> durationMs;  // open when unknown (live)
    std::vector<DashAdaptationSet> adaptationSets;
};

struct UtcTiming {
    std::string scheme;
    std::string value;
};

struct DashMpd {
    bool dynamic = false;
    std::optional<std::int64_t> availabilityStartMs;
    std::optional<std::int64_t> publishTimeMs;
    std::optional<std::int64_t> mediaPresentationDurationMs;
    std::optional<std::int64_t> minimumUpdatePeriodMs;
    std::optional<std::int64_t> timeShiftBufferDepthMs;
    std::optional<std::int64_t> suggestedPresentationDelayMs;
    std::vector<UtcTiming> utcTimings;
    std::vector<DashPeriod> periods;
};

// Limits on the XML before any of it is believed.
constexpr int kMaxMpdDepth = 32;
constexpr std::size_t kMaxMpdElements = 200000;

// Whether the XML's root element is an MPD, a Smooth Streaming manifest or
// something else; reads no further than the root's start tag.
enum class XmlManifestKind { Mpd, SmoothStreaming, Other };
XmlManifestKind xmlManifestKind(std::string_view xml);

DashMpd parseMpd(std::string_view xml, const std::string& url);

// xs:duration ("PT1H2M3.5S", "P1DT2H") in milliseconds.
std::optional<std::int64_t> parseXsDurationMs(std::string_view text);

// A template with $RepresentationID$, $Number$, $Time$, $Bandwidth$ and $$,
// the numeric ones optionally with a printf width ("$Number%05d$").
std::string expandTemplate(std::string_view pattern, const std::string& representationId, std::int64_t number,
                           std::int64_t bandwidth, std::int64_t time);

}  // namespace quarn::media::client
