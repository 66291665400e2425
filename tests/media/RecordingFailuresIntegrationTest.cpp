// On-demand recordings that cannot be made, as a user running the real
// program meets them: the exit status a plain download of the failing
// resource gets, one message that names that resource, and nothing
// half-written left beside the output.
#include <dlfcn.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <link.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

extern "C" {
#include <libavformat/version.h>
}

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/FaultServer.h"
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

// A fixed GID: a second run of the same command finds what the first one fetched.
constexpr const char* kFailuresGid = "00000000000000e4";

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    return names;
}

// The file the dynamic loader opens for libavformat (the version the program was built against).
fs::path libavformatFile() {
    void* handle =
        ::dlopen("libavformat.so." AV_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR), RTLD_LAZY | RTLD_NOLOAD);
    if (!handle) handle = ::dlopen("libavformat.so." AV_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR), RTLD_LAZY);
    if (!handle) return {};
    link_map* map = nullptr;
    fs::path path;
    if (::dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name) path = map->l_name;
    // Left loaded: unloading would orphan what its dependencies allocated as
    // they loaded, and the leak checker would blame this test for it.
    std::error_code ec;
    path = fs::canonical(path, ec);
    return ec ? fs::path() : path;
}

// Answers nothing until released: a server that accepted the request and stalled.
class StallingServer {
public:
    StallingServer()
        : server_([this](const test::FaultRequest&) {
              std::unique_lock lock(mutex_);
              released_.wait_for(lock, std::chrono::seconds(120), [&] { return done_; });
              return std::string();
          }) {}
    ~StallingServer() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        released_.notify_all();
    }
    std::string url(const std::string& path) const { return server_.url(path); }
    std::size_t asked(const std::string& path) const {
        std::size_t n = 0;
        for (const auto& request : server_.requests()) n += request.path == path;
        return n;
    }

private:
    std::mutex mutex_;
    std::condition_variable released_;
    bool done_ = false;
    // Last: destroyed first, after the destructor above released its handlers.
    test::FaultServer server_;
};

class RecordingFailuresTest : public ::testing::Test {
protected:
    RecordingFailuresTest()
        : nginx(test::NginxConfig{.locations = "location = /s401/v1.ts { return 401; }\n"
                                               "location = /s403/v1.ts { return 403; }\n"
                                               "location = /s410/v1.ts { return 410; }\n"
                                               "location = /s429/v1.ts { return 429; }\n"
                                               "location = /s503/v1.ts { return 503; }\n"
                                               "location = /fallback/hi.m3u8 { return 403; }\n"
                                               "location = /noaudio/p1.m3u8 { return 403; }\n"
                                               "location = /novariant/video.m3u8 { return 403; }\n"
                                               // Read over seconds: a refusal as it arrives shows.
                                               "location = /huge/video.m3u8 { limit_rate 4m; }\n"}) {}

    void SetUp() override {
        if (test::mediaFixtures().empty()) GTEST_SKIP() << "needs ffmpeg (Debian package ffmpeg)";
    }

    // The 4-second HLS recording under "/<name>/": master.m3u8, video.m3u8, v0.ts, v1.ts.
    void serve(const std::string& name) {
        fs::copy(test::mediaFixtures() / "rec_ts", nginx.root() / name, fs::copy_options::recursive);
    }
    void rewrite(const std::string& file, const std::string& from, const std::string& to) {
        std::string text = test::readFile(nginx.root() / file);
        text.replace(text.find(from), from.size(), to);
        test::writeFile(nginx.root() / file, text);
    }

    std::vector<std::string> arguments(std::vector<std::string> extra) const {
        std::vector<std::string> args = {"--no-conf",
                                         "--dir=" + (dir / "out").string(),
                                         "--state-dir=" + (dir / "state").string(),
                                         "--console-log-level=info",
                                         "--summary-interval=0",
                                         "--max-tries=1"};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    test::ProgramResult record(std::vector<std::string> extra) {
        return test::runProgram(TOVRELL_BINARY, arguments(std::move(extra)), test::runInside(dir.path()));
    }

    // Runs the program in a private mount namespace after `prepare` (shell
    // commands), then `after`; what they mount goes with the namespace.
    test::ProgramResult isolated(const std::string& prepare, std::vector<std::string> extra,
                                 const std::string& after = "") {
        std::vector<std::string> args = {
            "-m", "--propagation", "private", "sh", "-c", prepare + "\n\"$@\"; s=$?\n" + after + "\nexit $s",
            "sh", TOVRELL_BINARY};
        for (auto& a : arguments(std::move(extra))) args.push_back(std::move(a));
        return test::runProgram("/usr/bin/unshare", args, test::runInside(dir.path()));
    }

    // Whether this test may mount in a namespace of its own; the reason when not.
    std::string mountsRefused() {
        const fs::path target = dir / "probe";
        fs::create_directories(target);
        auto run = test::runProgram("/usr/bin/unshare",
                                    {"-m", "--propagation", "private", "sh", "-c",
                                     "mount -t tmpfs -o size=64k tmpfs '" + target.string() + "'"});
        return run.status == 0 ? "" : "cannot mount in a private mount namespace: " + run.err;
    }

    test::TempDir dir;
    test::Nginx nginx;
};

TEST_F(RecordingFailuresTest, FailuresEndWithThePlainDownloadStatusAndNameTheResource) {
    StallingServer stalling;
    // Closes every connection without an answer.
    test::FaultServer closing([](const test::FaultRequest&) { return std::string(); });
    // Stops the body for 5 seconds after its first 100 kB: with --timeout=2
    // a stall, even though the bytes before it came at once.
    const std::string segment = test::readFile(test::mediaFixtures() / "rec_ts" / "v1.ts");
    test::FaultServer pausing([&](const test::FaultRequest&) {
        std::string answer = test::FaultServer::response(200, {}, segment);
        answer.insert(answer.size() - segment.size() + 100000,
                      test::FaultServer::pauseMark(std::chrono::seconds(5)));
        return answer;
    });
    const unsigned short refusedPort = test::freeLoopbackPort();
    for (const char* name :
         {"s401", "s403", "s404", "s410", "s429", "s503", "refused", "stall", "html", "self", "closed",
          "empty", "zeros", "garbage", "short", "midway", "cut", "slipped"})
        serve(name);
    fs::remove(nginx.root() / "s404" / "v1.ts");
    rewrite("refused/video.m3u8", "v1.ts", "http://127.0.0.1:" + std::to_string(refusedPort) + "/v1.ts");
    rewrite("stall/video.m3u8", "v1.ts", stalling.url("/v1.ts"));
    for (const char* segment : {"v0.ts", "v1.ts"})
        test::writeFile(nginx.root() / "html" / segment,
                        "<!DOCTYPE html>\n<html><body>Please sign in</body></html>\n");
    rewrite("self/master.m3u8", "video.m3u8", "master.m3u8");
    rewrite("closed/video.m3u8", "v1.ts", closing.url("/v1.ts"));
    rewrite("midway/video.m3u8", "v1.ts", pausing.url("/v1.ts"));
    // Answered with 200, and no media in them.
    test::writeFile(nginx.root() / "empty" / "v1.ts", "");
    test::writeFile(nginx.root() / "zeros" / "v1.ts", std::string(188 * 1000, '\0'));
    std::string garbage(188 * 1000, '\0');
    for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>((i * 7919 + 13) % 251);
    test::writeFile(nginx.root() / "garbage" / "v1.ts", garbage);
    // Served whole with its Content-Length: cut within its last packet, or
    // short of 100 bytes of a packet in its middle and 88 at its end, so
    // that its length is still whole packets.
    const std::string ts = test::readFile(nginx.root() / "cut" / "v1.ts");
    test::writeFile(nginx.root() / "cut" / "v1.ts", ts.substr(0, ts.size() * 2 / 3 / 188 * 188 + 100));
    test::writeFile(nginx.root() / "slipped" / "v1.ts",
                    ts.substr(0, 188 * 300 + 50) + ts.substr(188 * 300 + 150, ts.size() - 188 * 300 - 238));
    // Whole packets, cut inside an audio PES packet of declared length:
    // the first segment (the next one starts a PES packet of its own), or
    // the last one.
    for (const char* segment : {"v0.ts", "v1.ts"}) {
        const std::string name = std::string("whole") + segment[1];
        serve(name);
        const std::string body = test::readFile(nginx.root() / name / segment);
        const std::size_t cut = test::insideAudioPes(body, body.size() / 2);
        ASSERT_NE(cut, std::string::npos);
        test::writeFile(nginx.root() / name / segment, body.substr(0, cut));
    }
    // The audio rendition lists no segment: the recording would have no sound.
    fs::copy(test::mediaFixtures() / "rec_fmp4", nginx.root() / "silent", fs::copy_options::recursive);
    test::writeFile(
        nginx.root() / "silent" / "p1.m3u8",
        "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:2\n#EXT-X-PLAYLIST-TYPE:VOD\n#EXT-X-ENDLIST\n");
    // A directory the output needs is a file.
    test::writeFile(dir / "blocker", "x");
    std::string huge = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-PLAYLIST-TYPE:VOD\n";
    // Four times the entries the parser takes, within the size allowed.
    for (int i = 0; i < 800000; ++i) huge += "#EXTINF:2.0,\nv0.ts\n";
    huge += "#EXT-X-ENDLIST\n";
    nginx.addFile("huge/video.m3u8", huge);

    struct Case {
        std::string name;
        std::string url;
        int status;
        std::string message;
        std::vector<std::string> extra = {};
    };
    const Case cases[] = {
        {"401", nginx.url("/s401/master.m3u8"), 24, "HTTP 401 for " + nginx.url("/s401/v1.ts")},
        {"403", nginx.url("/s403/master.m3u8"), 22, "HTTP 403 for " + nginx.url("/s403/v1.ts")},
        {"404", nginx.url("/s404/master.m3u8"), 3, "HTTP 404 for " + nginx.url("/s404/v1.ts")},
        {"410", nginx.url("/s410/master.m3u8"), 3, "HTTP 410 for " + nginx.url("/s410/v1.ts")},
        {"429", nginx.url("/s429/master.m3u8"), 29, "HTTP 429 for " + nginx.url("/s429/v1.ts")},
        {"503", nginx.url("/s503/master.m3u8"), 29, "HTTP 503 for " + nginx.url("/s503/v1.ts")},
        {"connection refused", nginx.url("/refused/master.m3u8"), 6,
         "Connection refused for http://127.0.0.1:" + std::to_string(refusedPort) + "/v1.ts"},
        {"stalled segment",
         nginx.url("/stall/master.m3u8"),
         2,
         "Connection stalled for " + stalling.url("/v1.ts"),
         {"--timeout=2"}},
        {"HTML segments", nginx.url("/html/master.m3u8"), 22,
         nginx.url("/html/v0.ts") + " is an HTML page, not media"},
        {"self-listing master", nginx.url("/self/master.m3u8"), 28,
         "The HLS master playlist lists itself as a variant"},
        {"oversized playlist", nginx.url("/huge/video.m3u8"), 28, "HLS playlist has too many entries"},
        // Tried as often as a plain download would be, then the same status.
        {"connection closed unanswered",
         nginx.url("/closed/master.m3u8"),
         6,
         "The connection closed before the reply for " + closing.url("/v1.ts"),
         {"--max-tries=3", "--retry-wait=1"}},
        {"empty segment", nginx.url("/empty/master.m3u8"), 22,
         "Segment 1 (" + nginx.url("/empty/v1.ts") + ") is empty"},
        {"zero segment", nginx.url("/zeros/master.m3u8"), 22,
         "Segment 1 (" + nginx.url("/zeros/v1.ts") + ") holds only zero bytes"},
        {"garbage segment", nginx.url("/garbage/master.m3u8"), 22,
         "Segment 1 (" + nginx.url("/garbage/v1.ts") + ") is not media"},
        {"segment cut short", nginx.url("/cut/master.m3u8"), 22,
         "Segment 1 (" + nginx.url("/cut/v1.ts") + ") is cut short"},
        {"first segment cut between packets", nginx.url("/whole0/master.m3u8"), 22,
         "segment 0 is cut short inside a packet"},
        {"last segment cut between packets", nginx.url("/whole1/master.m3u8"), 22,
         "segment 1 is cut short inside a packet"},
        {"segment short of a piece", nginx.url("/slipped/master.m3u8"), 22,
         "Segment 1 (" + nginx.url("/slipped/v1.ts") + ") has a broken transport stream packet"},
        {"chosen audio without segments", nginx.url("/silent/master.m3u8"), 22,
         "(audio) was chosen but delivered no media"},
        {"start past the end",
         nginx.url("/short/master.m3u8"),
         28,
         "media-start-time 5 is past the end of the presentation (4.000 s long)",
         {"--media-start-time=5"}},
        {"body stopped midway",
         nginx.url("/midway/master.m3u8"),
         2,
         "Connection stalled for " + pausing.url("/v1.ts"),
         {"--timeout=2"}},
        {"output under a file",
         nginx.url("/short/master.m3u8"),
         16,
         "Cannot create blocker/name.mp4: Not a directory",  // relative to the working directory
         {"--out=" + (dir / "blocker" / "name.mp4").string()}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> extra = c.extra;
        if (std::none_of(extra.begin(), extra.end(), [](const auto& a) { return a.starts_with("--out="); }))
            extra.push_back("--out=" + c.name + ".mp4");
        extra.push_back(c.url);
        auto run = record(extra);
        EXPECT_EQ(run.status, c.status) << run.err << run.out;
        EXPECT_EQ(count(run.out + run.err, c.message), 1u) << run.err << run.out;
        // Neither an output nor a staging file beside it.
        EXPECT_TRUE(entries(dir / "out").empty()) << testing::PrintToString(entries(dir / "out"));
    }
    // The stalled transfer was the one try allowed: not asked again with a fresh time-out.
    EXPECT_EQ(stalling.asked("/v1.ts"), 1u);
    std::size_t closedAsked = 0;
    for (const auto& request : closing.requests()) closedAsked += request.path == "/v1.ts";
    EXPECT_EQ(closedAsked, 3u);
    // Nothing fetched for a start past the end but what tells the duration.
    for (const auto& request : nginx.requests())
        EXPECT_FALSE(request.uri.starts_with("/short/") && request.uri.ends_with(".ts")) << request.uri;
    // The oversized playlist was refused while it arrived, not read to its end first.
    std::vector<test::NginxRequest> logged;
    auto hugeRequest = [&]() -> const test::NginxRequest* {
        for (const auto& request : logged)
            if (request.uri == "/huge/video.m3u8") return &request;
        return nullptr;
    };
    ASSERT_TRUE(test::waitFor([&] {
        logged = nginx.requests();
        return hugeRequest() != nullptr;
    }));
    EXPECT_LT(hugeRequest()->bytesSent, static_cast<std::int64_t>(huge.size() / 2));
}

// A segment whose connection always fails is asked exactly --max-tries
// times, the retry wait apart, on demand and live: libcurl's own resend of a
// request whose reused connection closed unanswered is not one more try. The
// last failure is told in the program's words.
TEST_F(RecordingFailuresTest, ASegmentWhoseConnectionAlwaysFailsIsAskedMaxTriesTimes) {
    using namespace std::chrono_literals;
    const std::string media = test::readFile(test::mediaFixtures() / "rec_ts" / "v1.ts");
    // Headers and a third of the body, then the connection closes.
    test::FaultServer midway([&](const test::FaultRequest&) {
        std::string answer = test::FaultServer::response(200, {}, media);
        answer.resize(answer.size() - media.size() * 2 / 3);
        return answer;
    });
    test::FaultServer resetting([](const test::FaultRequest&) { return test::FaultServer::resetMark(); });
    // Keep-alive connections from the playlist on: the failing segment is
    // asked on a connection that served before. nginx closes it unanswered
    // (444), or passes on the fault server's body cut short.
    test::Nginx source(test::NginxConfig{
        .locations = "location = /ts/v1.ts { return 444; }\n"
                     "location ~ ^/live/v([5-9]|1[0-9])\\.ts$ { return 444; }\n"
                     "location ~ ^/dash/chunk-stream0-00002\\.m4s$ { return 444; }\n"
                     "location ~ ^/live/chunk-stream0-000(0[5-9]|1[0-9])\\.m4s$ { return 444; }\n"
                     "location = /time { default_type text/plain; return 200 $time_iso8601; }\n"
                     "location = /midway/v1.ts { proxy_buffering off; proxy_pass http://127.0.0.1:" +
                     std::to_string(midway.port()) + "; }\n"});
    fs::copy(test::mediaFixtures() / "rec_ts", source.root() / "ts", fs::copy_options::recursive);
    fs::copy(test::mediaFixtures() / "rec_ts", source.root() / "midway", fs::copy_options::recursive);
    fs::copy(test::mediaFixtures() / "rec_ts", source.root() / "reset", fs::copy_options::recursive);
    fs::copy(test::mediaFixtures() / "rec_dash", source.root() / "dash", fs::copy_options::recursive);
    {
        const fs::path playlist = source.root() / "reset" / "video.m3u8";
        std::string text = test::readFile(playlist);
        text.replace(text.find("v1.ts"), 5, resetting.url("/v1.ts"));
        test::writeFile(playlist, text);
    }

    enum class From { hls, dash, liveHls, liveDash };
    struct Case {
        std::string name;
        From from;
        std::string path;  // of the failing segment on nginx, or the fault server's URL
        int tries;
        std::string why;  // the last failure's words
    };
    const std::string closed = "The connection closed before the reply";
    std::vector<Case> cases;
    for (int tries : {1, 2, 3, 5}) {
        cases.push_back(
            {"HLS closed unanswered, tries " + std::to_string(tries), From::hls, "/ts/v1.ts", tries, closed});
        cases.push_back({"DASH closed unanswered, tries " + std::to_string(tries), From::dash,
                         "/dash/chunk-stream0-00002.m4s", tries, closed});
    }
    cases.push_back({"HLS closed midway", From::hls, "/midway/v1.ts", 2,
                     "The connection closed before the reply was complete"});
    cases.push_back({"HLS reset", From::hls, resetting.url("/v1.ts"), 3, ""});
    cases.push_back({"live HLS closed unanswered", From::liveHls, "", 3, closed});
    cases.push_back({"live DASH closed unanswered", From::liveDash, "", 3, closed});

    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir / "state");
        std::unique_ptr<test::LivePlaylist> hls;
        std::unique_ptr<test::LiveFfmpeg> dash;
        std::string url;
        switch (c.from) {
            case From::hls:
                url = source.url("/" + fs::path(c.path).parent_path().filename().string() + "/master.m3u8");
                if (c.path.starts_with("http")) url = source.url("/reset/master.m3u8");
                break;
            case From::dash:
                url = source.url("/dash/manifest.mpd");
                break;
            case From::liveHls:
                fs::remove_all(source.root() / "live");
                hls = std::make_unique<test::LivePlaylist>(source, 1s, 20);
                url = hls->url();
                break;
            case From::liveDash:
                fs::remove_all(source.root() / "live");
                dash = std::make_unique<test::LiveFfmpeg>(
                    source,
                    test::LiveSettings{.format = test::LiveFormat::dash, .timeUrl = source.url("/time")});
                ASSERT_TRUE(dash->ready());
                url = dash->url();
                break;
        }
        const std::size_t before = source.requests().size();
        const std::size_t resetBefore = resetting.requests().size();
        const std::size_t midwayBefore = midway.requests().size();
        auto run = record({"--out=tries" + std::to_string(n++) + ".mp4",
                           "--max-tries=" + std::to_string(c.tries), "--retry-wait=1", url});
        hls.reset();
        dash.reset();
        const std::string said = run.out + run.err;
        EXPECT_EQ(said.find("Connection died"), std::string::npos) << said;

        // When each failing segment was asked, in the order asked. A request
        // on a connection that served before, closed unanswered, is sent once
        // more on a new connection as part of the same try: the next request
        // for it on a new connection is that resend, however late a busy
        // machine sends it.
        std::map<std::string, std::vector<double>> asked;
        std::string log;  // the failing requests as nginx saw them
        if (c.path.starts_with("http")) {
            for (std::size_t i = resetBefore; i < resetting.requests().size(); ++i)
                asked[c.path].push_back(0);
        } else {
            const auto requests = source.requests();
            std::map<std::string, const test::NginxRequest*> last;
            std::set<const test::NginxRequest*> resends;
            for (std::size_t i = before; i < requests.size(); ++i) {
                const auto& r = requests[i];
                if (r.status != 444 && r.uri != c.path) continue;
                log += fmt::format("{} {:.3f} connection {} request {}\n", r.uri, r.started, r.connection,
                                   r.connectionRequests);
                const auto* previous = last[r.uri];
                last[r.uri] = &r;
                if (previous && previous->status == 444 && previous->connectionRequests > 1 &&
                    r.connectionRequests == 1 && !resends.count(previous)) {
                    resends.insert(&r);
                    continue;
                }
                asked[r.uri].push_back(r.started);
            }
        }
        if (c.path == "/midway/v1.ts") {
            EXPECT_EQ(midway.requests().size() - midwayBefore, 2u);
        }
        ASSERT_FALSE(asked.empty()) << said;
        // The segment given up on (the first failing one, live) was asked
        // exactly as often as allowed, none more.
        std::string first;
        double firstAt = 0;
        for (const auto& [uri, times] : asked) {
            EXPECT_LE(times.size(), static_cast<std::size_t>(c.tries)) << uri;
            if (first.empty() || times.front() < firstAt) {
                first = uri;
                firstAt = times.front();
            }
        }
        EXPECT_EQ(asked[first].size(), static_cast<std::size_t>(c.tries)) << first << "\n" << log << said;
        if (!c.path.starts_with("http")) {
            for (std::size_t i = 1; i < asked[first].size(); ++i)
                EXPECT_GE(asked[first][i] - asked[first][i - 1], 0.9) << "try " << i + 1 << " of " << first;
        }
        if (!c.why.empty()) {
            EXPECT_NE(said.find(c.why + " for " + source.url(first)), std::string::npos) << said;
        }
        if (c.from == From::hls || c.from == From::dash) {
            EXPECT_EQ(run.status, 6) << said;
            EXPECT_TRUE(entries(dir / "out").empty()) << testing::PrintToString(entries(dir / "out"));
        }
    }
}

// A connection that served before and is closed by the server as the next
// request goes out (its keep-alive time ran out) saw nothing of that request:
// it is sent again on a new connection, as a plain download does, and is no
// try of its own. With one try allowed a live recording goes to its end,
// behind a keep-alive about the target duration and behind a server that
// closes every connection that served before unanswered.
TEST_F(RecordingFailuresTest, AKeepAliveRaceIsNoTryOfItsOwn) {
    using namespace std::chrono_literals;
    struct Case {
        std::string name;
        test::NginxConfig config;
    };
    const Case cases[] = {
        {"keep-alive about the target duration", {.httpDirectives = "keepalive_timeout 2s;"}},
        {"every connection that served before closed unanswered",
         {.locations = "location /live/ { if ($connection_requests != 1) { return 444; } }\n"}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::Nginx source(c.config);
        // Four times real time, twenty segments, then the end.
        test::LivePlaylist live(source, 500ms, 20, true);
        const std::string out = "keepalive" + std::to_string(n++) + ".mp4";
        auto run = record({"--out=" + out, live.url()});
        const std::string said = run.out + run.err;
        EXPECT_EQ(run.status, 0) << said;
        EXPECT_EQ(said.find("the live source"), std::string::npos) << said;
        ASSERT_TRUE(fs::exists(dir / "out" / out)) << said;
        // From the first segment it took to the last of the twenty.
        int firstTaken = -1;
        for (const auto& r : source.requests())
            if (r.uri.starts_with("/live/v") && r.uri.ends_with(".ts")) {
                firstTaken = std::stoi(r.uri.substr(7));
                break;
            }
        ASSERT_GE(firstTaken, 0) << said;
        ASSERT_LT(firstTaken, 10) << said;
        EXPECT_GE(test::MediaProbe(dir / "out" / out).duration(), 0.9 * 2 * (20 - firstTaken)) << said;
    }
}

// The best variant refused: the recording is made from the next one, and says so.
TEST_F(RecordingFailuresTest, ARefusedVariantIsNamedWhenTheRecordingFallsBack) {
    serve("fallback");
    rewrite("fallback/master.m3u8", "video.m3u8",
            "video.m3u8\n#EXT-X-STREAM-INF:BANDWIDTH=8000000,RESOLUTION=1920x1080,"
            "CODECS=\"avc1.42c01f,mp4a.40.2\",SUBTITLES=\"subs\"\nhi.m3u8");
    auto run = record({"--out=fallback.mp4", nginx.url("/fallback/master.m3u8")});
    ASSERT_EQ(run.status, 0) << run.err << run.out;
    EXPECT_EQ(count(run.out + run.err,
                    "the 1920x1080 variant is left out: HTTP 403 for " + nginx.url("/fallback/hi.m3u8")),
              1u)
        << run.err << run.out;
    test::MediaProbe(dir / "out" / "fallback.mp4").expectRecording(4);
}

// A fragmented MP4 segment that is garbage, zeros, empty or cut short would
// end its track early in the output without a word: the recording fails
// with 22 and names the segment, as it does for transport streams.
TEST_F(RecordingFailuresTest, AnUnusableFragmentNamesItsSegment) {
    std::string garbage(60000, '\0');
    for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>((i * 7919 + 13) % 251);
    struct Case {
        std::string name;
        std::string fixture;
        std::string entry;    // the manifest
        std::string segment;  // the file made unusable
        std::string number;   // as the message gives it
        std::function<std::string(const std::string&)> spoil;
        std::string why;
    };
    const Case cases[] = {
        {"DASH garbage", "rec_dash", "manifest.mpd", "chunk-stream0-00002.m4s", "2",
         [&](const std::string&) { return garbage; }, "is not media"},
        {"DASH zeros", "rec_dash", "manifest.mpd", "chunk-stream0-00002.m4s", "2",
         [](const std::string& body) { return std::string(body.size(), '\0'); }, "holds only zero bytes"},
        {"DASH empty", "rec_dash", "manifest.mpd", "chunk-stream1-00002.m4s", "2",
         [](const std::string&) { return std::string(); }, "is empty"},
        {"DASH cut short", "rec_dash", "manifest.mpd", "chunk-stream0-00002.m4s", "2",
         [](const std::string& body) { return body.substr(0, body.size() / 3); }, "is cut short"},
        {"HLS fMP4 cut short", "rec_fmp4", "master.m3u8", "s0_1.m4s", "1",
         [](const std::string& body) { return body.substr(0, body.size() / 3); }, "is cut short"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "spoilt" + std::to_string(n++);
        fs::copy(test::mediaFixtures() / c.fixture, nginx.root() / name, fs::copy_options::recursive);
        const fs::path file = nginx.root() / name / c.segment;
        ASSERT_TRUE(fs::exists(file));
        test::writeFile(file, c.spoil(test::readFile(file)));
        auto run = record({"--out=" + name + ".mp4", nginx.url("/" + name + "/" + c.entry)});
        EXPECT_EQ(run.status, 22) << run.err << run.out;
        EXPECT_EQ(count(run.out + run.err, "Segment " + c.number + " (" +
                                               nginx.url("/" + name + "/" + c.segment) + ") " + c.why),
                  1u)
            << run.err << run.out;
        EXPECT_TRUE(entries(dir / "out").empty()) << testing::PrintToString(entries(dir / "out"));
    }
}

// An encoder restarted behind a discontinuity with the same settings is one
// recording; one that comes back with another picture size or audio rate
// cannot be joined without re-encoding, whether or not a discontinuity tag
// says so: what came before is published, and the run says what was left
// out and does not end as a success.
TEST_F(RecordingFailuresTest, ACodecChangePublishesWhatCameBeforeIt) {
    const fs::path fixtures = test::mediaFixtures() / "hls_ts";
    for (const char* name : {"v0_0.ts", "v0_1.ts", "v1_1.ts", "v1_2.ts", "v0_1_44k.ts", "v0_2.ts"})
        fs::copy_file(fixtures / name, nginx.root() / name);
    struct Case {
        std::string name;
        std::vector<std::string> entries;  // "|" for a discontinuity tag
        std::string change;                // empty: joined whole
    };
    const Case cases[] = {
        {"restart behind a tag", {"v0_0.ts", "|", "v0_0.ts", "v0_1.ts"}, ""},
        {"picture size behind a tag", {"v0_0.ts", "|", "v1_1.ts", "v1_2.ts"}, "320x180 to 160x90"},
        {"picture size without a tag", {"v0_0.ts", "v1_1.ts", "v1_2.ts"}, "320x180 to 160x90"},
        {"audio rate without a tag", {"v0_0.ts", "v0_1_44k.ts", "v0_2.ts"}, "48000 Hz to 44100 Hz"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "changed" + std::to_string(n++);
        std::string text = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-PLAYLIST-TYPE:VOD\n";
        for (const auto& entry : c.entries)
            text += entry == "|" ? "#EXT-X-DISCONTINUITY\n" : "#EXTINF:2.0,\n" + entry + "\n";
        nginx.addFile(name + ".m3u8", text + "#EXT-X-ENDLIST\n");
        auto run = record({"--out=" + name + ".mp4", nginx.url("/" + name + ".m3u8")});
        const std::string said = run.out + run.err;
        const fs::path file = dir / "out" / (name + ".mp4");
        ASSERT_TRUE(fs::exists(file)) << said;
        const test::MediaProbe probe(file);
        EXPECT_EQ(probe.streamInfo("video")["width"], 320);
        if (c.change.empty()) {
            EXPECT_EQ(run.status, 0) << said;
            EXPECT_NEAR(probe.duration(), 6, 0.5);
            continue;
        }
        EXPECT_EQ(run.status, 1) << said;
        EXPECT_NE(said.find("changes its codec parameters at segment 1, 2.000 s into the recording (" +
                            c.change + ")"),
                  std::string::npos)
            << said;
        EXPECT_NE(said.find("4.000 s of the track from there on were left out"), std::string::npos) << said;
        EXPECT_NEAR(probe.duration(), 2, 0.3);
        ASSERT_GE(probe.stream("audio"), 0);
        EXPECT_EQ(probe.streamInfo("audio").value("sample_rate", std::string()), "48000");
        // Nothing is left to go on from: the same command would make the same file.
        EXPECT_EQ(said.find("goes on from what it has"), std::string::npos) << said;
    }
}

// A transport stream whose video stops while its audio goes on passes
// every check a segment gets, and FFmpeg writes the video short without a
// word: the output is measured against the segments. Video that stops
// before the audio is what the server holds: it is recorded, and the run
// says where it ends. Video missing between its first and last pictures is
// a hole: on demand that fails with 22 naming the track; live it is a gap
// that is named.
TEST_F(RecordingFailuresTest, ATrackThatEndsEarlyIsNamedAndOneWithAHoleFails) {
    using namespace std::chrono_literals;
    // Every video packet of a segment turned into padding (null packets).
    auto withoutVideo = [](std::string ts) {
        std::set<unsigned> video;
        for (std::size_t at = 0; at + 188 <= ts.size(); at += 188) {
            const auto* p = reinterpret_cast<const unsigned char*>(ts.data() + at);
            const unsigned control = p[3] >> 4 & 3;
            std::size_t body = 4 + (control & 2 ? 1 + p[4] : 0);
            if ((p[1] & 0x40) && (control & 1) && body + 4 <= 188 && p[body] == 0 && p[body + 1] == 0 &&
                p[body + 2] == 1 && (p[body + 3] & 0xF0) == 0xE0)
                video.insert((p[1] & 0x1Fu) << 8 | p[2]);
        }
        for (std::size_t at = 0; at + 188 <= ts.size(); at += 188)
            if (video.count((static_cast<unsigned char>(ts[at + 1]) & 0x1Fu) << 8 |
                            static_cast<unsigned char>(ts[at + 2]))) {
                ts[at + 1] = static_cast<char>((ts[at + 1] & 0xE0) | 0x1F);
                ts[at + 2] = static_cast<char>(0xFF);
            }
        return ts;
    };
    const fs::path fixture = test::mediaFixtures() / "rec_live";
    const std::regex endsEarly(R"('s video ends at 16\.0\d\d s of the 40\.\d\d\d s recording)");
    const std::string hole = "has a hole: its video covers ";
    auto told = [](const std::string& text, const std::regex& what) {
        return std::distance(std::sregex_iterator(text.begin(), text.end(), what), std::sregex_iterator());
    };
    struct Case {
        const char* name;
        int from, to;  // the segments without video
        bool published;
    };
    // The video of 40 seconds stops after 16, or lacks 8 of them from there.
    for (const Case c : {Case{"early", 8, 20, true}, Case{"hole", 8, 12, false}}) {
        SCOPED_TRACE(c.name);
        const fs::path folder = nginx.root() / c.name;
        fs::copy(fixture, folder, fs::copy_options::recursive);
        for (int n = c.from; n < c.to; ++n) {
            const fs::path file = folder / ("v" + std::to_string(n) + ".ts");
            test::writeFile(file, withoutVideo(test::readFile(file)));
        }
        const std::string out = std::string(c.name) + ".mp4";
        auto run = record({"--out=" + out, nginx.url("/" + std::string(c.name) + "/all.m3u8")});
        const std::string all = run.out + run.err;
        if (c.published) {
            EXPECT_EQ(run.status, 0) << all;
            EXPECT_EQ(told(all, endsEarly), 1) << all;
            EXPECT_EQ(count(all, hole), 0u) << all;
            ASSERT_TRUE(fs::exists(dir / "out" / out));
            test::MediaProbe probe(dir / "out" / out);
            EXPECT_NEAR(probe.times(probe.stream("video")).back(), 16, 0.2);
            EXPECT_NEAR(probe.duration(), 40, 0.3);
            continue;
        }
        EXPECT_EQ(run.status, 22) << all;
        // The segments' own media tells the times, which differ from the
        // listed ones by the audio frames at their edges.
        const std::regex holeTold(
            hole + R"(32\.0\d\d s of the 40\.\d\d\d s its segments hold, 8\.0\d\d s are missing)");
        EXPECT_EQ(told(all, holeTold), 1) << all;
        EXPECT_FALSE(fs::exists(dir / "out" / out));
        // Finishing from the same segments would fail the same way: no command is offered for it.
        EXPECT_EQ(count(all, "goes on from what it has"), 0u) << run.out;
        EXPECT_TRUE(entries(dir / "state" / "media" / "tasks").empty())
            << testing::PrintToString(entries(dir / "state" / "media" / "tasks"));
    }

    // Live: the video stops after the fifth segment; the recording is published and says so.
    fs::create_directories(nginx.root() / "live");
    for (int n = 5; n < 12; ++n) {
        const std::string name = "v" + std::to_string(n) + ".ts";
        test::writeFile(nginx.root() / "live" / name, withoutVideo(test::readFile(fixture / name)));
    }
    auto live = std::make_unique<test::LivePlaylist>(nginx, 1s, 12, true);
    auto recorded = record({"--out=live.mp4", live->url()});
    live.reset();
    EXPECT_EQ(recorded.status, 0) << recorded.err << recorded.out;
    EXPECT_EQ(count(recorded.out + recorded.err, "'s video ends at "), 1u) << recorded.err << recorded.out;
    EXPECT_TRUE(fs::exists(dir / "out" / "live.mp4"));
}

// An output directory nothing may be written in ends the recording with
// 16 before a segment is fetched, not after all of them.
TEST_F(RecordingFailuresTest, AReadOnlyOutputDirectoryEndsBeforeAnySegmentIsFetched) {
    if (const std::string why = mountsRefused(); !why.empty()) GTEST_SKIP() << why;
    serve("readonly");
    const fs::path out = dir / "out";
    fs::create_directories(out);
    auto run = isolated("mount --bind '" + out.string() + "' '" + out.string() + "' && mount -o remount,bind,ro '" +
                            out.string() + "'",
                        {"--out=readonly.mp4", nginx.url("/readonly/master.m3u8")});
    EXPECT_EQ(run.status, 16) << run.err << run.out;
    EXPECT_EQ(count(run.out + run.err, "Read-only file system"), 1u) << run.err << run.out;
    std::size_t segments = 0;
    for (const auto& request : nginx.requests()) segments += request.uri.ends_with(".ts");
    EXPECT_EQ(segments, 0u);
    EXPECT_TRUE(entries(out).empty()) << testing::PrintToString(entries(out));
}

// The staging file's name is claimed with the output's: a user's file there
// is never written, and the recording takes the next free name.
TEST_F(RecordingFailuresTest, AFileAtTheStagingNameIsLeftAsItIs) {
    serve("claimed");
    fs::create_directories(dir / "out");
    const fs::path theirs = dir / "out" / (std::string("claimed.mp4.") + kFailuresGid + ".media-partial");
    test::writeFile(theirs, "a user's own file");
    auto run = record({"--out=claimed.mp4", std::string("--gid=") + kFailuresGid, nginx.url("/claimed/master.m3u8")});
    EXPECT_EQ(run.status, 0) << run.err << run.out;
    EXPECT_EQ(test::readFile(theirs), "a user's own file");
    EXPECT_FALSE(fs::exists(dir / "out" / "claimed.mp4"));
    test::MediaProbe(dir / "out" / "claimed.1.mp4").expectRecording(4);
}

// A live transport stream segment cut short costs that segment: the
// recording names it as a gap and goes on.
TEST_F(RecordingFailuresTest, ALiveSegmentCutShortIsAGap) {
    using namespace std::chrono_literals;
    const std::string ts = test::readFile(test::mediaFixtures() / "rec_live" / "v5.ts");
    struct Case {
        std::string name;
        std::string body;
        std::string warning;
    };
    const Case cases[] = {
        {"within a packet", ts.substr(0, ts.size() / 2 / 188 * 188 + 61),
         "/live/v5.ts) is cut short; the recording has a gap"},
        {"between packets", ts.substr(0, test::insideAudioPes(ts, ts.size() / 2)), "live segment 5 of track"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::Nginx source;
        fs::create_directories(source.root() / "live");
        test::writeFile(source.root() / "live" / "v5.ts", c.body);
        auto live = std::make_unique<test::LivePlaylist>(source, 1s, 9, true);
        const std::string out = "live-" + c.name + ".mp4";
        auto recorded = record({"--out=" + out, live->url()});
        live.reset();
        const std::string said = recorded.out + recorded.err;
        EXPECT_EQ(recorded.status, 0) << said;
        EXPECT_EQ(count(said, c.warning), 1u) << said;
        EXPECT_EQ(count(said, "the recording has a gap"), 1u) << said;
        EXPECT_TRUE(fs::exists(dir / "out" / out));
    }
}

// A recording is made by one process at a time: a second command for the
// same GID (two finishing commands at once) says so and touches nothing.
TEST_F(RecordingFailuresTest, ARecordingHeldByAnotherProcessIsLeftAlone) {
    serve("held");
    const fs::path cache = dir / "state" / "media" / "tasks" / kFailuresGid;
    fs::create_directories(cache);
    test::writeFile(cache / "segment", "recorded");
    const int fd = ::open(cache.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    const std::vector<std::string> command = {"--out=held.mp4", std::string("--gid=") + kFailuresGid,
                                              nginx.url("/held/master.m3u8")};
    auto held = record(command);
    EXPECT_EQ(held.status, 11) << held.err << held.out;
    EXPECT_EQ(count(held.out + held.err, "Another process is making this recording"), 1u)
        << held.err << held.out;
    EXPECT_EQ(entries(cache), std::vector<std::string>{"segment"});
    EXPECT_EQ(test::readFile(cache / "segment"), "recorded");
    EXPECT_TRUE(entries(dir / "out").empty()) << testing::PrintToString(entries(dir / "out"));
    EXPECT_EQ((held.out + held.err).find("goes on from what it has"), std::string::npos) << held.out;
    for (const auto& request : nginx.requests()) EXPECT_FALSE(request.uri.ends_with(".ts")) << request.uri;

    ::close(fd);
    auto free = record(command);
    ASSERT_EQ(free.status, 0) << free.err << free.out;
    test::MediaProbe(dir / "out" / "held.mp4").expectRecording(4);
}

// A refused audio rendition leaves a recording without sound: it says so
// and why. Every variant refused fails as a download of the first would.
TEST_F(RecordingFailuresTest, RefusedRenditionsAndVariantsSayWhatTheyCost) {
    fs::copy(test::mediaFixtures() / "rec_fmp4", nginx.root() / "noaudio", fs::copy_options::recursive);
    serve("novariant");
    auto silent = record({"--out=noaudio.mp4", nginx.url("/noaudio/master.m3u8")});
    ASSERT_EQ(silent.status, 0) << silent.err << silent.out;
    EXPECT_EQ(count(silent.out + silent.err,
                    "the recording has no audio: the audio rendition \"main\" is refused (HTTP 403 for " +
                        nginx.url("/noaudio/p1.m3u8") + ")"),
              1u)
        << silent.err << silent.out;
    EXPECT_EQ(test::MediaProbe(dir / "out" / "noaudio.mp4").kinds(), std::vector<std::string>{"video"});

    auto none = record({"--out=novariant.mp4", nginx.url("/novariant/master.m3u8")});
    EXPECT_EQ(none.status, 22) << none.err << none.out;
    EXPECT_EQ(count(none.out + none.err, "HTTP 403 for " + nginx.url("/novariant/video.m3u8")), 1u)
        << none.err << none.out;
}

// Recordings of one run whose outputs would share a name: the one that
// starts first keeps it, the other is renamed as an HTTP download would be.
TEST_F(RecordingFailuresTest, RecordingsOfOneRunWithTheSameOutputNameAreRenamed) {
    serve("one");
    serve("two");
    auto run = record({"-Z", nginx.url("/one/master.m3u8"), nginx.url("/two/master.m3u8")});
    ASSERT_EQ(run.status, 0) << run.err << run.out;
    for (const char* name : {"master.mp4", "master.1.mp4"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(fs::exists(dir / "out" / name)) << run.err << run.out;
        test::MediaProbe(dir / "out" / name).expectRecording(4);
    }
    EXPECT_EQ(entries(dir / "out").size(), 2u) << testing::PrintToString(entries(dir / "out"));
    EXPECT_EQ(count(run.out, "Download complete: "), 2u) << run.out;
}

TEST_F(RecordingFailuresTest, AHostThatDoesNotResolve) {
    if (auto why = mountsRefused(); !why.empty()) GTEST_SKIP() << why;
    // A resolver on a loopback port where nothing answers: the name fails
    // here, without a query leaving the machine.
    test::writeFile(dir / "resolv.conf", "nameserver 127.0.0.1\n");
    const std::string url = "http://nosuch.invalid/show/master.m3u8";
    auto run = isolated("mount --bind '" + (dir / "resolv.conf").string() + "' /etc/resolv.conf || exit 99",
                        {"--out=dns.mp4", url});
    EXPECT_EQ(run.status, 19) << run.err << run.out;
    EXPECT_EQ(count(run.out + run.err, "Could not resolve host for " + url), 1u) << run.err << run.out;
    EXPECT_TRUE(entries(dir / "out").empty()) << testing::PrintToString(entries(dir / "out"));
}

// An on-demand recording is remuxed while its segments arrive. The run
// that goes on after the first could not write its output remuxes them from
// the cache instead: both make the same file, byte for byte.
TEST_F(RecordingFailuresTest, TheOutputMadeWhileSegmentsArriveIsTheOneMadeFromTheCacheAfterThem) {
    if (auto why = mountsRefused(); !why.empty()) GTEST_SKIP() << why;
    const fs::path out = dir / "out";
    fs::create_directories(out);
    struct Case {
        const char* fixture;
        const char* manifest;
        const char* gid;
    };
    const Case cases[] = {
        {"rec_live", "all.m3u8", "00000000000000a1"},      // transport stream, audio and video muxed
        {"rec_fmp4", "master.m3u8", "00000000000000a2"},   // fragments, audio as a rendition of its own
        {"rec_dash", "manifest.mpd", "00000000000000a3"},  // DASH, two adaptation sets
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fixture);
        fs::copy(test::mediaFixtures() / c.fixture, nginx.root() / c.fixture, fs::copy_options::recursive);
        const std::string url = nginx.url(std::string("/") + c.fixture + "/" + c.manifest);
        const std::string name = std::string(c.fixture) + ".mp4";
        const fs::path log = dir / (std::string(c.fixture) + ".log");
        auto whole = record({"--out=whole-" + name, "--log=" + log.string(), "--log-level=debug", url});
        ASSERT_EQ(whole.status, 0) << whole.err << whole.out;
        std::string said = test::readFile(log);
        EXPECT_NE(said.find("while they are fetched"), std::string::npos) << said;
        EXPECT_EQ(said.find("is not used"), std::string::npos) << said;

        const std::vector<std::string> extra = {"--gid=" + std::string(c.gid), "--out=" + name, url};
        auto full = isolated("mount -t tmpfs -o size=64k tmpfs '" + out.string() + "' || exit 99", extra);
        ASSERT_NE(full.status, 99) << full.err;
        ASSERT_EQ(full.status, 9) << full.err << full.out;
        fs::remove(log);
        auto again = record({"--gid=" + std::string(c.gid), "--out=" + name, "--log=" + log.string(),
                             "--log-level=debug", url});
        ASSERT_EQ(again.status, 0) << again.err << again.out;
        said = test::readFile(log);
        EXPECT_EQ(said.find("while they are fetched"), std::string::npos) << said;
        EXPECT_TRUE(test::readFile(out / name) == test::readFile(out / ("whole-" + name)));
    }
}

TEST_F(RecordingFailuresTest, AFullOutputDirectoryKeepsTheRecordingResumable) {
    if (auto why = mountsRefused(); !why.empty()) GTEST_SKIP() << why;
    serve("show");
    const fs::path out = dir / "out";
    fs::create_directories(out);
    const std::string url = nginx.url("/show/master.m3u8");
    const std::string gid = "--gid=" + std::string(kFailuresGid);
    // The state directory (and the fetched segments) stay on the disk; the
    // output directory is a small file system that the output cannot fit in.
    auto full = isolated("mount -t tmpfs -o size=64k tmpfs '" + out.string() + "' || exit 99", {gid, url},
                         "ls -A '" + out.string() + "' > '" + (dir / "left").string() + "'");
    ASSERT_NE(full.status, 99) << full.err;
    EXPECT_EQ(full.status, 9) << full.err << full.out;
    // Named relative to the working directory, the one above the output directory.
    const std::string message = "Not enough disk space to write out/master.mp4";
    EXPECT_EQ(count(full.out + full.err, message), 1u) << full.err << full.out;
    // No staging file keeps the disk full.
    EXPECT_EQ(test::readFile(dir / "left"), "");

    // The same command with room to write takes every segment from its cache.
    std::size_t segmentsBefore = 0;
    for (const auto& request : nginx.requests()) segmentsBefore += request.uri.ends_with(".ts");
    auto again = record({gid, url});
    ASSERT_EQ(again.status, 0) << again.err << again.out;
    test::MediaProbe(out / "master.mp4").expectRecording(4);
    std::size_t segmentsAfter = 0;
    for (const auto& request : nginx.requests()) segmentsAfter += request.uri.ends_with(".ts");
    EXPECT_EQ(segmentsAfter, segmentsBefore);
}

TEST_F(RecordingFailuresTest, WithoutLibavformatOnlyTheRecordingFails) {
    if (auto why = mountsRefused(); !why.empty()) GTEST_SKIP() << why;
    const fs::path library = libavformatFile();
    if (library.empty()) GTEST_SKIP() << "libavformat is not found by the loader";
    serve("show");
    nginx.addFile("plain.bin", std::string(100000, 'x'));
    test::writeFile(dir / "empty.so", "");
    // An empty file over the library: the loader finds it and cannot load it.
    const std::string hide =
        "mount --bind '" + (dir / "empty.so").string() + "' '" + library.string() + "' || exit 99";

    auto run = isolated(hide, {"-Z", nginx.url("/show/master.m3u8"), nginx.url("/plain.bin")});
    ASSERT_NE(run.status, 99) << run.err;
    EXPECT_EQ(run.status, 1) << run.err << run.out;
    EXPECT_EQ(count(run.out + run.err, "recording HLS and DASH needs FFmpeg's libraries"), 1u)
        << run.err << run.out;
    EXPECT_NE((run.out + run.err).find("Cannot load libavformat"), std::string::npos) << run.err << run.out;
    // Refused before anything of the presentation was fetched; the other download went on.
    for (const auto& request : nginx.requests())
        EXPECT_FALSE(request.uri.starts_with("/show/")) << request.uri;
    EXPECT_EQ(fs::file_size(dir / "out" / "plain.bin"), 100000u);
    EXPECT_FALSE(fs::exists(dir / "out" / "master.mp4"));

    auto hidden = isolated(hide, {"--version"});
    EXPECT_EQ(hidden.status, 0) << hidden.err;
    EXPECT_NE(hidden.out.find("Enabled Features:"), std::string::npos) << hidden.out;
    EXPECT_EQ(hidden.out.find("HLS/DASH"), std::string::npos) << hidden.out;
    auto present = record({"--version"});
    EXPECT_NE(present.out.find("HLS/DASH"), std::string::npos) << present.out;
}

TEST_F(RecordingFailuresTest, ARecordingThatFailedWhilePublishingIsFinishedByItsCommandWithoutTheSource) {
    if (auto why = mountsRefused(); !why.empty()) GTEST_SKIP() << why;
    using namespace std::chrono_literals;
    const fs::path out = dir / "out";
    fs::create_directories(out);
    struct Case {
        const char* name;
        const char* gid;
        bool live;
    };
    const Case cases[] = {{"ondemand", "00000000000000f1", false}, {"live", "00000000000000f2", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A server of its own, to take away.
        auto source = std::make_unique<test::Nginx>();
        std::unique_ptr<test::LivePlaylist> playlist;
        std::string url;
        if (c.live) {
            playlist = std::make_unique<test::LivePlaylist>(*source, 1s);
            url = playlist->url();
        } else {
            fs::copy(test::mediaFixtures() / "rec_ts", source->root() / "show", fs::copy_options::recursive);
            url = source->url("/show/master.m3u8");
        }
        const std::string name = std::string(c.name) + ".mp4";
        std::vector<std::string> extra = {"--gid=" + std::string(c.gid), "--out=" + name};
        // A live recording ends by itself once it has 4 seconds.
        if (c.live) extra.push_back("--media-record-time=4");
        extra.push_back(url);
        auto full = isolated("mount -t tmpfs -o size=64k tmpfs '" + out.string() + "' || exit 99", extra);
        ASSERT_NE(full.status, 99) << full.err;
        EXPECT_EQ(full.status, 9) << full.err << full.out;
        EXPECT_NE((full.out + full.err).find("goes on from what it has with:"), std::string::npos)
            << full.err << full.out;

        playlist.reset();
        source.reset();
        // The same command, with room to write and nothing to fetch from.
        auto again = record(extra);
        ASSERT_EQ(again.status, 0) << again.err << again.out;
        ASSERT_TRUE(fs::exists(out / name));
        test::MediaProbe probe(out / name);
        EXPECT_GE(probe.duration(), c.live ? 3.0 : 4.0 - 1.0);
        probe.expectRecording(c.live ? probe.duration() : 4);
        EXPECT_TRUE(entries(dir / "state" / "media" / "tasks").empty())
            << testing::PrintToString(entries(dir / "state" / "media" / "tasks"));
    }
}

TEST_F(RecordingFailuresTest, AFullStateDirectoryEndsWithNoSpaceAndStaysResumable) {
    if (auto why = mountsRefused(); !why.empty()) GTEST_SKIP() << why;
    serve("show");
    const std::string url = nginx.url("/show/master.m3u8");
    const std::string gid = "--gid=" + std::string(kFailuresGid);
    const fs::path state = dir / "state";
    // Sizes at which the cache, a segment or the state database meets the full disk.
    for (const char* size : {"16k", "160k", "240k", "300k"}) {
        SCOPED_TRACE(size);
        fs::remove_all(state);
        fs::create_directories(state);
        const fs::path kept = dir / (std::string("kept-") + size);
        fs::create_directories(kept);
        const std::string output = std::string("full-") + size + ".mp4";
        // What the full file system held is copied out before it goes with the namespace.
        auto full = isolated(
            "mount -t tmpfs -o size=" + std::string(size) + " tmpfs '" + state.string() + "' || exit 99",
            {gid, "--out=" + output, url}, "cp -a '" + state.string() + "/.' '" + kept.string() + "/'");
        ASSERT_NE(full.status, 99) << full.err;
        const std::string said = full.out + full.err;
        EXPECT_EQ(full.status, 9) << said;
        EXPECT_EQ(count(said, "Not enough disk space"), 1u) << said;
        EXPECT_NE(said.find("Not enough disk space"), std::string::npos) << said;
        const auto at = said.find("Not enough disk space");
        // Named relative to the working directory, the one above the state directory.
        if (at != std::string::npos)
            EXPECT_NE(said.substr(at, said.find('\n', at) - at).find(" state/media/"), std::string::npos)
                << said;
        EXPECT_EQ(said.find("SQLite"), std::string::npos) << said;

        // With room, the same command goes on from what was kept.
        fs::copy(kept, state, fs::copy_options::recursive);
        auto again = record({gid, "--out=" + output, url});
        ASSERT_EQ(again.status, 0) << again.err << again.out;
        test::MediaProbe(dir / "out" / output).expectRecording(4);
    }
}

}  // namespace
}  // namespace quarn::media
