// The real program records presentations that ffmpeg made and nginx serves:
// one command, the RPC service, the HTTP hand-over and kills at bad moments.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/Json.h"
#include "media/Store.h"
#include "support/LiveFfmpeg.h"
#include "support/LivePlaylist.h"
#include "support/MediaFixtures.h"
#include "support/MediaProbe.h"
#include "support/Nginx.h"
#include "support/RpcService.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

namespace quarn::media {
namespace {

namespace fs = std::filesystem;
using test::MediaProbe;

// A fixed GID: "the same command" then finds the media state the killed run left.
constexpr const char* kGid = "00000000000000d7";

class MediaCommandTest : public ::testing::Test {
protected:
    explicit MediaCommandTest(test::NginxConfig config = {}) : nginx(std::move(config)) {}

    void SetUp() override {
        if (test::mediaFixtures().empty()) GTEST_SKIP() << "needs ffmpeg (Debian package ffmpeg)";
    }

    // Serves a fixture directory under "/<name>/".
    void serve(const std::string& name, const std::string& as = "") {
        fs::copy(test::mediaFixtures() / name, nginx.root() / (as.empty() ? name : as),
                 fs::copy_options::recursive);
    }

    std::vector<std::string> arguments(std::vector<std::string> extra) const {
        std::vector<std::string> args = {"--no-conf", "--dir=" + (dir / "out").string(),
                                         "--state-dir=" + (dir / "state").string(),
                                         "--console-log-level=info", "--summary-interval=0"};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    test::ProgramResult record(std::vector<std::string> extra) {
        return test::runProgram(TOVRELL_BINARY, arguments(std::move(extra)), test::runInside(dir.path()));
    }

    test::TempDir dir;
    test::Nginx nginx;
};

TEST_F(MediaCommandTest, OneCommandRecordsHlsAndDash) {
    serve("rec_ts");
    serve("rec_dash");
    struct Case {
        const char* url;
        const char* format;
        const char* output;
    };
    const Case cases[] = {
        {"/rec_ts/master.m3u8", "mp4", "master.mp4"},
        {"/rec_dash/manifest.mpd", "mkv", "manifest.mkv"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto run = record({"--media-format=" + std::string(c.format), nginx.url(c.url)});
        ASSERT_EQ(run.status, 0) << run.err << run.out;
        MediaProbe(dir / "out" / c.output).expectRecording(4);
    }
    // Nothing of the downloads is left in the state directory.
    EXPECT_TRUE(fs::is_empty(dir / "state" / "media" / "tasks") ||
                !fs::exists(dir / "state" / "media" / "tasks"));
}

TEST_F(MediaCommandTest, FailuresExitWithTheirCodes) {
    serve("rec_ts");
    nginx.addFile("broken/master.m3u8",
                  "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2.0,\nmissing.ts\n#EXT-X-ENDLIST\n");
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        int status;
    };
    const Case cases[] = {
        {"manifest answered 404", {nginx.url("/nothing/here.m3u8")}, 3},
        {"segment answered 404", {"--out=b.mp4", nginx.url("/broken/master.m3u8")}, 3},
        {"a track that is not there",
         {"--out=c.mp4", "--media-video=nosuchtrack", nginx.url("/rec_ts/master.m3u8")},
         28},
        {"two sources", {nginx.url("/rec_ts/master.m3u8"), nginx.url("/rec_ts/video.m3u8")}, 28},
        {"a checksum", {"--checksum=sha-256=" + std::string(64, 'a'), nginx.url("/rec_ts/master.m3u8")}, 28},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto run = record(c.arguments);
        EXPECT_EQ(run.status, c.status) << run.err << run.out;
    }
}

// A manifest served under a name that does not tell what it is: the HTTP
// download sees its type and hands over to a media download under its GID.
class HandOverTest : public MediaCommandTest {
protected:
    HandOverTest()
        : MediaCommandTest(test::NginxConfig{
              .locations =
                  "location = /show/play { types { } default_type application/vnd.apple.mpegurl; }"}) {}
};

TEST_F(HandOverTest, HttpDownloadOfAManifestBecomesARecording) {
    serve("rec_ts", "show");
    fs::copy_file(nginx.root() / "show" / "master.m3u8", nginx.root() / "show" / "play");
    auto run = record({"--gid=" + std::string(kGid), nginx.url("/show/play")});
    ASSERT_EQ(run.status, 0) << run.err << run.out;
    EXPECT_NE((run.out + run.err).find("is a media manifest"), std::string::npos) << run.out;
    MediaProbe(dir / "out" / "play.mp4").expectRecording(4);
    EXPECT_FALSE(fs::exists(dir / "out" / "play"));
}

TEST_F(MediaCommandTest, TrackChoiceAfterThePauseAfterProbe) {
    serve("rec_ts");
    test::RpcService service(dir.path(), {"--dir=" + (dir / "out").string()});
    ASSERT_TRUE(service.ready());
    const std::string gid = service.result(
        "quarn.addUri", {{nginx.url("/rec_ts/master.m3u8")}, {{"media-pause-after-probe", "true"}}});
    Json media;
    ASSERT_TRUE(test::waitFor([&] {
        Json status = service.result("quarn.tellStatus", {gid});
        media = status.value("media", Json::object());
        return status["status"] == "paused" && media.value("state", "") == "awaiting-selection";
    }));
    std::set<std::string> types;
    for (const auto& track : media["tracks"]) types.insert(track["type"].get<std::string>());
    EXPECT_TRUE(types.contains("video") || types.contains("muxed")) << media.dump();
    EXPECT_TRUE(types.contains("subtitle")) << media.dump();
    // Subtitles wanted, in Matroska, which holds WebVTT.
    EXPECT_EQ(
        service.result("quarn.changeOption", {gid, {{"media-subtitles", "en"}, {"media-format", "mkv"}}}),
        "OK");
    EXPECT_EQ(service.result("quarn.unpause", {gid}), gid);
    Json status;
    ASSERT_TRUE(test::waitFor([&] {
        status = service.result("quarn.tellStatus", {gid});
        return status["status"] != "active" && status["status"] != "waiting";
    }));
    ASSERT_EQ(status["status"], "complete") << status.dump();
    MediaProbe probe(dir / "out" / "master.mkv");
    probe.expectRecording(4);
    EXPECT_GE(probe.stream("subtitle"), 0) << probe.json.dump();
    service.stop();
}

// Playlists may list rounded durations (whole seconds below version 3),
// pictures may come seconds apart, and a master may offer its audio
// rendition as an audio-only variant too: each is recorded whole, with its
// video and its audio, and the probe lists what is recorded.
TEST_F(MediaCommandTest, LegitimateStreamsAreRecordedWhole) {
    for (const char* name : {"rounded", "integer", "slides", "rec_fmp4", "audio_first"}) serve(name);
    // A segmenter that cuts one transport stream between packets: a PES
    // packet runs on from the end of the first segment into the second.
    ASSERT_TRUE(test::writeSpanningPlaylist(nginx.root() / "spanning"));
    struct Case {
        const char* name;
        const char* path;
        double seconds;
        bool master;
    };
    const Case cases[] = {
        {"rounded", "/rounded/all.m3u8", 30, false},
        {"integer", "/integer/all.m3u8", 60, false},
        {"slides", "/slides/all.m3u8", 30, false},
        {"listed-audio", "/rec_fmp4/listed_audio.m3u8", 4, true},
        {"audio-first", "/audio_first/master.m3u8", 4, true},
        {"spanning", "/spanning/all.m3u8", 4, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = std::string(c.name) + ".mp4";
        if (c.master) {
            auto probed = record({"--out=probe-" + out, "--media-pause-after-probe", nginx.url(c.path)});
            std::vector<std::string> chosen;
            std::istringstream lines(probed.out);
            for (std::string line; std::getline(lines, line);)
                if (line.ends_with("  chosen")) chosen.push_back(line);
            EXPECT_EQ(chosen.size(), 2u) << probed.out << probed.err;
            if (chosen.size() == 2) {
                EXPECT_NE(chosen[0].find("  video  "), std::string::npos) << chosen[0];
                // The rendition, which names no bandwidth, not the variant.
                EXPECT_NE(chosen[1].find("  audio  "), std::string::npos) << chosen[1];
                EXPECT_TRUE(chosen[1].ends_with("-  chosen")) << chosen[1];
            }
        }
        auto run = record({"--out=" + out, nginx.url(c.path)});
        EXPECT_EQ(run.status, 0) << run.err << run.out;
        if (run.status != 0) continue;
        EXPECT_EQ((run.out + run.err).find("the recording has a gap"), std::string::npos) << run.out;
        MediaProbe probe(dir / "out" / out);
        EXPECT_GE(probe.stream("video"), 0) << probe.json.dump();
        EXPECT_GE(probe.stream("audio"), 0) << probe.json.dump();
        EXPECT_NEAR(probe.duration(), c.seconds, c.seconds * 0.02);
        for (const char* kind : {"video", "audio"}) {
            if (probe.stream(kind) < 0) continue;
            EXPECT_NEAR(probe.pts(probe.stream(kind)).back(), c.seconds, c.seconds * 0.02 + 2) << kind;
        }
    }
}

// Live, as ffmpeg publishes them: segments of 1.5 seconds listed as 2, and
// the slide show. Both are recorded with their video and audio, and no gap
// is reported.
TEST_F(MediaCommandTest, LiveRoundedDurationsAndSparsePicturesHaveNoGap) {
    test::Nginx other;
    struct Case {
        const char* name;
        const test::Nginx& server;
        test::LiveSettings settings;
    };
    const Case cases[] = {
        {"rounded", nginx, {.fixture = "rounded", .segmentTime = "1.5", .hlsFlags = "round_durations"}},
        {"slides", other, {.fixture = "slides"}},
    };
    std::vector<std::unique_ptr<test::LiveFfmpeg>> encoders;
    for (const auto& c : cases) {
        encoders.push_back(std::make_unique<test::LiveFfmpeg>(c.server, c.settings));
        ASSERT_TRUE(encoders.back()->ready()) << c.name;
    }
    // Recorded at once, each by a program of its own.
    std::vector<std::unique_ptr<test::RunningProgram>> runs;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const std::string name = cases[i].name;
        runs.push_back(std::make_unique<test::RunningProgram>(
            TOVRELL_BINARY,
            std::vector<std::string>{"--no-conf", "--dir=" + (dir / "out").string(),
                                     "--state-dir=" + (dir / ("state-" + name)).string(),
                                     "--console-log-level=info", "--summary-interval=0",
                                     "--out=" + name + ".mp4", encoders[i]->url()},
            test::runInside(dir.path())));
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        const auto run = runs[i]->wait();
        EXPECT_EQ(run.status, 0) << run.err << run.out;
        EXPECT_EQ((run.out + run.err).find("the recording has a gap"), std::string::npos) << run.out;
        const fs::path out = dir / "out" / (std::string(cases[i].name) + ".mp4");
        ASSERT_TRUE(fs::exists(out)) << run.err << run.out;
        MediaProbe probe(out);
        EXPECT_GE(probe.stream("video"), 0) << probe.json.dump();
        EXPECT_GE(probe.stream("audio"), 0) << probe.json.dump();
    }
}

// A live presentation in real time, finished over RPC once 20 seconds are in.
TEST_F(MediaCommandTest, FinishingALiveRecordingPublishesWhatItHas) {
    test::LivePlaylist live(nginx, std::chrono::seconds(2));
    test::RpcService service(dir.path(), {"--dir=" + (dir / "out").string()});
    ASSERT_TRUE(service.ready());
    const std::string gid = service.result("quarn.addUri", {{live.url()}, {{"out", "live.mp4"}}});
    std::int64_t recorded = 0;
    ASSERT_TRUE(test::waitFor(
        [&] {
            Json media = service.result("quarn.tellStatus", {gid, {"media"}}).value("media", Json::object());
            recorded = std::stoll(media.value("completedDuration", "0"));
            return media.value("live", "") == "true" && recorded >= 20000;
        },
        std::chrono::seconds(90)));
    EXPECT_EQ(service.result("quarn.finishMedia", {gid}), gid);
    Json status;
    ASSERT_TRUE(test::waitFor([&] {
        status = service.result("quarn.tellStatus", {gid});
        return status["status"] != "active";
    }));
    ASSERT_EQ(status["status"], "complete") << status.dump();
    MediaProbe probe(dir / "out" / "live.mp4");
    probe.expectRecording(static_cast<double>(recorded) / 1000);
    EXPECT_NEAR(probe.duration(), 20, 2.5);
    // Finishing again is refused: the recording is over.
    EXPECT_EQ(service.error("quarn.finishMedia", {gid}), "The task is not an active live recording");
    service.stop();
}

// Slow responses, so that a run can be killed while segments arrive.
class KilledRecordingTest : public MediaCommandTest {
protected:
    // nginx sends a second's worth at once: slower than a segment (115 kB)
    // a second, so that a run is still fetching when it is killed.
    KilledRecordingTest() : MediaCommandTest(test::NginxConfig{.limitRate = "40k"}) {}

    // The segments a run committed (HLS numbers from 0: vN.ts is number N).
    std::set<std::string> committedSegments() const {
        std::set<std::string> committed;
        try {
            Store store((dir / "state" / "media").string(), kGid, Store::ReadOnly{});
            for (const auto& segment : store.loadSegments())
                committed.insert("/rec_live/v" + std::to_string(segment.number) + ".ts");
        } catch (const std::exception&) {
            // not made yet
        }
        return committed;
    }

    std::vector<std::string> command() const {
        return arguments({"--gid=" + std::string(kGid), "--out=live.mp4", nginx.url("/rec_live/all.m3u8")});
    }
};

TEST_F(KilledRecordingTest, KillDuringTheDownloadThenTheSameCommand) {
    serve("rec_live");
    {
        test::RunningProgram first(TOVRELL_BINARY, command(), test::runInside(dir.path()));
        // Killed once some segments are committed: sent whole is not yet
        // committed while segments are fetched ahead.
        ASSERT_TRUE(test::waitFor([&] { return committedSegments().size() >= 3; }, std::chrono::seconds(60)));
        first.signal(SIGKILL);
        first.wait();
    }
    const std::set<std::string> committed = committedSegments();
    ASSERT_FALSE(committed.empty());
    const std::size_t logged = nginx.requests().size();
    auto again = test::runProgram(TOVRELL_BINARY, command(), test::runInside(dir.path()));
    ASSERT_EQ(again.status, 0) << again.err << again.out;
    MediaProbe(dir / "out" / "live.mp4").expectRecording(40);
    // The second run asks again at most for one committed segment of the one
    // track; everything else it fetches was unfinished.
    const auto requests = nginx.requests();
    int refetched = 0;
    for (std::size_t i = logged; i < requests.size(); ++i) refetched += committed.contains(requests[i].uri);
    EXPECT_LE(refetched, 1) << committed.size() << " committed";
}

// Run again without a GID, the same command is a new recording: what the
// killed one left (its cache, its staging file beside the output) is removed,
// and nothing but the output is left once the rerun ends.
TEST_F(KilledRecordingTest, KillThenTheSameCommandWithoutAGidLeavesOnlyTheOutput) {
    serve("rec_live");
    const std::vector<std::string> same = arguments({"--out=live.mp4", nginx.url("/rec_live/all.m3u8")});
    auto staged = [&] {
        std::error_code ec;
        for (fs::directory_iterator it(dir / "out", ec), end; !ec && it != end; it.increment(ec))
            if (it->path().filename().string().ends_with(".media-partial") && fs::file_size(it->path(), ec) > 0)
                return true;
        return false;
    };
    {
        test::RunningProgram first(TOVRELL_BINARY, same, test::runInside(dir.path()));
        ASSERT_TRUE(test::waitFor(staged, std::chrono::seconds(60)));
        first.signal(SIGKILL);
        first.wait();
    }
    auto again = test::runProgram(TOVRELL_BINARY, same, test::runInside(dir.path()));
    ASSERT_EQ(again.status, 0) << again.err << again.out;
    MediaProbe(dir / "out" / "live.mp4").expectRecording(40);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir / "out")) left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"live.mp4"});
    std::error_code ec;
    EXPECT_TRUE(!fs::exists(dir / "state" / "media" / "tasks", ec) || fs::is_empty(dir / "state" / "media" / "tasks"))
        << fs::directory_iterator(dir / "state" / "media" / "tasks")->path();
}

// On demand, committed segments' files are left to the page cache while the
// run goes on: what a power loss leaves of them (nothing, zeros, a part) is
// found by its digest and fetched again, and the recording comes out whole.
TEST_F(KilledRecordingTest, CachedFilesLostWithTheMachineAreFetchedAgain) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> damage;
    };
    const Case cases[] = {
        {"emptied", [](const fs::path& file) { fs::resize_file(file, 0); }},
        {"zeroed",
         [](const fs::path& file) {
             const auto size = fs::file_size(file);
             fs::resize_file(file, 0);
             fs::resize_file(file, size);
         }},
        {"cut", [](const fs::path& file) { fs::resize_file(file, fs::file_size(file) / 2); }},
    };
    serve("rec_live");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir / "state");
        fs::remove_all(dir / "out");
        {
            test::RunningProgram first(TOVRELL_BINARY, command(), test::runInside(dir.path()));
            ASSERT_TRUE(
                test::waitFor([&] { return committedSegments().size() >= 3; }, std::chrono::seconds(60)));
            first.signal(SIGKILL);
            first.wait();
        }
        std::vector<SegmentRecord> stored;
        {
            Store store((dir / "state" / "media").string(), kGid, Store::ReadOnly{});
            stored = store.loadSegments();
        }
        ASSERT_FALSE(stored.empty());
        std::set<std::string> damaged;
        for (const auto& segment : stored) {
            c.damage(segment.path);
            damaged.insert("/rec_live/v" + std::to_string(segment.number) + ".ts");
        }
        const std::size_t logged = nginx.requests().size();
        auto again = test::runProgram(TOVRELL_BINARY, command(), test::runInside(dir.path()));
        ASSERT_EQ(again.status, 0) << again.err << again.out;
        MediaProbe(dir / "out" / "live.mp4").expectRecording(40);
        std::set<std::string> asked;
        const auto requests = nginx.requests();
        for (std::size_t i = logged; i < requests.size(); ++i) asked.insert(requests[i].uri);
        for (const auto& uri : damaged) EXPECT_TRUE(asked.contains(uri)) << uri;
    }
}

TEST_F(KilledRecordingTest, KillDuringFinalisationThenTheSameCommand) {
    serve("rec_live");
    const fs::path out = dir / "out";
    bool killedInTime = false;
    // The stored state shows the finalisation under way (the staging
    // file does not: the output is remuxed while segments arrive).
    auto finalising = [&] {
        try {
            Store store((dir / "state" / "media").string(), kGid, Store::ReadOnly{});
            TaskRecord record;
            return store.loadTask(record) && record.state == "finalizing";
        } catch (const std::exception&) {
            return false;  // not made yet
        }
    };
    {
        test::RunningProgram first(TOVRELL_BINARY, command(), test::runInside(dir.path()));
        ASSERT_TRUE(test::waitFor([&] { return finalising() || fs::exists(out / "live.mp4"); },
                                  std::chrono::seconds(120)));
        first.signal(SIGKILL);
        killedInTime = first.wait().status == 128 + SIGKILL;
    }
    // Killed once it had removed its rows, the run had finished: the same
    // command then records anew, beside what it published.
    if (!killedInTime || !finalising()) GTEST_SKIP() << "the first run ended before the kill";
    const std::size_t logged = nginx.requests().size();
    auto again = test::runProgram(TOVRELL_BINARY, command(), test::runInside(dir.path()));
    ASSERT_EQ(again.status, 0) << again.err << again.out;
    MediaProbe(out / "live.mp4").expectRecording(40);
    EXPECT_FALSE(fs::exists(out / "live.1.mp4"));
    // Everything was in the cache: no segment is fetched again.
    int segments = 0;
    const auto requests = nginx.requests();
    for (std::size_t i = logged; i < requests.size(); ++i) segments += requests[i].uri.ends_with(".ts");
    EXPECT_LE(segments, 1);
}

}  // namespace
}  // namespace quarn::media
