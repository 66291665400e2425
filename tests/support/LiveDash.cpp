#include "support/LiveDash.h"

#include <chrono>
#include <filesystem>
#include <vector>

#include "support/ChildProcess.h"
#include "support/MediaFixtures.h"
#include "support/WaitFor.h"

namespace quarn::test {

namespace fs = std::filesystem;

namespace {

NginxConfig timeSource() {
    NginxConfig c;
    c.locations = "location = /time { default_type text/plain; return 200 $time_iso8601; }\n";
    return c;
}

}  // namespace

LiveDash::LiveDash(int window, int seconds) : server_(timeSource()) {
    fs::create_directories(server_.root() / "live");
    ffmpeg_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/ffmpeg",
                                 "-hide_banner",
                                 "-loglevel",
                                 "error",
                                 "-nostdin",
                                 "-y",
                                 "-re",
                                 "-i",
                                 (mediaFixtures() / "rec_live" / "all.m3u8").string(),
                                 "-t",
                                 std::to_string(seconds),
                                 "-c",
                                 "copy",
                                 "-tag:v",
                                 "avc1",
                                 "-tag:a",
                                 "mp4a",
                                 "-map",
                                 "0:v",
                                 "-map",
                                 "0:a",
                                 "-f",
                                 "dash",
                                 "-seg_duration",
                                 "2",
                                 "-window_size",
                                 std::to_string(window),
                                 "-use_template",
                                 "1",
                                 "-use_timeline",
                                 "1",
                                 "-adaptation_sets",
                                 "id=0,streams=v id=1,streams=a",
                                 "-utc_timing_url",
                                 server_.url("/time"),
                                 (server_.root() / "live" / "m.mpd").string()},
        (server_.root().parent_path() / "ffmpeg.log").string());
}

LiveDash::~LiveDash() = default;

bool LiveDash::ready() const {
    return waitFor([&] { return fs::exists(server_.root() / "live" / "chunk-stream0-00002.m4s"); },
                   std::chrono::seconds(30));
}

bool LiveDash::running() const {
    return ffmpeg_->running();
}

}  // namespace quarn::test
