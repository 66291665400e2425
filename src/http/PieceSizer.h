#pragma once

#include <cstdint>

namespace quarn::http {

// The smallest piece a download asks its server for, from how the server's
// connections end. One that keeps cutting connections after a little data is
// asked for small pieces, so that more connections share the cuts; once
// pieces arrive whole again, as much as one usual piece with no cut between,
// the usual size comes back. A server that cuts only long answers would swing
// between the two: each return to small pieces doubles what must arrive
// whole before the next try of the usual size. Event-loop thread only.
class PieceSizer {
public:
    static constexpr int kCutsBeforeSmall = 3;
    static constexpr std::int64_t kSmall = 64 * 1024;

    explicit PieceSizer(std::int64_t usual) : usual_(usual), size_(usual), wholeBeforeUsual_(usual) {}

    std::int64_t size() const { return size_; }
    bool small() const { return size_ < usual_; }

    // A connection opened at `opened` was cut at `now` after it brought data.
    // Connections opened before the last counted cut met the same event: a
    // restart that drops them all at once is one cut. True when the size changed.
    bool cut(std::int64_t opened, std::int64_t now);
    // A piece of `bytes` arrived whole. True when the size changed.
    bool whole(std::int64_t bytes);

private:
    std::int64_t usual_;
    std::int64_t size_;
    int cuts_ = 0;
    std::int64_t lastCut_ = -1;
    std::int64_t wholeSinceCut_ = 0;
    std::int64_t wholeBeforeUsual_;  // what must arrive whole before the usual size comes back
    bool triedUsual_ = false;
};

}  // namespace quarn::http
