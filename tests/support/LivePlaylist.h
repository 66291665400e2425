#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace quarn::test {

class Nginx;

// A live HLS playlist under "/live/" of an nginx that a thread moves on over
// time: a sliding window of `window` 2-second segments of the "rec_live"
// fixture, one more every `interval` (2 s is real time), `count` (at most
// twenty) in all. Then it stops moving, or with `endList` it ends with an end
// marker.
class LivePlaylist {
public:
    LivePlaylist(const Nginx& nginx, std::chrono::milliseconds interval, int count = 20, bool endList = false,
                 int window = 10);
    ~LivePlaylist();
    LivePlaylist(const LivePlaylist&) = delete;
    LivePlaylist& operator=(const LivePlaylist&) = delete;

    std::string url() const;

private:
    void publish(int count, bool last);

    const Nginx& nginx_;
    const int window_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace quarn::test
