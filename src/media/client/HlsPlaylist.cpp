/*
 * Parses HLS playlist text into master and media playlist structures, resolving every URI against
 * the playlist's own URL and throwing ManifestError on malformed input. Both parsers first split
 * the text into trimmed lines and require an #EXTM3U header, then walk the lines once. Tags that
 * describe the next URI line are held in pending state until a non-tag line consumes them. The
 * media parser also carries key, map, byte offset and date state from one segment to the next.
 * parseDateTimeMs converts ISO-style timestamps to epoch milliseconds for EXT-X-PROGRAM-DATE-TIME.
 */
#include "media/client/HlsPlaylist.h"

#include <charconv>
#include <cmath>
#include <map>

#include "media/client/ClientFetch.h"

namespace quarn::media::client {

namespace {

// Strips spaces and tabs at both ends, and a trailing carriage return, so lines ending in CRLF
// compare equal to LF ones.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

bool startsWith(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

// Accepts only a whole decimal integer after trimming; a leading '-' parses but '+', trailing text
// or an empty string yield nullopt.
std::optional<std::int64_t> parseInt(std::string_view s) {
    s = trim(s);
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
    return value;
}

// Seconds written as a decimal ("9.009") to microseconds.
std::optional<std::int64_t> parseSecondsUs(std::string_view s) {
    s = trim(s);
    double value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // Rejects negatives, non-finite values and anything above 1e9 seconds, so the scaled
    // microsecond value stays well inside int64.
    if (ec != std::errc() || end != s.data() + s.size() || s.empty() || !std::isfinite(value) || value < 0 ||
        value > 1e9)
        return std::nullopt;
    // Rounds to the nearest microsecond, e.g. "9.009" gives 9009000.
    return static_cast<std::int64_t>(std::llround(value * 1e6));
}

// An attribute list: NAME=value pairs separated by commas, values possibly
// quoted (RFC 8216 4.2).
std::map<std::string, std::string, std::less<>> attributes(std::string_view s) {
    std::map<std::string, std::string, std::less<>> out;
    std::size_t i = 0;
    // On a duplicate name, emplace keeps the first value. Parsing stops quietly at a trailing
    // fragment with no '='.
    while (i < s.size()) {
        while (i < s.size() && (s[i] == ' ' || s[i] == ',')) ++i;
        std::size_t eq = s.find('=', i);
        if (eq == std::string_view::npos) break;
        std::string name(trim(s.substr(i, eq - i)));
        i = eq + 1;
        std::string value;
        // Quoted values are kept verbatim, commas and spaces included. Unquoted values run to the
        // next comma and are trimmed.
        if (i < s.size() && s[i] == '"') {
            std::size_t close = s.find('"', i + 1);
            if (close == std::string_view::npos) throw ManifestError("Malformed HLS attribute list");
            value = s.substr(i + 1, close - i - 1);
            i = close + 1;
        } else {
            std::size_t comma = s.find(',', i);
            if (comma == std::string_view::npos) comma = s.size();
            value = trim(s.substr(i, comma - i));
            i = comma;
        }
        out.emplace(std::move(name), std::move(value));
    }
    return out;
}

// A missing attribute reads as an empty string, which callers treat as absent.
std::string attr(const std::map<std::string, std::string, std::less<>>& a, std::string_view name) {
    auto it = a.find(name);
    return it == a.end() ? std::string() : it->second;
}

std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t at = 0;
    // A three-byte prefix at the very start is skipped before splitting.
    if (startsWith(text, "\xEF\xBB\xBF")) at = 3;
    // A final newline ends the loop without adding an empty last line.
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        out.push_back(trim(text.substr(at, end - at)));
        at = end + 1;
    }
    return out;
}

std::optional<std::array<std::uint8_t, 16>> parseIv(std::string_view s) {
    if (!(startsWith(s, "0x") || startsWith(s, "0X"))) return std::nullopt;
    s.remove_prefix(2);
    // Accepts 1 to 32 hex digits after the prefix; an IV with more digits cannot fit 16 bytes.
    if (s.empty() || s.size() > 32) return std::nullopt;
    std::array<std::uint8_t, 16> iv{};
    // Fewer than 32 digits are the low-order end of a 128-bit number.
    int nibble = 0;
    // Walks the digits from the rightmost, filling bytes from iv[15] backward. Even nibbles go low
    // and odd nibbles high, so "0xAB" sets iv[15] to 0xAB and leaves the rest zero.
    for (std::size_t i = s.size(); i-- > 0; ++nibble) {
        char c = s[i];
        int v = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
        if (v < 0) return std::nullopt;
        iv[15 - nibble / 2] |= static_cast<std::uint8_t>(nibble % 2 ? v << 4 : v);
    }
    return iv;
}

struct ByteRange {
    std::int64_t length = 0;
    std::optional<std::int64_t> offset;
};

// Parses "length[@offset]". When there is no '@', at is npos and substr takes the whole string as
// the length.
std::optional<ByteRange> parseByteRange(std::string_view s) {
    s = trim(s);
    ByteRange range;
    std::size_t at = s.find('@');
    auto length = parseInt(s.substr(0, at));
    // A length below 1 would make last = first - 1, so it is rejected.
    if (!length || *length < 1) return std::nullopt;
    range.length = *length;
    if (at != std::string_view::npos) {
        auto offset = parseInt(s.substr(at + 1));
        if (!offset || *offset < 0) return std::nullopt;
        range.offset = offset;
    }
    return range;
}

void checkHeader(const std::vector<std::string_view>& ls) {
    if (ls.empty() || !startsWith(ls.front(), "#EXTM3U")) throw ManifestError("Not an HLS playlist");
}

}  // namespace

std::int64_t HlsMediaPlaylist::durationUs() const {
    std::int64_t total = 0;
    for (const auto& s : segments) total += s.durationUs;
    return total;
}

bool looksLikeHls(std::string_view text) {
    if (startsWith(text, "\xEF\xBB\xBF")) text.remove_prefix(3);
    return startsWith(text, "#EXTM3U");
}

// Decides by whichever tag appears first. Text with neither a variant tag nor a segment duration
// counts as a media playlist.
bool isHlsMaster(std::string_view text) {
    for (auto line : lines(text)) {
        if (startsWith(line, "#EXT-X-STREAM-INF:")) return true;
        if (startsWith(line, "#EXTINF:")) return false;
    }
    return false;
}

HlsMasterPlaylist parseHlsMaster(std::string_view text, const std::string& url) {
    auto ls = lines(text);
    checkHeader(ls);
    HlsMasterPlaylist master;
    std::optional<HlsVariant> pending;
    for (auto line : ls) {
        if (line.empty()) continue;
        // A second variant tag before any URI line replaces the pending one, so only the last is
        // kept.
        if (startsWith(line, "#EXT-X-STREAM-INF:")) {
            auto a = attributes(line.substr(18));
            HlsVariant v;
            v.bandwidth = parseInt(attr(a, "BANDWIDTH")).value_or(0);
            v.averageBandwidth = parseInt(attr(a, "AVERAGE-BANDWIDTH")).value_or(0);
            v.codecs = attr(a, "CODECS");
            std::string resolution = attr(a, "RESOLUTION");
            if (auto x = resolution.find('x'); x != std::string::npos) {
                v.width = static_cast<int>(parseInt(resolution.substr(0, x)).value_or(0));
                v.height = static_cast<int>(parseInt(resolution.substr(x + 1)).value_or(0));
            }
            // The frame rate goes through the seconds parser, so "29.97" becomes 29970000 and then
            // fpsNum 29970 over fpsDen 1000.
            if (auto rate = parseSecondsUs(attr(a, "FRAME-RATE"))) {
                v.fpsNum = static_cast<int>(*rate / 1000);
                v.fpsDen = 1000;
            }
            v.audio = attr(a, "AUDIO");
            v.video = attr(a, "VIDEO");
            v.subtitles = attr(a, "SUBTITLES");
            pending = std::move(v);
        } else if (startsWith(line, "#EXT-X-MEDIA:")) {
            auto a = attributes(line.substr(13));
            HlsRendition r;
            r.type = attr(a, "TYPE");
            r.uri = attr(a, "URI");
            // Renditions without a URI are carried in the variant itself.
            if (r.type == "CLOSED-CAPTIONS" || r.uri.empty()) continue;
            r.uri = resolveUrl(url, r.uri);
            r.groupId = attr(a, "GROUP-ID");
            r.name = attr(a, "NAME");
            r.language = attr(a, "LANGUAGE");
            r.isDefault = attr(a, "DEFAULT") == "YES";
            // Takes the digits before any '/', so "6/JOC" gives 6 and a missing value gives 0.
            r.channels = static_cast<int>(
                parseInt(attr(a, "CHANNELS").substr(0, attr(a, "CHANNELS").find('/'))).value_or(0));
            master.renditions.push_back(std::move(r));
        } else if (startsWith(line, "#EXT-X-SESSION-KEY:")) {
            auto a = attributes(line.substr(19));
            HlsKey key{attr(a, "METHOD"), {}, {}, attr(a, "KEYFORMAT")};
            // Only session keys that are neither NONE nor accepted by clearKey() mark the session
            // protected.
            if (key.method != "NONE" && !key.clearKey()) master.protectedSession = true;
        } else if (line.front() == '#') {
            // I-frame playlists (#EXT-X-I-FRAME-STREAM-INF) and other tags do not name variants.
            continue;
        } else if (pending) {
            // Any non-tag line that arrives with no pending variant is ignored.
            pending->uri = resolveUrl(url, std::string(line));
            master.variants.push_back(std::move(*pending));
            pending.reset();
        }
        // Checked after every line, so an oversized playlist fails as soon as the combined count
        // passes the limit.
        if (master.variants.size() + master.renditions.size() > kMaxHlsEntries)
            throw ManifestError("HLS playlist has too many entries");
    }
    // A master playlist must yield at least one variant with a URI.
    if (master.variants.empty()) throw ManifestError("HLS master playlist lists no variant");
    return master;
}

// The pending values below apply only to the next URI line and are reset once it is consumed. key
// and map stay in force for all later segments until another tag changes them.
HlsMediaPlaylist parseHlsMedia(std::string_view text, const std::string& url) {
    auto ls = lines(text);
    checkHeader(ls);
    HlsMediaPlaylist playlist;
    std::int64_t pendingDurationUs = -1;  // -1: no EXTINF yet
    std::optional<ByteRange> pendingRange;
    std::optional<std::int64_t> pendingDateTime;
    bool pendingDiscontinuity = false;
    bool pendingGap = false;
    int key = -1;
    int map = -1;
    std::int64_t start = 0;
    std::int64_t discontinuities = 0;
    std::map<std::string, std::int64_t> nextOffset;  // per resource, for ranges without offset
    for (auto line : ls) {
        if (line.empty()) continue;
        if (startsWith(line, "#EXTINF:")) {
            auto value = line.substr(8);
            // The optional title after the comma is dropped before the duration is parsed.
            value = value.substr(0, value.find(','));
            auto duration = parseSecondsUs(value);
            if (!duration) throw ManifestError("Malformed HLS segment duration");
            pendingDurationUs = *duration;
        } else if (startsWith(line, "#EXT-X-TARGETDURATION:")) {
            auto value = parseInt(line.substr(22));
            // Whole seconds only, capped at one day, then stored in microseconds.
            if (!value || *value < 0 || *value > 86400) throw ManifestError("Malformed HLS target duration");
            playlist.targetDurationUs = *value * 1000000;
        } else if (startsWith(line, "#EXT-X-MEDIA-SEQUENCE:")) {
            auto value = parseInt(line.substr(22));
            // Both sequence tags must come before the first segment, because segment numbers are
            // computed from them as each URI arrives.
            if (!value || *value < 0 || !playlist.segments.empty())
                throw ManifestError("Malformed HLS media sequence");
            playlist.mediaSequence = *value;
        } else if (startsWith(line, "#EXT-X-DISCONTINUITY-SEQUENCE:")) {
            auto value = parseInt(line.substr(30));
            if (!value || *value < 0 || !playlist.segments.empty())
                throw ManifestError("Malformed HLS discontinuity sequence");
            playlist.discontinuitySequence = *value;
        } else if (line == "#EXT-X-DISCONTINUITY") {
            pendingDiscontinuity = true;
        } else if (line == "#EXT-X-GAP") {
            pendingGap = true;
        } else if (startsWith(line, "#EXT-X-BYTERANGE:")) {
            pendingRange = parseByteRange(line.substr(17));
            if (!pendingRange) throw ManifestError("Malformed HLS byte range");
        } else if (startsWith(line, "#EXT-X-KEY:")) {
            auto a = attributes(line.substr(11));
            HlsKey k{attr(a, "METHOD"), attr(a, "URI"), {}, attr(a, "KEYFORMAT")};
            if (k.method.empty()) throw ManifestError("HLS key without method");
            // METHOD=NONE clears the current key without storing an entry, so the following
            // segments get key -1.
            if (k.method == "NONE") {
                key = -1;
                continue;
            }
            // Keys of other systems (skd:, data:) are never fetched, only reported.
            if (k.clearKey()) {
                if (k.uri.empty()) throw ManifestError("HLS AES-128 key without URI");
                k.uri = resolveUrl(url, k.uri);
            }
            if (std::string iv = attr(a, "IV"); !iv.empty()) {
                k.iv = parseIv(iv);
                if (!k.iv) throw ManifestError("Malformed HLS key IV");
            }
            playlist.keys.push_back(std::move(k));
            // Segments refer to keys and maps by index into the playlist vectors, with -1 meaning
            // none.
            key = static_cast<int>(playlist.keys.size()) - 1;
        } else if (startsWith(line, "#EXT-X-MAP:")) {
            auto a = attributes(line.substr(11));
            HlsMap m;
            m.uri = resolveUrl(url, attr(a, "URI"));
            if (std::string range = attr(a, "BYTERANGE"); !range.empty()) {
                auto r = parseByteRange(range);
                if (!r) throw ManifestError("Malformed HLS byte range");
                // A map range without an offset starts at byte 0. Unlike segments, it does not
                // continue from an earlier range.
                m.first = r->offset.value_or(0);
                m.last = m.first + r->length - 1;
            }
            playlist.maps.push_back(std::move(m));
            map = static_cast<int>(playlist.maps.size()) - 1;
        } else if (startsWith(line, "#EXT-X-PROGRAM-DATE-TIME:")) {
            // An unparseable date stores nullopt, which also stops extrapolation for the following
            // segments.
            pendingDateTime = parseDateTimeMs(line.substr(25));
        } else if (line == "#EXT-X-ENDLIST") {
            playlist.endList = true;
        } else if (startsWith(line, "#EXT-X-PLAYLIST-TYPE:")) {
            playlist.playlistType = trim(line.substr(21));
        } else if (line == "#EXT-X-I-FRAMES-ONLY") {
            playlist.iFramesOnly = true;
        } else if (startsWith(line, "#EXT-X-STREAM-INF:")) {
            throw ManifestError("An HLS variant playlist is a master playlist");
        } else if (line.front() == '#') {
            continue;
        } else {
            if (pendingDurationUs < 0) throw ManifestError("HLS segment without duration");
            HlsSegment s;
            s.uri = resolveUrl(url, std::string(line));
            if (pendingRange) {
                // A range without an offset continues after the previous range of the same
                // resolved URI. For example, "100@0" then "50" gives bytes 0-99 and 100-149.
                std::int64_t offset = pendingRange->offset ? *pendingRange->offset : nextOffset[s.uri];
                s.first = offset;
                s.last = offset + pendingRange->length - 1;
                nextOffset[s.uri] = s.last + 1;
            }
            // Each discontinuity tag raises the running count, and the segment's discontinuity
            // number is the declared base plus that count.
            if (pendingDiscontinuity) ++discontinuities;
            s.durationUs = pendingDurationUs;
            // Sequence numbers are consecutive from EXT-X-MEDIA-SEQUENCE, by position in the list.
            s.sequence = playlist.mediaSequence + static_cast<std::int64_t>(playlist.segments.size());
            s.discontinuity = playlist.discontinuitySequence + discontinuities;
            s.startUs = start;
            s.key = key;
            s.map = map;
            s.programDateTimeMs = pendingDateTime;
            s.gap = pendingGap;
            // The date of the next segment follows from this one's when not given.
            if (s.programDateTimeMs) pendingDateTime = *s.programDateTimeMs + s.durationUs / 1000;
            start += s.durationUs;
            playlist.segments.push_back(std::move(s));
            if (playlist.segments.size() > kMaxHlsEntries)
                throw ManifestError("HLS playlist has too many entries");
            pendingDurationUs = -1;
            pendingRange.reset();
            pendingDiscontinuity = false;
            pendingGap = false;
        }
    }
    // Without a target duration, the longest segment is used; with no segments at all, 1 second.
    if (playlist.targetDurationUs == 0) {
        // Required by the RFC; without it, fall back to the longest segment so
        // that reloads stay paced.
        for (const auto& s : playlist.segments)
            playlist.targetDurationUs = std::max(playlist.targetDurationUs, s.durationUs);
        if (playlist.targetDurationUs == 0) playlist.targetDurationUs = 1000000;
    }
    return playlist;
}

std::optional<std::int64_t> parseDateTimeMs(std::string_view s) {
    s = trim(s);
    // YYYY-MM-DDThh:mm:ss[.fff][Z|+hh:mm|-hh:mm]
    auto num = [&](std::size_t at, std::size_t len) -> std::optional<int> {
        // Every fixed-position field is bounds-checked here. Since `second` needs 19 characters,
        // the separator checks on the next line index safely.
        if (at + len > s.size()) return std::nullopt;
        int v = 0;
        for (std::size_t i = at; i < at + len; ++i) {
            if (s[i] < '0' || s[i] > '9') return std::nullopt;
            v = v * 10 + (s[i] - '0');
        }
        return v;
    };
    auto year = num(0, 4), month = num(5, 2), day = num(8, 2), hour = num(11, 2), minute = num(14, 2),
         second = num(17, 2);
    if (!year || !month || !day || !hour || !minute || !second || s[4] != '-' || s[7] != '-' ||
        (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || s[13] != ':' || s[16] != ':')
        return std::nullopt;
    // Allows hour 24 and second 60 as written; they simply carry into the next unit in the
    // arithmetic below.
    if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 24 || *minute > 59 || *second > 60)
        return std::nullopt;
    std::size_t at = 19;
    std::int64_t ms = 0;
    // Only the first three fraction digits count, scaled to milliseconds: ".5" gives 500 and
    // ".123456" gives 123.
    if (at < s.size() && s[at] == '.') {
        ++at;
        int digits = 0;
        while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
            if (digits < 3) ms = ms * 10 + (s[at] - '0');
            ++digits;
            ++at;
        }
        if (digits == 0) return std::nullopt;
        for (int d = std::min(digits, 3); d < 3; ++d) ms *= 10;
    }
    std::int64_t offsetMinutes = 0;
    if (at < s.size()) {
        if (s[at] == 'Z' || s[at] == 'z') {
            ++at;
        } else if (s[at] == '+' || s[at] == '-') {
            // "+hh:mm", and the "+hhmm" and "+hh" forms that some packagers write.
            auto oh = num(at + 1, 2);
            if (!oh) return std::nullopt;
            std::size_t next = at + 3;
            int om = 0;
            if (next < s.size() && s[next] == ':') ++next;
            if (next < s.size()) {
                auto m = num(next, 2);
                if (!m) return std::nullopt;
                om = *m;
                next += 2;
            }
            // For example, "+05:30" gives 330 minutes, which is subtracted below to convert local
            // time to UTC.
            offsetMinutes = (*oh * 60 + om) * (s[at] == '-' ? -1 : 1);
            at = next;
        }
    }
    // Any leftover characters after the time and zone make the whole string invalid.
    if (at != s.size()) return std::nullopt;
    // Days since the epoch (proleptic Gregorian calendar).
    int y = *year - (*month <= 2);
    // Floors the division for negative years so that era and yoe stay non-negative within each
    // 400-year cycle.
    int era = (y >= 0 ? y : y - 399) / 400;
    int yoe = y - era * 400;
    int mp = (*month + 9) % 12;
    int doy = (153 * mp + 2) / 5 + *day - 1;
    int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    std::int64_t days = static_cast<std::int64_t>(era) * 146097 + doe - 719468;
    std::int64_t seconds = days * 86400 + *hour * 3600 + *minute * 60 + *second - offsetMinutes * 60;
    return seconds * 1000 + ms;
}

}  // namespace quarn::media::client
