#include "media/Session.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "core/Error.h"
#include "core/Log.h"
#include "core/Options.h"
#include "core/Path.h"
#include "core/Uri.h"
#include "media/CacheIndex.h"
#include "media/Collection.h"
#include "media/Control.h"
#include "media/Digests.h"
#include "media/Failure.h"
#include "media/Finalise.h"
#include "media/KillPoint.h"
#include "media/ParameterSets.h"
#include "media/RemuxInput.h"
#include "media/SegmentPrefetch.h"
#include "media/Selection.h"
#include "media/Store.h"
#include "media/Transport.h"
#include "media/TransportSource.h"
#include "media/Worker.h"
#include "media/client/Presentation.h"
#include "media/client/SessionFetcher.h"

namespace quarn::media {

namespace {

namespace fs = std::filesystem;
using client::Next;

const char* const kRetention = "Live media left the server's retention window; the recording has a gap";
const char* const kNothing = "Nothing has been recorded yet";
const char* const kStalled = "Live source stopped updating without signaling the end of the recording";
// A listed live segment the server answers 404 for is asked for again until
// it leaves the playlist, for at least this long.
constexpr std::int64_t kMissingFloorMs = 30000;
// Runs after a live gap are told apart from the playlist's own
// discontinuities by this factor.
constexpr std::int64_t kGapRun = std::int64_t{1} << 32;

// The run cannot go on, but what it committed stays: the download pauses
// with this message and may be resumed or finished.
class Resumable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The server no longer has what follows the committed segments: nothing can
// be added to the recording, so what it has is published.
class RetentionPassed : public std::runtime_error {
public:
    RetentionPassed() : std::runtime_error(kRetention) {}
};

std::int64_t steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::int64_t rescale(std::int64_t value, std::int64_t from, std::int64_t to) {
    if (from == 0) return 0;
    const __int128 v = static_cast<__int128>(value) * to;
    // Rounded to the nearest, halves away from zero.
    const __int128 half = from / 2;
    return static_cast<std::int64_t>(v >= 0 ? (v + half) / from : (v - half) / from);
}

bool isDiskFull(const std::exception& e) {
    if (auto* error = dynamic_cast<const Error*>(&e)) return error->code == ErrorCode::DiskFull;
    if (auto* system = dynamic_cast<const std::system_error*>(&e))
        return system->code().value() == ENOSPC || system->code().value() == EDQUOT;
    return false;
}

// The kind the task turns into its exit code and status word.
std::int32_t classify(const std::exception& e) {
    if (isDiskFull(e)) return diskFull;
    if (auto* fetch = dynamic_cast<const client::FetchError*>(&e)) {
        if (fetch->kind != 0) return fetch->kind;
        return fetch->status == 404   ? notFound
               : fetch->status == 401 ? unauthorized
               : fetch->status == 403 ? forbidden
                                      : transfer;
    }
    if (auto* failure = dynamic_cast<const Failure*>(&e)) return failure->kind;
    if (dynamic_cast<const client::ManifestError*>(&e)) return invalidInput;
    if (auto* error = dynamic_cast<const Error*>(&e))
        return error->code == ErrorCode::BadInput ? invalidInput : fileError;
    if (dynamic_cast<const std::system_error*>(&e)) return fileError;
    return transfer;
}

struct GroupState {
    std::string type;
    std::string track;
    std::string init;             // the cache file of its current initialisation segment
    std::string initKey;          // what `init` was made from
    std::int64_t timeOffset = 0;  // microseconds
    std::string playlist;         // HLS: the chosen quality's media playlist
};

// A live segment the server answered 404 for.
struct Missing {
    std::int64_t number = 0;
    std::int64_t durationMs = 0;
    std::int64_t since = 0;
    std::int64_t retryAt = 0;
    std::int64_t droppedBefore = 0;  // the client's count of dropped segments at the first 404
};

class Session final : public client::SessionView {
public:
    Session(std::shared_ptr<Options> options, const std::string& url, const std::string& gid,
            const std::string& mediaDir, const std::shared_ptr<Control>& control);

    void run();
    void runCollection();
    void pause(const std::string& message);
    // Stores what was committed when the run ends by a failure; a failure to
    // store it is the run's own to tell, and the next run fetches it again.
    void saveCommittedOnFailure() noexcept;
    // The run ends without publishing: what it cached is flushed to disk for
    // the next one.
    void keepCache() noexcept;

    // client::SessionView
    bool stopRequested() const override { return control_->stop; }
    bool awaitingSelection() const override { return awaitingSelection_; }
    bool recordingLive() const override { return live_; }
    void manifestRead(const std::string& kind, const std::string& path, int group) override;

private:
    void saveTask(TaskRecord record);
    bool waitForWake();
    void openPresentation();
    void checkManifest(const std::string& key, const std::string& path);
    void resetIndex();
    void checkLiveResume();
    void afterProbe();
    void applyRepresentation(const Track& track, int group, int quality, bool pauseAfterProbe);
    void takeInitialSegments();
    int takeSegment(int group);
    // Names each live track that stopped while others went on, and where.
    void reportStalledTracks();
    // What the group's track holds of the recording's time, as far as the
    // record time goes: live HLS tracks are cut to their common span.
    std::int64_t recordedThrough(int group) const;
    // Where the group's track ends in the recording, in milliseconds from
    // the period's earliest committed segment; none before its first.
    std::optional<std::int64_t> trackEnd(int group) const;
    // The recording ends at the record time while these groups lag behind
    // the others by more than a segment: each keeps what it has.
    void endShortTracks(std::int64_t recordTimeMs);
    void segmentMissing(int group, const client::Segment& segment);
    void recordGap(int group);
    // Keeps the parameter sets the segment at `path`, the first of a start
    // cut, lacks: those a reader of the stream holds there, from the
    // segments before it, when they fit its pictures.
    void borrowParameterSets(int group, const client::Segment& segment, const std::string& path);
    void skipUnusable(int group, const client::Segment& segment, const std::string& why);
    void widenGap(int group);
    void setInit(int group, const client::Location& where);
    std::string resolveFile(const std::string& reference, std::int64_t first, std::int64_t last);
    std::string clearFile(const std::string& path, const client::Location& where, std::int64_t number,
                          const std::string& init);
    void commit(int group, const client::Segment& segment, const std::string& path);
    // What committing `segment` of `group` from `path` records, before what
    // a live recording adjusts.
    SegmentRecord recordOf(int group, const client::Segment& segment, const std::string& path) const;
    void startEarlyOutput();
    // Waits for the output made during the fetch; whether it is the one
    // `buildOutput` would make from what was committed.
    bool finishEarlyOutput(const TaskRecord& record);
    std::string earlyOutputMismatch(const TaskRecord& record);
    void dropEarlyOutput() noexcept;
    std::int64_t liveSegmentStart(const SegmentRecord& segment, std::optional<std::int64_t> reference);
    // Whether the media of `next` begins where that of `last` ends (ms).
    bool mediaFollows(const SegmentRecord& last, const SegmentRecord& next);
    void updateRecordedTotals();
    // Stores the committed segments of the batch under way, and the totals.
    void saveCommitted();
    bool sourceLost(const std::exception& e) const;
    static bool answeredWithError(const std::exception& e);
    bool endsWithWhatItHas(const std::exception& e, bool finishing);
    void finalise();
    bool recoverFinalisation();
    Finaliser finaliser(const TaskRecord& record);
    OutputOptions outputOptions() const;
    void markComplete(const Publication& publication, Finaliser& finaliser);

    std::shared_ptr<Options> options_;
    std::shared_ptr<Control> control_;
    std::string url_;
    std::string gid_;
    std::string mediaDir_;
    std::string workDir_;
    Store store_;
    Transport transport_;
    TransportSource source_;
    client::SessionFetcher fetcher_;
    std::unique_ptr<CacheIndex> index_;
    std::unique_ptr<client::Presentation> client_;
    std::vector<int> selectedGroups_;
    std::map<int, GroupState> groups_;
    // Tracks with segments past the end time, which were not taken.
    std::set<std::string> goesOnPastEnd_;
    // Live tracks whose playlist stopped moving without an end marker: each
    // ends where it stopped, the others keep what they fetched.
    std::set<std::string> stalledTracks_;
    std::set<int> stalledGroups_;
    // The run ended because the live source stopped moving: said once what
    // stopped, and when, is known.
    bool sourceStalled_ = false;
    // Groups whose client said End (an end marker, a stall, an end time).
    std::set<int> endedGroups_;
    std::map<int, Missing> missing_;
    // Groups whose next commit follows a gap: the client's dropped count
    // and the segment duration when it was recorded.
    std::map<int, std::pair<std::int64_t, std::int64_t>> gapPending_;
    std::int64_t gapRuns_ = 0;
    // Groups of a resumed live HLS recording whose first segment is yet to
    // come: whether its media follows on tells the run it belongs to.
    std::set<int> resumed_;
    // HLS groups without initialisation data whose first segment is yet to
    // be taken after a start time moved them on: the segment may lack the
    // parameter sets its video needs, which only the run's start carries.
    std::set<int> startCut_;
    // The highest run a resumed live HLS recording stored, and what its
    // playlist's run numbers are shifted by, once its first segment told.
    std::optional<std::int64_t> lastStoredRun_;
    std::optional<std::int64_t> runShift_;
    std::vector<std::pair<std::string, std::string>> openedManifests_;  // key, path
    bool opening_ = false;
    bool ended_ = false;
    bool awaitingSelection_ = false;
    bool live_ = false;
    bool published_ = false;

    // An on-demand presentation's output, remuxed from its planned segments
    // as they are committed rather than after the last: it is published only
    // when what was committed is what was planned and every check the
    // remux after the fetch makes holds; else that remux runs as ever.
    struct EarlyOutput {
        SegmentBoard board;
        std::vector<SegmentRecord> planned;
        std::int64_t duration = 0;
        std::string path;
        std::optional<Finaliser> finaliser;
        std::thread thread;
        std::string failure;  // why it could not be made
        bool taken = false;   // its staging file is the one being published
    };
    std::unique_ptr<EarlyOutput> early_;

public:
    ~Session() { dropEarlyOutput(); }
};

// Planned initialisation data, told apart only from none: the file is known once committed.
const std::string kPlannedInit = "\x01planned";

Session::Session(std::shared_ptr<Options> options, const std::string& url, const std::string& gid,
                 const std::string& mediaDir, const std::shared_ptr<Control>& control)
    : options_(std::move(options)),
      control_(control),
      url_(url),
      gid_(gid),
      mediaDir_(mediaDir),
      workDir_((fs::path(mediaDir) / "tasks" / gid).lexically_normal().string()),
      store_(mediaDir, gid),
      transport_(options_, url, workDir_, control),
      source_(transport_),
      fetcher_(source_, *this) {
    live_ = control_->snapshot().live;
    index_ = std::make_unique<CacheIndex>(workDir_, store_, live_);

    if (store_.bindIdentity(presentationIdentity(mediaDir_, presentationText(url_, *options_)))) {
        std::lock_guard lock(control_->mutex);
        control_->record.completedDuration = 0;
        control_->record.downloaded = 0;
    }
    for (const auto& segment : store_.loadSegments()) {
        index_->indexSegment(segment);
        transport_.rememberCachedFile(segment.path);
        if (!segment.init.empty()) transport_.rememberCachedFile(segment.init);
    }
    fs::permissions(workDir_, fs::perms::owner_all, fs::perm_options::add);
}

void Session::saveTask(TaskRecord record) {
    store_.saveTask(record);
    std::lock_guard lock(control_->mutex);
    control_->record = std::move(record);
}

void Session::pause(const std::string& message) {
    auto record = control_->snapshot();
    record.state = "paused";
    record.message = message;
    record.failureKind = 0;
    saveTask(std::move(record));
}

bool Session::waitForWake() {
    std::int64_t interval = client_ ? client_->minWaitMs() : 0;
    const std::int64_t now = steadyMs();
    for (const auto& [group, m] : missing_)
        interval = std::min(interval, std::max<std::int64_t>(m.retryAt - now, 0));
    interval = std::max<std::int64_t>(interval, 10);
    std::unique_lock lock(control_->mutex);
    return control_->wake.wait_for(lock, std::chrono::milliseconds(interval),
                                   [&] { return control_->stop || control_->finish; });
}

void Session::run() {
    // Before anything is fetched: without them nothing recorded could be saved.
    initLibraries();
    // A run that had everything it was to publish and failed while
    // publishing (a full disk) left this state behind.
    TaskRecord stored;
    const bool finishing =
        store_.loadTask(stored) && stored.state == "finalizing" && !index_->segments().empty();
    if (recoverFinalisation()) return;
    if (options_->get("media") == "collection") {
        runCollection();
        return;
    }
    // A live recording that was being finished is not recorded further.
    if (finishing && live_) {
        ended_ = true;
    } else if (!control_->finish) {
        try {
            openPresentation();
            if (awaitingSelection_) return;
            checkLiveResume();
        } catch (const std::exception& e) {
            if (!endsWithWhatItHas(e, finishing)) throw;
            ended_ = true;
        }
    }
    // The run's own time counts beside what earlier runs recorded.
    const std::int64_t runStartMs = steadyMs();
    const std::int64_t recordedBefore = control_->snapshot().completedDuration;
    while (!control_->stop) {
        if (control_->finish || ended_ || awaitingSelection_) break;
        bool anyProgress = false;
        bool committed = false;
        bool holding = false;
        try {
            client_->refresh();
            const std::int64_t recordTime = options_->getInt("media-record-time");
            for (int group : selectedGroups_) {
                // A live track that holds the time asked for waits for the
                // others, which end the recording: taken on, it would outlast them.
                if (recordTime > 0 && live_ && recordedThrough(group) >= recordTime * 1000) {
                    holding = true;
                    continue;
                }
                const int result = takeSegment(group);
                anyProgress |= result != 0;
                committed |= result == 2;
            }
        } catch (const std::exception& e) {
            const bool passed = dynamic_cast<const RetentionPassed*>(&e) && !control_->stop;
            if (!passed && !sourceLost(e)) throw;
            if (committed) updateRecordedTotals();
            if (passed)
                log::warn("media: {}: {}; publishing what was recorded", gid_, kRetention);
            else if (answeredWithError(e))
                log::warn("media: {}: the live source failed ({}); publishing what was recorded", gid_,
                          describeError(e));
            else
                log::warn(
                    "media: {}: the live source could not be reached ({}); publishing what was recorded",
                    gid_, describeError(e));
            ended_ = true;
            break;
        }
        if (committed) updateRecordedTotals();
        const std::int64_t recordTime = options_->getInt("media-record-time");
        if (recordTime > 0 && live_) {
            // A track that holds the time waits for the others only as long
            // as the time lasts: one that stopped moving unseen (its stall
            // is told only long after) would hold the recording for good.
            // So do tracks that all hold it, but for those that ended.
            const bool reached =
                control_->snapshot().completedDuration >= recordTime * 1000 ||
                (holding && (recordedBefore + steadyMs() - runStartMs >= recordTime * 1000 ||
                             std::all_of(selectedGroups_.begin(), selectedGroups_.end(), [&](int group) {
                                 return endedGroups_.count(group) || recordedThrough(group) >= recordTime * 1000;
                             })));
            if (reached && !control_->finish) {
                endShortTracks(recordTime * 1000);
                control_->requestFinish();
            }
        }
        if (!anyProgress) {
            if (client_->lastPeriod()) {
                // What was recorded up to the stall is kept: the source may never move again.
                if (client_->stalled() && !control_->finish) {
                    if (index_->segments().empty()) throw std::runtime_error(kStalled);
                    sourceStalled_ = true;
                }
                ended_ = true;
            } else {
                client_->nextPeriod();
                // The next period numbers its groups anew.
                endedGroups_.clear();
                afterProbe();
                if (awaitingSelection_) return;
                takeInitialSegments();
                continue;
            }
        }
        if (!committed && !ended_) waitForWake();
    }
    if (!control_->stop && !awaitingSelection_) reportStalledTracks();
    saveCommitted();
    if (!control_->stop && !awaitingSelection_) finalise();
}

// A collection has no manifest: its own path probes, chooses, fetches and
// commits, and finalises through this session.
void Session::runCollection() {
    struct Host final : CollectionHost {
        explicit Host(Session& session) : s(session) {}
        TaskRecord snapshot() override { return s.control_->snapshot(); }
        void saveTask(const TaskRecord& record) override { s.saveTask(record); }
        void saveTracks(const std::vector<Track>& tracks) override { s.store_.saveTracks(tracks); }
        void commitSegment(const SegmentRecord& segment) override {
            if (!s.index_->commitSegment(segment)) return;
            s.transport_.rememberCachedFile(segment.path);
            s.updateRecordedTotals();
        }
        void awaitSelection() override { s.awaitingSelection_ = true; }
        void finalise() override { s.finalise(); }
        Session& s;
    } host(*this);
    probeCollection(*options_, transport_, control_->stop, host);
}

void Session::openPresentation() {
    client::OpenOptions open;
    // A resumed live recording starts at the oldest segment still offered,
    // so that it can continue right after what it committed.
    open.liveFromOldest = live_ && !index_->latest().empty();
    opening_ = true;
    client_ = client::Presentation::open(fetcher_, url_, open);
    opening_ = false;
    // A playlist numbers its runs afresh for every reader: a resumed
    // recording maps them onto the runs it stored at its first segment.
    if (live_ && client_->hls())
        for (const auto& [key, stored] : index_->segments())
            lastStoredRun_ = std::max(lastStoredRun_.value_or(stored.discontinuity), stored.discontinuity);
    // A refused variant is left out; unsaid, the recording would quietly be of another quality.
    std::vector<std::string> refusedAudio;
    for (const auto& group : client_->groups())
        for (const auto& quality : group.qualities) {
            if (quality.failure.empty()) continue;
            if (group.rendition == "audio")
                refusedAudio.push_back(fmt::format("the audio rendition {} is refused ({})",
                                                   quality.id.empty() ? "" : "\"" + quality.id + "\"",
                                                   quality.failure));
            else if (!group.rendition.empty())
                log::warn("media: {}: the {} rendition {} is left out: {}", gid_, group.rendition, quality.id,
                          quality.failure);
            else
                log::warn("media: {}: the {}variant is left out: {}", gid_,
                          quality.width > 0 ? fmt::format("{}x{} ", quality.width, quality.height) : "",
                          quality.failure);
        }
    if (!client_->dynamic())
        for (const auto& [key, path] : openedManifests_) checkManifest(key, path);
    openedManifests_.clear();
    afterProbe();
    if (!refusedAudio.empty()) {
        // A variant that names audio renditions carries none of its own:
        // without another rendition that could be read, it has no sound.
        bool audio = false;
        for (const auto& group : client_->groups())
            for (const auto& quality : group.qualities)
                audio = audio || (group.rendition == "audio" && quality.failure.empty());
        for (const auto& why : refusedAudio)
            log::warn("media: {}: {}{}", gid_, audio ? "" : "the recording has no audio: ", why);
    }
    if (awaitingSelection_) return;
    takeInitialSegments();
}

void Session::manifestRead(const std::string& kind, const std::string& path, int group) {
    // Named by the resource as well: the playlists of one group (its
    // qualities) are different documents.
    const std::string resource = fs::path(path).filename().string().substr(0, 64);
    const std::string key = std::to_string(group) + ":" + kind + ":" + resource;
    if (opening_)
        openedManifests_.emplace_back(key, path);
    else if (client_ && !client_->dynamic())
        checkManifest(key, path);
}

void Session::checkManifest(const std::string& key, const std::string& path) {
    if (store_.checkManifest(key, contentDigest(path, &control_->stop))) {
        log::info("media: {}: the manifest changed; recording again from the first segment", gid_);
        resetIndex();
    }
}

// Everything the session knows of committed segments goes at once: the
// store dropped them, and a stale `latest` or init path would make the run
// skip or mislabel what it fetches again.
void Session::resetIndex() {
    transport_.resetCaches();
    index_ = std::make_unique<CacheIndex>(workDir_, store_, live_);
    for (auto& [group, state] : groups_) {
        state.init.clear();
        state.initKey.clear();
    }
    missing_.clear();
    gapPending_.clear();
    auto record = control_->snapshot();
    record.completedDuration = 0;
    record.downloaded = 0;
    saveTask(std::move(record));
}

void Session::checkLiveResume() {
    if (control_->finish || !live_ || client_->hls() || index_->latest().empty()) return;
    std::optional<std::int64_t> resumeAt;
    for (const char* type : {"audio", "video"}) {
        std::optional<std::int64_t> end;
        for (const auto& [key, s] : index_->latest())
            if (s.type == type || s.type == "muxed") {
                // Presentation time: the stored start is media time, its offset included.
                const std::int64_t e = s.period + s.start - s.timeOffset / 1000 + s.duration;
                end = end ? std::max(*end, e) : e;
            }
        if (end) resumeAt = resumeAt ? std::min(*resumeAt, *end) : *end;
    }
    if (resumeAt && !client_->startLiveAt(*resumeAt)) throw RetentionPassed();
}

void Session::afterProbe() {
    groups_.clear();
    selectedGroups_.clear();
    auto record = control_->snapshot();
    record.tracks.clear();
    record.protocol = client_->hls() ? "hls" : "dash";
    live_ = live_ || client_->dynamic();
    index_->setLive(live_);
    record.live = live_;
    record.duration = client_->durationMs();

    SelectionOptions choice{options_->get("media-video"), options_->get("media-audio"),
                            options_->get("media-subtitles")};
    auto reps = chooseRepresentations(client_->groups(), client_->hls(), url_, choice);
    for (const auto& g : client_->groups()) client_->deselect(g.index);
    checkFormat(reps.chosen, options_->get("media-format"));
    if (reps.chosen.empty()) throw Failure(selection, "Select at least one audio or video track");
    const bool pauseAfterProbe = options_->getBool("media-pause-after-probe");
    record.tracks = reps.tracks;
    for (const auto& track : record.tracks)
        if (track.selected) {
            auto [group, quality] = reps.positions.at(track.id);
            applyRepresentation(track, group, quality, pauseAfterProbe);
        }
    store_.saveTracks(record.tracks);
    if (pauseAfterProbe) {
        for (int group : selectedGroups_) client_->deselect(group);
        record.state = "awaiting-selection";
        awaitingSelection_ = true;
        saveTask(std::move(record));
        return;
    }
    record.state = live_ ? "recording" : "downloading";
    saveTask(std::move(record));
}

void Session::applyRepresentation(const Track& track, int group, int quality, bool pauseAfterProbe) {
    if (client_->groups().at(group).protectedContent)
        throw Failure(unsupportedProtection, "DRM-protected media is not supported");
    try {
        client_->select(group, quality);
    } catch (const client::ManifestError&) {
        throw Failure(selection, "Cannot select the requested media quality");
    }
    const std::int64_t start = options_->getInt("media-start-time");
    const std::int64_t end = options_->getInt("media-end-time");
    if (end != 0 && start >= end) throw Failure(selection, "Media range must end after its start");
    const std::int64_t periodStart = client_->periodStartMs();
    // Past the end there is nothing to record: not even the last segment.
    if (!live_ && !pauseAfterProbe && start > 0 && client_->durationMs() > 0 &&
        start * 1000 >= client_->durationMs())
        throw Failure(selection,
                      fmt::format("media-start-time {} is past the end of the presentation ({:.3f} s long)",
                                  start, static_cast<double>(client_->durationMs()) / 1000));
    if (!live_) {
        const double offset = static_cast<double>(start) - static_cast<double>(periodStart) / 1000;
        if (offset > 0 && !pauseAfterProbe) {
            client_->seek(group, offset);
            if (client_->hls() && client_->initIsMedia(group)) startCut_.insert(group);
        }
    }
    selectedGroups_.push_back(group);
    const auto [value, timescale] = client_->presentationTimeOffset(group);
    groups_[group] = GroupState{track.type,
                                track.id,
                                {},
                                {},
                                rescale(value, timescale, 1000000),
                                client_->groups().at(group).qualities.at(quality).playlistUrl};
    if (pauseAfterProbe) return;
    if (live_ && client_->hls()) {
        if (auto it = index_->latest().find({periodStart, track.id}); it != index_->latest().end()) {
            if (!client_->continueAfter(group, it->second.number)) throw RetentionPassed();
            resumed_.insert(group);
        }
    }
    store_.bindSelection(periodStart, track.type, track.id);
    index_->addTrack(periodStart, track.id);
}

void Session::takeInitialSegments() {
    std::vector<std::pair<int, client::Location>> inits;
    for (int group : selectedGroups_) {
        auto where = client_->initSegment(group);
        if (!where) continue;
        if (where->encryption > 1)
            throw Failure(unsupportedProtection, "Encrypted sample media is not supported");
        // Without separate initialisation data the first segment is media:
        // the intake takes it like every other one.
        if (client_->initIsMedia(group)) continue;
        inits.emplace_back(group, *where);
    }
    // Every group's initialisation segment and first segments transfer at
    // once rather than one request after the other.
    prefetchSegments(*client_, selectedGroups_, transport_);
    for (const auto& [group, where] : inits) setInit(group, where);
    updateRecordedTotals();
    startEarlyOutput();
}

void Session::startEarlyOutput() {
    // Only a fresh fetch of a whole on-demand presentation of one period is
    // planned in full from its start.
    if (early_ || live_ || client_->dynamic() || client_->periodCount() != 1 || !index_->segments().empty() ||
        options_->getInt("media-start-time") > 0 || options_->getInt("media-end-time") > 0)
        return;
    auto early = std::make_unique<EarlyOutput>();
    for (int group : selectedGroups_) {
        const auto& state = groups_.at(group);
        if (state.type == "subtitle") return;
        const auto planned = client_->planned(group);
        if (!planned || planned->empty()) return;
        for (const auto& segment : *planned) {
            SegmentRecord s = recordOf(group, segment, {});
            if (!s.init.empty() || !segment.where.initUrl.empty()) s.init = kPlannedInit;
            // The index places an HLS segment where the one before it ends.
            if (s.hls && !early->planned.empty() && early->planned.back().track == s.track)
                s.start = early->planned.back().start + early->planned.back().duration;
            early->planned.push_back(std::move(s));
        }
    }
    std::sort(early->planned.begin(), early->planned.end(),
              [](const SegmentRecord& a, const SegmentRecord& b) {
                  return std::tie(a.period, a.track, a.number) < std::tie(b.period, b.track, b.number);
              });
    const auto record = control_->snapshot();
    early->duration = record.duration;
    early->path = record.path;
    early->finaliser.emplace(store_, record.path, workDir_, outputOptions(), control_->stop);
    EarlyOutput& a = *early;
    log::debug("media: {}: remuxing {} planned segments while they are fetched", gid_, a.planned.size());
    auto build = [&a] {
        try {
            a.finaliser->buildOutput(a.planned, a.duration, false, false, &a.board);
            return;
        } catch (const std::exception& e) {
            a.failure = describeError(e);
        } catch (...) {
            a.failure = "unknown error";
        }
        // The space it held may be what the fetch needs.
        a.finaliser->discardStaging();
    };
    try {
        a.thread = std::thread(build);
    } catch (const std::system_error& e) {
        log::debug("media: {}: no thread to remux during the fetch: {}", gid_, e.what());
        return;
    }
    early_ = std::move(early);
}

bool Session::finishEarlyOutput(const TaskRecord& record) {
    if (!early_) return false;
    early_->board.finish();
    // The committed segments are checked while the remux thread ends the
    // output and flushes it to disk.
    std::string why = earlyOutputMismatch(record);
    if (early_->thread.joinable()) early_->thread.join();
    if (!early_->failure.empty())
        why = early_->failure;
    else if (early_->finaliser->incomplete)
        why = "a codec change";
    if (why.empty()) {
        early_->taken = true;
        return true;
    }
    log::debug("media: {}: the output remuxed during the fetch is not used ({}); remuxing it again", gid_,
               why);
    dropEarlyOutput();
    return false;
}

std::string Session::earlyOutputMismatch(const TaskRecord& record) {
    EarlyOutput& a = *early_;
    if (record.duration != a.duration || record.path != a.path || record.live ||
        record.protocol == "collection")
        return "the presentation or its output changed";
    if (a.board.reposted()) return "a segment was committed twice";
    const auto committed = store_.loadSegments();
    if (committed.size() != a.planned.size()) return "other segments were committed";
    std::map<std::string, const SegmentRecord*> firstOfTrack;
    for (std::size_t i = 0; i < committed.size(); ++i) {
        const SegmentRecord& p = a.planned[i];
        const SegmentRecord& c = committed[i];
        // The files are known only once committed: the planned record says
        // whether there is initialisation data, and a track's runs are
        // planned as one, so that its data must be one file.
        const auto [first, added] = firstOfTrack.emplace(c.track, &c);
        // What the remux read is what was stored.
        const auto read = a.board.find(c.track, c.number);
        if (!read || read->path != c.path || read->init != c.init ||
            std::tie(p.period, p.track, p.number, p.start, p.duration, p.type, p.discontinuity, p.timeOffset,
                     p.hls) != std::tie(c.period, c.track, c.number, c.start, c.duration, c.type,
                                        c.discontinuity, c.timeOffset, c.hls) ||
            p.init.empty() != c.init.empty() || c.init != first->second->init || c.path.empty())
            return fmt::format("segment {} of track {} was not committed as planned", c.number, c.track);
    }
    try {
        // Not the remux thread's finaliser: that one is still in use.
        Finaliser checker = finaliser(record);
        checker.verified = index_->digests();
        checker.verifySegments(committed, false);
    } catch (const std::exception& e) {
        return describeError(e);
    }
    return {};
}

void Session::dropEarlyOutput() noexcept {
    if (!early_) return;
    early_->board.finish();
    if (early_->thread.joinable()) early_->thread.join();
    if (!early_->taken) early_->finaliser->discardStaging();
    early_.reset();
}

void Session::setInit(int group, const client::Location& where) {
    auto& state = groups_.at(group);
    const std::string key =
        where.mediaUrl + "\n" + std::to_string(where.first) + "\n" + std::to_string(where.last);
    if (key == state.initKey && !state.init.empty()) return;
    std::string path = resolveFile(where.mediaUrl, where.first, where.last);
    if (!path.empty() && !where.keyUrl.empty() && where.encryption == 1)
        path = transport_.decrypt(path, where.keyUrl, where.iv, !live_, "");
    transport_.rememberCachedFile(path);
    state.init = path;
    state.initKey = key;
}

std::string Session::resolveFile(const std::string& reference, std::int64_t first, std::int64_t last) {
    if (reference.empty()) return {};
    if (reference.starts_with("http://") || reference.starts_with("https://"))
        return transport_.fetchResource(reference, first, last, !live_, Resource::Media).path;
    return index_->resolveFile(reference, first, last);
}

int Session::takeSegment(int group) {
    client::Segment segment;
    switch (client_->next(group, segment)) {
        case Next::End:
            endedGroups_.insert(group);
            if (client_->stalled(group) && stalledGroups_.insert(group).second)
                stalledTracks_.insert(groups_.at(group).track);
            client_->done(group);
            return 0;
        case Next::NotReady:
            return 1;
        case Next::Dropped: {
            // The segment the server kept answering 404 for is gone: a gap.
            // Anything else fell out of the window before it was taken.
            if (missing_.count(group))
                recordGap(group);
            else if (gapPending_.count(group))
                widenGap(group);
            else if (control_->snapshot().completedDuration > 0)
                throw RetentionPassed();
            // The client moved on to the first segment it still has: taken
            // now, before the window moves again while this waits.
            return takeSegment(group);
        }
        case Next::Segment:
            break;
    }
    const auto& state = groups_.at(group);
    const std::int64_t startMs = rescale(segment.start, segment.timescale, 1000);
    const std::int64_t periodStart = client_->periodStartMs();
    log::debug("media: segment {} of group {} at {} ms (offset {} us, period {} ms)", segment.number, group,
               startMs, state.timeOffset, periodStart);
    const std::int64_t endTime = options_->getInt("media-end-time");
    if (endTime > 0 && !live_ && startMs - state.timeOffset / 1000 + periodStart >= endTime * 1000) {
        goesOnPastEnd_.insert(state.track);
        client_->done(group);
        return 0;
    }
    if (segment.where.encryption > 1)
        throw Failure(unsupportedProtection, "Encrypted sample media is not supported");
    // The selected groups' next segments transfer beside this one.
    prefetchSegments(*client_, selectedGroups_, transport_);
    if (!segment.where.initUrl.empty()) {
        client::Location init;
        init.mediaUrl = segment.where.initUrl;
        init.first = segment.where.initFirst;
        init.last = segment.where.initLast;
        setInit(group, init);
    }
    if (auto m = missing_.find(group);
        m != missing_.end() && m->second.number == segment.number && steadyMs() < m->second.retryAt)
        return 1;
    std::string path;
    try {
        path = resolveFile(segment.where.mediaUrl, segment.where.first, segment.where.last);
    } catch (const HttpError& e) {
        if (e.status != 404 || !live_) throw;
        segmentMissing(group, segment);
        // Given up: the next segment is asked for at once.
        if (!missing_.count(group)) return takeSegment(group);
        return 1;
    }
    missing_.erase(group);
    if (path.empty()) return 1;
    path = clearFile(path, segment.where, segment.number, groups_.at(group).init);
    // FFmpeg would read past such a segment and leave a silent hole, or
    // take a fragment cut short for the end of its track.
    if (state.type != "subtitle")
        if (const std::string why = unusableSegment(path, groups_.at(group).init, client_->hls());
            !why.empty()) {
            std::error_code ignored;
            fs::remove(path, ignored);
            if (!live_)
                throw Failure(badResponse, fmt::format("Segment {} ({}) {}", segment.number,
                                                       redactUri(segment.where.mediaUrl), why));
            skipUnusable(group, segment, why);
            return 1;
        }
    // Kept before the segment is committed: a kill between the two leaves
    // the segment to be taken again.
    if (startCut_.count(group)) {
        borrowParameterSets(group, segment, path);
        startCut_.erase(group);
    }
    commit(group, segment, path);
    client_->advance(group);
    return 2;
}

std::optional<std::int64_t> Session::trackEnd(int group) const {
    const auto& latest = index_->latest();
    const auto last = latest.find({client_->periodStartMs(), groups_.at(group).track});
    if (last == latest.end()) return std::nullopt;
    // In the time of the recording: from the earliest segment committed in the period.
    std::int64_t first = last->second.start;
    for (const auto& [key, s] : index_->segments())
        if (s.period == last->second.period) first = std::min(first, s.start);
    return last->second.start + last->second.duration - first;
}

void Session::reportStalledTracks() {
    const bool allStopped =
        !stalledGroups_.empty() && std::all_of(selectedGroups_.begin(), selectedGroups_.end(),
                                               [&](int group) { return stalledGroups_.count(group) > 0; });
    // The groups that stopped last, when all did: they end the recording
    // together, as a source that stopped would.
    std::set<int> last;
    if (allStopped) {
        std::optional<std::int64_t> latestEnd;
        std::int64_t segment = 0;
        for (const int group : stalledGroups_)
            if (const auto end = trackEnd(group)) {
                latestEnd = std::max(latestEnd.value_or(*end), *end);
                segment = std::max(segment, index_->latest().at({client_->periodStartMs(), groups_.at(group).track})
                                                .duration);
            }
        // Renditions that stopped within a segment of each other stopped at
        // once: the source stopped, and that is said as such.
        for (const int group : stalledGroups_)
            if (const auto end = trackEnd(group); !latestEnd || (end && *end >= *latestEnd - segment))
                last.insert(group);
        if (last.size() == stalledGroups_.size()) {
            if (sourceStalled_) log::warn("media: {}: {}; publishing what was recorded", gid_, kStalled);
            return;
        }
        for (const int group : last) stalledTracks_.erase(groups_.at(group).track);
    } else if (stalledGroups_.empty()) {
        if (sourceStalled_) log::warn("media: {}: {}; publishing what was recorded", gid_, kStalled);
        return;
    }
    for (const int group : stalledGroups_) {
        const auto& state = groups_.at(group);
        const std::string rendition = client_->groups().at(group).rendition;
        std::string what = fmt::format("the {} {}track {}", rendition.empty() ? state.type : rendition,
                                       rendition.empty() ? "" : "rendition of ", state.track);
        if (!state.playlist.empty()) what += " (" + redactUri(state.playlist) + ")";
        const auto end = trackEnd(group);
        if (!end) {
            log::warn(
                "media: {}: {} stopped updating without signaling its end before any of it was recorded",
                gid_, what);
            continue;
        }
        log::warn(
            "media: {}: {} stopped updating without signaling its end after segment {}, {:.3f} s into the "
            "recording; {}",
            gid_, what, index_->latest().at({client_->periodStartMs(), state.track}).number,
            static_cast<double>(*end) / 1000,
            last.count(group) ? "the recording ends there"
                              : "the track ends there, the other tracks keep what was fetched");
    }
}

std::int64_t Session::recordedThrough(int group) const {
    const std::int64_t period = client_->periodStartMs();
    const std::string& track = groups_.at(group).track;
    std::int64_t through = index_->recordedDurationThrough(period, track);
    if (!client_->hls()) return through;
    // Live HLS tracks are cut to the span they all hold: what a track holds
    // before the latest first segment of the others does not count.
    const auto firstStart = [&](const std::string& name) -> std::optional<std::int64_t> {
        const auto& segments = index_->segments();
        const auto it = segments.lower_bound({period, name, std::numeric_limits<std::int64_t>::min()});
        if (it == segments.end() || std::get<0>(it->first) != period || std::get<1>(it->first) != name)
            return std::nullopt;
        return it->second.start;
    };
    const auto own = firstStart(track);
    if (!own) return through;
    std::int64_t common = *own;
    for (const auto& [key, latest] : index_->latest())
        if (key.first == period && latest.type != "subtitle")
            if (const auto start = firstStart(key.second)) common = std::max(common, *start);
    return through - (common - *own);
}

void Session::endShortTracks(std::int64_t recordTimeMs) {
    // A segment short of the time is as far as a track that moves may be
    // when another reaches it.
    std::int64_t segment = 0;
    for (const auto& [key, latest] : index_->latest())
        if (key.first == client_->periodStartMs()) segment = std::max(segment, latest.duration);
    for (const int group : selectedGroups_) {
        // One that ended of itself is cut with the others as ever.
        if (endedGroups_.count(group) || groups_.at(group).type == "subtitle") continue;
        const std::int64_t through = recordedThrough(group);
        if (through >= recordTimeMs - segment) continue;
        const auto& state = groups_.at(group);
        stalledTracks_.insert(state.track);
        const std::string rendition = client_->groups().at(group).rendition;
        std::string what = fmt::format("the {} {}track {}", rendition.empty() ? state.type : rendition,
                                       rendition.empty() ? "" : "rendition of ", state.track);
        if (!state.playlist.empty()) what += " (" + redactUri(state.playlist) + ")";
        log::warn(
            "media: {}: {} holds {:.3f} s when the record time is reached; the track ends there, the other "
            "tracks keep what was fetched",
            gid_, what, static_cast<double>(through) / 1000);
    }
}

void Session::borrowParameterSets(int group, const client::Segment& segment, const std::string& path) {
    std::optional<std::string> own;
    std::optional<FirstPicture> cut;
    try {
        own = videoParameterSets(path);
        if (own && own->empty()) cut = firstPicture(path);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        // The remux judges what it cannot read.
        log::debug("media: {}: segment not probed for parameter sets: {}", gid_, e.what());
        return;
    }
    if (!cut) return;
    const std::set<int> wanted = pictureSetIds(cut->data, cut->hevc);
    if (wanted.empty()) return;
    // A reader of the whole stream holds, for each id, the set of the
    // nearest segment before the cut that carried one: read back from the
    // cut. A run's sets are often only in its first segment, far back:
    // past a few segments, the start of the run (up to the last
    // discontinuity) is read at once, as it most likely holds them.
    constexpr std::size_t kNearest = 16;
    const auto earlier = client_->earlierSegments(group);
    std::vector<const client::Segment*> order;
    for (std::size_t k = 0; k < earlier.size() && k < kNearest; ++k) order.push_back(&earlier[k]);
    std::size_t runStart = 0;
    while (runStart < earlier.size() && earlier[runStart].where.discontinuity == segment.where.discontinuity)
        ++runStart;
    if (runStart > kNearest) order.push_back(&earlier[runStart - 1]);
    HeldParameterSets held(cut->hevc);
    std::string chain;
    std::int64_t from = -1;
    for (const client::Segment* s : order) {
        // Only read for its sets: when it cannot be, the ones further back
        // may do, and whatever is taken must still decode the cut's picture.
        std::string file;
        try {
            file = resolveFile(s->where.mediaUrl, s->where.first, s->where.last);
            if (file.empty()) continue;
            file = clearFile(file, s->where, s->number, groups_.at(group).init);
        } catch (const HttpError& e) {
            log::debug("media: {}: segment {} not read for parameter sets: {}", gid_, s->number, e.what());
            continue;
        }
        std::optional<std::string> sets;
        try {
            sets = inBandParameterSets(file, cut->hevc);
        } catch (const std::bad_alloc&) {
            throw;
        } catch (const std::exception& e) {
            log::debug("media: {}: segment {} not read for parameter sets: {}", gid_, s->number, e.what());
            continue;
        }
        if (sets && !sets->empty()) {
            held.addEarlier(*sets);
            from = s->number;
        }
        chain = held.chainFor(wanted);
        if (!chain.empty()) break;
    }
    // Sets of another picture size or other coding tools do not decode
    // the cut's first key picture (one that needs no other picture): the
    // remux then fails for want of sets, rather than recording pictures
    // that do not decode.
    if (chain.empty() || (intraPicture(cut->data, cut->hevc) && !decodesWith(*cut, chain))) {
        log::warn(
            "media: {}: segment {} of track {} lacks the parameter sets its video needs, and no segment "
            "read before it carries sets that fit its pictures",
            gid_, segment.number, groups_.at(group).track);
        return;
    }
    const std::string target = borrowedSetsPath(workDir_, groups_.at(group).track);
    const std::string temporary = target + ".partial";
    {
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) throw std::system_error(errno, std::generic_category(), "Cannot create " + temporary);
        const bool written =
            ::write(fd, chain.data(), chain.size()) == static_cast<ssize_t>(chain.size()) && ::fsync(fd) == 0;
        const int error = errno;
        ::close(fd);
        if (!written) throw std::system_error(error, std::generic_category(), "Cannot write " + temporary);
    }
    if (::rename(temporary.c_str(), target.c_str()) != 0)
        throw std::system_error(errno, std::generic_category(), "Cannot create " + target);
    // A finalisation after a power loss has only what the folder kept.
    if (const int dir = ::open(workDir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    log::debug("media: {}: track {} begins with the parameter sets read back to segment {}", gid_,
               groups_.at(group).track, from);
}

void Session::segmentMissing(int group, const client::Segment& segment) {
    const std::int64_t now = steadyMs();
    auto& m = missing_[group];
    if (m.number != segment.number || m.since == 0)
        m = Missing{segment.number, segment.durationMs, now, 0, client_->droppedFromWindow(group)};
    // The target duration is at least the segment's; its own duration stands in.
    // One that already left the playlist will not come back.
    const std::int64_t limit = std::max(3 * segment.durationMs, kMissingFloorMs);
    if (now - m.since >= limit || !segment.listed) {
        client_->skip(group);
        recordGap(group);
        return;
    }
    m.retryAt = now + std::clamp<std::int64_t>(segment.durationMs / 2, 200, 2000);
}

void Session::recordGap(int group) {
    const auto m = missing_[group];
    missing_.erase(group);
    const auto& state = groups_.at(group);
    // Given up while still listed: that segment; gone from the list: every
    // segment that went with it.
    const std::int64_t lost = std::max<std::int64_t>(1, client_->droppedFromWindow(group) - m.droppedBefore);
    control_->lostDuration += lost * m.durationMs;
    ++gapRuns_;
    index_->allowGap(client_->periodStartMs(), state.track);
    gapPending_[group] = {client_->droppedFromWindow(group), m.durationMs};
    log::warn("media: {}: live segment {} of track {} is no longer on the server; the recording has a gap",
              gid_, m.number, state.track);
}

// A live segment that arrived but holds no media: a gap, as if the server
// had lost it, and the recording goes on with the next one.
void Session::skipUnusable(int group, const client::Segment& segment, const std::string& why) {
    const auto& state = groups_.at(group);
    control_->lostDuration += segment.durationMs;
    ++gapRuns_;
    index_->allowGap(client_->periodStartMs(), state.track);
    gapPending_[group] = {client_->droppedFromWindow(group), segment.durationMs};
    log::warn("media: {}: live segment {} of track {} ({}) {}; the recording has a gap", gid_, segment.number,
              state.track, redactUri(segment.where.mediaUrl), why);
    client_->advance(group);
}

// More segments left the window before the first one after a gap could be
// taken: the same gap, longer.
void Session::widenGap(int group) {
    auto& [dropped, durationMs] = gapPending_.at(group);
    const std::int64_t now = client_->droppedFromWindow(group);
    control_->lostDuration += (now - dropped) * durationMs;
    dropped = now;
}

std::string Session::clearFile(const std::string& path, const client::Location& where, std::int64_t number,
                               const std::string& init) {
    client::Location plain = where;
    // Keys of the input plan without a key URL take the segment number as IV.
    if (where.keyUrl.empty()) {
        plain.iv.fill(0);
        auto n = static_cast<std::uint64_t>(number);
        for (int i = 0; i < 8; ++i) plain.iv[15 - i] = static_cast<std::uint8_t>(n >> (8 * i));
    }
    AesBlock iv{};
    std::copy(plain.iv.begin(), plain.iv.end(), iv.begin());
    return transport_.decrypt(path, where.keyUrl, iv, !live_, init);
}

SegmentRecord Session::recordOf(int group, const client::Segment& segment, const std::string& path) const {
    const auto& state = groups_.at(group);
    SegmentRecord s;
    s.period = client_->periodStartMs();
    s.track = state.track;
    s.number = segment.number;
    s.start = rescale(segment.start, segment.timescale, 1000);
    s.duration = segment.durationMs;
    s.path = path;
    s.init = state.init;
    s.type = state.type;
    s.discontinuity = segment.where.discontinuity + gapRuns_ * kGapRun;
    s.timeOffset = state.timeOffset;
    s.hls = client_->hls();
    if (!s.hls) s.number = s.start;
    return s;
}

void Session::commit(int group, const client::Segment& segment, const std::string& path) {
    SegmentRecord s = recordOf(group, segment, path);

    const auto& latest = index_->latest();
    const bool afterGap = gapPending_.erase(group) > 0;
    const bool resumed = resumed_.erase(group) > 0;
    if (live_ && s.hls && s.type != "subtitle") {
        const auto prev = latest.find({s.period, s.track});
        if (prev == latest.end()) {
            std::optional<std::int64_t> reference;
            for (const auto& [key, other] : latest)
                if (key.first == s.period && other.type != "subtitle") {
                    reference = other.start;
                    break;
                }
            s.start = liveSegmentStart(s, reference);
        } else if (afterGap) {
            s.start = liveSegmentStart(s, prev->second.start);
        } else if (resumed && s.number == prev->second.number + 1 && mediaFollows(prev->second, s)) {
            runShift_ = prev->second.discontinuity - s.discontinuity;
        }
    }
    // Unless its media follows on from the last segment stored, what it
    // records begins a run after every run stored (the encoder may have
    // been restarted meanwhile).
    if (lastStoredRun_) {
        if (!runShift_) runShift_ = *lastStoredRun_ + 1 - s.discontinuity;
        s.discontinuity += *runShift_;
    }
    for (const std::string& file : {s.path, s.init})
        if (auto digest = transport_.takeDigest(file)) index_->knowDigest(file, std::move(*digest));
    transport_.pump();
    if (!index_->commitSegment(s)) return;
    if (early_)
        if (auto it = index_->segments().find({s.period, s.track, s.number}); it != index_->segments().end())
            early_->board.post(it->second);
    transport_.pump();
    transport_.rememberCachedFile(s.path);
    if (!s.init.empty()) transport_.rememberCachedFile(s.init);
}

bool Session::mediaFollows(const SegmentRecord& last, const SegmentRecord& next) {
    try {
        const std::int64_t end = liveSegmentStart(last, std::nullopt) + last.duration;
        return std::abs(liveSegmentStart(next, end) - end) <= std::max<std::int64_t>(last.duration / 2, 1);
    } catch (const std::exception&) {
        return false;
    }
}

std::int64_t Session::liveSegmentStart(const SegmentRecord& segment, std::optional<std::int64_t> reference) {
    RemuxInput input(segment.type, std::vector<SegmentRecord>{segment}, control_->stop);
    if (!input.nextRun()) throw std::runtime_error("Live media has no presentation timestamp");
    std::int64_t us;
    if (input.id3Found)
        us = rescale(input.id3Timestamp, 90000, 1000000);
    else if (input.format && input.format->start_time != AV_NOPTS_VALUE)
        us = input.format->start_time;
    else
        throw std::runtime_error("Live media has no presentation timestamp");
    if (reference) {
        // The 33-bit transport stream clock wraps: take the nearer way round.
        constexpr std::int64_t wrap = std::int64_t{1} << 33;
        const std::int64_t ts = rescale(us, 1000000, 90000);
        const std::int64_t ref = *reference * 90;
        std::int64_t diff = ((ts - ref) % wrap + wrap) % wrap;
        if (diff > (std::int64_t{1} << 32)) diff -= wrap;
        us = rescale(diff, 90000, 1000000) + *reference * 1000;
    }
    return rescale(us, 1000000, 1000);
}

void Session::updateRecordedTotals() {
    auto record = control_->snapshot();
    record.completedDuration = index_->recordedDuration(live_ && record.protocol == "hls");
    record.downloaded = index_->totalBytes();
    // The stored totals go with the stored segments: until their batch is
    // stored, the new ones are only shown.
    if (index_->unsaved()) {
        std::lock_guard lock(control_->mutex);
        control_->record = std::move(record);
        return;
    }
    saveTask(std::move(record));
}

void Session::saveCommitted() {
    if (!index_->unsaved()) return;
    index_->save();
    updateRecordedTotals();
}

void Session::saveCommittedOnFailure() noexcept {
    try {
        saveCommitted();
    } catch (const std::exception& e) {
        log::debug("media: {}: committed segments not stored: {}", gid_, e.what());
    }
    keepCache();
}

void Session::keepCache() noexcept {
    if (published_) return;
    try {
        index_->flush();
    } catch (const std::exception& e) {
        // The next run checks every cached file against its digest.
        log::warn("media: {}: the cache could not be flushed to disk: {}", gid_, describeError(e));
    }
}

// A live source that went away (refused, unreachable, answering errors)
// after media was committed ends the recording rather than losing it.
bool Session::sourceLost(const std::exception& e) const {
    if (!live_ || control_->stop || index_->segments().empty()) return false;
    return dynamic_cast<const HttpError*>(&e) || dynamic_cast<const client::FetchError*>(&e);
}

// An error status is the source's own answer; a connection that failed or
// closed unanswered says nothing of the source.
bool Session::answeredWithError(const std::exception& e) {
    if (auto* http = dynamic_cast<const HttpError*>(&e)) return http->status >= 400;
    if (auto* fetch = dynamic_cast<const client::FetchError*>(&e)) return fetch->status >= 400;
    return false;
}

// Whether a run that could not open the presentation again publishes what
// earlier runs committed: a live recording whose server no longer has what
// follows it or cannot be reached, and one that had everything and failed
// while publishing. Says why, once.
bool Session::endsWithWhatItHas(const std::exception& e, bool finishing) {
    if (control_->stop || index_->segments().empty()) return false;
    if (dynamic_cast<const RetentionPassed*>(&e)) {
        log::warn("media: {}: {}; publishing what was recorded", gid_, kRetention);
        return true;
    }
    if (!dynamic_cast<const HttpError*>(&e) && !dynamic_cast<const client::FetchError*>(&e)) return false;
    if (live_) {
        log::warn(
            "media: {}: the live source cannot be reached ({}); the recording has a gap; publishing what "
            "was recorded",
            gid_, describeError(e));
        return true;
    }
    if (!finishing) return false;
    log::warn("media: {}: the source cannot be reached ({}); publishing the recording from its cache", gid_,
              describeError(e));
    return true;
}

Finaliser Session::finaliser(const TaskRecord& record) {
    return Finaliser(store_, record.path, workDir_, outputOptions(), control_->stop);
}

OutputOptions outputOptionsOf(const Options& options, bool picked) {
    OutputOptions output;
    output.format = options.get("media-format");
    output.wantVideo = options.get("media-video") != "none";
    output.wantAudio = options.get("media-audio") != "none";
    output.wantSubtitles = options.get("media-subtitles") != "none";
    output.startRequested = options.getInt("media-start-time") > 0;
    output.endRequested = options.getInt("media-end-time") > 0;
    output.rangeRequested = output.startRequested || output.endRequested;
    output.allowOverwrite = options.getBool("allow-overwrite");
    output.autoRename = options.getBool("auto-file-renaming");
    output.parentheses = options.get("auto-file-renaming-style") == "parentheses";
    output.directory = fs::absolute(options.get("dir")).lexically_normal().string();
    output.picked = picked;
    return output;
}

OutputOptions Session::outputOptions() const {
    OutputOptions output = outputOptionsOf(*options_, control_->pickedName);
    output.goesOnPastEnd = goesOnPastEnd_;
    return output;
}

// Remux and publication failures are the output's own, whatever their cause
// but a full disk.
template <typename F>
auto outputStep(F&& step, const std::atomic<bool>& stop, const std::string& path) {
    try {
        return step();
    } catch (const Failure&) {
        throw;
    } catch (const std::exception& e) {
        if (stop) throw;
        if (!isDiskFull(e)) throw Failure(output, describeError(e));
        // The store names what it could not write; the remuxer's error does not.
        if (dynamic_cast<const Error*>(&e)) throw Failure(diskFull, e.what());
        throw Failure(diskFull, "Not enough disk space to write " + quarn::displayPath(path));
    }
}

void Session::finalise() {
    saveCommitted();
    if (index_->segments().empty() && control_->finish) {
        pause(kNothing);
        return;
    }
    auto record = control_->snapshot();
    // A chosen track that brought nothing would be missing from the output
    // unnoticed. The tracks are those of the last period, which may have
    // just begun when a live recording ended; collections commit under the
    // names of their plan.
    std::set<std::int64_t> periods;
    for (const auto& [key, s] : index_->segments()) periods.insert(s.period);
    if (record.protocol != "collection" && (!live_ || periods.size() <= 1))
        for (const auto& track : record.tracks) {
            if (!track.selected || track.type == "subtitle") continue;
            const bool delivered =
                std::any_of(index_->segments().begin(), index_->segments().end(),
                            [&](const auto& entry) { return entry.second.track == track.id; });
            if (!delivered)
                throw Failure(shortTrack, fmt::format("Track {} ({}) was chosen but delivered no media",
                                                      track.id, track.type));
        }
    const std::string before = record.state;
    record.state = "finalizing";
    saveTask(record);
    const bool built = finishEarlyOutput(record);
    std::optional<Finaliser> own;
    if (!built) own.emplace(store_, record.path, workDir_, outputOptions(), control_->stop);
    Finaliser& f = built ? *early_->finaliser : *own;
    f.verified = index_->digests();
    f.stoppedTracks = stalledTracks_;
    std::optional<Publication> publication;
    try {
        publication = outputStep(
            [&] { return f.finalise(record.duration, record.live, record.protocol == "collection", built); },
            control_->stop, record.path);
    } catch (const std::exception&) {
        // Stopped, the recording is as it was before: a later run records
        // on. Failed, it stays finalising: a later run publishes what it has.
        if (control_->stop) {
            record.state = before;
            saveTask(record);
        }
        throw;
    }
    if (control_->stop) return;
    markComplete(*publication, f);
    if (f.incomplete) {
        // Published, but not all of it: a script must not take it for the whole recording.
        std::lock_guard lock(control_->mutex);
        control_->record.state = "error";
        control_->record.failureKind = output;
        control_->record.message = *f.incomplete + "; published as " + publication->output;
    }
}

bool Session::recoverFinalisation() {
    const auto record = control_->snapshot();
    Finaliser f = finaliser(record);
    const auto publication = outputStep([&] { return f.recoverFinalisation(); }, control_->stop, record.path);
    if (!publication) return false;
    markComplete(*publication, f);
    return true;
}

void Session::markComplete(const Publication& publication, Finaliser& f) {
    auto record = control_->snapshot();
    record.state = "complete";
    record.path = publication.output;
    record.outputLength = publication.bytes;
    record.totalLength = publication.bytes;
    {
        std::lock_guard lock(control_->mutex);
        control_->record = record;
    }
    transport_.resetCaches();
    f.cleanUp();
    published_ = true;
}

bool sameFile(int fd, const fs::path& path) {
    struct stat held;
    struct stat named;
    return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

// Whether the media rows name a download; what cannot be read counts as named.
bool claimed(const std::string& mediaDir, const std::string& gid) {
    try {
        std::error_code ec;
        if (!fs::exists(fs::path(mediaDir) / "state.db", ec) && !ec) return false;
        TaskRecord record;
        return Store(mediaDir, gid, Store::ReadOnly{}).loadTask(record);
    } catch (const std::exception&) {
        return true;
    }
}

constexpr std::string_view kMaking = ".new-";

// A kill between making a cache folder and the rows that name it leaves an
// empty folder that no download would ever take again. Such folders (and
// those a kill left under their temporary name) are removed here, each only
// while it is held and only when empty: nothing recorded is lost, and a
// folder a run is taking is not held by this one. The hold is shared: a run
// holds its folder alone, so a run that finds its folder shared knows it is
// only being looked at, and waits rather than taking it for another run's.
void removeLeftFolders(const std::string& mediaDir) {
    const fs::path tasks = fs::path(mediaDir) / "tasks";
    std::error_code error;
    for (fs::directory_iterator it(tasks, error), end; !error && it != end; it.increment(error)) {
        std::error_code ec;
        if (!it->is_directory(ec) || it->is_symlink(ec) || !fs::is_empty(it->path(), ec) || ec) continue;
        const std::string name = it->path().filename().string();
        const int fd = ::open(it->path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        if (::flock(fd, LOCK_SH | LOCK_NB) == 0 && (name.starts_with(kMaking) || !claimed(mediaDir, name)))
            ::rmdir(it->path().c_str());
        ::close(fd);
    }
}

// Held while a process records into a download's cache folder (an advisory
// lock on the folder, which goes with the process however it ends). A new
// folder is made under a temporary name, held, then moved into place: under
// its own name it is never seen unheld by the run that made it.
class CacheLock {
public:
    // Without `make`, a folder that is not there is not made and nothing is held.
    CacheLock(const std::string& mediaDir, const std::string& gid, bool make = true,
              const std::atomic<bool>* stop = nullptr) {
        const fs::path dir = fs::path(mediaDir) / "tasks" / gid;
        // A look by another run's sweep lasts as long as a read of the
        // store can wait for it; a sweep that holds it for longer is a
        // stopped process, and the folder is then as good as held.
        const auto lookedAtUntil = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        auto pause = std::chrono::milliseconds(5);
        bool waitSaid = false;
        // Each try lost is a folder another run removed (as left by a kill)
        // while this one took it, or one another run made first.
        for (int attempt = 0; attempt < 8; ++attempt) {
            fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd_ < 0 && errno == ENOENT) {
                if (!make) return;
                if (makeHeld(dir)) return;
                continue;
            }
            if (fd_ < 0)
                throw std::system_error(errno, std::generic_category(), "Cannot open " + dir.string());
            if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
                const int error = errno;
                ::close(fd_);
                fd_ = -1;
                if (error != EWOULDBLOCK)
                    throw std::system_error(error, std::generic_category(), "Cannot lock " + dir.string());
                if (!sharedOnly(dir) || std::chrono::steady_clock::now() >= lookedAtUntil)
                    throw Failure(
                        heldElsewhere,
                        fmt::format("Another process is making this recording ({}); it was left as it is", gid));
                // Another run's sweep is looking whether a kill left it: it
                // goes, or it stays for this run to take.
                if (!waitSaid)
                    log::debug("media: {}: another run is looking at this recording's folder; waiting for it", gid);
                waitSaid = true;
                if (stop && stop->load()) throw std::runtime_error("Media recording stopped");
                std::this_thread::sleep_for(pause);
                pause = std::min(pause * 2, std::chrono::milliseconds(100));
                --attempt;
                continue;
            }
            if (sameFile(fd_, dir)) return;
            ::close(fd_);
            fd_ = -1;
        }
        throw std::system_error(EAGAIN, std::generic_category(), "Cannot hold " + dir.string());
    }
    ~CacheLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    CacheLock(const CacheLock&) = delete;
    CacheLock& operator=(const CacheLock&) = delete;

private:
    // Whether those who hold the folder only share it: sweeps looking at it,
    // not a run that records into it.
    static bool sharedOnly(const fs::path& dir) {
        const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return errno == ENOENT;
        const bool shared = ::flock(fd, LOCK_SH | LOCK_NB) == 0;
        ::close(fd);
        return shared;
    }

    // True when the folder is in place and held; false to look again.
    bool makeHeld(const fs::path& dir) {
        static std::atomic<unsigned> made{0};
        fs::create_directories(dir.parent_path());
        const fs::path temporary =
            dir.parent_path() /
            fmt::format("{}{}-{}-{}", kMaking, dir.filename().string(), ::getpid(), made.fetch_add(1));
        if (::mkdir(temporary.c_str(), 0700) != 0)
            throw std::system_error(errno, std::generic_category(), "Cannot create " + temporary.string());
        fd_ = ::open(temporary.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        int error = fd_ < 0 ? errno : 0;
        // Waits out a run that is looking whether a kill left it.
        while (!error && ::flock(fd_, LOCK_EX) != 0)
            if (errno != EINTR) error = errno;
        if (!error &&
            ::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, dir.c_str(), RENAME_NOREPLACE) == 0) {
            killPoint("media-task-folder");
            return true;
        }
        if (!error) error = errno;
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        ::rmdir(temporary.c_str());
        // Made by another run first, or removed as left by a kill before it moved.
        if (error == EEXIST || error == ENOENT) return false;
        // A file system that cannot rename without replacing: made in place,
        // and held when looked at again.
        if (error == EINVAL || error == ENOSYS || error == ENOTSUP) {
            if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
                throw std::system_error(errno, std::generic_category(), "Cannot create " + dir.string());
            return false;
        }
        throw std::system_error(error, std::generic_category(), "Cannot create " + dir.string());
    }

    int fd_ = -1;
};

// Removes the mark as a run begins and leaves it however the run ends,
// but for a kill.
class RunEndedMark {
public:
    explicit RunEndedMark(std::string path) : path_(std::move(path)) { ::unlink(path_.c_str()); }
    ~RunEndedMark() {
        // No folder, no mark: a published recording's cache is gone.
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) ::close(fd);
    }
    RunEndedMark(const RunEndedMark&) = delete;
    RunEndedMark& operator=(const RunEndedMark&) = delete;

private:
    std::string path_;
};

}  // namespace

std::string runEndedMark(const std::string& mediaDir, const std::string& gid) {
    return (fs::path(mediaDir) / "tasks" / gid / "run-ended").string();
}

std::string presentationText(const std::string& url, const Options& options) {
    std::string text = url;
    for (const char* name :
         {"media-video", "media-audio", "media-subtitles", "media-request-contexts", "media-input",
          "media-start-time", "media-end-time", "header", "http-user", "http-passwd"})
        text += "\n" + options.get(name);
    return text;
}

bool completePublished(const Options& options, const std::string& recording, const std::string& mediaDir,
                       const std::shared_ptr<Control>& control) {
    const TaskRecord record = control->snapshot();
    std::optional<CacheLock> lock;
    try {
        // A run that finishes it now removes what it has itself.
        lock.emplace(mediaDir, recording, false);
    } catch (const Failure& e) {
        if (e.kind == heldElsewhere) return false;
        throw;
    }
    Store store(mediaDir, recording);
    TaskRecord earlier;
    if (!store.loadTask(earlier) || earlier.path != record.path) return false;
    Finaliser f(store, record.path, (fs::path(mediaDir) / "tasks" / recording).lexically_normal().string(),
                outputOptionsOf(options, control->pickedName), control->stop);
    const auto publication = f.publishedEarlier();
    if (!publication) return false;
    auto done = record;
    done.state = "complete";
    done.path = publication->output;
    done.outputLength = publication->bytes;
    done.totalLength = publication->bytes;
    {
        std::lock_guard guard(control->mutex);
        control->record = done;
    }
    log::info("media: {} is what a killed run of the same recording ({}) published; it is not recorded again",
              quarn::displayPath(publication->output), recording);
    f.cleanUp();
    return true;
}

void runSession(std::shared_ptr<Options> options, const std::string& url, const std::string& gid,
                const std::string& mediaDir, const std::shared_ptr<Control>& control) {
    // Taken before the store or the cache is read: two processes finishing
    // one recording would write the same staging file, and the one that
    // published would delete the cache under the other.
    removeLeftFolders(mediaDir);
    const CacheLock lock(mediaDir, gid, true, &control->stop);
    const RunEndedMark ended(runEndedMark(mediaDir, gid));
    std::unique_ptr<Session> session;
    try {
        // Before anything is written into the cache folder, the rows name
        // the recording's output and source: by them the same command finds
        // what a kill leaves. Not before the folder is held: another run of
        // the same command would take a folder not yet held for a killed one.
        Store(mediaDir, gid)
            .claim(control->snapshot(), presentationIdentity(mediaDir, presentationText(url, *options)));
        session = std::make_unique<Session>(std::move(options), url, gid, mediaDir, control);
        session->run();
        session->keepCache();
    } catch (const Resumable& e) {
        // The task says why it paused.
        if (session) {
            session->saveCommittedOnFailure();
            session->pause(e.what());
        }
    } catch (const Failure& e) {
        // What was fetched whole is kept for the next run.
        if (session) session->saveCommittedOnFailure();
        const std::int32_t kind = classify(e);
        if (kind == e.kind) throw;
        throw Failure(kind, describeError(e));
    } catch (const std::exception& e) {
        if (session) session->saveCommittedOnFailure();
        if (control->stop) throw;
        throw Failure(classify(e), describeError(e));
    }
}

}  // namespace quarn::media
