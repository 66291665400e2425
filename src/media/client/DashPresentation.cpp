#include "media/client/DashPresentation.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <string>

#include "media/client/DashManifest.h"
#include "media/client/HlsPlaylist.h"
#include "media/client/Mp4Boxes.h"

namespace quarn::media::client {

namespace {

constexpr std::int64_t kOpen = std::numeric_limits<std::int64_t>::max();
constexpr int kMaxIndexDepth = 4;
constexpr std::size_t kMaxIndexedSegments = 200000;
constexpr int kDashMissingRetries = 3;
// Reload floor for a minimumUpdatePeriod of zero ("reload whenever you like").
constexpr std::int64_t kMinReloadMs = 500;
// A dynamic manifest that neither changes nor yields a segment for this long
// (and at least three segment durations) is taken as a source that stopped.
constexpr std::int64_t kDashStallFloorMs = 30000;

std::int64_t clamp64(__int128 v) {
    if (v > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
    if (v < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
}

__int128 floorDiv(__int128 a, __int128 b) {
    __int128 q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// Segment k of a list of runs, found arithmetically: runs may stand for far
// more segments than could ever be listed.
struct Runs {
    std::vector<SegmentRun> runs;
    std::int64_t total = 0;  // kOpen when the last run is open

    void close(std::optional<std::int64_t> endTime, std::optional<std::int64_t> maxCount) {
        total = 0;
        for (auto& r : runs) {
            if (r.count < 0 && endTime)
                r.count = std::max<std::int64_t>(
                    0, clamp64((static_cast<__int128>(*endTime) - r.t + r.d - 1) / r.d));
            if (r.count < 0) {
                total = kOpen;
                break;
            }
            total = clamp64(static_cast<__int128>(r.first) + r.count);
        }
        if (maxCount && *maxCount >= 0 && *maxCount < total) total = *maxCount;
    }

    bool has(std::int64_t k) const { return k >= 0 && k < total && !runs.empty(); }

    const SegmentRun& runOf(std::int64_t k) const {
        auto it = std::upper_bound(runs.begin(), runs.end(), k,
                                   [](std::int64_t v, const SegmentRun& r) { return v < r.first; });
        return *std::prev(it);
    }
    std::int64_t time(std::int64_t k) const {
        const auto& r = runOf(k);
        return clamp64(static_cast<__int128>(r.t) + static_cast<__int128>(k - r.first) * r.d);
    }
    std::int64_t duration(std::int64_t k) const { return runOf(k).d; }

    static __int128 runEnd(const SegmentRun& r) {
        return r.count < 0 ? static_cast<__int128>(kOpen)
                           : static_cast<__int128>(r.t) + static_cast<__int128>(r.count) * r.d;
    }

    // Index of the first segment whose midpoint lies after `x` (`midpoint`),
    // or whose end lies after `x`: the segment containing `x`.
    std::int64_t indexAfter(std::int64_t x, bool midpoint) const {
        // Midpoints compared in doubled units: a 1-tick segment has one too.
        auto it = std::partition_point(runs.begin(), runs.end(), [&](const SegmentRun& r) {
            if (midpoint) return 2 * runEnd(r) - r.d <= 2 * static_cast<__int128>(x);
            return runEnd(r) <= x;
        });
        if (it == runs.end()) return total;
        const auto& r = *it;
        __int128 rel = static_cast<__int128>(x) - r.t;
        __int128 j = 0;
        if (midpoint && 2 * rel - r.d >= 0) j = floorDiv(2 * rel - r.d, 2 * static_cast<__int128>(r.d)) + 1;
        if (!midpoint && rel >= 0) j = floorDiv(rel, r.d);
        return std::min(total, clamp64(static_cast<__int128>(r.first) + j));
    }

    // How many segments end at or before `x`.
    std::int64_t countEndingBy(std::int64_t x) const {
        auto it =
            std::partition_point(runs.begin(), runs.end(), [&](const SegmentRun& r) { return r.t <= x; });
        if (it == runs.begin()) return 0;
        const auto& r = *std::prev(it);
        __int128 j = floorDiv(static_cast<__int128>(x) - r.t, r.d);
        if (r.count >= 0) j = std::min<__int128>(j, r.count);
        return std::min(total, clamp64(static_cast<__int128>(r.first) + j));
    }
};

struct DashGroupState {
    int quality = -1;
    bool done = false;
    bool positioned = false;
    std::int64_t nextTime = 0;  // media time of the next segment
    std::int64_t dropped = 0;
    int missingTries = 0;
    std::int64_t retryAtMs = 0;
    Runs runs;
    std::vector<ByteRangeRef> indexed;  // SegmentBase: the ranges its index lists
    std::int64_t timescale = 1;
    std::int64_t offset = 0;    // presentation time offset, in `timescale`
    std::int64_t offered = -1;  // the segment next() last gave
};

class DashPresentation final : public Presentation {
public:
    DashPresentation(Fetcher& fetcher, const Clock& clock, const OpenOptions& options)
        : fetcher_(fetcher), clock_(clock), options_(options) {}

    void load(const Fetched& manifest) {
        url_ = manifest.url;
        mpd_ = parseMpd(manifest.body, manifest.url);
        fetchedAtMs_ = clock_.nowMs();
        progressAtMs_ = fetchedAtMs_;
        if (mpd_.dynamic) synchroniseClock();
        period_ = firstPeriod();
        buildGroups();
    }

    bool hls() const override { return false; }
    bool dynamic() const override { return mpd_.dynamic; }
    std::int64_t durationMs() const override {
        if (mpd_.dynamic) return 0;
        if (mpd_.mediaPresentationDurationMs) return *mpd_.mediaPresentationDurationMs;
        const auto& last = mpd_.periods.back();
        return last.startMs + last.durationMs.value_or(0);
    }

    std::size_t periodCount() const override { return mpd_.periods.size(); }
    std::size_t period() const override { return period_; }
    std::int64_t periodStartMs() const override { return currentPeriod().startMs; }
    void nextPeriod() override {
        if (period_ + 1 >= mpd_.periods.size()) throw ManifestError("No further DASH period");
        ++period_;
        buildGroups();
    }

    void select(int group, int quality) override {
        auto& st = state(group);
        if (quality < 0 || quality >= static_cast<int>(groups_[group].qualities.size()) ||
            groups_[group].qualities[quality].unusable)
            throw ManifestError("Cannot select the requested media quality");
        st = DashGroupState{};
        st.quality = quality;
        prepare(group, st);
    }
    void deselect(int group) override { state(group) = DashGroupState{}; }

    std::pair<std::int64_t, std::int64_t> presentationTimeOffset(int group) const override {
        const auto& st = states_.at(group);
        const auto& a = rep(group, std::max(st.quality, 0)).addressing;
        if (st.quality < 0) return {a.presentationTimeOffset, a.timescale};
        return {st.offset, st.timescale};
    }

    std::optional<Location> initSegment(int group) override {
        auto& st = selected(group);
        const auto& init = rep(group, st.quality).addressing.initialization;
        if (!init) return std::nullopt;
        Location where;
        where.mediaUrl = init->url;
        where.first = init->first;
        where.last = init->last;
        return where;
    }
    bool initIsMedia(int) const override { return false; }

    void seek(int group, double seconds) override {
        auto& st = selected(group);
        std::int64_t x = st.offset + static_cast<std::int64_t>(seconds * static_cast<double>(st.timescale));
        std::int64_t k = st.runs.indexAfter(x, false);
        st.nextTime = st.runs.has(k) ? st.runs.time(k) : x;
        st.positioned = true;
    }

    bool startLiveAt(std::int64_t ms) override {
        if (ms < currentPeriod().startMs) return false;
        std::vector<std::pair<int, std::int64_t>> targets;
        for (std::size_t gi = 0; gi < states_.size(); ++gi) {
            auto& st = states_[gi];
            if (st.quality < 0) continue;
            std::int64_t x = mediaTime(st, ms);
            std::int64_t k = st.runs.indexAfter(x, true);
            if (mpd_.dynamic && (k < window(st).first || unlistedBefore(st, k, x))) return false;
            if (!mpd_.dynamic && !st.runs.has(k)) return false;
            targets.emplace_back(static_cast<int>(gi), st.runs.has(k) ? st.runs.time(k) : x);
        }
        for (auto [gi, t] : targets) {
            states_[gi].nextTime = t;
            states_[gi].positioned = true;
        }
        return true;
    }

    bool continueAfter(int, std::int64_t) override { return false; }

    Next next(int group, Segment& out) override {
        auto& st = selected(group);
        if (st.done) return Next::End;
        position(st);
        std::int64_t k = st.runs.indexAfter(st.nextTime, true);
        if (mpd_.dynamic) {
            auto [first, available] = window(st);
            if (k < first) {
                st.dropped += first - k;
                st.nextTime = st.runs.time(first);
                st.missingTries = 0;
                return Next::Dropped;
            }
            if (unlistedBefore(st, k, st.nextTime)) {
                const std::int64_t d = st.runs.duration(k);
                st.dropped += std::max<std::int64_t>(1, (st.runs.time(k) - st.nextTime + d / 2) / d);
                st.nextTime = st.runs.time(k);
                st.missingTries = 0;
                return Next::Dropped;
            }
            // A timeline of the open last period only lists what is out so far:
            // its end comes with a later manifest. A period that has an end is done.
            if (k >= st.runs.total && currentPeriod().durationMs) return Next::End;
            if (stalled(st, k, available)) {
                markStalled(group);
                return Next::End;
            }
            if (k >= available || clock_.nowMs() < st.retryAtMs) return Next::NotReady;
            // Offered again without being taken: the server did not have it.
            if (st.offered == k && !firstRetryAtMs_) firstRetryAtMs_ = clock_.nowMs();
            st.offered = k;
        } else if (!st.runs.has(k)) {
            return Next::End;
        }
        out = segmentAt(group, st, k);
        return Next::Segment;
    }

    std::optional<std::vector<Segment>> planned(int group) override {
        auto& st = selected(group);
        if (mpd_.dynamic) return std::nullopt;
        std::vector<Segment> out;
        if (st.done) return out;
        position(st);
        for (std::int64_t next = st.nextTime, k; st.runs.has(k = st.runs.indexAfter(next, true));
             next = clamp64(static_cast<__int128>(st.runs.time(k)) + st.runs.duration(k)))
            out.push_back(segmentAt(group, st, k));
        return out;
    }

    void advance(int group) override {
        auto& st = selected(group);
        std::int64_t k = st.runs.indexAfter(st.nextTime, true);
        if (st.runs.has(k))
            st.nextTime = clamp64(static_cast<__int128>(st.runs.time(k)) + st.runs.duration(k));
        st.missingTries = 0;
        st.retryAtMs = 0;
        progressAtMs_ = clock_.nowMs();
        firstRetryAtMs_ = 0;
    }

    void skip(int group) override {
        const std::int64_t progress = progressAtMs_;
        const std::int64_t retry = firstRetryAtMs_;
        advance(group);
        progressAtMs_ = progress;
        firstRetryAtMs_ = retry;
    }

    void missing(int group) override {
        auto& st = selected(group);
        if (!mpd_.dynamic) return;
        if (++st.missingTries > kDashMissingRetries) {
            ++st.dropped;
            advance(group);
            return;
        }
        std::int64_t k = st.runs.indexAfter(st.nextTime, true);
        std::int64_t d =
            st.runs.has(k) ? clamp64(static_cast<__int128>(st.runs.duration(k)) * 1000 / st.timescale) : 1000;
        st.retryAtMs = clock_.nowMs() + std::max<std::int64_t>(d / 2, 100);
    }

    void done(int group) override { selected(group).done = true; }

    std::vector<Location> ahead(int group, std::size_t n, bool includeNext) override {
        auto& st = selected(group);
        if (st.done) return {};
        position(st);
        std::int64_t k = st.runs.indexAfter(st.nextTime, true);
        auto [first, bound] =
            mpd_.dynamic ? window(st) : std::pair<std::int64_t, std::int64_t>{0, st.runs.total};
        std::vector<Location> out;
        for (std::int64_t i = std::max(includeNext ? k : k + 1, first);
             i < bound && st.runs.has(i) && out.size() < n; ++i)
            out.push_back(locate(group, st, i));
        return out;
    }

    void refresh() override {
        if (!mpd_.dynamic || !mpd_.minimumUpdatePeriodMs) return;
        std::int64_t now = clock_.nowMs();
        if (now < nextReloadMs()) return;
        Fetched fetched;
        try {
            fetched = fetcher_.fetch(url_, 0, -1, Resource::Manifest, -1);
        } catch (const NotYetAvailable&) {
            fetchedAtMs_ = now;
            return;
        } catch (const FetchError& e) {
            // A packager between two writes of the manifest: asked again at
            // the next reload, and a source that stays away ends by the stall rule.
            if (e.status != 404) throw;
            fetchedAtMs_ = now;
            return;
        }
        reload(fetched, now);
    }

    std::int64_t minWaitMs() override {
        if (!mpd_.dynamic) return 0;
        std::int64_t now = clock_.nowMs();
        std::optional<std::int64_t> wait;
        auto consider = [&](std::int64_t w) { wait = wait ? std::min(*wait, w) : w; };
        if (mpd_.minimumUpdatePeriodMs) consider(std::max<std::int64_t>(0, nextReloadMs() - now));
        for (std::size_t gi = 0; gi < states_.size(); ++gi) {
            auto& st = states_[gi];
            if (st.quality < 0 || st.done) continue;
            position(st);
            std::int64_t k = st.runs.indexAfter(st.nextTime, true);
            if (!st.runs.has(k)) continue;
            __int128 endTs = static_cast<__int128>(st.runs.time(k)) + st.runs.duration(k) - st.offset;
            std::int64_t availableAt =
                *mpd_.availabilityStartMs + currentPeriod().startMs + clamp64(endTs * 1000 / st.timescale);
            consider(std::max<std::int64_t>({0, availableAt - serverNow(), st.retryAtMs - now}));
        }
        return wait.value_or(0);
    }

    std::int64_t droppedFromWindow(int group) const override { return states_.at(group).dropped; }

private:
    const DashPeriod& currentPeriod() const { return mpd_.periods[period_]; }

    const DashRepresentation& rep(int group, int quality) const {
        return currentPeriod()
            .adaptationSets[static_cast<std::size_t>(group)]
            .representations[static_cast<std::size_t>(quality)];
    }

    DashGroupState& state(int group) {
        if (group < 0 || group >= static_cast<int>(states_.size()))
            throw ManifestError("No such media group");
        return states_[group];
    }
    DashGroupState& selected(int group) {
        auto& st = state(group);
        if (st.quality < 0) throw ManifestError("Media group is not selected");
        return st;
    }

    std::int64_t serverNow() const { return clock_.wallMs() + clockOffsetMs_; }

    std::int64_t nextReloadMs() const {
        return fetchedAtMs_ + std::max(*mpd_.minimumUpdatePeriodMs, kMinReloadMs);
    }

    // The period a live presentation is in now; the first one otherwise.
    std::size_t firstPeriod() const {
        if (!mpd_.dynamic) return 0;
        std::int64_t elapsed = serverNow() - *mpd_.availabilityStartMs;
        std::size_t chosen = 0;
        for (std::size_t i = 0; i < mpd_.periods.size(); ++i)
            if (mpd_.periods[i].startMs <= elapsed) chosen = i;
        return chosen;
    }

    void buildGroups() {
        groups_.clear();
        states_.clear();
        liveStartMs_.reset();
        const auto& p = currentPeriod();
        for (std::size_t i = 0; i < p.adaptationSets.size(); ++i) {
            const auto& set = p.adaptationSets[i];
            Group g;
            g.index = static_cast<int>(i);
            g.numericId = set.id >= 0 ? set.id : static_cast<std::int64_t>(i);
            g.language = set.lang;
            g.protectedContent = set.protectedContent;
            for (const auto& r : set.representations) {
                Quality q;
                q.mime = r.mimeType;
                q.codecs = r.codecs;
                q.id = r.id;
                q.width = r.width;
                q.height = r.height;
                q.bandwidth = r.bandwidth;
                q.fpsNum = r.fpsNum;
                q.fpsDen = r.fpsDen;
                q.sampleRate = r.sampleRate;
                q.channels = r.channels;
                if (r.protectedContent) g.protectedContent = true;
                g.qualities.push_back(std::move(q));
            }
            groups_.push_back(std::move(g));
            states_.emplace_back();
        }
    }

    // The runs of the selected representation, closed at the period's end.
    void prepare(int group, DashGroupState& st) {
        const auto& a = rep(group, st.quality).addressing;
        st.timescale = a.timescale;
        st.offset = a.presentationTimeOffset;
        if (a.kind == DashAddressing::Kind::Base) {
            loadIndex(group, st, a);
            // The index may count in another timescale than the manifest.
            st.offset = clamp64(static_cast<__int128>(a.presentationTimeOffset) * st.timescale / a.timescale);
        } else {
            st.runs.runs = a.runs;
        }
        closeRuns(group, st);
    }

    void closeRuns(int group, DashGroupState& st) {
        const auto& a = rep(group, st.quality).addressing;
        std::optional<std::int64_t> endTime;
        if (auto d = currentPeriod().durationMs)
            endTime =
                clamp64(static_cast<__int128>(st.offset) + static_cast<__int128>(*d) * st.timescale / 1000);
        std::optional<std::int64_t> maxCount;
        if (a.endNumber) maxCount = *a.endNumber - a.startNumber + 1;
        st.runs.close(endTime, maxCount);
    }

    void loadIndex(int group, DashGroupState& st, const DashAddressing& a) {
        st.indexed.clear();
        st.runs.runs.clear();
        if (!a.index) {
            // The whole resource is one segment spanning the period.
            std::int64_t d =
                clamp64(static_cast<__int128>(currentPeriod().durationMs.value_or(0)) * a.timescale / 1000);
            st.indexed.push_back({a.baseUrl, 0, -1});
            st.runs.runs.push_back({a.presentationTimeOffset, std::max<std::int64_t>(d, 1), 1, 0});
            return;
        }
        std::optional<std::int64_t> start;
        std::vector<std::int64_t> durations;
        readIndex(group, a.index->url, a.index->first, a.index->last, 0, st, start, durations);
        if (durations.empty()) throw ManifestError("DASH segment index lists no segments");
        std::int64_t t = start.value_or(a.presentationTimeOffset);
        for (std::size_t i = 0; i < durations.size(); ++i) {
            std::int64_t d = std::max<std::int64_t>(durations[i], 1);
            auto& runs = st.runs.runs;
            if (!runs.empty() && runs.back().d == d && runs.back().t + runs.back().count * d == t) {
                ++runs.back().count;
            } else {
                runs.push_back({t, d, 1, static_cast<std::int64_t>(i)});
            }
            t += d;
        }
    }

    void readIndex(int group, const std::string& url, std::int64_t first, std::int64_t last, int depth,
                   DashGroupState& st, std::optional<std::int64_t>& start,
                   std::vector<std::int64_t>& durations) {
        auto fetched = fetcher_.fetch(url, first, last, Resource::Index, group);
        auto sidx = parseSidx(fetched.body, static_cast<std::uint64_t>(first));
        if (!sidx || sidx->timescale == 0) throw ManifestError("Malformed DASH segment index");
        if (!start) {
            st.timescale = sidx->timescale;
            start =
                static_cast<std::int64_t>(std::min<std::uint64_t>(sidx->earliestPresentationTime, kOpen / 2));
        }
        for (const auto& ref : sidx->references) {
            if (ref.size == 0) throw ManifestError("Malformed DASH segment index");
            auto refFirst = static_cast<std::int64_t>(ref.offset);
            std::int64_t refLast = refFirst + ref.size - 1;
            if (ref.nested) {
                if (depth + 1 >= kMaxIndexDepth)
                    throw ManifestError("DASH segment index is nested too deeply");
                readIndex(group, url, refFirst, refLast, depth + 1, st, start, durations);
                continue;
            }
            if (st.indexed.size() >= kMaxIndexedSegments)
                throw ManifestError("DASH segment index is too large");
            st.indexed.push_back({url, refFirst, refLast});
            durations.push_back(ref.duration);
        }
    }

    std::int64_t mediaTime(const DashGroupState& st, std::int64_t presentationMs) const {
        return clamp64(static_cast<__int128>(st.offset) +
                       static_cast<__int128>(presentationMs - currentPeriod().startMs) * st.timescale / 1000);
    }

    // A live timeline lists only the segments the server still keeps: when
    // its first one begins after `x`, those up to it are gone.
    static bool unlistedBefore(const DashGroupState& st, std::int64_t k, std::int64_t x) {
        return st.runs.has(k) && st.runs.time(k) - x > st.runs.duration(k) / 2;
    }

    // Live: [first, end) of the segments the server offers now.
    std::pair<std::int64_t, std::int64_t> window(const DashGroupState& st) const {
        std::int64_t nowMs = serverNow() - *mpd_.availabilityStartMs;
        std::int64_t available = st.runs.countEndingBy(mediaTime(st, nowMs));
        std::int64_t first = 0;
        if (mpd_.timeShiftBufferDepthMs)
            // A segment stays offered until its end is a full buffer depth old.
            first = std::min(available,
                             st.runs.countEndingBy(mediaTime(st, nowMs - *mpd_.timeShiftBufferDepthMs) - 1));
        return {first, available};
    }

    void position(DashGroupState& st) {
        // A timeline that lists nothing yet is positioned once it does.
        if (st.positioned || st.runs.runs.empty()) return;
        st.positioned = true;
        std::int64_t k = 0;
        if (mpd_.dynamic) {
            auto [first, available] = window(st);
            if (options_.liveFromOldest) {
                k = first;
            } else {
                // Every track starts at one time: each at the newest segment it
                // offers by itself would start a segment apart from another whose
                // segment of that time is not out yet, and the recording would
                // hold a segment of one track alone at each end.
                const std::int64_t start = liveStart(st);
                k = std::max(first, st.runs.indexAfter(mediaTime(st, start), true));
            }
        }
        st.nextTime = st.runs.has(k) ? st.runs.time(k) : st.runs.runs.front().t;
    }

    // Where a live track starts by itself: the segment at the suggested
    // delay from now, or its newest one.
    std::int64_t newestStart(const DashGroupState& st) const {
        auto [first, available] = window(st);
        std::int64_t nowMs = serverNow() - *mpd_.availabilityStartMs;
        std::int64_t target = nowMs - mpd_.suggestedPresentationDelayMs.value_or(0);
        std::int64_t k = st.runs.countEndingBy(mediaTime(st, target));
        k = std::max(first, std::min(k, available - 1));
        k = std::max<std::int64_t>(k, 0);
        const std::int64_t t = st.runs.has(k) ? st.runs.time(k) : st.runs.runs.front().t;
        return currentPeriod().startMs + clamp64((static_cast<__int128>(t) - st.offset) * 1000 / st.timescale);
    }

    // The presentation time (ms) the live tracks of this period start at:
    // that of a track already started, else the earliest of the tracks'
    // own starts, which every track has out.
    std::int64_t liveStart(const DashGroupState& st) {
        bool started = false;
        for (const auto& other : states_)
            if (&other != &st && other.quality >= 0 && other.positioned) started = true;
        if (started && liveStartMs_) return *liveStartMs_;
        std::int64_t start = newestStart(st);
        for (const auto& other : states_)
            if (&other != &st && other.quality >= 0 && !other.runs.runs.empty())
                start = std::min(start, newestStart(other));
        liveStartMs_ = start;
        return start;
    }

    Segment segmentAt(int group, const DashGroupState& st, std::int64_t k) const {
        Segment out;
        out.where = locate(group, st, k);
        out.number = rep(group, st.quality).addressing.startNumber + k;
        out.start = st.runs.time(k);
        out.timescale = st.timescale;
        out.durationMs = clamp64(static_cast<__int128>(st.runs.duration(k)) * 1000 / st.timescale);
        out.listed = true;
        return out;
    }

    Location locate(int group, const DashGroupState& st, std::int64_t k) const {
        const auto& r = rep(group, st.quality);
        const auto& a = r.addressing;
        // The period's start, which the recording keeps with each segment,
        // tells one period's runs from the next; its place in the manifest
        // does not: it changes when a finished period leaves a live one.
        Location where;
        switch (a.kind) {
            case DashAddressing::Kind::Template:
                where.mediaUrl = resolveUrl(
                    a.baseUrl,
                    expandTemplate(a.mediaTemplate, r.id, a.startNumber + k, r.bandwidth, st.runs.time(k)));
                break;
            case DashAddressing::Kind::List: {
                const auto& e = a.list.at(static_cast<std::size_t>(k));
                where.mediaUrl = e.url;
                where.first = e.first;
                where.last = e.last;
                break;
            }
            case DashAddressing::Kind::Base: {
                const auto& e = st.indexed.at(static_cast<std::size_t>(k));
                where.mediaUrl = e.url;
                where.first = e.first;
                where.last = e.last;
                break;
            }
        }
        if (a.initialization) {
            where.initUrl = a.initialization->url;
            where.initFirst = a.initialization->first;
            where.initLast = a.initialization->last;
        }
        return where;
    }

    // Server time from the first UTCTiming source that answers; the local
    // clock when none does.
    void synchroniseClock() {
        for (const auto& timing : mpd_.utcTimings) {
            const std::string& s = timing.scheme;
            auto is = [&](std::string_view kind) {
                return s == "urn:mpeg:dash:utc:" + std::string(kind) + ":2014" ||
                       s == "urn:mpeg:dash:utc:" + std::string(kind) + ":2012";
            };
            std::optional<std::int64_t> server;
            std::int64_t local = clock_.wallMs();
            if (is("direct")) {
                server = parseDateTimeMs(timing.value);
            } else if (is("http-xsdate") || is("http-iso")) {
                try {
                    auto answer =
                        fetcher_.fetch(resolveUrl(url_, timing.value), 0, -1, Resource::Manifest, -1);
                    local = clock_.wallMs();
                    std::string_view body = answer.body;
                    while (!body.empty() &&
                           (body.back() == '\n' || body.back() == '\r' || body.back() == ' '))
                        body.remove_suffix(1);
                    server = parseDateTimeMs(body);
                } catch (const FetchError&) {
                } catch (const NotYetAvailable&) {
                } catch (const ManifestError&) {
                }
            }
            if (server) {
                clockOffsetMs_ = *server - local;
                return;
            }
        }
    }

    // No new segment listed and no segment taken for three segment durations, at
    // least kDashStallFloorMs; a segment the server never had does not count.
    // Segments a template without a timeline offers by the clock alone are
    // judged from when the first of them was asked for again, one duration
    // later than the caller gives up a single missing one: a source that
    // lives on yields the next.
    bool stalled(const DashGroupState& st, std::int64_t k, std::int64_t available) const {
        if (st.runs.runs.empty()) return clock_.nowMs() - progressAtMs_ >= kDashStallFloorMs;
        const std::int64_t at =
            st.runs.has(k) ? k : std::max<std::int64_t>(0, std::min(k, st.runs.total) - 1);
        const std::int64_t d = clamp64(static_cast<__int128>(st.runs.runOf(at).d) * 1000 / st.timescale);
        const std::int64_t limit = std::max<std::int64_t>(3 * d, kDashStallFloorMs);
        const std::int64_t now = clock_.nowMs();
        if (k >= available) return now - progressAtMs_ >= limit;
        return firstRetryAtMs_ && now - std::max(progressAtMs_, firstRetryAtMs_) >= limit + d;
    }

    void reload(const Fetched& fetched, std::int64_t now) {
        DashMpd fresh = parseMpd(fetched.body, fetched.url);
        fetchedAtMs_ = now;
        // Progress is a segment or period the manifest did not list before;
        // many packagers write the manifest anew (publishTime) on every request.
        const auto before = listedEnds();
        const std::size_t periodsBefore = mpd_.periods.size();
        const std::string periodId = currentPeriod().id;
        const std::int64_t periodStart = currentPeriod().startMs;
        std::size_t index = fresh.periods.size();
        for (std::size_t i = 0; i < fresh.periods.size(); ++i)
            if ((!periodId.empty() && fresh.periods[i].id == periodId) ||
                (periodId.empty() && fresh.periods[i].startMs == periodStart))
                index = i;
        if (index == fresh.periods.size())
            throw ManifestError("The DASH period being recorded left the manifest");
        // Selections and cursors carry over by adaptation set position and
        // representation id; cursors are media times, so a rewritten timeline
        // keeps its place.
        std::vector<std::pair<std::string, DashGroupState>> kept;
        for (std::size_t gi = 0; gi < states_.size(); ++gi)
            kept.emplace_back(
                states_[gi].quality >= 0 ? rep(static_cast<int>(gi), states_[gi].quality).id : std::string(),
                std::move(states_[gi]));
        url_ = fetched.url;
        mpd_ = std::move(fresh);
        period_ = index;
        buildGroups();
        for (std::size_t gi = 0; gi < kept.size() && gi < states_.size(); ++gi) {
            auto& [id, old] = kept[gi];
            if (old.quality < 0) continue;
            const auto& reps = currentPeriod().adaptationSets[gi].representations;
            auto it = std::find_if(reps.begin(), reps.end(),
                                   [&](const DashRepresentation& r) { return r.id == id; });
            if (it == reps.end()) throw ManifestError("The selected DASH representation left the manifest");
            auto& st = states_[gi];
            st = std::move(old);
            st.quality = static_cast<int>(it - reps.begin());
            const auto& a = it->addressing;
            if (a.kind == DashAddressing::Kind::Base) {
                closeRuns(static_cast<int>(gi), st);
            } else {
                st.timescale = a.timescale;
                st.offset = a.presentationTimeOffset;
                st.runs.runs = a.runs;
                closeRuns(static_cast<int>(gi), st);
            }
        }
        const auto after = listedEnds();
        bool grew = mpd_.periods.size() != periodsBefore;
        for (std::size_t gi = 0; gi < after.size() && gi < before.size(); ++gi)
            grew = grew || after[gi] > before[gi];
        if (grew) {
            progressAtMs_ = now;
            firstRetryAtMs_ = 0;
        }
    }

    // Per group, the presentation time (ms) where the listed segments of
    // its selection end; -1 for none, or for a template that lists none.
    std::vector<std::int64_t> listedEnds() const {
        std::vector<std::int64_t> ends;
        for (const auto& st : states_) {
            std::int64_t end = -1;
            if (st.quality >= 0 && st.runs.total > 0 && st.runs.total != kOpen) {
                const std::int64_t last = st.runs.total - 1;
                end =
                    clamp64((static_cast<__int128>(st.runs.time(last)) + st.runs.duration(last) - st.offset) *
                            1000 / st.timescale);
            }
            ends.push_back(end);
        }
        return ends;
    }

    Fetcher& fetcher_;
    const Clock& clock_;
    OpenOptions options_;
    std::string url_;
    DashMpd mpd_;
    std::size_t period_ = 0;
    std::vector<DashGroupState> states_;
    std::optional<std::int64_t> liveStartMs_;
    std::int64_t clockOffsetMs_ = 0;
    std::int64_t fetchedAtMs_ = 0;
    // When the manifest last listed a new segment or one was last taken, and when
    // a segment was first offered again since then.
    std::int64_t progressAtMs_ = 0;
    std::int64_t firstRetryAtMs_ = 0;
};

}  // namespace

std::unique_ptr<Presentation> openDash(Fetcher& fetcher, const Fetched& manifest, const Clock& clock,
                                       const OpenOptions& options) {
    auto presentation = std::make_unique<DashPresentation>(fetcher, clock, options);
    presentation->load(manifest);
    return presentation;
}

}  // namespace quarn::media::client
