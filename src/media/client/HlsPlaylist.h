#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// HLS playlists (RFC 8216) as read from the server: every URI already
// resolved against the playlist's own URL. Parsing throws ManifestError.
namespace quarn::media::client {

// Far more entries than any real playlist; keeps a hostile one from costing
// memory out of proportion to its size.
constexpr std::size_t kMaxHlsEntries = 200000;

struct HlsKey {
    std::string method;  // "NONE", "AES-128", "SAMPLE-AES", "SAMPLE-AES-CTR"...
    std::string uri;
    std::optional<std::array<std::uint8_t, 16>> iv;
    std::string keyFormat;  // empty or "identity" for keys we can use

    // Whole-segment AES-128 with a key the program can fetch itself.
    bool clearKey() const { return method == "AES-128" && (keyFormat.empty() || keyFormat == "identity"); }
};

struct HlsMap {
    std::string uri;
    std::int64_t first = 0, last = -1;
};

struct HlsSegment {
    std::string uri;
    std::int64_t first = 0, last = -1;  // -1: to the end
    std::int64_t durationUs = 0;
    std::int64_t sequence = 0;
    std::int64_t discontinuity = 0;  // discontinuity sequence in effect
    std::int64_t startUs = 0;        // from the playlist's first entry
    int key = -1;                    // into HlsMediaPlaylist::keys, -1 clear
    int map = -1;                    // into HlsMediaPlaylist::maps, -1 none
    std::optional<std::int64_t> programDateTimeMs;
    bool gap = false;
};

struct HlsMediaPlaylist {
    std::int64_t targetDurationUs = 0;
    std::int64_t mediaSequence = 0;
    std::int64_t discontinuitySequence = 0;
    bool endList = false;
    std::string playlistType;  // "", "VOD" or "EVENT"
    bool iFramesOnly = false;
    std::vector<HlsSegment> segments;
    std::vector<HlsKey> keys;
    std::vector<HlsMap> maps;

    // Whether the server will add segments: no end marker and not VOD.
    bool live() const { return !endList && playlistType != "VOD"; }
    std::int64_t durationUs() const;
};

struct HlsVariant {
    std::int64_t bandwidth = 0;
    std::int64_t averageBandwidth = 0;
    std::string codecs;
    int width = 0, height = 0;
    int fpsNum = 0, fpsDen = 0;
    std::string audio, video, subtitles;  // GROUP-IDs
    std::string uri;
};

struct HlsRendition {
    std::string type;  // "AUDIO", "VIDEO", "SUBTITLES" (CLOSED-CAPTIONS are not kept)
    std::string groupId;
    std::string name;
    std::string language;
    std::string uri;
    int channels = 0;
    bool isDefault = false;
};

struct HlsMasterPlaylist {
    std::vector<HlsVariant> variants;      // I-frame playlists left out
    std::vector<HlsRendition> renditions;  // only those with a URI of their own
    bool protectedSession = false;         // a session key the program cannot use
};

// Whether the text is an HLS playlist at all, and whether it is a master.
bool looksLikeHls(std::string_view text);
bool isHlsMaster(std::string_view text);

HlsMasterPlaylist parseHlsMaster(std::string_view text, const std::string& url);
HlsMediaPlaylist parseHlsMedia(std::string_view text, const std::string& url);

// Unix milliseconds of an ISO 8601 date and time (xs:dateTime, RFC 3339):
// "2024-01-02T03:04:05.678Z" or with an offset "+01:00". No zone means UTC.
std::optional<std::int64_t> parseDateTimeMs(std::string_view text);

}  // namespace quarn::media::client
