#pragma once

#include <memory>
#include <string>

#include "support/ChildProcess.h"

namespace quarn::test {

class Nginx;

enum class LiveFormat { hls, dash };

struct LiveSettings {
    LiveFormat format = LiveFormat::hls;
    int window = 10;  // segments listed at a time
    int seconds = 0;  // media published before ffmpeg ends the presentation; 0 for all 40 s
    bool audio = true;
    // DASH: the manifest's UTCTiming source, a location of the nginx that
    // answers with its clock ($time_iso8601).
    std::string timeUrl;
    // The fixture published (its "all.m3u8"), and how many seconds of it go
    // out a second; HLS: the segment length asked of ffmpeg and further flags
    // of its HLS muxer ("round_durations"; "omit_endlist" for an encoder that
    // stops without ending the presentation, and "append_list" for one
    // restarted behind it, which goes on with its playlist after a
    // discontinuity).
    std::string fixture = "rec_live";
    std::string segmentTime = "2";
    std::string hlsFlags;
    int readRate = 1;
};

// The "rec_live" fixture (40 s in 2-second segments), or another one, published by ffmpeg in
// real time (or faster) under "/live/" of an nginx: a live HLS playlist "v.m3u8" that
// drops the segments it no longer lists, or a dynamic DASH manifest "m.mpd".
// Streams are copied, not encoded: every media fixture is made by
// make_media_fixtures.sh. ffmpeg is stopped with the object.
class LiveFfmpeg {
public:
    LiveFfmpeg(const Nginx& nginx, LiveSettings settings);

    // Waits (bounded) until the third segment is written.
    bool ready() const;
    std::string url() const;
    // Whether ffmpeg still publishes.
    bool running() const { return ffmpeg_->running(); }
    // Kills ffmpeg outright: what it published stays as it was, a live
    // manifest that no longer moves.
    void kill();

private:
    const Nginx& nginx_;
    LiveSettings settings_;
    std::unique_ptr<ChildProcess> ffmpeg_;
};

}  // namespace quarn::test
