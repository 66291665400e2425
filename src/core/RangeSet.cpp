/*
 * Keeps the present bytes as a map from each range's begin to its end. predecessor is the shared
 * look-up: the only range that can cover a position, since ranges neither overlap nor touch. add
 * merges neighbours, remove splits ranges, and the queries walk forward from that range.
 */
#include "core/RangeSet.h"

#include <algorithm>

namespace quarn {

RangeSet::Iterator RangeSet::predecessor(std::int64_t position) const {
    auto after = ranges.upper_bound(position);
    return after == ranges.begin() ? ranges.end() : std::prev(after);
}

void RangeSet::add(std::int64_t begin, std::int64_t end) {
    if (begin >= end) return;
    std::int64_t start = begin;
    auto it = predecessor(begin);
    // `>=` also joins touching ranges: adding [10,20) to [0,10) leaves [0,20).
    if (it != ranges.end() && it->second >= begin) {
        start = it->first;
    } else {
        it = ranges.upper_bound(begin);
    }
    // With [0,5) and [8,12) present, add(4,9) starts at 0, absorbs both and stores [0,12).
    while (it != ranges.end() && it->first <= end) {
        end = std::max(end, it->second);
        it = ranges.erase(it);
    }
    ranges.emplace(start, end);
}

void RangeSet::remove(std::int64_t begin, std::int64_t end) {
    if (begin >= end) return;
    auto it = predecessor(begin);
    // When no range starts at or before begin, the scan starts at the first range.
    if (it == ranges.end()) it = ranges.begin();
    while (it != ranges.end() && it->first < end) {
        // The predecessor may end before begin and then is left alone.
        if (begin >= it->second) {
            ++it;
            continue;
        }
        auto [rangeBegin, rangeEnd] = *it;
        it = ranges.erase(it);
        if (rangeBegin < begin) ranges.emplace(rangeBegin, begin);
        if (rangeEnd > end) {
            ranges.emplace(end, rangeEnd);
            // Ranges are sorted and disjoint, so none after one reaching past end can overlap.
            return;
        }
    }
}

bool RangeSet::contains(std::int64_t begin, std::int64_t end) const {
    if (begin >= end) return true;
    auto it = predecessor(begin);
    // Because ranges never touch, a covered stretch lies within one range.
    return it != ranges.end() && it->second >= end;
}

std::int64_t RangeSet::total() const {
    std::int64_t sum = 0;
    for (const auto& [begin, end] : ranges) sum += end - begin;
    return sum;
}

std::int64_t RangeSet::coveredWithin(std::int64_t begin, std::int64_t end) const {
    auto it = predecessor(begin);
    if (it == ranges.end()) it = ranges.begin();
    std::int64_t covered = 0;
    for (; it != ranges.end() && it->first < end; ++it) {
        std::int64_t overlap = std::min(it->second, end) - std::max(it->first, begin);
        // The predecessor may end before begin, making its overlap negative; it is skipped.
        if (overlap > 0) covered += overlap;
    }
    return covered;
}

std::optional<std::pair<std::int64_t, std::int64_t>> RangeSet::firstGap(std::int64_t begin,
                                                                        std::int64_t end) const {
    std::int64_t from = begin;
    auto it = predecessor(begin);
    if (it != ranges.end() && it->second > from) from = it->second;
    if (from >= end) return std::nullopt;
    auto next = ranges.upper_bound(begin);
    // With [0,4) and [6,9), firstGap(2,10) gives from 4 and the next range's begin 6: (4,6).
    std::int64_t to = next == ranges.end() ? end : std::min(end, next->first);
    return std::make_pair(from, to);
}

}  // namespace quarn
