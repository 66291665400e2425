/*
 * Builds a Presentation from an HLS manifest. A master playlist becomes one group for its variants
 * plus one group for each rendition with its own URI; a lone media playlist becomes a single
 * group. Each group's HlsGroupState holds one Source playlist per quality and a cursor of media
 * sequence numbers. select must come before the segment methods, which call position to place the
 * cursor on first use. next, advance and missing walk that cursor, while refresh reloads live
 * playlists on the nextReloadMs schedule, carrying discontinuity numbers, start shifts and entries
 * that scrolled out untaken across each reload.
 */
#include "media/client/HlsPresentation.h"

#include <algorithm>
#include <map>
#include <optional>

#include "media/client/HlsPlaylist.h"

namespace quarn::media::client {

namespace {

// A playlist that does not move for this long (and at least three target
// durations) without an end marker is taken as a source that stopped.
constexpr std::int64_t kStallFloorMs = 30000;
// A listed segment that the server keeps answering 404 for is given up after
// this many reloads.
constexpr int kMissingRetries = 3;

// Drops the query and fragment, then keeps the text after the last dot only if that dot lies in
// the final path part. For example, "a/seg.TS?x=1" gives "ts", and "a.b/seg" gives an empty string
// because the dot comes before the slash.
std::string lowerExtension(const std::string& url) {
    std::string path = url.substr(0, url.find_first_of("?#"));
    auto slash = path.rfind('/');
    auto dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
    std::string ext = path.substr(dot + 1);
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

// The MIME type of what a playlist's segments hold, by their first segment.
std::string segmentMime(const HlsMediaPlaylist& p, const std::string& kind) {
    // With nothing listed the type is only a default: WebVTT for subtitles, otherwise MPEG-TS
    // under the kind, such as "audio/mp2t".
    if (p.segments.empty()) return kind == "subtitle" ? "text/vtt" : kind + "/mp2t";
    // A map (initialization section) means fragmented MP4, whatever the segment's extension.
    if (p.segments.front().map >= 0) return kind == "subtitle" ? "application/mp4" : kind + "/mp4";
    std::string ext = lowerExtension(p.segments.front().uri);
    if (ext == "vtt" || ext == "webvtt") return "text/vtt";
    // Subtitles take WebVTT for any other extension, so the checks below only ever answer for
    // audio and video kinds.
    if (kind == "subtitle") return "text/vtt";
    if (ext == "aac") return "audio/aac";
    if (ext == "mp3") return "audio/mpeg";
    if (ext == "ac3") return "audio/ac3";
    if (ext == "ec3") return "audio/eac3";
    if (ext == "mp4" || ext == "m4s" || ext == "m4v" || ext == "m4a" || ext == "cmfv" || ext == "cmfa")
        return kind + "/mp4";
    return kind + "/mp2t";
}

// One quality's playlist; shiftUs is added to every entry's startUs wherever a start is reported.
struct Source {
    std::string url;  // as listed; the final URL is in the playlist's resolved entries
    HlsMediaPlaylist playlist;
    bool loaded = false;
    std::int64_t shiftUs = 0;  // keeps segment starts stable across reloads
};

// quality indexes sources, with -1 meaning not selected. dropped counts sequence numbers skipped
// past the window; droppedFromWindow reports it. missingTries counts 404 answers for the entry at
// the cursor, and waitReload holds next at NotReady until the playlist is reloaded.
struct HlsGroupState {
    std::vector<Source> sources;  // one per quality
    std::string kind;             // "video", "audio", "subtitle"
    int quality = -1;
    bool done = false;
    bool positioned = false;
    std::int64_t cursor = 0;  // media sequence number of the next segment
    std::int64_t dropped = 0;
    int missingTries = 0;
    bool waitReload = false;
    std::int64_t nextReloadMs = 0;
    std::int64_t lastChangeMs = 0;
    // Live: entries at or after the cursor that left the playlist before
    // they were taken, by sequence number. The server may still have them.
    std::map<std::int64_t, Segment> delisted;
};

class HlsPresentation final : public Presentation {
public:
    HlsPresentation(Fetcher& fetcher, const Clock& clock, const OpenOptions& options)
        : fetcher_(fetcher), clock_(clock), options_(options) {}

    // The order of groups_ is fixed here: the variant group is index 0 and renditions follow in
    // playlist order. Group and state indexes stay equal because addGroup pushes both.
    void load(const Fetched& manifest) {
        if (isHlsMaster(manifest.body)) {
            auto master = parseHlsMaster(manifest.body, manifest.url);
            // Read as a variant it would be taken for a broken media playlist.
            for (const auto& v : master.variants)
                if (v.uri == manifest.url)
                    throw ManifestError("The HLS master playlist lists itself as a variant");
            for (const auto& r : master.renditions)
                if (r.uri == manifest.url)
                    throw ManifestError("The HLS master playlist lists itself as a rendition");
            // The variant group is labelled video even if its variants carry only audio; the kind
            // picks the MIME prefix in segmentMime.
            HlsGroupState variants;
            variants.kind = "video";
            Group g;
            g.index = 0;
            g.protectedContent = master.protectedSession;
            for (const auto& v : master.variants) {
                Quality q;
                q.codecs = v.codecs;
                q.width = v.width;
                q.height = v.height;
                q.bandwidth = v.bandwidth;
                q.fpsNum = v.fpsNum;
                q.fpsDen = v.fpsDen;
                q.playlistUrl = v.uri;
                q.audioGroup = v.audio;
                g.qualities.push_back(q);
                // Sources are pushed in the same order as qualities, so quality index qi always
                // selects sources[qi].
                variants.sources.push_back({v.uri, {}, false, 0});
            }
            addGroup(std::move(g), std::move(variants));
            for (const auto& r : master.renditions) {
                Group rg;
                // Set to the current size, which becomes its position once addGroup pushes it.
                rg.index = static_cast<int>(groups_.size());
                rg.language = r.language;
                rg.protectedContent = master.protectedSession;
                Quality q;
                q.playlistUrl = r.uri;
                q.channels = r.channels;
                q.id = r.name;
                rg.qualities.push_back(q);
                HlsGroupState state;
                // Any type other than AUDIO or SUBTITLES is treated as video.
                state.kind = r.type == "AUDIO" ? "audio" : r.type == "SUBTITLES" ? "subtitle" : "video";
                rg.rendition = state.kind;
                rg.renditionGroup = r.groupId;
                state.sources.push_back({r.uri, {}, false, 0});
                addGroup(std::move(rg), std::move(state));
            }
            // Every quality's playlist is fetched now, one at a time. Fetch failures only mark
            // that quality unusable, but a parse error from parseHlsMedia escapes and fails the
            // load.
            for (std::size_t gi = 0; gi < groups_.size(); ++gi)
                for (std::size_t qi = 0; qi < groups_[gi].qualities.size(); ++qi) loadQuality(gi, qi);
        } else {
            Group g;
            g.index = 0;
            Quality q;
            q.playlistUrl = manifest.url;
            g.qualities.push_back(q);
            HlsGroupState state;
            state.kind = "video";
            // The body already fetched is parsed directly; a parse error fails the load.
            Source source{manifest.url, parseHlsMedia(manifest.body, manifest.url), true, 0};
            state.sources.push_back(std::move(source));
            addGroup(std::move(g), std::move(state));
            describe(0, 0);
        }
        // Subtitles alone make no recording.
        for (const auto& st : states_)
            for (const auto& s : st.sources)
                if (s.loaded && !s.playlist.iFramesOnly && st.kind != "subtitle") {
                    // The first usable audio or video source in group order decides live or
                    // on-demand and the duration, which is zero when live.
                    dynamic_ = s.playlist.live();
                    durationMs_ = dynamic_ ? 0 : s.playlist.durationUs() / 1000;
                    return;
                }
        // Every audio and video playlist refused: the recording fails as a
        // download of the first one would.
        if (firstFailure_) throw *firstFailure_;
        throw ManifestError("No HLS variant playlist could be read");
    }

    bool hls() const override { return true; }
    bool dynamic() const override { return dynamic_; }
    std::int64_t durationMs() const override { return durationMs_; }

    // Clears all progress for the newly chosen quality. The cursor keeps its old value, but
    // positioned=false makes position recompute it on next use. The first reload is due one target
    // duration from now, taken from the new quality's playlist.
    void select(int group, int quality) override {
        auto& st = state(group);
        if (quality < 0 || quality >= static_cast<int>(st.sources.size()) ||
            groups_[group].qualities[quality].unusable)
            throw ManifestError("Cannot select the requested media quality");
        st.quality = quality;
        st.done = false;
        st.positioned = false;
        st.dropped = 0;
        st.missingTries = 0;
        st.waitReload = false;
        st.delisted.clear();
        st.lastChangeMs = clock_.nowMs();
        st.nextReloadMs = st.lastChangeMs + source(st).playlist.targetDurationUs / 1000;
    }
    // Clears only the choice; the other fields stay until the next select resets them.
    void deselect(int group) override { state(group).quality = -1; }

    // Segment starts are microseconds from the playlist's first entry, so there is no offset and
    // the timescale is 1000000.
    std::pair<std::int64_t, std::int64_t> presentationTimeOffset(int) const override { return {0, 1000000}; }

    // Uses the entry at the cursor, or else the first listed one. Without a map, the media segment
    // itself stands as the init location (see initIsMedia). With a map, the map's URI and byte
    // range replace the segment's, keeping its key and discontinuity.
    std::optional<Location> initSegment(int group) override {
        auto& st = selected(group);
        position(group);
        const auto& p = source(st).playlist;
        const HlsSegment* s = find(st, st.cursor);
        if (!s && !p.segments.empty()) s = &p.segments.front();
        if (!s) return std::nullopt;
        if (s->map < 0) return locate(st, *s);
        Location where = locate(st, *s);
        const auto& map = p.maps[s->map];
        where.mediaUrl = map.uri;
        where.first = map.first;
        where.last = map.last;
        where.initUrl.clear();
        return where;
    }
    // Also true for an empty playlist; false for a group that is not selected.
    bool initIsMedia(int group) const override {
        const auto& st = states_.at(group);
        if (st.quality < 0) return false;
        const auto& p = st.sources[st.quality].playlist;
        return p.segments.empty() || p.segments.front().map < 0;
    }

    // The cursor lands on the last entry whose shifted start is at or before the time. For
    // example, starts of 0, 6 and 12 s with seconds=7 give the 6 s entry. If none qualifies, the
    // cursor stays at mediaSequence. Setting positioned keeps position from moving it.
    void seek(int group, double seconds) override {
        auto& st = selected(group);
        const auto& src = source(st);
        std::int64_t at = static_cast<std::int64_t>(seconds * 1e6);
        st.cursor = src.playlist.mediaSequence;
        for (const auto& s : src.playlist.segments)
            if (s.startUs + src.shiftUs <= at) st.cursor = s.sequence;
        st.positioned = true;
    }

    // On-demand only: returns listed entries before the cursor, newest first, with gaps left out.
    // It returns empty for live or when the cursor is not listed.
    std::vector<Segment> earlierSegments(int group) override {
        auto& st = selected(group);
        position(group);
        const auto& p = source(st).playlist;
        const HlsSegment* at = find(st, st.cursor);
        std::vector<Segment> earlier;
        if (p.live() || !at) return earlier;
        for (auto s = p.segments.rbegin(); s != p.segments.rend(); ++s)
            if (s->sequence < at->sequence && !s->gap) earlier.push_back(segmentOf(st, *s));
        return earlier;
    }

    bool startLiveAt(std::int64_t) override { return false; }

    // Resumes after segment `number` only if nothing between it and the window is lost. With
    // 100..110 listed: 105 moves the cursor to 106; 99 moves it to 100; 98 is refused because 99
    // is gone; 110 moves it to 111; 111 and later are refused.
    bool continueAfter(int group, std::int64_t number) override {
        auto& st = selected(group);
        const auto& p = source(st).playlist;
        if (p.segments.empty()) return false;
        std::int64_t firstListed = p.segments.front().sequence;
        std::int64_t lastListed = p.segments.back().sequence;
        std::int64_t found = number < firstListed ? firstListed : number;
        if (found > lastListed + 1) return false;
        if (found == lastListed + 1 && number != lastListed) return false;
        if (found != number && found != number + 1) return false;
        st.cursor = number + 1;
        st.positioned = true;
        return true;
    }

    // On a Dropped return the cursor has already moved to the first listed entry, so the next call
    // continues from there. A segment served from delisted leaves the cursor in place until
    // advance.
    Next next(int group, Segment& out) override {
        auto& st = selected(group);
        if (st.done) return Next::End;
        position(group);
        const auto& src = source(st);
        const auto& p = src.playlist;
        if (p.segments.empty()) return endOrWait(group, st);
        std::int64_t firstListed = p.segments.front().sequence;
        if (st.cursor < firstListed) {
            // Kept entries below the cursor were already taken, so they are pruned first.
            st.delisted.erase(st.delisted.begin(), st.delisted.lower_bound(st.cursor));
            if (auto kept = st.delisted.find(st.cursor); kept != st.delisted.end()) {
                out = kept->second;
                return Next::Segment;
            }
            // For example, cursor 95 with the first listed entry at 100 adds five to dropped.
            st.dropped += firstListed - st.cursor;
            st.cursor = firstListed;
            st.missingTries = 0;
            st.waitReload = false;
            return Next::Dropped;
        }
        if (st.waitReload) return Next::NotReady;
        // Gap segments are announced as missing by the server: never fetched.
        while (const HlsSegment* s = find(st, st.cursor)) {
            if (s->gap) {
                ++st.cursor;
                continue;
            }
            out = segmentOf(st, *s);
            return Next::Segment;
        }
        return endOrWait(group, st);
    }

    // Gives the whole remaining list only when on-demand and not waiting on a reload. It returns
    // nullopt when the cursor is before the window, since next would report Dropped first, and an
    // empty list once the group is done.
    std::optional<std::vector<Segment>> planned(int group) override {
        auto& st = selected(group);
        position(group);
        const auto& p = source(st).playlist;
        if (p.live() || st.waitReload) return std::nullopt;
        std::vector<Segment> out;
        if (st.done) return out;
        if (!p.segments.empty() && st.cursor < p.segments.front().sequence) return std::nullopt;
        for (std::int64_t cursor = st.cursor; const HlsSegment* s = find(st, cursor); ++cursor)
            if (!s->gap) out.push_back(segmentOf(st, *s));
        return out;
    }

    // Taking a segment resets the 404 count and any wait for a reload.
    void advance(int group) override {
        auto& st = selected(group);
        ++st.cursor;
        st.missingTries = 0;
        st.waitReload = false;
    }

    // On-demand playlists ignore a 404 here. Live: with kMissingRetries at 3, the first three 404s
    // wait for a reload, and the fourth counts the segment as dropped and moves past it.
    void missing(int group) override {
        auto& st = selected(group);
        if (!source(st).playlist.live()) return;
        if (++st.missingTries > kMissingRetries) {
            ++st.dropped;
            advance(group);
            return;
        }
        st.waitReload = true;
    }

    void done(int group) override { selected(group).done = true; }

    // Collects up to n locations after the cursor, plus the cursor's own entry if includeNext is
    // set, in list order and skipping gaps.
    std::vector<Location> ahead(int group, std::size_t n, bool includeNext) override {
        auto& st = selected(group);
        if (st.done) return {};
        position(group);
        std::vector<Location> out;
        const auto& p = source(st).playlist;
        for (const auto& s : p.segments) {
            if (out.size() >= n) break;
            if ((s.sequence > st.cursor || (includeNext && s.sequence == st.cursor)) && !s.gap)
                out.push_back(locate(st, s));
        }
        return out;
    }

    // Only selected, unfinished, live groups whose reload time has come are reloaded. Fetch errors
    // other than NotYetAvailable, and parse errors, escape from here.
    void refresh() override {
        std::int64_t now = clock_.nowMs();
        for (std::size_t gi = 0; gi < states_.size(); ++gi) {
            auto& st = states_[gi];
            if (st.quality < 0 || st.done) continue;
            auto& src = st.sources[st.quality];
            if (!src.playlist.live() || now < st.nextReloadMs) continue;
            reload(static_cast<int>(gi), st, src, now);
        }
    }

    // Returns the milliseconds until the earliest due reload among selected live groups. It is 0
    // if one is already due or none applies.
    std::int64_t minWaitMs() override {
        std::int64_t now = clock_.nowMs();
        std::optional<std::int64_t> wait;
        for (const auto& st : states_) {
            if (st.quality < 0 || st.done || !st.sources[st.quality].playlist.live()) continue;
            std::int64_t w = std::max<std::int64_t>(0, st.nextReloadMs - now);
            wait = wait ? std::min(*wait, w) : w;
        }
        return wait.value_or(0);
    }

    std::int64_t droppedFromWindow(int group) const override { return states_.at(group).dropped; }

private:
    // groups_ and states_ are always pushed together, so one index addresses both.
    void addGroup(Group g, HlsGroupState st) {
        groups_.push_back(std::move(g));
        states_.push_back(std::move(st));
    }

    // Reads one quality's playlist; a variant that cannot be read is marked
    // unusable rather than failing the whole presentation.
    void loadQuality(std::size_t gi, std::size_t qi) {
        // Only a FetchError is kept for load's final throw; NotYetAvailable marks the quality
        // unusable without being remembered.
        auto& src = states_[gi].sources[qi];
        try {
            auto fetched = fetcher_.fetch(src.url, 0, -1, Resource::Playlist, static_cast<int>(gi));
            src.playlist = parseHlsMedia(fetched.body, fetched.url);
            src.loaded = true;
        } catch (const FetchError& e) {
            groups_[gi].qualities[qi].unusable = true;
            groups_[gi].qualities[qi].failure = e.what();
            if (!firstFailure_) firstFailure_ = e;
            return;
        } catch (const NotYetAvailable& e) {
            groups_[gi].qualities[qi].unusable = true;
            groups_[gi].qualities[qi].failure = e.what();
            return;
        }
        describe(gi, qi);
    }

    // An I-frame-only playlist is unusable. Any key other than a fetchable AES-128 key marks the
    // whole group protected, not just this quality.
    void describe(std::size_t gi, std::size_t qi) {
        auto& st = states_[gi];
        auto& q = groups_[gi].qualities[qi];
        const auto& p = st.sources[qi].playlist;
        if (p.iFramesOnly) q.unusable = true;
        q.mime = segmentMime(p, st.kind);
        for (const auto& k : p.keys)
            if (!k.clearKey()) groups_[gi].protectedContent = true;
    }

    HlsGroupState& state(int group) {
        if (group < 0 || group >= static_cast<int>(states_.size()))
            throw ManifestError("No such media group");
        return states_[group];
    }
    HlsGroupState& selected(int group) {
        auto& st = state(group);
        if (st.quality < 0) throw ManifestError("Media group is not selected");
        return st;
    }
    static Source& source(HlsGroupState& st) { return st.sources[st.quality]; }
    static const Source& source(const HlsGroupState& st) { return st.sources[st.quality]; }

    // Relies on entries being numbered consecutively from the first, so lookup is index
    // arithmetic. For example, a first entry of 100 and sequence 103 give segs[3]; anything
    // outside the list gives null.
    static const HlsSegment* find(const HlsGroupState& st, std::int64_t sequence) {
        const auto& segs = source(st).playlist.segments;
        if (segs.empty()) return nullptr;
        std::int64_t i = sequence - segs.front().sequence;
        if (i < 0 || i >= static_cast<std::int64_t>(segs.size())) return nullptr;
        return &segs[static_cast<std::size_t>(i)];
    }

    // durationMs rounds to the nearest millisecond, for example 5999500 us to 6000. listed=true
    // sets it apart from the copies keepDelisted makes.
    Segment segmentOf(const HlsGroupState& st, const HlsSegment& s) const {
        Segment out;
        out.where = locate(st, s);
        out.number = s.sequence;
        out.start = s.startUs + source(st).shiftUs;
        out.timescale = 1000000;
        out.durationMs = (s.durationUs + 500) / 1000;
        out.listed = true;
        return out;
    }

    // encryption is 1 for an AES-128 key the program can fetch and 2 for any other method or key
    // format.
    Location locate(const HlsGroupState& st, const HlsSegment& s) const {
        const auto& p = source(st).playlist;
        Location where;
        where.mediaUrl = s.uri;
        where.first = s.first;
        where.last = s.last;
        where.discontinuity = s.discontinuity;
        if (s.map >= 0) {
            where.initUrl = p.maps[s.map].uri;
            where.initFirst = p.maps[s.map].first;
            where.initLast = p.maps[s.map].last;
        }
        if (s.key >= 0) {
            const auto& key = p.keys[s.key];
            where.keyUrl = key.uri;
            where.encryption = key.clearKey() ? 1 : 2;
            if (key.iv) {
                where.iv = *key.iv;
            } else {
                // No IV given: the media sequence number, big-endian (RFC 8216 5.2).
                auto n = static_cast<std::uint64_t>(s.sequence);
                for (int i = 0; i < 8; ++i) where.iv[15 - i] = static_cast<std::uint8_t>(n >> (8 * i));
            }
        }
        return where;
    }

    // On-demand ends here. Live ends only after the playlist has not changed for the stall limit;
    // until then the caller is told to wait.
    Next endOrWait(int group, HlsGroupState& st) {
        const auto& p = source(st).playlist;
        if (!p.live()) return Next::End;
        if (clock_.nowMs() - st.lastChangeMs >= stallLimitMs(p)) {
            markStalled(group);
            return Next::End;
        }
        return Next::NotReady;
    }

    // For example, a 6 s target gives 18000 ms, raised to the 30000 floor; a 12 s target gives
    // 36000.
    static std::int64_t stallLimitMs(const HlsMediaPlaylist& p) {
        return std::max<std::int64_t>(3 * p.targetDurationUs / 1000, kStallFloorMs);
    }

    // Where a freshly selected group starts: the first entry on demand; live,
    // three target durations from the end (RFC 8216 6.3.3) or the oldest
    // entry when resuming, and in step with a group already started.
    void position(int group) {
        auto& st = states_[group];
        if (st.positioned) return;
        st.positioned = true;
        const auto& src = source(st);
        const auto& p = src.playlist;
        if (p.segments.empty()) {
            st.cursor = p.mediaSequence;
            return;
        }
        if (!p.live() || options_.liveFromOldest) {
            st.cursor = p.segments.front().sequence;
            return;
        }
        // The first other group that is selected and already positioned becomes the reference.
        for (std::size_t gi = 0; gi < states_.size(); ++gi) {
            const auto& other = states_[gi];
            if (static_cast<int>(gi) == group || other.quality < 0 || !other.positioned) continue;
            st.cursor = aligned(other, st);
            return;
        }
        // For example, a 60 s playlist with a 6 s target gives a limit of 42 s; the cursor takes
        // the last entry starting at or before 42 s.
        std::int64_t end = p.durationUs();
        std::int64_t limit = end - 3 * p.targetDurationUs;
        st.cursor = p.segments.front().sequence;
        for (const auto& s : p.segments)
            if (s.startUs <= limit) st.cursor = s.sequence;
    }

    // The entry of `st` that matches the next segment of `reference`: by
    // program date when both carry one, else by sequence number.
    static std::int64_t aligned(const HlsGroupState& reference, const HlsGroupState& st) {
        const auto& segs = source(st).playlist.segments;
        const HlsSegment* ref = find(reference, reference.cursor);
        if (ref && ref->programDateTimeMs) {
            const HlsSegment* best = nullptr;
            // Keeps the last dated entry not after the reference's date, so list order is taken as
            // time order.
            for (const auto& s : segs)
                if (s.programDateTimeMs && *s.programDateTimeMs <= *ref->programDateTimeMs) best = &s;
            if (best) return best->sequence;
        }
        // position only calls this with entries listed. The clamp keeps the cursor within the list
        // or one past its end; for example, cursor 50 against 100..110 gives 100.
        return std::clamp(reference.cursor, segs.front().sequence, segs.back().sequence + 1);
    }

    // carriedShift and keepDelisted read the old playlist, so both must run before it is replaced.
    // NotYetAvailable only puts the next try half a target duration away.
    void reload(int group, HlsGroupState& st, Source& src, std::int64_t now) {
        HlsMediaPlaylist fresh;
        try {
            auto fetched = fetcher_.fetch(src.url, 0, -1, Resource::Playlist, group);
            fresh = parseHlsMedia(fetched.body, fetched.url);
        } catch (const NotYetAvailable&) {
            st.nextReloadMs = now + src.playlist.targetDurationUs / 2000;
            return;
        }
        auto endOf = [](const HlsMediaPlaylist& p) {
            return p.mediaSequence + static_cast<std::int64_t>(p.segments.size());
        };
        carryDiscontinuities(src, fresh);
        keepDelisted(st, src, fresh);
        // Change is judged by the end sequence and end marker. For example, mediaSequence 100 with
        // ten entries against 101 with ten gives ends 110 and 111, so it changed.
        bool changed = endOf(fresh) != endOf(src.playlist) || fresh.endList != src.playlist.endList;
        src.shiftUs = carriedShift(src, fresh);
        src.playlist = std::move(fresh);
        st.waitReload = false;
        if (changed) {
            st.lastChangeMs = now;
            st.nextReloadMs = now + src.playlist.targetDurationUs / 1000;
        } else {
            // Unchanged: ask again after half the target duration (RFC 8216 6.3.4).
            st.nextReloadMs = now + src.playlist.targetDurationUs / 2000;
        }
    }

    // What leaves the playlist untaken stays offered: a segment the server
    // kept answering 404 for must not take the ones after it along when it
    // goes. Described through the old playlist, whose keys and maps they use.
    void keepDelisted(HlsGroupState& st, const Source& src, const HlsMediaPlaylist& fresh) {
        if (fresh.segments.empty()) return;
        const std::int64_t firstListed = fresh.segments.front().sequence;
        for (const auto& s : src.playlist.segments) {
            if (s.sequence < st.cursor || s.gap) continue;
            // The old list is in ascending order, so the first entry still listed ends the scan.
            if (s.sequence >= firstListed) break;
            // operator[] replaces any copy kept by an earlier reload.
            Segment& kept = st.delisted[s.sequence];
            kept.where = locate(st, s);
            kept.number = s.sequence;
            kept.start = s.startUs + src.shiftUs;
            kept.timescale = 1000000;
            kept.durationMs = (s.durationUs + 500) / 1000;
            kept.listed = false;
        }
        st.delisted.erase(st.delisted.begin(), st.delisted.lower_bound(st.cursor));
    }

    // A segment keeps the discontinuity number it had when first listed. A
    // playlist without a discontinuity sequence counts only the tags it still
    // holds: once an encoder restart's tag scrolls out, the segments after it
    // would be numbered as the run before it again.
    static void carryDiscontinuities(const Source& old, HlsMediaPlaylist& fresh) {
        const auto& before = old.playlist.segments;
        if (fresh.segments.empty() || before.empty()) return;
        std::optional<std::int64_t> shift;
        for (const auto& s : fresh.segments) {
            std::int64_t i = s.sequence - before.front().sequence;
            if (i >= 0 && i < static_cast<std::int64_t>(before.size())) {
                // For example, old entry 105 had discontinuity 3 and the fresh one counts 1, so
                // every fresh entry gains 2.
                shift = before[static_cast<std::size_t>(i)].discontinuity - s.discontinuity;
                break;
            }
        }
        // Nothing in common: what was missed in between may hold a restart,
        // so the new entries begin a run of their own.
        if (!shift)
            shift = std::max<std::int64_t>(
                0, before.back().discontinuity + 1 - fresh.segments.front().discontinuity);
        for (auto& s : fresh.segments) s.discontinuity += *shift;
        fresh.discontinuitySequence += *shift;
    }

    // The shift that gives the reloaded playlist's entries the same starts as
    // before: through an entry both lists hold, else continuing after the old
    // end (entries missed in between counted at the target duration).
    static std::int64_t carriedShift(const Source& old, const HlsMediaPlaylist& fresh) {
        const auto& before = old.playlist.segments;
        if (fresh.segments.empty() || before.empty()) return old.shiftUs;
        for (const auto& s : fresh.segments) {
            std::int64_t i = s.sequence - before.front().sequence;
            if (i >= 0 && i < static_cast<std::int64_t>(before.size()))
                return before[static_cast<std::size_t>(i)].startUs + old.shiftUs - s.startUs;
        }
        const auto& last = before.back();
        std::int64_t gap = fresh.segments.front().sequence - last.sequence - 1;
        if (gap < 0) return old.shiftUs;  // the server restarted its numbering
        // For example, an old last entry 110 at 60 s lasting 6 s, a fresh first entry 113 and a 6
        // s target give 60+6+2*6 = 78 s.
        return last.startUs + old.shiftUs + last.durationUs + gap * fresh.targetDurationUs;
    }

    // The fetcher and clock are held by reference, so they must outlive the presentation.
    Fetcher& fetcher_;
    const Clock& clock_;
    std::optional<FetchError> firstFailure_;
    OpenOptions options_;
    std::vector<HlsGroupState> states_;
    bool dynamic_ = false;
    std::int64_t durationMs_ = 0;
};

}  // namespace

// load's errors propagate, so a presentation is returned only when at least one audio or video
// playlist was read.
std::unique_ptr<Presentation> openHls(Fetcher& fetcher, const Fetched& manifest, const Clock& clock,
                                      const OpenOptions& options) {
    auto presentation = std::make_unique<HlsPresentation>(fetcher, clock, options);
    presentation->load(manifest);
    return presentation;
}

}  // namespace quarn::media::client
