// Live recordings whose source changes its runs while they are recorded: an
// encoder restarted in front of an HLS stream, a DASH presentation moving on
// to its next period. The real program records what ffmpeg published through
// nginx; ffprobe and ffmpeg read what it wrote.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "media/Store.h"
#include "support/LiveFfmpeg.h"
#include "support/LivePlaylist.h"
#include "support/MediaFixtures.h"
#include "support/MediaProbe.h"
#include "support/Nginx.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

namespace quarn::media {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class RecordingLiveRunsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (test::mediaFixtures().empty()) GTEST_SKIP() << "needs ffmpeg (Debian package ffmpeg)";
    }

    std::vector<std::string> arguments(const std::string& out, const std::string& url) const {
        return {"--no-conf",
                "--dir=" + (dir / "out").string(),
                "--state-dir=" + (dir / "state").string(),
                "--console-log-level=info",
                "--summary-interval=0",
                "--out=" + out,
                url};
    }

    // What ffmpeg finds wrong when it decodes the whole file: nothing, for a sound one.
    static std::string decodingErrors(const fs::path& file) {
        auto run = test::runProgram("/usr/bin/ffmpeg",
                                    {"-nostdin", "-v", "error", "-i", file.string(), "-f", "null", "-"});
        return run.out + run.err;
    }

    // Every frame of the video once and in order, 25 a second, without a hole
    // (where two runs meet, the audio's lead may shift the next by less than
    // a frame): the first steps that are not one frame long, in words.
    static std::string uneven(const test::MediaProbe& probe) {
        const int video = probe.stream("video");
        std::vector<std::string> found;
        const auto dts = probe.times(video, "dts_time");
        for (std::size_t i = 1; i < dts.size(); ++i)
            if (dts[i] <= dts[i - 1]) found.push_back(fmt::format("dts goes back at packet {}", i));
        const auto pts = probe.pts(video);
        for (std::size_t i = 1; i < pts.size(); ++i) {
            const double step = pts[i] - pts[i - 1];
            if (step < 0.03 || step > 0.07)
                found.push_back(
                    fmt::format("frame {} at {:.3f} s comes {:.3f} s after the one before", i, pts[i], step));
        }
        std::string text;
        for (std::size_t i = 0; i < found.size() && i < 5; ++i) text += found[i] + "\n";
        if (found.size() > 5) text += fmt::format("and {} more\n", found.size() - 5);
        return text;
    }

    test::TempDir dir;
};

// ffmpeg stopped and started again in front of a live playlist goes on with
// it behind EXT-X-DISCONTINUITY and writes no discontinuity sequence: once
// the tag has scrolled out of the window, only what was seen before tells
// the restarted run from the first. A restart with the same settings is one
// recording; one with another picture size ends the output where it comes.
TEST_F(RecordingLiveRunsTest, AnEncoderRestartStaysItsOwnRunAfterItsTagScrollsOut) {
    struct Case {
        std::string name;
        std::string restartedWith;  // the fixture the second encoder publishes
        bool resized;
    };
    const Case cases[] = {
        {"same settings", "rec_live", false},
        {"another picture size", "rec_live_small", true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::Nginx source;
        // Twice real time with six 2-second segments listed: the tag is gone
        // six seconds after the restart, and ten seconds of it follow.
        test::LiveFfmpeg first(source,
                               {.window = 6, .seconds = 8, .hlsFlags = "omit_endlist", .readRate = 2});
        ASSERT_TRUE(first.ready());
        const std::string out = "restart" + std::to_string(n++) + ".mp4";
        test::RunningProgram recording(TOVRELL_BINARY, arguments(out, first.url()),
                                       test::runInside(dir.path()));
        ASSERT_TRUE(test::waitFor([&] { return !first.running(); }, 60s));
        test::LiveFfmpeg second(source, {.window = 6,
                                         .seconds = 20,
                                         .fixture = c.restartedWith,
                                         .hlsFlags = "append_list",
                                         .readRate = 2});
        auto run = recording.wait();
        const std::string said = run.out + run.err;
        const fs::path file = dir / "out" / out;
        ASSERT_TRUE(fs::exists(file)) << said;

        // The first segment recorded; the first run was segments 0 to 3.
        int firstTaken = -1;
        for (const auto& r : source.requests())
            if (r.uri.starts_with("/live/s") && r.uri.ends_with(".ts")) {
                firstTaken = std::stoi(r.uri.substr(7));
                break;
            }
        ASSERT_GE(firstTaken, 0);
        ASSERT_LT(firstTaken, 4);
        const double before = 2.0 * (4 - firstTaken);

        const test::MediaProbe probe(file);
        EXPECT_EQ(decodingErrors(file), "");
        EXPECT_EQ(uneven(probe), "");
        EXPECT_EQ(probe.streamInfo("video")["width"], 1280);
        if (!c.resized) {
            EXPECT_EQ(run.status, 0) << said;
            EXPECT_NEAR(probe.duration(), before + 20, 1) << said;
        } else {
            EXPECT_EQ(run.status, 1) << said;
            EXPECT_NE(said.find(fmt::format("changes its codec parameters at segment 4, {:.3f} s into the "
                                            "recording (1280x720 to 640x360)",
                                            before)),
                      std::string::npos)
                << said;
            EXPECT_NEAR(probe.duration(), before, 0.5) << said;
        }
    }
}

// An encoder may change its picture size as it goes on, without a
// discontinuity between its segments: nothing of the new size goes into the
// track, and the run names the segment where it changed.
TEST_F(RecordingLiveRunsTest, APictureSizeChangeWithoutATagEndsTheRecordingWhereItComes) {
    test::Nginx source;
    test::LivePlaylist live(source, {.interval = 1s,
                                     .count = 10,
                                     .endList = true,
                                     .window = 6,
                                     .changeAt = 4,
                                     .changedFixture = "rec_live_small",
                                     .startsWhenAsked = true});
    auto run =
        test::runProgram(TOVRELL_BINARY, arguments("resized.mp4", live.url()), test::runInside(dir.path()));
    const std::string said = run.out + run.err;
    const fs::path file = dir / "out" / "resized.mp4";
    ASSERT_TRUE(fs::exists(file)) << said;
    int firstTaken = -1;
    for (const auto& r : source.requests())
        if (r.uri.starts_with("/live/v") && r.uri.ends_with(".ts")) {
            firstTaken = std::stoi(r.uri.substr(7));
            break;
        }
    ASSERT_GE(firstTaken, 0);
    ASSERT_LT(firstTaken, 4);
    const double before = 2.0 * (4 - firstTaken);

    EXPECT_EQ(run.status, 1) << said;
    EXPECT_NE(said.find(fmt::format("changes its codec parameters at segment 4, {:.3f} s into the recording "
                                    "(1280x720 to 640x360)",
                                    before)),
              std::string::npos)
        << said;
    const test::MediaProbe probe(file);
    EXPECT_EQ(decodingErrors(file), "");
    EXPECT_EQ(uneven(probe), "");
    EXPECT_EQ(probe.streamInfo("video")["width"], 1280);
    EXPECT_NEAR(probe.duration(), before, 0.5) << said;
}

// Separate renditions, the audio's playlist stops moving at 10 s without
// an end marker while the video's goes on to its end at 20 s: the audio
// track ends where it stopped, the video keeps all that was fetched of it,
// and the warning names the rendition that stopped and where.
TEST_F(RecordingLiveRunsTest, ARenditionThatStopsUpdatingEndsOnlyItsOwnTrack) {
    test::Nginx source;
    test::LivePlaylist live(source, {.interval = 1s,
                                     .count = 10,
                                     .endList = true,
                                     .window = 10,
                                     .fixture = "rec_live_split",
                                     .audioStopsAt = 5,
                                     .startsWhenAsked = true});
    auto run =
        test::runProgram(TOVRELL_BINARY, arguments("split.mp4", live.url()), test::runInside(dir.path()));
    const std::string said = run.out + run.err;
    ASSERT_EQ(run.status, 0) << said;
    // The segments taken of each rendition, each 2 s long.
    std::set<std::string> video, audio;
    for (const auto& r : source.requests())
        if (r.status == 200 && r.uri.ends_with(".ts"))
            (r.uri.starts_with("/live/a") ? audio : video).insert(r.uri);
    ASSERT_TRUE(audio.count("/live/a4.ts")) << said;
    EXPECT_FALSE(audio.count("/live/a5.ts"));
    EXPECT_TRUE(video.count("/live/v9.ts")) << said;

    const fs::path file = dir / "out" / "split.mp4";
    const test::MediaProbe probe(file);
    EXPECT_EQ(decodingErrors(file), "");
    EXPECT_EQ(uneven(probe), "");
    auto span = [&](const char* type) {
        const auto pts = probe.pts(probe.stream(type));
        return pts.empty() ? 0.0 : pts.back() - pts.front();
    };
    EXPECT_NEAR(span("video"), 2.0 * static_cast<double>(video.size()) - 0.04, 0.1) << said;
    EXPECT_NEAR(span("audio"), 2.0 * static_cast<double>(audio.size()), 0.1) << said;
    EXPECT_NE(said.find("the audio rendition of track"), std::string::npos) << said;
    EXPECT_EQ(said.find("Live source stopped updating"), std::string::npos) << said;
    EXPECT_NE(said.find(source.url("/live/audio.m3u8") + ") stopped updating without signaling its end after "
                                                         "segment 4, "),
              std::string::npos)
        << said;
    std::smatch where;
    ASSERT_TRUE(std::regex_search(said, where, std::regex("after segment 4, ([0-9.]+) s into the recording")))
        << said;
    EXPECT_NEAR(std::stod(where[1]), 2.0 * static_cast<double>(audio.size()), 0.1) << said;
}

// Separate renditions that both stop moving without an end marker, as a
// live source usually ends. One after the other, each track ends where its
// own rendition stopped, with all that was fetched of it, and the warning
// names each rendition, its playlist and where; both at once, the source
// stopped, and that is what the warning says.
TEST_F(RecordingLiveRunsTest, RenditionsThatStopOneAfterAnotherEachEndWhereTheirOwnStopped) {
    struct Case {
        std::string name;
        int videoStopsAt;
        int audioStopsAt;
        bool endList = false;
    };
    const Case cases[] = {
        {"the video first", 5, -1},
        {"the audio first", -1, 5},
        {"both at once", -1, -1},
        {"neither: both to their end marker", -1, -1, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::Nginx source;
        test::LivePlaylist live(source, {.interval = 1s,
                                         .count = 10,
                                         .endList = c.endList,
                                         .window = 10,
                                         .fixture = "rec_live_split",
                                         .audioStopsAt = c.audioStopsAt,
                                         .videoStopsAt = c.videoStopsAt,
                                         .startsWhenAsked = true});
        const std::string out = "stopped" + std::to_string(n++) + ".mp4";
        auto run = test::runProgram(TOVRELL_BINARY, arguments(out, live.url()), test::runInside(dir.path()));
        const std::string said = run.out + run.err;
        ASSERT_EQ(run.status, 0) << said;
        std::set<std::string> video, audio;
        for (const auto& r : source.requests())
            if (r.status == 200 && r.uri.ends_with(".ts"))
                (r.uri.starts_with("/live/a") ? audio : video).insert(r.uri);
        const bool atOnce = c.videoStopsAt < 0 && c.audioStopsAt < 0 && !c.endList;
        ASSERT_TRUE(video.count(c.videoStopsAt < 0 ? "/live/v9.ts" : "/live/v4.ts")) << said;
        ASSERT_TRUE(audio.count(c.audioStopsAt < 0 ? "/live/a9.ts" : "/live/a4.ts")) << said;

        const fs::path file = dir / "out" / out;
        const test::MediaProbe probe(file);
        EXPECT_EQ(decodingErrors(file), "");
        EXPECT_EQ(uneven(probe), "");
        auto span = [&](const char* type) {
            const auto pts = probe.pts(probe.stream(type));
            return pts.empty() ? 0.0 : pts.back() - pts.front();
        };
        EXPECT_NEAR(span("video"), 2.0 * static_cast<double>(video.size()) - 0.04, 0.1) << said;
        EXPECT_NEAR(span("audio"), 2.0 * static_cast<double>(audio.size()), 0.1) << said;
        EXPECT_EQ(said.find("Live source stopped updating") != std::string::npos, atOnce) << said;
        if (c.endList) EXPECT_EQ(said.find("stopped updating"), std::string::npos) << said;
        if (atOnce || c.endList) continue;
        struct Rendition {
            const char* playlist;
            const std::set<std::string>& fetched;
            int stopsAt;
        };
        for (const Rendition& r : {Rendition{"/live/video.m3u8", video, c.videoStopsAt},
                                   Rendition{"/live/audio.m3u8", audio, c.audioStopsAt}}) {
            SCOPED_TRACE(r.playlist);
            const std::string named = source.url(r.playlist) + ") stopped updating without signaling its end";
            const auto at = said.find(named);
            ASSERT_NE(at, std::string::npos) << said;
            std::smatch where;
            const std::string rest = said.substr(at + named.size());
            ASSERT_TRUE(std::regex_search(rest, where,
                                          std::regex("^ after segment ([0-9]+), ([0-9.]+) s into the recording")))
                << said;
            EXPECT_EQ(std::stoi(where[1]), r.stopsAt < 0 ? 9 : r.stopsAt - 1);
            EXPECT_NEAR(std::stod(where[2]), 2.0 * static_cast<double>(r.fetched.size()), 0.1) << said;
        }
    }
}

// Video stops moving at 10 s without an end marker while the audio goes on
// to its end at 60 s: the record time ends the recording when the audio
// reaches it, or when the run has gone on that long, whichever comes first.
// No track is published longer than the time asked and one segment, and
// the video keeps what was fetched of it.
TEST_F(RecordingLiveRunsTest, TheRecordTimeHoldsWhenARenditionStopsMoving) {
    struct Case {
        int seconds;
        int videoStopsAt;
        int count;
    };
    const Case cases[] = {
        {30, 5, 30},
        {20, 5, 30},
        // Longer than the stream: both renditions to their end marker.
        {100, -1, 10},
    };
    int n = 0;
    for (const auto& [seconds, videoStopsAt, count] : cases) {
        SCOPED_TRACE(seconds);
        test::Nginx source;
        test::LivePlaylist live(source, {.interval = 2s,
                                         .count = count,
                                         .endList = true,
                                         .window = 10,
                                         .fixture = "rec_live_split",
                                         .videoStopsAt = videoStopsAt});
        const std::string out = "timed" + std::to_string(n++) + ".mp4";
        auto command = arguments(out, live.url());
        command.insert(command.end() - 1, "--media-record-time=" + std::to_string(seconds));
        auto run = test::runProgram(TOVRELL_BINARY, command, test::runInside(dir.path()));
        const std::string said = run.out + run.err;
        ASSERT_EQ(run.status, 0) << said;
        std::set<std::string> video, audio;
        for (const auto& r : source.requests())
            if (r.status == 200 && r.uri.ends_with(".ts"))
                (r.uri.starts_with("/live/a") ? audio : video).insert(r.uri);
        const bool longer = 2 * count <= seconds;
        EXPECT_EQ(audio.count("/live/a" + std::to_string(count - 1) + ".ts") > 0, longer)
            << "recorded on to the audio's end";

        const fs::path file = dir / "out" / out;
        const test::MediaProbe probe(file);
        EXPECT_EQ(decodingErrors(file), "");
        auto span = [&](const char* type) {
            const auto pts = probe.pts(probe.stream(type));
            return pts.empty() ? 0.0 : pts.back() - pts.front();
        };
        EXPECT_NEAR(span("video"), 2.0 * static_cast<double>(video.size()) - 0.04, 0.1) << said;
        if (longer) {
            EXPECT_NEAR(span("audio"), 2.0 * static_cast<double>(audio.size()), 0.1) << said;
        } else {
            EXPECT_LE(span("audio"), seconds + 2.1) << said;
            EXPECT_GE(span("audio"), seconds - 0.1) << said;
        }
    }
}

// A live recording stopped at once (a second signal) and run again by the
// same command goes on right after what it stored. What it records then
// belongs after every run stored before, also when the tag that began the
// last of them has scrolled out of the window in between (the playlist then
// numbers its segments as the first run again).
TEST_F(RecordingLiveRunsTest, ARunAgainGoesOnAfterEveryRunItStored) {
    test::Nginx source;
    // Real time: the tag before segment 4 is gone once segment 10 is out,
    // and segments up to 6 stay listed for six seconds more.
    test::LivePlaylist live(source, {.interval = 2s,
                                     .count = 16,
                                     .endList = true,
                                     .window = 6,
                                     .changeAt = 4,
                                     .changedFixture = "rec_live",
                                     .restarted = true});
    const std::string gid = "00000000000000e5";
    auto command = arguments("resumed.mp4", live.url());
    command.insert(command.begin(), "--gid=" + gid);
    auto lastStored = [&] {
        std::int64_t last = -1;
        try {
            for (const auto& s :
                 Store((dir / "state" / "media").string(), gid, Store::ReadOnly{}).loadSegments())
                last = std::max(last, s.number);
        } catch (const std::exception&) {
        }
        return last;
    };
    {
        test::RunningProgram first(TOVRELL_BINARY, command, test::runInside(dir.path()));
        ASSERT_TRUE(test::waitFor([&] { return lastStored() >= 5; }, 90s));
        ASSERT_TRUE(first.catches(SIGINT));
        first.signal(SIGINT);
        first.signal(SIGTERM);
        const auto stopped = first.wait();
        ASSERT_FALSE(fs::exists(dir / "out" / "resumed.mp4")) << stopped.out << stopped.err;
    }
    const std::int64_t stored = lastStored();
    ASSERT_GE(stored, 5);
    const fs::path playlist = source.root() / "live" / "index.m3u8";
    ASSERT_TRUE(test::waitFor(
        [&] { return test::readFile(playlist).find("#EXT-X-DISCONTINUITY") == std::string::npos; }, 60s));
    // The run again can go on right after what was stored.
    ASSERT_NE(test::readFile(playlist).find("c" + std::to_string(stored + 1) + ".ts"), std::string::npos)
        << "the window moved past the recording before it ran again";

    const auto again = test::runProgram(TOVRELL_BINARY, command, test::runInside(dir.path()));
    const std::string said = again.out + again.err;
    ASSERT_EQ(again.status, 0) << said;
    int firstTaken = -1;
    for (const auto& r : source.requests())
        if (r.uri.starts_with("/live/v") && r.uri.ends_with(".ts")) {
            firstTaken = std::stoi(r.uri.substr(7));
            break;
        }
    ASSERT_GE(firstTaken, 0);
    const fs::path file = dir / "out" / "resumed.mp4";
    ASSERT_TRUE(fs::exists(file)) << said;
    const test::MediaProbe probe(file);
    EXPECT_EQ(decodingErrors(file), "");
    EXPECT_EQ(uneven(probe), "") << said;
    EXPECT_NEAR(probe.duration(), 2.0 * (16 - firstTaken), 1) << said;
}

// Unix milliseconds as xs:dateTime.
std::string dateTime(std::int64_t ms) {
    const std::time_t seconds = ms / 1000;
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    return fmt::format("{}.{:03}Z", text, ms % 1000);
}

// A live DASH presentation of two 6-second periods ("a", then "b" from 6 s)
// of ffmpeg's segments, published in real time under "/live/" of an nginx.
// Once "b" is under way, "a" leaves the manifest, as a packager drops a
// period that ended; after "b" the presentation turns static.
class TwoPeriodLiveDash {
public:
    explicit TwoPeriodLiveDash(const test::Nginx& nginx) : nginx_(nginx) {
        const fs::path root = nginx_.root() / "live";
        fs::create_directories(root);
        for (const char* part : {"a", "b"}) {
            const fs::path from = test::mediaFixtures() / "rec_dash_periods" / part;
            fs::copy(from, root / part, fs::copy_options::recursive);
            const std::string text = test::readFile(from / "manifest.mpd");
            const auto open = text.find('>', text.find("<Period"));
            const auto close = text.find("</Period>");
            bodies_.push_back(text.substr(open + 1, close - open - 1));
        }
        start_ = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
        publish(true, false);
        thread_ = std::thread([this] {
            const auto begun = std::chrono::steady_clock::now();
            auto until = [&](std::chrono::milliseconds at) {
                while (!stop_ && std::chrono::steady_clock::now() - begun < at)
                    std::this_thread::sleep_for(20ms);
                return !stop_.load();
            };
            if (until(9500ms)) publish(false, false);
            if (until(13500ms)) publish(false, true);
        });
    }
    ~TwoPeriodLiveDash() {
        stop_ = true;
        thread_.join();
    }
    std::string url() const { return nginx_.url("/live/m.mpd"); }

private:
    void publish(bool withFirst, bool ended) {
        std::string text =
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
            "<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" "
            "profiles=\"urn:mpeg:dash:profile:isoff-live:2011\" minBufferTime=\"PT1S\" ";
        text += ended ? "type=\"static\" mediaPresentationDuration=\"PT12S\" "
                      : "type=\"dynamic\" minimumUpdatePeriod=\"PT0.5S\" timeShiftBufferDepth=\"PT30S\" ";
        text += "availabilityStartTime=\"" + dateTime(start_) + "\">\n";
        if (withFirst)
            text += "<Period id=\"a\" start=\"PT0S\" duration=\"PT6S\"><BaseURL>a/</BaseURL>" + bodies_[0] +
                    "</Period>\n";
        text += "<Period id=\"b\" start=\"PT6S\"><BaseURL>b/</BaseURL>" + bodies_[1] + "</Period>\n</MPD>\n";
        const fs::path temporary = nginx_.root() / "live" / "m.tmp";
        std::ofstream(temporary) << text;
        fs::rename(temporary, nginx_.root() / "live" / "m.mpd");
    }

    const test::Nginx& nginx_;
    std::vector<std::string> bodies_;
    std::int64_t start_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A period is the same period wherever it stands in the manifest: the
// segments of "b" taken before "a" left it and those taken after are one run.
TEST_F(RecordingLiveRunsTest, ALivePeriodKeepsItsPlaceWhenThePeriodBeforeItLeavesTheManifest) {
    test::Nginx source;
    TwoPeriodLiveDash live(source);
    auto run =
        test::runProgram(TOVRELL_BINARY, arguments("periods.mp4", live.url()), test::runInside(dir.path()));
    const std::string said = run.out + run.err;
    ASSERT_EQ(run.status, 0) << said;
    const fs::path file = dir / "out" / "periods.mp4";
    // The live edge the recording started at: a 1-second segment of "a".
    int firstTaken = 0;
    for (const auto& r : source.requests())
        if (r.uri.starts_with("/live/a/chunk-stream0-")) {
            firstTaken = std::stoi(r.uri.substr(22, 5));
            break;
        }
    ASSERT_GE(firstTaken, 1) << said;
    const test::MediaProbe probe(file);
    EXPECT_EQ(decodingErrors(file), "");
    EXPECT_EQ(uneven(probe), "");
    EXPECT_NEAR(probe.duration(), 12 - (firstTaken - 1), 0.5) << said;
}

}  // namespace
}  // namespace quarn::media
