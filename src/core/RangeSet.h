#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <utility>

namespace quarn {

// The present bytes of a file as half-open ranges [begin, end). Ranges are
// never empty and neither overlap nor touch. A plain value: one thread at a time.
class RangeSet {
public:
    void add(std::int64_t begin, std::int64_t end);
    void remove(std::int64_t begin, std::int64_t end);
    bool contains(std::int64_t begin, std::int64_t end) const;
    std::int64_t total() const;
    std::int64_t coveredWithin(std::int64_t begin, std::int64_t end) const;
    // The first absent stretch inside [begin, end), if any.
    std::optional<std::pair<std::int64_t, std::int64_t>> firstGap(std::int64_t begin, std::int64_t end) const;

    // Begin to end, ascending; owners read it to save or report progress, and may clear it.
    std::map<std::int64_t, std::int64_t> ranges;

private:
    using Iterator = std::map<std::int64_t, std::int64_t>::const_iterator;
    // The last range whose begin is not greater than `position`, or end().
    Iterator predecessor(std::int64_t position) const;
};

}  // namespace quarn
