#pragma once

#include <filesystem>
#include <string>

#include "support/LiveFfmpeg.h"
#include "support/Nginx.h"

namespace quarn::test {

// The "rec_live" fixture published in real time by ffmpeg as dynamic DASH
// under "/live/" of an nginx of its own, with that server's clock as the
// manifest's time source. The timeline lists the last `window` 2-second
// segments; after `seconds` of media (at most the fixture's 40) ffmpeg ends
// and rewrites the manifest as a static one.
class LiveDash {
public:
    explicit LiveDash(int window = 10, int seconds = 40);

    // Waits (bounded) until the first segments are out.
    bool ready() const { return ffmpeg_.ready(); }
    std::string url() const { return ffmpeg_.url(); }
    // Where ffmpeg writes the manifest and its segments.
    std::filesystem::path directory() const { return server_.root() / "live"; }
    bool running() const { return ffmpeg_.running(); }
    // ffmpeg dies: the manifest stays dynamic and stops changing.
    void encoderDies() { ffmpeg_.kill(); }

private:
    Nginx server_;
    LiveFfmpeg ffmpeg_;
};

}  // namespace quarn::test
