// How a live recording ends, against the real program: live HLS and DASH
// made by ffmpeg and served by nginx, ended by the user (Ctrl-C, once or
// twice, "quarn.finishMedia"), by the source (an end marker, a static MPD, a
// playlist or manifest that stops moving, a server that goes away) or by a
// pause longer than the server keeps its segments; a live segment the server
// never has, which costs that segment alone; and an on-demand recording that
// Ctrl-C leaves resumable. Each row checks the exit status, what was
// published (ffprobe) and what is left on disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "core/Json.h"
#include "media/Store.h"
#include "support/LiveDash.h"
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
using namespace std::chrono_literals;

constexpr const char* kEndingsGid = "00000000000000e4";
constexpr const char* kGapWarning = "the recording has a gap";
constexpr const char* kRetention = "Live media left the server's retention window; the recording has a gap";

enum class Source { hls, dash, vod };

enum class Ending {
    interrupt,          // one SIGINT: what was committed is published
    interruptTwice,     // then SIGTERM: stopped at once, resumable by the same command
    stall,              // the playlist stops moving without an end marker; the encoder dies (DASH)
    serverGone,         // the server refuses connections from then on
    endOfPresentation,  // an end marker, or the MPD turning static
    finishMedia,        // "quarn.finishMedia" while it records
    gapThenResume,      // paused beyond the window, then resumed: it publishes what it had
    missingSegment,     // 40 segments, the ninth never on the server, then an end marker
    gapThenRerun,       // stopped, then run again by the same command once the window has passed
    goneThenRerun,      // stopped, then run again by the same command once the server is gone
    unusableSegment,    // a segment answered 200 with zero bytes, then an end marker
};

struct Row {
    const char* name;
    Source source;
    Ending ending;
    const char* option = nullptr;  // one more for the command
};

void PrintTo(const Row& row, std::ostream* out) {
    *out << row.name;
}

// The source of one row: live HLS moving at twice real time (a 2-second
// segment every second), live DASH from ffmpeg in real time, or the same
// 40 seconds on demand from a slow server.
class Served {
public:
    Served(Source source, Ending ending) {
        if (source == Source::vod) {
            // nginx sends a second's worth at once: slower than a segment
            // (115 kB) a second, so that the run is still fetching when it is
            // interrupted, not publishing.
            nginx_ = std::make_unique<test::Nginx>(test::NginxConfig{.limitRate = "40k"});
            fs::copy(test::mediaFixtures() / "rec_live", nginx_->root() / "rec_live",
                     fs::copy_options::recursive);
            url_ = nginx_->url("/rec_live/all.m3u8");
            return;
        }
        if (source == Source::dash) {
            // A short timeline for the gap; 12 seconds of media for the end.
            dash_ = std::make_unique<test::LiveDash>(gap(ending) ? 3 : 10,
                                                     ending == Ending::endOfPresentation ? 12 : 40);
            return;
        }
        nginx_ = std::make_unique<test::Nginx>();
        if (ending == Ending::missingSegment) {
            // The window moves on past the missing segment long before its retry time is out.
            hls_ = std::make_unique<test::LivePlaylist>(*nginx_,
                                                        test::LivePlaylistSettings{.interval = 1s,
                                                                                   .count = 40,
                                                                                   .endList = true,
                                                                                   .window = 6,
                                                                                   .fixture = "rec_live_long",
                                                                                   .missing = {8}});
            return;
        }
        if (ending == Ending::unusableSegment) {
            // Served in place of the fixture's segment.
            fs::create_directories(nginx_->root() / "live");
            test::writeFile(nginx_->root() / "live" / "v5.ts", std::string(188 * 1000, '\0'));
        }
        const bool ends = ending == Ending::stall || ending == Ending::endOfPresentation ||
                          ending == Ending::unusableSegment;
        // A short window for the gap, as for DASH.
        // The unusable segment comes two seconds in and the end marker four: a
        // program that a busy machine started later would find a finished
        // playlist, which is no live recording.
        hls_ = std::make_unique<test::LivePlaylist>(
            *nginx_, test::LivePlaylistSettings{
                         .interval = 1s,
                         .count = ends ? 8 : 20,
                         .endList = ending == Ending::endOfPresentation || ending == Ending::unusableSegment,
                         .window = gap(ending) ? 3 : 10,
                         .startsWhenAsked = ending == Ending::unusableSegment});
    }

    static bool gap(Ending ending) {
        return ending == Ending::gapThenResume || ending == Ending::gapThenRerun;
    }

    bool ready() const { return !dash_ || dash_->ready(); }
    std::string url() const { return dash_ ? dash_->url() : hls_ ? hls_->url() : url_; }

    // The server stops: the playlist first, then nginx with its files.
    void goAway() {
        hls_.reset();
        nginx_.reset();
    }
    // The DASH encoder is killed: its manifest stays dynamic and unchanged.
    void encoderDies() {
        if (dash_) dash_->encoderDies();
    }

    // Whether the server no longer offers what follows `segments`: HLS by
    // the playlist's media sequence, DASH (whose timeline lists three) by
    // the video segment five numbers past the last one recorded being out.
    bool leftBehind(const std::vector<SegmentRecord>& segments) const {
        std::int64_t last = -1;
        for (const auto& s : segments)
            if (s.type == "video" || s.type == "muxed")
                last = std::max(last, dash_ ? (s.start + 1000) / 2000 + 1 : s.number);
        if (last < 0) return false;
        if (dash_) {
            char name[64];
            std::snprintf(name, sizeof name, "chunk-stream0-%05lld.m4s",
                          static_cast<long long>(last + 3 + 2));
            return fs::exists(dash_->directory() / name);
        }
        std::smatch match;
        const std::string text = test::readFile(nginx_->root() / "live" / "index.m3u8");
        static const std::regex sequence("#EXT-X-MEDIA-SEQUENCE:([0-9]+)");
        return std::regex_search(text, match, sequence) && std::stoll(match[1]) > last + 1;
    }

    // HLS: the segments requested, each 2 seconds long.
    std::set<std::string> segmentsAsked() const {
        std::set<std::string> asked;
        if (nginx_)
            for (const auto& request : nginx_->requests())
                if (request.uri.ends_with(".ts") && request.status == 200) asked.insert(request.uri);
        return asked;
    }

private:
    std::unique_ptr<test::Nginx> nginx_;
    std::unique_ptr<test::LivePlaylist> hls_;
    std::unique_ptr<test::LiveDash> dash_;
    std::string url_;
};

class RecordingEndingsTest : public ::testing::TestWithParam<Row> {
protected:
    void SetUp() override {
        if (test::mediaFixtures().empty()) GTEST_SKIP() << "needs ffmpeg (Debian package ffmpeg)";
    }

    std::vector<std::string> command(const std::string& url, std::vector<std::string> extra = {}) const {
        std::vector<std::string> args = {"--no-conf",
                                         "--dir=" + out().string(),
                                         "--state-dir=" + (dir / "state").string(),
                                         "--console-log-level=info",
                                         "--summary-interval=0",
                                         "--max-tries=2",
                                         "--retry-wait=1",
                                         "--gid=" + std::string(kEndingsGid),
                                         "--out=live.mp4"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(url);
        return args;
    }

    fs::path out() const { return dir / "out"; }
    fs::path output() const { return out() / "live.mp4"; }
    fs::path cache() const { return dir / "state" / "media" / "tasks" / kEndingsGid; }

    // What the recording has committed, as its store says; nothing when
    // there is no store (yet, or any more).
    std::optional<TaskRecord> stored() const {
        try {
            Store store((dir / "state" / "media").string(), kEndingsGid, Store::ReadOnly{});
            TaskRecord record;
            if (store.loadTask(record)) return record;
        } catch (const std::exception&) {
        }
        return std::nullopt;
    }
    std::vector<SegmentRecord> committed() const {
        try {
            return Store((dir / "state" / "media").string(), kEndingsGid, Store::ReadOnly{}).loadSegments();
        } catch (const std::exception&) {
            return {};
        }
    }
    std::int64_t recordedMs() const {
        auto record = stored();
        return record ? record->completedDuration : 0;
    }
    // Waits for `ms` of committed media; returns what was there.
    std::int64_t waitForRecorded(std::int64_t ms) const {
        std::int64_t recorded = 0;
        EXPECT_TRUE(test::waitFor([&] { return (recorded = recordedMs()) >= ms; }, 90s)) << recorded;
        return recorded;
    }

    bool stagingLeft() const {
        std::error_code ec;
        for (fs::directory_iterator it(out(), ec), end; !ec && it != end; it.increment(ec))
            if (it->path().filename().string().ends_with(".media-partial")) return true;
        return false;
    }

    // Published, and nothing of the recording left behind.
    void expectPublished(double atLeastSeconds, double atMostSeconds) const {
        ASSERT_TRUE(fs::exists(output()));
        test::MediaProbe probe(output());
        EXPECT_GE(probe.duration(), atLeastSeconds - 1.0);
        EXPECT_LE(probe.duration(), atMostSeconds + 1.0);
        probe.expectRecording(probe.duration());
        EXPECT_FALSE(stagingLeft());
        EXPECT_FALSE(fs::exists(cache()));
        EXPECT_FALSE(stored().has_value());
    }

    // Stopped: nothing published, nothing committed lost.
    void expectResumable(std::int64_t recorded, const std::string& said) const {
        EXPECT_FALSE(fs::exists(output()));
        EXPECT_TRUE(fs::exists(cache()));
        EXPECT_GE(recordedMs(), recorded);
        EXPECT_NE(said.find("INTR"), std::string::npos) << said;
    }

    void runCommand(const Row& row, Served& served);
    void runService(const Row& row, Served& served);
    void runAgain(const Row& row, Served& served);

    test::TempDir dir;
};

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// Whether the process has ended (a zombie waiting to be reaped counts).
bool programEnded(pid_t pid) {
    std::FILE* file = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (!file) return true;
    char state = 0;
    const int read = std::fscanf(file, "%*d (%*[^)]) %c", &state);
    std::fclose(file);
    return read == 1 && state == 'Z';
}

// The longest stretch without a packet of the stream's type, in seconds.
double longestHole(const test::MediaProbe& probe, const std::string& type) {
    const auto times = probe.pts(probe.stream(type));
    double hole = 0;
    for (std::size_t i = 1; i < times.size(); ++i) hole = std::max(hole, times[i] - times[i - 1]);
    return hole;
}

// The command, ended by what the row says.
void RecordingEndingsTest::runCommand(const Row& row, Served& served) {
    std::vector<std::string> extra;
    if (row.option) extra.push_back(row.option);
    test::RunningProgram run(TOVRELL_BINARY, command(served.url(), extra), test::runInside(dir.path()));
    std::int64_t before = 0;
    switch (row.ending) {
        case Ending::interrupt:
        case Ending::interruptTwice:
        case Ending::gapThenRerun:
        case Ending::goneThenRerun:
            before = waitForRecorded(4000);
            ASSERT_TRUE(run.catches(SIGINT));
            run.signal(SIGINT);
            // Another signal: two of a kind sent at once may arrive as one.
            if (row.ending != Ending::interrupt) run.signal(SIGTERM);
            break;
        case Ending::serverGone:
            before = waitForRecorded(4000);
            served.goAway();
            break;
        case Ending::stall:
            if (row.source == Source::dash) {
                before = waitForRecorded(4000);
                served.encoderDies();
            }
            break;
        default:
            break;
    }
    // Every ending is the program's own; a bound keeps a run that never
    // ends from holding the test.
    if (!test::waitFor([&] { return programEnded(run.pid()); }, 240s)) {
        ADD_FAILURE() << "the recording did not end by itself";
        run.signal(SIGTERM);
        run.signal(SIGTERM);
    }
    const auto result = run.wait();
    const std::string said = result.out + result.err;
    ASSERT_EQ(result.status, 0) << said;

    const auto asked = served.segmentsAsked();
    const double askedSeconds = asked.empty() ? 40.0 : 2.0 * static_cast<double>(asked.size());
    switch (row.ending) {
        case Ending::interrupt:
            if (row.source != Source::vod) {
                expectPublished(static_cast<double>(before) / 1000, askedSeconds);
                // Said as every other ending says it, relative to the working directory.
                EXPECT_NE(said.find("Download complete: " + output().lexically_relative(dir.path()).string()),
                          std::string::npos)
                    << said;
                break;
            }
            {
                // On demand there is nothing to publish early: it stays resumable.
                expectResumable(before, said);
                const auto again =
                    test::runProgram(TOVRELL_BINARY, command(served.url()), test::runInside(dir.path()));
                ASSERT_EQ(again.status, 0) << again.out << again.err;
                expectPublished(40, 40);
            }
            break;
        case Ending::interruptTwice: {
            expectResumable(before, said);
            // The same command goes on from there and ends once it has a second more.
            const auto again =
                test::runProgram(TOVRELL_BINARY, command(served.url(), {"--media-record-time=1"}),
                                 test::runInside(dir.path()));
            ASSERT_EQ(again.status, 0) << again.out << again.err;
            expectPublished(static_cast<double>(before) / 1000, 40);
            break;
        }
        case Ending::stall:
            EXPECT_NE(said.find("stopped updating"), std::string::npos) << said;
            if (row.source == Source::dash)
                expectPublished(static_cast<double>(before) / 1000, askedSeconds);
            else
                expectPublished(askedSeconds, askedSeconds);
            break;
        case Ending::serverGone:
            // Refused, or stopped updating if another test's server took the port.
            EXPECT_NE(said.find("publishing what was recorded"), std::string::npos) << said;
            expectPublished(static_cast<double>(before) / 1000, askedSeconds);
            break;
        case Ending::endOfPresentation:
            if (row.source == Source::hls)
                expectPublished(askedSeconds, askedSeconds);
            else
                expectPublished(2, 12);
            break;
        case Ending::missingSegment: {
            // Said once; the segment alone is missing, and the rest is there.
            EXPECT_EQ(occurrences(said, "live segment 8 "), 1u) << said;
            EXPECT_EQ(occurrences(said, kGapWarning), 1u) << said;
            if (row.option)
                expectPublished(30, askedSeconds + 2);
            else
                expectPublished(askedSeconds + 2, askedSeconds + 2);
            if (!fs::exists(output())) break;
            const test::MediaProbe probe(output());
            for (const char* type : {"video", "audio"}) {
                SCOPED_TRACE(type);
                EXPECT_LT(longestHole(probe, type), 2.1);
            }
            break;
        }
        case Ending::gapThenRerun:
        case Ending::goneThenRerun:
            expectResumable(before, said);
            runAgain(row, served);
            break;
        case Ending::unusableSegment: {
            EXPECT_NE(said.find("live segment 5 of track"), std::string::npos) << said;
            EXPECT_NE(said.find("holds only zero bytes; the recording has a gap"), std::string::npos) << said;
            expectPublished(askedSeconds - 2, askedSeconds);
            // The hole is the one segment, no longer.
            const auto video = test::MediaProbe(output()).pts(test::MediaProbe(output()).stream("video"));
            double widest = 0;
            for (std::size_t i = 1; i < video.size(); ++i) widest = std::max(widest, video[i] - video[i - 1]);
            EXPECT_GT(widest, 1.9);
            EXPECT_LT(widest, 2.2);
            break;
        }
        default:
            FAIL() << "not a command-line ending";
    }
}

// The printed command, run again once the source cannot add to the recording:
// it publishes what the first run had, saying once that there is a gap.
void RecordingEndingsTest::runAgain(const Row& row, Served& served) {
    const std::string url = served.url();
    if (row.ending == Ending::gapThenRerun)
        ASSERT_TRUE(test::waitFor([&] { return served.leftBehind(committed()); }, 90s));
    else
        served.goAway();
    const std::int64_t recorded = recordedMs();
    const auto again = test::runProgram(TOVRELL_BINARY, command(url), test::runInside(dir.path()));
    const std::string said = again.out + again.err;
    ASSERT_EQ(again.status, 0) << said;
    EXPECT_EQ(occurrences(said, kGapWarning), 1u) << said;
    EXPECT_EQ(said.find("goes on from what it has"), std::string::npos) << said;
    expectPublished(static_cast<double>(recorded) / 1000, static_cast<double>(recorded) / 1000);
}

Json mediaOf(const test::RpcService& service, const std::string& gid) {
    return service.result("quarn.tellStatus", {gid, {"status", "media"}});
}

// The service, finished over RPC (after a pause beyond the window when the row says so).
void RecordingEndingsTest::runService(const Row& row, Served& served) {
    test::RpcService service(dir.path(), {"--dir=" + out().string()});
    ASSERT_TRUE(service.ready());
    const std::string gid =
        service.result("quarn.addUri", {{served.url()}, {{"out", "live.mp4"}, {"gid", kEndingsGid}}});
    ASSERT_EQ(gid, kEndingsGid);
    std::int64_t recorded = waitForRecorded(4000);
    if (row.ending == Ending::gapThenResume) {
        EXPECT_EQ(service.result("quarn.pause", {gid}), gid);
        ASSERT_TRUE(test::waitFor([&] { return mediaOf(service, gid)["status"] == "paused"; }));
        recorded = recordedMs();
        ASSERT_TRUE(test::waitFor([&] { return served.leftBehind(committed()); }, 90s));
        // Resumed, it has nothing to add: it publishes what it had.
        EXPECT_EQ(service.result("quarn.unpause", {gid}), gid);
    } else {
        EXPECT_EQ(service.result("quarn.finishMedia", {gid}), gid);
    }
    Json status;
    ASSERT_TRUE(test::waitFor(
        [&] {
            status = mediaOf(service, gid);
            return status["status"] == "complete" || status["status"] == "error" ||
                   status["status"] == "removed";
        },
        60s))
        << status.dump();
    EXPECT_EQ(status["status"], "complete") << status.dump();
    const auto stopped = service.stop();
    EXPECT_EQ(stopped.status, 0);
    if (row.ending == Ending::gapThenResume)
        EXPECT_EQ(occurrences(stopped.out + stopped.err, kRetention), 1u) << stopped.out << stopped.err;
    if (HasFailure()) ADD_FAILURE() << "the service said:\n" << stopped.out << stopped.err;
    // A gap ends the recording where it was, with at most the segment that
    // was received whole as the pause came and is kept; a finish takes what
    // came in meanwhile too.
    expectPublished(static_cast<double>(recorded) / 1000,
                    row.ending == Ending::gapThenResume ? static_cast<double>(recorded) / 1000 + 2 : 40);
}

TEST_P(RecordingEndingsTest, PublishesWhatWasRecorded) {
    const Row& row = GetParam();
    SCOPED_TRACE(row.name);
    Served served(row.source, row.ending);
    ASSERT_TRUE(served.ready());
    if (row.ending == Ending::finishMedia || row.ending == Ending::gapThenResume)
        runService(row, served);
    else
        runCommand(row, served);
}

const Row kRows[] = {
    {"HlsInterrupted", Source::hls, Ending::interrupt},
    {"DashInterrupted", Source::dash, Ending::interrupt},
    {"HlsInterruptedTwice", Source::hls, Ending::interruptTwice},
    {"VodInterrupted", Source::vod, Ending::interrupt},
    {"HlsStalled", Source::hls, Ending::stall},
    {"HlsServerGone", Source::hls, Ending::serverGone},
    {"HlsEndMarker", Source::hls, Ending::endOfPresentation},
    {"DashTurnsStatic", Source::dash, Ending::endOfPresentation},
    {"DashFinished", Source::dash, Ending::finishMedia},
    {"HlsGapThenResumed", Source::hls, Ending::gapThenResume},
    {"DashGapThenResumed", Source::dash, Ending::gapThenResume},
    {"HlsMissingSegment", Source::hls, Ending::missingSegment},
    {"HlsMissingSegmentRecordTime", Source::hls, Ending::missingSegment, "--media-record-time=30"},
    {"DashStalled", Source::dash, Ending::stall},
    {"HlsGapThenRunAgain", Source::hls, Ending::gapThenRerun},
    {"DashGapThenRunAgain", Source::dash, Ending::gapThenRerun},
    {"HlsServerGoneThenRunAgain", Source::hls, Ending::goneThenRerun},
    {"HlsUnusableSegment", Source::hls, Ending::unusableSegment},
};

INSTANTIATE_TEST_SUITE_P(Endings, RecordingEndingsTest, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quarn::media
