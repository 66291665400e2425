#include "http/SegmentScheduler.h"

#include <algorithm>
#include <cmath>

namespace quarn::http {

namespace {

constexpr std::int64_t alignment = 4096;
constexpr double noEstimate = 1e9;
// A connection this many times slower than another server's is raced by a
// connection to that server.
constexpr double outpacedBy = 8;

}  // namespace

void SegmentScheduler::reset() {
    received_ = RangeSet();
    assignments_.clear();
    total_ = -1;
}

void SegmentScheduler::setTotal(std::int64_t total) {
    total_ = total;
    for (auto& [number, a] : assignments_) {
        a.end = std::min(a.end, total);
        a.limit = std::min(a.limit, total);
    }
}

void SegmentScheduler::addReceived(const std::vector<std::pair<std::int64_t, std::int64_t>>& ranges) {
    for (const auto& [begin, end] : ranges) received_.add(begin, end);
}

void SegmentScheduler::assign(int connection, std::int64_t begin, std::int64_t end) {
    Assignment a;
    a.pos = begin;
    a.end = total_ >= 0 ? std::min(end, total_) : end;
    a.limit = end;
    assignments_[connection] = a;
}

SegmentScheduler::Assignment* SegmentScheduler::find(int connection) {
    auto it = assignments_.find(connection);
    return it == assignments_.end() ? nullptr : &it->second;
}

bool SegmentScheduler::isComplete() const {
    if (total_ < 0) return false;
    if (total_ == 0) return true;
    return received_.contains(0, total_);
}

double SegmentScheduler::averageSpeed(int exclude) const {
    double sum = 0;
    int count = 0;
    for (const auto& [number, a] : assignments_) {
        if (number == exclude || !a.hasData || a.speed <= 0) continue;
        sum += a.speed;
        ++count;
    }
    return count == 0 ? 0 : sum / count;
}

void SegmentScheduler::raiseBestSpeed(double speed) {
    bestSpeed_ = std::max(bestSpeed_, speed);
}

std::optional<std::pair<std::int64_t, std::int64_t>> SegmentScheduler::largestGap() const {
    RangeSet covered = received_;
    for (const auto& [number, a] : assignments_) covered.add(a.pos, std::min(a.end, total_));
    std::optional<std::pair<std::int64_t, std::int64_t>> best;
    std::int64_t from = 0;
    while (from < total_) {
        auto gap = covered.firstGap(from, total_);
        if (!gap) break;
        if (!best || gap->second - gap->first > best->second - best->first) best = *gap;
        from = gap->second;
    }
    return best;
}

// A connection that runs alone asks for its whole share. Beside others it asks
// for a piece: 1/(2n) of the bytes nobody has or is asked for yet, in whole
// multiples of "min-split-size", never leaving a rest smaller than that. Early requests
// are long (few round trips); late ones short, so that the rest of a slow
// share can still go to a connection that ran out of work without cutting a
// request whose bytes the server has already sent.
std::int64_t SegmentScheduler::request(int connection, int parallel) {
    Assignment& a = assignments_.at(connection);
    std::int64_t end = a.end;
    a.closed = parallel >= 2 && total_ >= 0 && a.end != openEnd;
    if (a.closed) {
        RangeSet claimed = received_;
        for (const auto& [number, other] : assignments_) {
            if (number == connection) continue;
            claimed.add(other.pos,
                        other.closed ? std::min(other.limit, other.end) : std::min(other.end, total_));
        }
        const std::int64_t unclaimed = total_ - claimed.coveredWithin(0, total_);
        // Whole multiples of the minimum, so that what is left can still be
        // divided into pieces no smaller than it.
        const std::int64_t pieces = unclaimed / (2 * static_cast<std::int64_t>(parallel)) / minSplit_;
        const std::int64_t size = std::max<std::int64_t>(pieces, 1) * minSplit_;
        if (a.end - a.pos - size >= minSplit_) end = a.pos + size;
    }
    a.limit = end;
    return end;
}

std::optional<std::pair<std::int64_t, std::int64_t>> SegmentScheduler::nextRange(int connection, int parallel,
                                                                                 Newcomer newcomer) {
    if (total_ < 0) return std::nullopt;
    if (auto gap = largestGap()) {
        assign(connection, gap->first, gap->second);
        assignments_.at(connection).source = newcomer.source;
        return std::make_pair(gap->first, request(connection, parallel));
    }
    if (auto range = split(connection, newcomer)) {
        assignments_.at(connection).source = newcomer.source;
        return std::make_pair(range->first, request(connection, parallel));
    }
    auto range = race(connection, newcomer);
    if (range) {
        assignments_.at(connection).closed = parallel >= 2;
        assignments_.at(connection).source = newcomer.source;
    }
    return range;
}

std::optional<std::pair<std::int64_t, std::int64_t>> SegmentScheduler::nextRequest(int connection,
                                                                                   int parallel) {
    const Assignment* a = find(connection);
    if (!a || a->pos >= a->end) return std::nullopt;
    const std::int64_t from = a->pos;
    return std::make_pair(from, request(connection, parallel));
}

void SegmentScheduler::openRequest(int connection) {
    if (Assignment* a = find(connection)) {
        a->closed = false;
        a->limit = total_ >= 0 ? total_ : openEnd;
        a->end = std::min(a->end, a->limit);
    }
}

std::optional<std::pair<std::int64_t, std::int64_t>> SegmentScheduler::split(int connection,
                                                                             const Newcomer& newcomer) {
    const double average = averageSpeed(-1);
    Assignment* donor = nullptr;
    double bestScore = 0;
    for (auto& [number, a] : assignments_) {
        if (a.end == openEnd) continue;
        const double s = a.speed > 0 ? a.speed : average;
        if (a.closed) {
            // Only the rest past the request can go; all of it may.
            if (a.end - std::max(a.pos, a.limit) < minSplit_) continue;
        } else {
            if (a.end - a.pos < 2 * minSplit_) continue;
            // Cutting a request throws away what the server sent past the cut;
            // a connection that slow is raced instead.
            if (a.hasData && averageSpeed(number) > 2 * a.speed) continue;
        }
        const double left = static_cast<double>(a.end - a.pos);
        const double score = s > 0 ? left / s : left * 0.001;
        if (!donor || score > bestScore) {
            donor = &a;
            bestScore = score;
        }
    }
    if (!donor) return std::nullopt;

    const std::int64_t f = donor->pos;
    const std::int64_t g = donor->end;
    const double ds = donor->speed > 0 ? donor->speed : average;
    // A newcomer to another server goes at the pace that server has shown.
    const bool elsewhere = newcomer.speed > 0 && newcomer.source != donor->source;
    const double ns = elsewhere ? newcomer.speed : average > 0 ? average : ds;
    const double ratio = ds > 0 && ns > 0 ? ds / (ds + ns) : 0.5;
    const auto o = static_cast<std::int64_t>(ratio * static_cast<double>(g - f));
    std::int64_t p;
    if (donor->closed) {
        // The donor keeps its request and the whole multiples of the minimum
        // past it nearest the ideal cut; the newcomer gets at least the minimum.
        const std::int64_t from = std::max(f, donor->limit);
        const std::int64_t most = (g - from - minSplit_) / minSplit_;
        const double pieces = static_cast<double>(f + o - from) / static_cast<double>(minSplit_);
        p = from + std::clamp<std::int64_t>(std::llround(pieces), 0, most) * minSplit_;
    } else {
        const std::int64_t m = minSplit_;
        p = o < m ? f + m : std::min(f + o, g - m);
        const std::int64_t aligned = p / alignment * alignment;
        if (aligned > f + m) p = aligned;
    }

    // A slower server's part would arrive after the donor had delivered the
    // whole share itself: the split only makes the download wait for it.
    if (elsewhere && ds > 0 &&
        static_cast<double>(g - p) / newcomer.speed > static_cast<double>(g - donor->pos) / ds) {
        return std::nullopt;
    }

    donor->end = p;
    Assignment fresh;
    fresh.pos = p;
    fresh.end = g;
    fresh.limit = g;
    assignments_[connection] = fresh;
    return std::make_pair(p, g);
}

std::optional<std::pair<std::int64_t, std::int64_t>> SegmentScheduler::race(int connection,
                                                                            const Newcomer& newcomer) {
    const double grace = latency_ > 0 ? std::clamp(3 * latency_, 0.5, 2.0) : 2.0;

    struct Group {
        int busy = 0;
        int idle = 0;
        bool young = false;
        bool delivering = false;
        int best = -1;
        double bestTime = 0;
    };
    // Equal ends mean connections already racing for the same tail.
    std::map<std::int64_t, Group> groups;
    for (const auto& [number, a] : assignments_) {
        if (a.pos >= a.end || a.end == openEnd) continue;
        Group& group = groups[a.end];
        const bool busy = a.hasData || a.age < grace;
        ++(busy ? group.busy : group.idle);
        // A pace far below what another server has shown needs no longer
        // look: the piece would wait on it many times longer than there.
        const double measured = a.speed > 0 ? a.speed : a.pace;
        const bool outpaced = newcomer.speed > 0 && newcomer.source != a.source && a.hasData &&
                              measured > 0 && measured * outpacedBy < newcomer.speed;
        if (!outpaced && (a.hasData ? a.age < 2.0 : a.age < grace)) group.young = true;
        if (a.delivering) group.delivering = true;
        const double time = a.hasData && a.speed > 0 ? static_cast<double>(a.end - a.pos) / a.speed
                            : outpaced               ? static_cast<double>(a.end - a.pos) / measured
                                                     : noEstimate;
        if (group.best < 0 || time < group.bestTime) {
            group.best = number;
            group.bestTime = time;
        }
    }

    int chosen = -1;
    double chosenTime = 0;
    for (const auto& [end, group] : groups) {
        // A busy machine reads late: its connections look idle or slow while
        // their bytes wait in the kernel, and are no reason to ask again.
        if (group.young || group.delivering || group.busy >= 3 || group.idle >= 6) continue;
        if (chosen >= 0 && group.bestTime <= chosenTime) continue;
        const Assignment& b = assignments_.at(group.best);
        // Judged against the connections running beside it: they share its
        // server's pace. When none runs, the best whole transfer, or its own
        // speed, stands in: alone and moving, it is as fast as anything known.
        const double others = averageSpeed(group.best);
        double g = others > 0 ? others : std::max(bestSpeed_, b.hasData ? b.speed : 0.0);
        // The connections beside it may all be on its own slow server, where
        // none looks slow; a newcomer to another server that has shown itself
        // faster is the measure then.
        if (newcomer.speed > 0 && newcomer.source != b.source) g = std::max(g, newcomer.speed);
        const double transfer = g > 0 ? static_cast<double>(b.end - b.pos) / g : 0;
        const double h = std::max((transfer + (latency_ > 0 ? latency_ : 2.0)) * 1.5, 0.5);
        const double speed = b.hasData ? b.speed : 0;
        const bool slow = g <= 0 || speed < g / 2;
        if (group.bestTime > h && slow) {
            chosen = group.best;
            chosenTime = group.bestTime;
        }
    }
    if (chosen < 0) return std::nullopt;

    const Assignment& b = assignments_.at(chosen);
    Assignment fresh;
    fresh.pos = b.pos;
    fresh.end = b.end;
    fresh.limit = b.end;
    assignments_[connection] = fresh;
    return std::make_pair(fresh.pos, fresh.end);
}

std::int64_t SegmentScheduler::take(int connection, std::int64_t n) {
    Assignment& a = assignments_.at(connection);
    const std::int64_t k = std::clamp<std::int64_t>(a.end - a.pos, 0, std::max<std::int64_t>(n, 0));
    received_.add(a.pos, a.pos + k);
    a.pos += k;
    a.hasData = true;
    return k;
}

std::pair<bool, std::optional<int>> SegmentScheduler::advance(int connection) {
    Assignment& a = assignments_.at(connection);
    if (a.end >= a.limit || (total_ >= 0 && a.end >= total_)) return {false, std::nullopt};

    for (auto it = assignments_.begin(); it != assignments_.end(); ++it) {
        if (it->first == connection || it->second.pos != a.end || it->second.hasData) continue;
        a.end = std::min(it->second.end, a.limit);
        const int other = it->first;
        assignments_.erase(it);
        return {true, other};
    }

    RangeSet covered = received_;
    for (const auto& [number, other] : assignments_) {
        if (number != connection) covered.add(other.pos, other.end);
    }
    const std::int64_t stop = total_ >= 0 ? std::min(a.limit, total_) : a.limit;
    auto gap = covered.firstGap(a.end, stop);
    if (gap && gap->first == a.end) {
        a.end = gap->second;
        return {true, std::nullopt};
    }
    return {false, std::nullopt};
}

std::vector<int> SegmentScheduler::redundant() const {
    std::vector<int> result;
    for (const auto& [number, a] : assignments_) {
        if (a.pos < a.end && received_.contains(a.pos, a.end)) result.push_back(number);
    }
    return result;
}

void SegmentScheduler::updateSpeed(int connection, double sample, double seconds) {
    Assignment* a = find(connection);
    if (!a) return;
    a->age += seconds;
    a->speed = a->speed > 0 ? 0.6 * a->speed + 0.4 * sample : sample;
}

void SegmentScheduler::age(int connection, double seconds) {
    if (Assignment* a = find(connection)) a->age += seconds;
}

}  // namespace quarn::http
