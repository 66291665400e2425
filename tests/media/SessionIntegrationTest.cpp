// Whole recordings through the media session: nginx serves presentations
// that ffmpeg made, the session runs on the test's thread as the worker would
// run it, and ffprobe reads what was published.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/Json.h"
#include "core/Options.h"
#include "media/Control.h"
#include "media/Failure.h"
#include "media/Session.h"
#include "media/Store.h"
#include "media/Worker.h"
#include "support/LiveDash.h"
#include "support/MediaFixtures.h"
#include "support/MediaProbe.h"
#include "support/Nginx.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

namespace quarn::media {
namespace {

namespace fs = std::filesystem;
// The gid the worker runs under; publication must remove media/tasks/<gid> under the state
// directory, which the first test checks.
constexpr const char* kSessionGid = "00000000000000c1";

using Probe = test::MediaProbe;

// One download: its media state directory, output and Control.
class Recording {
public:
    // The state directory option and the output both sit in a fresh temporary home, so each
    // Recording starts with no earlier state.
    explicit Recording(const std::string& output = "out.mp4") {
        options->set("dir", home.path().string());
        path = (home / output).string();
    }
    // Runs the session to its end as the worker does; the final record.
    // `stopAfterMs`: a stop request once that much is recorded. `finish`: a
    // finish request already pending at the start.
    TaskRecord start(const std::string& url, std::int64_t stopAfterMs = 0, bool finish = false) {
        // Each run gets a new Control. Copying in the last snapshot lets a second start resume
        // what the first one recorded. The path, state and message are then reset so the run
        // begins at probing.
        control = std::make_shared<Control>();
        if (previous) control->record = *previous;
        control->record.path = path;
        control->record.state = "probing";
        control->record.message = "";
        control->finish = finish;
        std::thread stopper;
        // The stop thread waits up to 120 s for the committed duration to reach stopAfterMs, or
        // for the session to end, and then always asks for a stop. It holds its own copy of the
        // shared Control pointer.
        if (stopAfterMs > 0)
            stopper = std::thread([stopAfterMs, control = control] {
                test::waitFor(
                    [&] { return control->snapshot().completedDuration >= stopAfterMs || control->done; },
                    std::chrono::seconds(120));
                control->requestStop();
            });
        // runWorker runs the whole session on this thread and returns only when the session has
        // ended; runSession is the routine it drives.
        runWorker(options->flatten(), url, kSessionGid, (home / "media").string(), control, runSession);
        // Joined only after the session ends, so the stop thread has seen done or the duration and
        // has returned.
        if (stopper.joinable()) stopper.join();
        // Kept so that a later start resumes from this record.
        previous = control->snapshot();
        return *previous;
    }
    test::TempDir home;
    std::shared_ptr<Options> options = std::make_shared<Options>();
    // The last run's Control, read by the live tests for lostDuration.
    std::shared_ptr<Control> control;
    std::optional<TaskRecord> previous;
    std::string path;
};

class SessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Tests skip rather than fail when the fixtures could not be made.
        if (test::mediaFixtures().empty()) GTEST_SKIP() << "needs ffmpeg (Debian package ffmpeg)";
    }
    // Serves a fixture directory under "/<name>/".
    void serve(const std::string& name) {
        // Copying the fixture, not linking it, lets tests delete or overwrite files in the served
        // tree without touching the fixture.
        fs::copy(test::mediaFixtures() / name, nginx.root() / name, fs::copy_options::recursive);
    }
    test::Nginx nginx;
};

// Every fixture goes into both container formats, and each recording is expected to last 4
// seconds.
TEST_F(SessionTest, RecordsOnDemandPresentationsIntoMp4AndMatroska) {
    struct Case {
        const char* fixture;
        const char* manifest;
        const char* format;
        double seconds;
    } cases[] = {
        {"rec_ts", "master.m3u8", "mp4", 4},     {"rec_ts", "master.m3u8", "mkv", 4},
        {"rec_fmp4", "master.m3u8", "mp4", 4},   {"rec_fmp4", "master.m3u8", "mkv", 4},
        {"rec_dash", "manifest.mpd", "mp4", 4},  {"rec_dash", "manifest.mpd", "mkv", 4},
        {"rec_dash2", "manifest.mpd", "mp4", 4}, {"rec_dash2", "manifest.mpd", "mkv", 4},
    };
    for (const char* f : {"rec_ts", "rec_fmp4", "rec_dash", "rec_dash2"}) serve(f);
    // The DASH audio as one file: its first packet is the encoder's priming
    // packet, before the stream's zero.
    std::string dashAudio = test::readFile(nginx.root() / "rec_dash" / "init-stream1.m4s");
    for (const char* chunk :
         {"chunk-stream1-00001.m4s", "chunk-stream1-00002.m4s", "chunk-stream1-00003.m4s"})
        dashAudio += test::readFile(nginx.root() / "rec_dash" / chunk);
    test::writeFile(nginx.root() / "dash-audio.mp4", dashAudio);
    const std::size_t dashAudioPackets = Probe(nginx.root() / "dash-audio.mp4").times(0).size();
    // The same of the HLS fMP4 audio rendition.
    std::string hlsAudio = test::readFile(nginx.root() / "rec_fmp4" / "init_1.mp4");
    // Segments s1_0, s1_1 and so on are appended until the first missing index.
    for (int i = 0; fs::exists(nginx.root() / "rec_fmp4" / ("s1_" + std::to_string(i) + ".m4s")); ++i)
        hlsAudio += test::readFile(nginx.root() / "rec_fmp4" / ("s1_" + std::to_string(i) + ".m4s"));
    test::writeFile(nginx.root() / "hls-audio.mp4", hlsAudio);
    const std::size_t hlsAudioPackets = Probe(nginx.root() / "hls-audio.mp4").times(0).size();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.fixture) + " " + c.format);
        Recording r(std::string("out.") + c.format);
        r.options->set("media-format", c.format);
        auto record = r.start(nginx.url(std::string("/") + c.fixture + "/" + c.manifest));
        // ASSERT here ends the remaining cases after the first failed one.
        ASSERT_EQ(record.state, "complete") << record.message;
        // The reported output length must match the published file byte for byte.
        EXPECT_EQ(record.outputLength, static_cast<std::int64_t>(fs::file_size(r.path)));
        Probe(r.path).expectRecording(c.seconds);
        // Every audio packet of the source, the priming one too.
        if (std::string(c.fixture) == "rec_dash")
            EXPECT_EQ(Probe(r.path).times(Probe(r.path).stream("audio")).size(), dashAudioPackets);
        if (std::string(c.fixture) == "rec_fmp4")
            EXPECT_EQ(Probe(r.path).times(Probe(r.path).stream("audio")).size(), hlsAudioPackets);
        // The cache and the rows went with the publication.
        EXPECT_FALSE(fs::exists(r.home / "media" / "tasks" / kSessionGid));
    }
}

// Times are in seconds. With the 4-second fixtures, start 2 with end 0 records 2 seconds, so end 0
// leaves the end open, and start 0 with end 2 records the first 2 seconds.
TEST_F(SessionTest, RecordsTheRequestedPartOfAnOnDemandPresentation) {
    struct Case {
        const char* fixture;
        const char* manifest;
        const char* start;
        const char* end;
        double seconds;
    } cases[] = {
        {"rec_dash", "manifest.mpd", "2", "0", 2},
        {"rec_dash", "manifest.mpd", "0", "2", 2},
        {"rec_ts", "master.m3u8", "2", "0", 2},
        {"rec_ts", "master.m3u8", "0", "2", 2},
    };
    serve("rec_dash");
    serve("rec_ts");
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.fixture) + " " + c.start + "-" + c.end);
        Recording r;
        r.options->set("media-start-time", c.start);
        r.options->set("media-end-time", c.end);
        auto record = r.start(nginx.url(std::string("/") + c.fixture + "/" + c.manifest));
        ASSERT_EQ(record.state, "complete") << record.message;
        Probe(r.path).expectRecording(c.seconds);
    }
    // A range whose end equals its start (3 to 3) is refused as a selection failure with its own
    // message.
    Recording empty;
    empty.options->set("media-start-time", "3");
    empty.options->set("media-end-time", "3");
    auto record = empty.start(nginx.url("/rec_dash/manifest.mpd"));
    EXPECT_EQ(record.failureKind, selection);
    EXPECT_EQ(record.message, "Media range must end after its start");
}

// The fMP4 master's variant has no CODECS, but an audio rendition exists, so exactly one video and
// one audio track are selected, not a muxed one.
TEST_F(SessionTest, SeparateAudioWithoutCodecsKeepsItsAudio) {
    serve("rec_fmp4");
    Recording r;
    auto record = r.start(nginx.url("/rec_fmp4/master.m3u8"));
    ASSERT_EQ(record.state, "complete") << record.message;
    std::map<std::string, int> types;
    for (const auto& t : record.tracks) types[t.type] += t.selected;
    EXPECT_EQ(types["video"], 1);
    EXPECT_EQ(types["audio"], 1);
    Probe(r.path).expectRecording(4);
}

TEST_F(SessionTest, SubtitlesWithTimestampMapLineUpWithTheVideoInMatroska) {
    serve("rec_ts");
    Recording r("out.mkv");
    r.options->set("media-format", "mkv");
    r.options->set("media-subtitles", "en");
    auto record = r.start(nginx.url("/rec_ts/master.m3u8"));
    ASSERT_EQ(record.state, "complete") << record.message;
    Probe probe(r.path);
    probe.expectRecording(4);
    const auto video = probe.pts(probe.stream("video"));
    const auto cues = probe.pts(probe.stream("subtitle"));
    ASSERT_FALSE(video.empty());
    ASSERT_EQ(cues.size(), 2u);
    // The map puts local 0 at the streams' 1.4 s; their first frame is there too.
    EXPECT_NEAR(cues[0], video.front() + 0.5, 0.1);
    EXPECT_NEAR(cues[1], video.front() + 2.5, 0.1);
}

TEST_F(SessionTest, SubtitlesAloneIntoWebVtt) {
    serve("rec_ts");
    Recording r("out.vtt");
    r.options->set("media-format", "vtt");
    r.options->set("media-video", "none");
    r.options->set("media-audio", "none");
    r.options->set("media-subtitles", "best");
    auto record = r.start(nginx.url("/rec_ts/master.m3u8"));
    ASSERT_EQ(record.state, "complete") << record.message;
    std::ifstream in(r.path);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(text.starts_with("WEBVTT")) << text;
    EXPECT_NE(text.find("cue 0"), std::string::npos) << text;
    EXPECT_NE(text.find("cue 1"), std::string::npos) << text;
    // No .ts request at all shows that choosing subtitles alone fetches no video or audio segment.
    for (const auto& request : nginx.requests()) EXPECT_FALSE(request.uri.ends_with(".ts")) << request.uri;
}

TEST_F(SessionTest, FormatsThatCannotHoldTheChoiceAreRefusedBeforeAnySegment) {
    serve("rec_ts");
    struct Case {
        const char* format;
        const char* subtitles;
    } cases[] = {{"vtt", "none"}, {"mp4", "en"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        Recording r;
        r.options->set("media-format", c.format);
        r.options->set("media-subtitles", c.subtitles);
        auto record = r.start(nginx.url("/rec_ts/master.m3u8"));
        EXPECT_EQ(record.state, "error");
        EXPECT_EQ(record.failureKind, selection) << record.message;
    }
    // The requests are checked across all cases: neither refusal fetched a media segment.
    for (const auto& request : nginx.requests()) EXPECT_FALSE(request.uri.ends_with(".ts")) << request.uri;
}

TEST_F(SessionTest, PauseAfterProbeAwaitsSelectionAndThenRecordsTheChoice) {
    serve("rec_dash");
    Recording r;
    r.options->set("media-pause-after-probe", "true");
    auto record = r.start(nginx.url("/rec_dash/manifest.mpd"));
    // Pausing after the probe lists the tracks but fetches no .m4s segment.
    ASSERT_EQ(record.state, "awaiting-selection") << record.message;
    ASSERT_EQ(record.tracks.size(), 2u);
    for (const auto& request : nginx.requests()) EXPECT_FALSE(request.uri.ends_with(".m4s")) << request.uri;

    // The track ids are stable: the user names the video track; audio none.
    std::string video;
    for (const auto& t : record.tracks)
        if (t.type == "video") video = t.id;
    // The second start resumes from the saved record with the new options; the video is named by
    // the id the probe gave, and audio is turned off.
    r.options->set("media-pause-after-probe", "false");
    r.options->set("media-video", video);
    r.options->set("media-audio", "none");
    record = r.start(nginx.url("/rec_dash/manifest.mpd"));
    ASSERT_EQ(record.state, "complete") << record.message;
    Probe probe(r.path);
    EXPECT_GE(probe.stream("video"), 0);
    // stream returns -1 when the output has no stream of that kind.
    EXPECT_EQ(probe.stream("audio"), -1);
}

TEST_F(SessionTest, OnDemandSegmentAnswered404FailsWithItsOwnKind) {
    serve("rec_ts");
    // Removing v1.ts makes the server answer 404 for that segment.
    fs::remove(nginx.root() / "rec_ts" / "v1.ts");
    Recording r;
    auto record = r.start(nginx.url("/rec_ts/master.m3u8"));
    EXPECT_EQ(record.state, "error");
    // The failure keeps the notFound kind instead of a general error, and no partial output is
    // published.
    EXPECT_EQ(record.failureKind, notFound) << record.message;
    EXPECT_FALSE(fs::exists(r.path));
}

TEST_F(SessionTest, AManifestChangedBetweenRunsIsRecordedAgainFromItsStart) {
    serve("rec_dash");
    // The first run stops once one segment is committed.
    Recording r;
    r.control = nullptr;
    std::atomic<bool> started{false};
    std::thread stopper;
    {
        // The first run is driven by hand. It stops as soon as any duration is committed, and must
        // end paused so that its record can be resumed.
        auto control = std::make_shared<Control>();
        control->record.path = r.path;
        stopper = std::thread([&, control] {
            test::waitFor([&] { return control->snapshot().completedDuration > 0 || control->done; },
                          std::chrono::seconds(60));
            control->requestStop();
        });
        runWorker(r.options->flatten(), nginx.url("/rec_dash/manifest.mpd"), kSessionGid,
                  (r.home / "media").string(), control, runSession);
        stopper.join();
        ASSERT_EQ(control->snapshot().state, "paused") << control->snapshot().message;
        // The paused record becomes the starting point for r.start below.
        r.previous = control->snapshot();
    }
    // The manifest changes: another presentation of the same length.
    serve("rec_dash2");
    // The rec_dash2 manifest and its a and b directories replace the served presentation under the
    // same URL.
    fs::copy_file(nginx.root() / "rec_dash2" / "manifest.mpd", nginx.root() / "rec_dash" / "manifest.mpd",
                  fs::copy_options::overwrite_existing);
    fs::copy(nginx.root() / "rec_dash2" / "a", nginx.root() / "rec_dash" / "a", fs::copy_options::recursive);
    fs::copy(nginx.root() / "rec_dash2" / "b", nginx.root() / "rec_dash" / "b", fs::copy_options::recursive);
    auto record = r.start(nginx.url("/rec_dash/manifest.mpd"));
    ASSERT_EQ(record.state, "complete") << record.message;
    // A full 4-second result shows the changed manifest was recorded from its start, not joined to
    // the old segments.
    Probe(r.path).expectRecording(4);
}

// Each case pauses after the first commit, changes one option and resumes. Counting requests for
// the first video chunk shows whether the committed segments were kept (fetched once) or dropped
// and fetched again (twice).
TEST_F(SessionTest, OnlyOptionsThatNameThePresentationDropWhatWasRecorded) {
    serve("rec_dash");
    struct Case {
        const char* option;
        const char* value;
        bool kept;
    } cases[] = {
        // Following the advice to choose another format keeps every segment.
        {"media-format", "mkv", true},
        {"media-audio", "none", false},
        {"header", "X-Test: 1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option);
        // Only requests made from here on count, because the server's log spans all cases.
        const auto before = nginx.requests().size();
        Recording r;
        // A stop threshold of 1 ms stops the run once the first segment is committed.
        ASSERT_EQ(r.start(nginx.url("/rec_dash/manifest.mpd"), 1).state, "paused");
        r.options->set(c.option, c.value);
        auto record = r.start(nginx.url("/rec_dash/manifest.mpd"));
        ASSERT_EQ(record.state, "complete") << record.message;
        int first = 0;
        const auto requests = nginx.requests();
        for (auto i = before; i < requests.size(); ++i)
            first += requests[i].uri.ends_with("chunk-stream0-00001.m4s");
        EXPECT_EQ(first, c.kept ? 1 : 2);
        // Audio is missing from the output only in the case that turned audio off.
        EXPECT_EQ(Probe(r.path).stream("audio") >= 0, std::string(c.option) != "media-audio");
    }
}

TEST_F(SessionTest, FinishWithNothingRecordedPausesWithItsMessage) {
    serve("rec_ts");
    Recording r;
    auto control = std::make_shared<Control>();
    control->record.path = r.path;
    // The finish request is pending before the session starts, so it arrives before anything is
    // committed.
    control->finish = true;
    runWorker(r.options->flatten(), nginx.url("/rec_ts/master.m3u8"), kSessionGid,
              (r.home / "media").string(), control, runSession);
    EXPECT_EQ(control->snapshot().state, "paused");
    EXPECT_EQ(control->snapshot().message, "Nothing has been recorded yet");
    EXPECT_FALSE(fs::exists(r.path));
}

// A live HLS playlist that a thread moves on over time: a sliding window of
// `window` 2-second segments from the fixture, a new one every `stepMs` (live
// media faster than real time keeps the test short). `missing` is listed but
// never put on the server.
class LivePlaylist {
public:
    // The constructor lists the first four segments before returning, so the URL is valid at once;
    // the thread then adds one segment per step up to kSegments.
    LivePlaylist(const test::Nginx& nginx, int missing = -1, int window = 10, int stepMs = 500)
        : nginx_(nginx), missing_(missing), window_(window), stepMs_(stepMs) {
        fs::create_directories(nginx_.root() / "live");
        publish(4);
        thread_ = std::thread([this] {
            for (int n = 5; n <= kSegments && !stop_; ++n) {
                // The sleep is taken in 100 ms slices so that the destructor's stop takes effect
                // within one slice; 500 ms is 5 slices and 1500 ms is 15.
                for (int i = 0; i < stepMs_ / 100 && !stop_; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                publish(n);
            }
        });
    }
    ~LivePlaylist() {
        stop_ = true;
        thread_.join();
    }
    std::string url() const { return nginx_.url("/live/index.m3u8"); }
    // Waits until every segment is listed (the window then stays).
    bool waitForTheEnd() const {
        // Waits up to 60 s until the publishing thread has listed segment kSegments - 1.
        return test::waitFor([&] { return thread_.joinable() && published_ == kSegments; },
                             std::chrono::seconds(60));
    }

private:
    static constexpr int kSegments = 20;
    // Lists segments [max(0, count - window), count).
    void publish(int count) {
        // For count 12 with window 10, segments 2 to 11 are listed, and the media sequence is 2.
        const int first = std::max(0, count - window_);
        std::string text = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:" +
                           std::to_string(first) + "\n";
        for (int n = first; n < count; ++n) {
            const std::string name = "v" + std::to_string(n) + ".ts";
            // The missing segment is listed but never copied, so the server answers 404 for it.
            // Segments already on the server are not copied again.
            if (n != missing_ && !fs::exists(nginx_.root() / "live" / name))
                fs::copy_file(test::mediaFixtures() / "rec_live" / name, nginx_.root() / "live" / name);
            text += "#EXTINF:2.000000,\n" + name + "\n";
        }
        // Writing to a temporary file and renaming it means the server never hands out a
        // half-written playlist.
        const auto temporary = nginx_.root() / "live" / "index.tmp";
        std::ofstream(temporary) << text;
        fs::rename(temporary, nginx_.root() / "live" / "index.m3u8");
        // Atomic because waitForTheEnd reads it from another thread.
        published_ = count;
    }
    const test::Nginx& nginx_;
    int missing_;
    int window_;
    int stepMs_;
    std::atomic<bool> stop_{false};
    std::atomic<int> published_{0};
    std::thread thread_;
};

// Every video frame once, 25 per second: no frame twice, none left out
// except where `gapSeconds` says.
void expectFrames(const Probe& probe, double gapSeconds) {
    const auto video = probe.pts(probe.stream("video"));
    ASSERT_GT(video.size(), 2u);
    double jumped = 0;
    // At 25 frames per second frames are 0.04 s apart. A step of 0.03 s or less means a frame
    // appeared twice, and a step over 0.05 s is a jump.
    for (std::size_t i = 1; i < video.size(); ++i) {
        const double step = video[i] - video[i - 1];
        EXPECT_GT(step, 0.03) << "frame " << i << " twice";
        // Only the time beyond one frame counts toward the gap: a 2-second hole shows as a step of
        // 2.04, which adds 2.0.
        if (step > 0.05) jumped += step - 0.04;
    }
    EXPECT_NEAR(jumped, gapSeconds, 0.1);
}

TEST_F(SessionTest, LiveHlsRecordsTheRequestedTimeWithoutGapOrDuplicate) {
    LivePlaylist live(nginx);
    Recording r;
    r.options->set("media-record-time", "30");
    auto record = r.start(live.url());
    ASSERT_EQ(record.state, "complete") << record.message;
    EXPECT_TRUE(record.live);
    // lostDuration is in milliseconds and counts the time given up to missing segments.
    EXPECT_EQ(r.control->lostDuration, 0);
    Probe probe(r.path);
    ASSERT_GE(probe.stream("video"), 0);
    EXPECT_EQ(probe.streamInfo("video").value("width", 0), 1280);
    EXPECT_NEAR(probe.duration(), 30, 2);
    expectFrames(probe, 0);
}

TEST_F(SessionTest, LiveSegmentAnswered404IsRecordedAsAGap) {
    LivePlaylist live(nginx, 8);
    Recording r;
    r.options->set("media-record-time", "30");
    auto record = r.start(live.url());
    ASSERT_EQ(record.state, "complete") << record.message;
    // The segment and any that left the window with it, 2 seconds each.
    EXPECT_GE(r.control->lostDuration, 2000);
    // The loss is counted in whole 2-second segments, so it is always a multiple of 2000.
    EXPECT_EQ(r.control->lostDuration % 2000, 0);
    // The run after the gap keeps its place in time: the recorded time plus
    // the hole, every frame that was there once.
    const double lost = static_cast<double>(r.control->lostDuration) / 1000;
    Probe probe(r.path);
    // The output keeps the hole in its timeline, so its length is the requested 30 s plus the lost
    // time.
    EXPECT_NEAR(probe.duration(), 30 + lost, 2);
    expectFrames(probe, lost);
}

TEST_F(SessionTest, LiveSegmentStill404AfterTheRetryTimeIsRecordedAsAGap) {
    // The window holds every segment: the missing one never leaves it, and
    // is given up after the retry time (30 s for 2-second segments). The
    // playlist moves slowly enough to be still moving when that happens.
    LivePlaylist live(nginx, 8, 20, 1500);
    Recording r;
    r.options->set("media-record-time", "20");
    auto record = r.start(live.url());
    ASSERT_EQ(record.state, "complete") << record.message;
    // The window holds every segment, so the missing one is lost alone: exactly 2000 ms, and the
    // output lasts 22 s.
    EXPECT_EQ(r.control->lostDuration, 2000);
    Probe probe(r.path);
    EXPECT_NEAR(probe.duration(), 22, 2);
    expectFrames(probe, 2);
    int asked = 0;
    for (const auto& request : nginx.requests()) asked += request.uri == "/live/v8.ts";
    // More than two requests for v8.ts show it was retried before being given up.
    EXPECT_GT(asked, 2);
}

TEST_F(SessionTest, LiveHlsResumedInsideTheWindowContinuesWithoutGap) {
    LivePlaylist live(nginx);
    Recording r;
    r.options->set("media-record-time", "20");
    // The first run stops after 6 s are committed, while those segments are still in the window of
    // ten.
    auto record = r.start(live.url(), 6000);
    ASSERT_EQ(record.state, "paused") << record.message;
    record = r.start(live.url());
    ASSERT_EQ(record.state, "complete") << record.message;
    // Resuming inside the window loses nothing and repeats no frame, so the frames run on from
    // where the first run stopped.
    EXPECT_EQ(r.control->lostDuration, 0);
    Probe probe(r.path);
    EXPECT_NEAR(probe.duration(), 20, 2);
    expectFrames(probe, 0);
}

TEST_F(SessionTest, LiveHlsResumedOutOfTheWindowPublishesWhatItHas) {
    LivePlaylist live(nginx);
    Recording r;
    auto record = r.start(live.url(), 4000);
    ASSERT_EQ(record.state, "paused") << record.message;
    // The duration committed before the pause, in milliseconds.
    const auto recorded = record.completedDuration;
    // Once all 20 segments are listed, the window holds only segments 10 to 19, so the paused
    // position has left it.
    ASSERT_TRUE(live.waitForTheEnd());
    record = r.start(live.url());
    ASSERT_EQ(record.state, "complete") << record.message;
    Probe probe(r.path);
    // The resumed run publishes only what the first run committed, within one second.
    EXPECT_NEAR(probe.duration(), static_cast<double>(recorded) / 1000, 1);
    expectFrames(probe, 0);
}

TEST_F(SessionTest, LiveDashRecordsTheRequestedTime) {
    test::LiveDash live;
    // The live DASH server must be up before recording starts.
    ASSERT_TRUE(live.ready());
    Recording r;
    r.options->set("media-record-time", "8");
    auto record = r.start(live.url());
    ASSERT_EQ(record.state, "complete") << record.message;
    EXPECT_TRUE(record.live);
    EXPECT_EQ(record.protocol, "dash");
    Probe probe(r.path);
    probe.expectRecording(8);
    expectFrames(probe, 0);
}

TEST_F(SessionTest, LiveDashResumedInsideTheWindowContinuesWithoutGap) {
    test::LiveDash live;
    ASSERT_TRUE(live.ready());
    Recording r;
    r.options->set("media-record-time", "8");
    // The first run stops after 4 s of the 8 requested; the resumed run must complete the rest
    // with every frame once.
    ASSERT_EQ(r.start(live.url(), 4000).state, "paused");
    auto record = r.start(live.url());
    ASSERT_EQ(record.state, "complete") << record.message;
    Probe probe(r.path);
    probe.expectRecording(8);
    expectFrames(probe, 0);
}

}  // namespace
}  // namespace quarn::media
