#pragma once

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>

namespace quarn::test {

class Nginx;

struct LivePlaylistSettings {
    std::chrono::milliseconds interval{1000};
    int count = 20;
    bool endList = false;
    int window = 10;
    // "rec_live" (20 segments) or "rec_live_long" (40).
    std::string fixture = "rec_live";
    // Listed, but never on the server: nginx answers 404.
    std::set<int> missing = {};
    // From segment `changeAt` on, the same segments of another encoding of
    // the fixture's clock ("rec_live_small": ten at 640x360), with no
    // discontinuity: an encoder that changed its settings as it went on.
    int changeAt = -1;
    std::string changedFixture = {};
    // With `changeAt`: the encoder was restarted there instead, behind
    // EXT-X-DISCONTINUITY (and no discontinuity sequence), and publishes
    // `changedFixture` from its first segment on.
    bool restarted = false;
    // With the fixture "rec_live_split": the video and the audio are
    // renditions of their own (video.m3u8, audio.m3u8) under the master
    // playlist, and the audio playlist stops moving, without an end marker,
    // once it lists this many segments while the video goes on; -1: it moves
    // with the video.
    int audioStopsAt = -1;
    // The same for the video playlist while the audio goes on.
    int videoStopsAt = -1;
    // Moves on only from the first time the playlist is asked for: a source
    // that is live while the program looks, however late a busy machine
    // starts it.
    bool startsWhenAsked = false;
};

// A live HLS playlist under "/live/" of an nginx that a thread moves on over
// time: a sliding window of `window` 2-second segments of the "rec_live"
// fixture, one more every `interval` (2 s is real time), `count` (at most
// twenty, forty of "rec_live_long", thirty of "rec_live_split") in all. Then it stops moving, or with `endList`
// it ends with an end marker.
class LivePlaylist {
public:
    LivePlaylist(const Nginx& nginx, std::chrono::milliseconds interval, int count = 20, bool endList = false,
                 int window = 10);
    LivePlaylist(const Nginx& nginx, LivePlaylistSettings settings);
    ~LivePlaylist();
    LivePlaylist(const LivePlaylist&) = delete;
    LivePlaylist& operator=(const LivePlaylist&) = delete;

    std::string url() const;

private:
    void publish(int count, bool last);
    // Lists segments [max(0, count - window), count) of a fixture playlist
    // ("v" or "a" of "rec_live_split") into `playlist` under "/live/".
    void publishRendition(const std::string& prefix, const std::string& playlist, int count, bool last);

    const Nginx& nginx_;
    const int window_;
    const std::string fixture_;
    const std::set<int> missing_;
    const int changeAt_;
    const std::string changedFixture_;
    const bool restarted_;
    const int audioStopsAt_;
    const int videoStopsAt_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace quarn::test
