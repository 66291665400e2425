// A live recording rides out steps of the wall clock: the real program runs
// under libfaketime, whose realtime offset the test moves while it records,
// the monotonic clock left alone (as an NTP step or a manual change would).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/LiveDash.h"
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

fs::path fakeTime() {
    for (const char* path :
         {"/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1", "/usr/lib/faketime/libfaketimeMT.so.1"})
        if (fs::exists(path)) return path;
    return {};
}

// What the program is run with. A sanitizer build refuses to start unless its
// runtime comes first among preloaded libraries: the one this test has loaded.
std::string preload() {
    std::string libraries = fakeTime().string();
#if defined(__SANITIZE_ADDRESS__)
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);)
        if (const auto at = line.find('/');
            at != std::string::npos && line.find("libasan.so") != std::string::npos)
            return line.substr(at) + " " + libraries;
#endif
    return libraries;
}

TEST(RecordingClockStepTest, ALiveRecordingGoesOnThroughWallClockSteps) {
    if (test::mediaFixtures().empty()) GTEST_SKIP() << "needs ffmpeg (Debian package ffmpeg)";
    if (fakeTime().empty()) GTEST_SKIP() << "needs libfaketime (Debian package faketime)";
    for (const bool dash : {false, true}) {
        SCOPED_TRACE(dash ? "DASH" : "HLS");
        test::TempDir dir;
        // HLS moves at twice real time; DASH comes from ffmpeg in real time.
        std::unique_ptr<test::Nginx> nginx;
        std::unique_ptr<test::LivePlaylist> hls;
        std::unique_ptr<test::LiveDash> live;
        std::string url;
        if (dash) {
            live = std::make_unique<test::LiveDash>(10, 40);
            ASSERT_TRUE(live->ready());
            url = live->url();
        } else {
            nginx = std::make_unique<test::Nginx>();
            hls = std::make_unique<test::LivePlaylist>(*nginx, 1s, 40, false, 10);
            url = hls->url();
        }
        const fs::path offset = dir / "offset";
        test::writeFile(offset, "+0\n");
        test::ProgramRun run = test::runInside(dir.path());
        run.env.emplace_back("LD_PRELOAD", preload());
        run.env.emplace_back("FAKETIME_TIMESTAMP_FILE", offset.string());
        run.env.emplace_back("FAKETIME_NO_CACHE", "1");
        run.env.emplace_back("FAKETIME_DONT_FAKE_MONOTONIC", "1");
        test::RunningProgram program(
            TOVRELL_BINARY,
            {"--no-conf", "--dir=" + (dir / "out").string(), "--state-dir=" + (dir / "state").string(),
             "--console-log-level=info", "--summary-interval=0", "--media-record-time=12", "--out=clock.mp4",
             url},
            run);
        // Forward 15 seconds once recording is under way, then back to a minute behind.
        const fs::path cache = dir / "state" / "media" / "tasks";
        auto committed = [&] {
            std::error_code ec;
            for (fs::recursive_directory_iterator it(cache, ec), end; !ec && it != end; it.increment(ec))
                if (it->is_regular_file()) return true;
            return false;
        };
        ASSERT_TRUE(test::waitFor(committed));
        test::writeFile(offset, "+15\n");
        std::this_thread::sleep_for(dash ? 3s : 1500ms);
        test::writeFile(offset, "-60\n");
        // A recording the steps stopped would never reach its time: it is interrupted, and fails below.
        if (!test::waitFor([&] { return program.ended(); }, 90s)) program.signal(SIGINT);
        const auto result = program.wait();
        EXPECT_EQ(result.status, 0) << result.err << result.out;
        const std::string said = result.out + result.err;
        for (const char* warning : {"retention window", "stopped updating", "has a gap", "Interrupted"})
            EXPECT_EQ(said.find(warning), std::string::npos) << warning << "\n" << said;
        ASSERT_TRUE(fs::exists(dir / "out" / "clock.mp4")) << said;
        EXPECT_NEAR(test::MediaProbe(dir / "out" / "clock.mp4").duration(), 12, 2.5);
    }
}

}  // namespace
}  // namespace quarn::media
