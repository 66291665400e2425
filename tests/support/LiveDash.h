#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "support/Nginx.h"

namespace quarn::test {

class ChildProcess;

// The "rec_live" fixture published in real time by ffmpeg as dynamic DASH
// under "/live/" of an nginx of its own, with that server's clock as the
// manifest's time source. The timeline lists the last `window` 2-second
// segments; after `seconds` of media (at most the fixture's 40) ffmpeg ends
// and rewrites the manifest as a static one.
class LiveDash {
public:
    explicit LiveDash(int window = 10, int seconds = 40);
    ~LiveDash();
    LiveDash(const LiveDash&) = delete;
    LiveDash& operator=(const LiveDash&) = delete;

    // Waits (bounded) until the first segments are out.
    bool ready() const;
    std::string url() const { return server_.url("/live/m.mpd"); }
    // Where ffmpeg writes the manifest and its segments.
    std::filesystem::path directory() const { return server_.root() / "live"; }
    // Whether ffmpeg still publishes.
    bool running() const;

private:
    Nginx server_;
    std::unique_ptr<ChildProcess> ffmpeg_;
};

}  // namespace quarn::test
