// A recording as a user at the command line meets it, with the real program
// against presentations that ffmpeg made and nginx serves: what it prints while
// it runs and when it ends, the command that goes on, and what it leaves behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "media/Store.h"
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
using test::MediaProbe;

constexpr const char* kGoesOn = "media: the recording goes on from what it has with: ";

class RecordingCommandLineTest : public ::testing::Test {
protected:
    explicit RecordingCommandLineTest(test::NginxConfig config = {}) : nginx(std::move(config)) {}

    void SetUp() override {
        if (test::mediaFixtures().empty()) GTEST_SKIP() << "needs ffmpeg (Debian package ffmpeg)";
    }

    void serve(const std::string& name) {
        fs::copy(test::mediaFixtures() / name, nginx.root() / name, fs::copy_options::recursive);
    }

    // A relative "dir", as a user types it; the program runs inside the test's directory.
    std::vector<std::string> arguments(std::vector<std::string> extra) const {
        std::vector<std::string> args = {"--no-conf", "--dir=out", "--state-dir=state",
                                         "--summary-interval=0"};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    test::ProgramResult record(std::vector<std::string> extra) const {
        return test::runProgram(TOVRELL_BINARY, arguments(std::move(extra)), test::runInside(dir.path()));
    }

    // Runs a command line the program printed, through a shell as a user would paste it.
    test::ProgramResult runPrinted(const std::string& command) const {
        return test::runProgram("/bin/sh", {"-c", command}, test::runInside(dir.path()));
    }

    fs::path tasksDir() const { return dir / "state" / "media" / "tasks"; }

    // The GIDs that have a media cache folder.
    std::vector<std::string> cachedGids() const {
        std::vector<std::string> gids;
        std::error_code ec;
        for (fs::directory_iterator it(tasksDir(), ec), end; !ec && it != end; it.increment(ec))
            gids.push_back(it->path().filename().string());
        return gids;
    }

    test::TempDir dir;
    test::Nginx nginx;
};

// The command a run printed for a recording that can go on; empty when none.
std::string printedCommand(const std::string& output) {
    auto at = output.find(kGoesOn);
    if (at == std::string::npos) return {};
    at += std::string_view(kGoesOn).size();
    return output.substr(at, output.find('\n', at) - at);
}

TEST_F(RecordingCommandLineTest, MessagesSayWhatToDo) {
    serve("rec_ts");
    // Presentations saved to disk, one named by its extension, one by its content.
    test::writeFile(dir / "show.m3u8", "#EXTM3U\n#EXTINF:2,\ns0.ts\n#EXT-X-ENDLIST\n");
    test::writeFile(dir / "saved", "\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<MPD type=\"static\"></MPD>\n");
    const std::string notRead =
        " is a local HLS or DASH manifest: local presentations are not read; give the presentation's URL";
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::string message;
        std::string absent;
        int status;  // -1: not this test's concern
    };
    const Case cases[] = {
        {"subtitles alone in vtt",
         {"--media-format=vtt", nginx.url("/rec_ts/master.m3u8")},
         "vtt holds subtitles alone: add --media-video=none --media-audio=none --media-subtitles=best",
         "choose mp4 or mkv",
         -1},
        {"vtt with subtitles chosen",
         {"--media-format=vtt", "--media-subtitles=en", nginx.url("/rec_ts/master.m3u8")},
         "vtt holds subtitles alone: add --media-video=none --media-audio=none",
         "--media-subtitles=best",
         -1},
        {"a playlist on disk", {"show.m3u8"}, "show.m3u8" + notRead, "Metalink", 28},
        // Named relative to the working directory it is under.
        {"an MPD on disk", {(dir / "saved").string()}, "saved" + notRead, "Metalink", 28},
        {"an output name of another container",
         {"--out=show.ts", nginx.url("/rec_ts/master.m3u8")},
         "--out=show.ts is written as out/show.mp4: the output format is mp4 (--media-format)",
         "out/show.ts",
         0},
        {"help for a word no option has", {"--help=hls"}, "No option name contains \"hls\"", "--dir", 0},
        {"the usage line names manifests", {"--help"}, "| HLS/DASH MANIFEST URL]...", "No option", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto run = record(c.arguments);
        const std::string text = run.out + run.err;
        EXPECT_NE(text.find(c.message), std::string::npos) << text;
        EXPECT_EQ(text.find(c.absent), std::string::npos) << text;
        if (c.status >= 0) {
            EXPECT_EQ(run.status, c.status) << text;
        }
    }
}

// Slow responses, so that a run can be stopped while segments arrive.
class StoppedRecordingTest : public RecordingCommandLineTest {
protected:
    // nginx sends a second's worth at once: slower than a segment (115 kB)
    // a second, so that a run is still fetching when it is stopped.
    explicit StoppedRecordingTest(test::NginxConfig config = {.limitRate = "40k"})
        : RecordingCommandLineTest(std::move(config)) {}

    std::set<std::string> committedSegments(const std::string& gid) const {
        std::set<std::string> committed;
        try {
            Store store((dir / "state" / "media").string(), gid, Store::ReadOnly{});
            for (const auto& segment : store.loadSegments())
                committed.insert("/rec_live/v" + std::to_string(segment.number) + ".ts");
        } catch (const std::exception&) {
            // not made yet
        }
        return committed;
    }
};

TEST_F(StoppedRecordingTest, CtrlCPrintsTheCommandThatGoesOnWithoutFetchingWhatWasCommitted) {
    serve("rec_live");
    std::string gid;
    test::ProgramResult first;
    {
        test::RunningProgram program(TOVRELL_BINARY, arguments({nginx.url("/rec_live/all.m3u8")}),
                                     test::runInside(dir.path()));
        ASSERT_TRUE(test::waitFor(
            [&] {
                auto gids = cachedGids();
                gid = gids.empty() ? "" : gids.front();
                return !gid.empty() && committedSegments(gid).size() >= 3;
            },
            std::chrono::seconds(60)));
        program.signal(SIGINT);
        first = program.wait();
    }
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    const std::string command = printedCommand(first.out);
    ASSERT_FALSE(command.empty()) << first.out;
    EXPECT_NE(command.find(" --gid=" + gid), std::string::npos) << command;
    EXPECT_FALSE(fs::exists(dir / "out" / "all.mp4"));

    const std::set<std::string> committed = committedSegments(gid);
    // Received whole ahead of the commits, kept for the next run. A transfer
    // still under way at the interrupt is not: nginx may have sent it all
    // into the socket, but it was never had.
    std::size_t kept = 0;
    for (const auto& entry : fs::directory_iterator(dir / "state" / "media" / "tasks" / gid))
        kept += entry.path().extension() == ".ahead";
    // Told apart by when they began: nginx logs an aborted request when it
    // notices, which may be after the next run started.
    const double secondStarted =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    auto again = runPrinted(command);
    ASSERT_EQ(again.status, 0) << again.out << again.err;
    MediaProbe(dir / "out" / "all.mp4").expectRecording(40);
    EXPECT_EQ(printedCommand(again.out), "");
    // Each run asks for a segment once at most; the second one asks for
    // neither what the first committed nor what it kept.
    const auto requests = nginx.requests();
    std::map<std::string, int> firstRun, secondRun;
    for (const auto& request : requests)
        if (request.uri.ends_with(".ts"))
            ++(request.started < secondStarted ? firstRun : secondRun)[request.uri];
    for (const auto& [uri, times] : firstRun) EXPECT_EQ(times, 1) << uri;
    for (const auto& [uri, times] : secondRun) {
        EXPECT_EQ(times, 1) << uri;
        EXPECT_FALSE(committed.contains(uri)) << uri;
    }
    EXPECT_EQ(secondRun.size() + committed.size() + kept, 20u);
    // The published recording leaves no cache behind.
    EXPECT_TRUE(cachedGids().empty());
}

// One segment far slower than the rest: while it arrives, those after it
// are received whole ahead of the commits and wait to be taken.
class KeptBodyTest : public StoppedRecordingTest {
protected:
    KeptBodyTest() : StoppedRecordingTest({.locations = "location = /rec_live/v3.ts { limit_rate 8k; }"}) {}
};

// A body an interrupted run received whole ahead of its commits is kept for
// the next run, which takes it only while it is still what arrived: one left
// empty or partly zero (as a power loss leaves a file not yet on disk) or
// written over is fetched again, and a copy of it put back is taken.
TEST_F(KeptBodyTest, TheNextRunTakesAKeptBodyOnlyWhileItIsWhatArrived) {
    serve("rec_live");
    const std::string other = test::readFile(nginx.root() / "rec_live" / "v0.ts");
    using Meanwhile = std::function<void(const fs::path& body)>;
    struct Case {
        const char* name;
        Meanwhile meanwhile;
        bool fetchedAgain;
    } cases[] = {
        {"untouched", [](const fs::path&) {}, false},
        {"put back as a copy",
         [](const fs::path& body) {
             const fs::path copy = body.string() + ".copy";
             fs::copy_file(body, copy);
             fs::remove(body);
             fs::rename(copy, body);
         },
         false},
        {"emptied", [](const fs::path& body) { fs::resize_file(body, 0); }, true},
        {"its first bytes zero",
         [](const fs::path& body) {
             const int fd = ::open(body.c_str(), O_WRONLY | O_CLOEXEC);
             ASSERT_GE(fd, 0);
             const std::string zeros(4096, '\0');
             EXPECT_EQ(::pwrite(fd, zeros.data(), zeros.size(), 0), static_cast<ssize_t>(zeros.size()));
             ::close(fd);
         },
         true},
        {"written over in place with another segment's bytes",
         [&](const fs::path& body) {
             const int fd = ::open(body.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
             ASSERT_GE(fd, 0);
             EXPECT_EQ(::write(fd, other.data(), other.size()), static_cast<ssize_t>(other.size()));
             ::close(fd);
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir / "out");
        fs::remove_all(dir / "state");
        const double firstStarted =
            std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        std::string gid;
        test::ProgramResult first;
        {
            test::RunningProgram program(TOVRELL_BINARY, arguments({nginx.url("/rec_live/all.m3u8")}),
                                         test::runInside(dir.path()));
            // Stopped while the slow segment arrives, once several after it were sent whole.
            ASSERT_TRUE(test::waitFor(
                [&] {
                    int sent = 0;
                    for (const auto& request : nginx.requests()) {
                        if (request.started < firstStarted || !request.uri.ends_with(".ts")) continue;
                        if (request.uri == "/rec_live/v3.ts") return false;
                        ++sent;
                    }
                    // The segments before the slow one are committed: the run waits for it.
                    std::size_t committedFiles = 0;
                    for (const auto& gid : cachedGids()) {
                        std::error_code ec;
                        for (fs::directory_iterator it(tasksDir() / gid, ec), end; !ec && it != end;
                             it.increment(ec))
                            committedFiles += it->path().filename().string().size() == 129 &&
                                              fs::file_size(it->path(), ec) > 100000;
                    }
                    return sent >= 6 && committedFiles >= 3;
                },
                std::chrono::seconds(60)));
            const auto gids = cachedGids();
            ASSERT_EQ(gids.size(), 1u);
            gid = gids.front();
            program.signal(SIGINT);
            first = program.wait();
        }
        ASSERT_EQ(first.status, 0) << first.out << first.err;
        const std::string command = printedCommand(first.out);
        ASSERT_FALSE(command.empty()) << first.out;
        const std::set<std::string> committed = committedSegments(gid);
        std::size_t kept = 0;
        for (const auto& entry : fs::directory_iterator(tasksDir() / gid))
            if (entry.path().extension() == ".ahead") {
                ++kept;
                c.meanwhile(entry.path());
            }
        ASSERT_GT(kept, 0u) << first.out << first.err;
        if (HasFatalFailure()) return;
        const double secondStarted =
            std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        auto again = runPrinted(command);
        EXPECT_EQ(again.status, 0) << again.out << again.err;
        if (again.status != 0) continue;
        MediaProbe(dir / "out" / "all.mp4").expectRecording(40);
        std::map<std::string, int> secondRun;
        for (const auto& request : nginx.requests())
            if (request.uri.ends_with(".ts") && request.started >= secondStarted) ++secondRun[request.uri];
        for (const auto& [uri, times] : secondRun) {
            EXPECT_EQ(times, 1) << uri;
            EXPECT_FALSE(committed.contains(uri)) << uri;
        }
        EXPECT_EQ(secondRun.size() + committed.size() + (c.fetchedAgain ? 0 : kept), 20u);
        EXPECT_TRUE(cachedGids().empty());
    }
}

// Segments that arrive slower still: a live recording interrupted before
// its first commit leaves no cache that nothing names.
class UncommittedRecordingTest : public RecordingCommandLineTest {
protected:
    UncommittedRecordingTest() : RecordingCommandLineTest(test::NginxConfig{.limitRate = "2k"}) {}
};

TEST_F(UncommittedRecordingTest, CtrlCBeforeTheFirstCommitLeavesNoCacheWithoutItsCommand) {
    test::LivePlaylist live(nginx, std::chrono::seconds(1));
    test::RunningProgram program(TOVRELL_BINARY, arguments({live.url()}), test::runInside(dir.path()));
    // A segment is on its way.
    ASSERT_TRUE(test::waitFor(
        [&] {
            for (const auto& gid : cachedGids())
                for (const auto& entry : fs::directory_iterator(tasksDir() / gid))
                    if (entry.path().extension() == ".partial") return true;
            return false;
        },
        std::chrono::seconds(60)));
    ASSERT_TRUE(program.catches(SIGINT));
    program.signal(SIGINT);
    const auto result = program.wait();
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    const std::string command = printedCommand(result.out);
    const auto gids = cachedGids();
    if (command.empty()) {
        EXPECT_TRUE(gids.empty()) << result.out;
    } else {
        ASSERT_EQ(gids.size(), 1u) << result.out;
        EXPECT_NE(command.find(" --gid=" + gids.front()), std::string::npos) << command;
    }
    EXPECT_FALSE(fs::exists(dir / "out" / "index.mp4"));
}

TEST_F(RecordingCommandLineTest, EndsOfFailedRunsLeaveACacheOnlyWhenItCanBeUsed) {
    serve("rec_ts");
    nginx.addFile("page/index.m3u8", "<!doctype html><html><body>Sign in</body></html>\n");
    // The second segment is missing: the first one is committed before the failure.
    nginx.addFile("half/video.m3u8",
                  "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-PLAYLIST-TYPE:VOD\n#EXTINF:2.0,\n"
                  "../rec_ts/v0.ts\n#EXTINF:2.0,\nmissing.ts\n#EXT-X-ENDLIST\n");
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        bool kept;    // a cache folder stays
        bool goesOn;  // and the command that goes on is printed
    };
    const Case cases[] = {
        {"master answered 404", {nginx.url("/nothing/here.m3u8")}, false, false},
        {"not a manifest", {nginx.url("/page/index.m3u8")}, false, false},
        {"bad input plan", {"--media-input={", nginx.url("/rec_ts/master.m3u8")}, false, false},
        {"a GID of the user's own keeps it",
         {"--gid=00000000000000e1", nginx.url("/nothing/here.m3u8")},
         true,
         false},
        // The command leaves out the input file's other downloads.
        {"a segment failed after one was committed",
         {"--input-file=list", nginx.url("/half/video.m3u8")},
         true,
         true},
    };
    test::writeFile(dir / "list", nginx.url("/nothing.bin") + "\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir / "state");
        auto run = record(c.arguments);
        EXPECT_NE(run.status, 0) << run.out << run.err;
        EXPECT_EQ(cachedGids().size(), c.kept ? 1u : 0u) << run.out << run.err;
        const std::string command = printedCommand(run.out);
        EXPECT_EQ(!command.empty(), c.goesOn) << run.out;
        if (c.goesOn) {
            ASSERT_EQ(cachedGids().size(), 1u);
            EXPECT_NE(command.find(" --gid=" + cachedGids().front()), std::string::npos) << command;
            EXPECT_EQ(command.find("input-file"), std::string::npos) << command;
        }
    }
}

// The tracks are listed with what chooses them; the printed command with a
// choice added records what was chosen.
TEST_F(RecordingCommandLineTest, PauseAfterProbeListsTheTracksThenTheCommandRecordsTheChoice) {
    serve("rec_ts");
    auto probe = record({"--media-pause-after-probe", nginx.url("/rec_ts/master.m3u8")});
    ASSERT_EQ(probe.status, 0) << probe.out << probe.err;
    EXPECT_NE(probe.out.find("tracks found; choose with --media-video, --media-audio and --media-subtitles "
                             "(best, none, a language code or a track id):"),
              std::string::npos)
        << probe.out;
    // One line per track: id, kind, codec, resolution or language, bandwidth.
    std::smatch subtitle;
    ASSERT_TRUE(
        std::regex_search(probe.out, subtitle, std::regex(R"((track-[0-9a-f]{64})  subtitle +\S+ +en )")))
        << probe.out;
    EXPECT_TRUE(std::regex_search(
        probe.out,
        std::regex(R"(track-[0-9a-f]{64}  (video|muxed) +avc1\.\S+ +1280x720 +2000 kbit/s  chosen)")))
        << probe.out;
    EXPECT_FALSE(fs::exists(dir / "out" / "master.mp4"));
    const std::string command = printedCommand(probe.out);
    ASSERT_FALSE(command.empty()) << probe.out;

    auto chosen = runPrinted(command + " --media-subtitles=" + subtitle[1].str() + " --media-format=mkv");
    ASSERT_EQ(chosen.status, 0) << chosen.out << chosen.err;
    MediaProbe recording(dir / "out" / "master.mkv");
    recording.expectRecording(4);
    EXPECT_GE(recording.stream("subtitle"), 0) << recording.json.dump();
}

// The progress line of a recording, written once a second when the output
// is not a terminal, and its last words. Slow responses make the recording
// take several seconds.
class RecordingConsoleTest : public RecordingCommandLineTest {
protected:
    RecordingConsoleTest() : RecordingCommandLineTest(test::NginxConfig{.limitRate = "64k"}) {}
};

TEST_F(RecordingConsoleTest, TheLineShowsProgressByDurationAndTheEndNamesTheOutput) {
    serve("rec_live");
    auto run = record({nginx.url("/rec_live/all.m3u8")});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    MediaProbe(dir / "out" / "all.mp4").expectRecording(40);
    // "[#1a2b3c 1.2MiB/~6.0MiB(20%) CN:2 DL:1.0MiB ETA:4s]": the total is
    // estimated from the share of the duration recorded.
    const std::regex line(R"(\[#[0-9a-f]{6} [0-9.]+[KM]?i?B/~[0-9.]+[KM]?i?B\(([0-9]+)%\) CN:([0-9]+) DL:)");
    int lines = 0, connected = 0, under = 0;
    for (auto it = std::sregex_iterator(run.out.begin(), run.out.end(), line); it != std::sregex_iterator();
         ++it) {
        ++lines;
        connected += std::stoi((*it)[2]) > 0;
        under += std::stoi((*it)[1]) < 100;
    }
    EXPECT_GT(lines, 0) << run.out;
    EXPECT_GT(connected, 0) << run.out;
    EXPECT_GT(under, 0) << run.out;
    EXPECT_NE(run.out.find("Download complete: out/all.mp4\n"), std::string::npos) << run.out;
    EXPECT_TRUE(
        std::regex_search(run.out, std::regex(R"(\n[0-9a-f]{6}\|OK  \|[ 0-9.A-Za-z/]+\|out/all\.mp4\n)")))
        << run.out;
}

TEST_F(RecordingCommandLineTest, ALiveLineShowsTheTimeRecordedAgainstTheTimeAsked) {
    test::LivePlaylist live(nginx, std::chrono::seconds(2));
    auto run = record({"--media-record-time=8", "--out=live.mp4", live.url()});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const std::regex line(R"(\[#[0-9a-f]{6} [0-9.]+[KM]?i?B ([0-9]+)s/8s\(([0-9]+)%\) CN:)");
    int lines = 0;
    for (auto it = std::sregex_iterator(run.out.begin(), run.out.end(), line); it != std::sregex_iterator();
         ++it) {
        ++lines;
        const int seconds = std::stoi((*it)[1]), percent = std::stoi((*it)[2]);
        EXPECT_GE(percent, std::min(100, seconds * 100 / 8));
        EXPECT_LE(percent, std::min(100, (seconds + 1) * 100 / 8));
    }
    EXPECT_GT(lines, 0) << run.out;
    EXPECT_NE(run.out.find("Download complete: out/live.mp4\n"), std::string::npos) << run.out;
}

}  // namespace
}  // namespace quarn::media
