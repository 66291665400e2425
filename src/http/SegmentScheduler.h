#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "core/RangeSet.h"

namespace quarn::http {

// Divides one download's file among its connections: which bytes have arrived,
// which range each connection is fetching, and which range a new connection
// should ask for. Event-loop thread only; no I/O.
class SegmentScheduler {
public:
    static constexpr std::int64_t openEnd = std::numeric_limits<std::int64_t>::max();

    struct Assignment {
        std::int64_t pos = 0;
        std::int64_t end = 0;
        std::int64_t limit = 0;
        bool hasData = false;
        double speed = 0;
        double age = 0;
        // The request is the closed range [pos, limit) of a longer share: the
        // server may have sent all of it already, so a split takes only bytes
        // past `limit`, and the share goes on with another request.
        bool closed = false;
        // Bytes of its answer wait for this program to read them (or it paused
        // them): the server keeps up, and asking another connection for the
        // same bytes only has the server send them twice.
        bool delivering = false;
        // The server (mirror) the connection fetches from; -1 when not told.
        int source = -1;
        // Bytes per second its current request has brought since it was made,
        // once it is old enough to tell (0 before): a pace between ticks.
        double pace = 0;
    };

    // The server a new connection would ask, and the speed one connection to
    // it has shown (0: nothing measured). Beside a connection to another
    // server, it is what that connection is judged against.
    struct Newcomer {
        int source = -1;
        double speed = 0;
    };

    explicit SegmentScheduler(std::int64_t minSplit) : minSplit_(minSplit) {}
    std::int64_t minSplit() const { return minSplit_; }
    // Later splits and requests use this minimum; assignments stay as they are.
    void setMinSplit(std::int64_t minSplit) { minSplit_ = std::max<std::int64_t>(minSplit, 1); }

    void reset();
    void setTotal(std::int64_t total);
    std::int64_t total() const { return total_; }
    void addReceived(const std::vector<std::pair<std::int64_t, std::int64_t>>& ranges);
    const RangeSet& received() const { return received_; }
    RangeSet& received() { return received_; }

    void assign(int connection, std::int64_t begin, std::int64_t end);
    Assignment* find(int connection);
    Assignment& at(int connection) { return assignments_.at(connection); }
    void drop(int connection) { assignments_.erase(connection); }
    const std::map<int, Assignment>& assignments() const { return assignments_; }

    bool isComplete() const;
    double averageSpeed(int exclude) const;
    // Beside other connections (`parallel` of them) a request covers only a
    // piece of the share (see `request`); the range returned is the request's.
    std::optional<std::pair<std::int64_t, std::int64_t>> nextRange(int connection, int parallel,
                                                                   Newcomer newcomer);
    std::optional<std::pair<std::int64_t, std::int64_t>> nextRange(int connection, int parallel = 1) {
        return nextRange(connection, parallel, Newcomer{});
    }
    // The next request of a connection whose last request has ended short of
    // its share's end; none when the share is done.
    std::optional<std::pair<std::int64_t, std::int64_t>> nextRequest(int connection, int parallel);
    // A request the server answers with more than asked (the whole file): it
    // runs to the share's end, so splits may cut it like an open request.
    void openRequest(int connection);
    std::int64_t take(int connection, std::int64_t n);
    // Extends a used-up share; the second value names a connection whose untouched
    // range was taken over and which the caller must stop.
    std::pair<bool, std::optional<int>> advance(int connection);
    std::vector<int> redundant() const;
    // A tick of `seconds` with `sample` bytes per second. Only the speed of a
    // whole transfer raises `bestSpeed`: one tick's sample is inflated by a
    // server's first burst or a late tick, and would make every other
    // connection look slow enough to race.
    void updateSpeed(int connection, double sample, double seconds);
    // A tick in which the connection had nothing to measure (its request's
    // first byte not yet in, or paused by us): it ages, its speed stays.
    void age(int connection, double seconds);

    double bestSpeed() const { return bestSpeed_; }
    void raiseBestSpeed(double speed);
    double latency() const { return latency_; }
    void setLatency(double seconds) { latency_ = seconds; }

private:
    std::optional<std::pair<std::int64_t, std::int64_t>> largestGap() const;
    // Sets the end of the connection's request from its position and returns it.
    std::int64_t request(int connection, int parallel);
    std::optional<std::pair<std::int64_t, std::int64_t>> split(int connection, const Newcomer& newcomer);
    std::optional<std::pair<std::int64_t, std::int64_t>> race(int connection, const Newcomer& newcomer);

    std::int64_t minSplit_;
    std::int64_t total_ = -1;
    RangeSet received_;
    std::map<int, Assignment> assignments_;
    double bestSpeed_ = 0;
    double latency_ = 0;
};

}  // namespace quarn::http
