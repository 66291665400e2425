#include <gtest/gtest.h>

#include <optional>

#include "media/Remuxer.h"

namespace quarn::media {
namespace {

constexpr std::int64_t s = 1000000;

// A track is short when what its packets cover falls more than about one
// segment and a tenth behind what its segments announce (or the window it
// was written into, when that is shorter).
TEST(MediaRemuxer, ATrackIsShortOnlyBeyondAboutOneSegment) {
    struct Case {
        const char* name;
        std::int64_t given, window, written, longest;
        std::optional<std::int64_t> missing;
    };
    const Case cases[] = {
        {"whole", 40 * s, 0, 40 * s, 2 * s, std::nullopt},
        {"video stops at 16 of 40 seconds", 40 * s, 0, 16 * s, 2 * s, 24 * s},
        {"a frame short of each end", 40 * s, 0, 40 * s - 80000, 2 * s, std::nullopt},
        {"one segment short", 40 * s, 0, 38 * s, 2 * s, std::nullopt},
        {"durations rounded up a tenth", 40 * s, 0, 36 * s, 2 * s, std::nullopt},
        {"four segments short", 40 * s, 0, 32 * s, 2 * s, 8 * s},
        {"one long segment holding a second of six", 6 * s, 0, 1 * s, 6 * s, std::nullopt},
        {"a window shorter than the segments", 40 * s, 30 * s, 29 * s, 2 * s, std::nullopt},
        {"short of its window", 40 * s, 30 * s, 20 * s, 2 * s, 10 * s},
        {"nothing written", 10 * s, 0, 0, 2 * s, 10 * s},
        {"more written than announced", 10 * s, 0, 12 * s, 2 * s, std::nullopt},
        {"short segments: a second's tolerance at least", 4 * s, 0, 1 * s, 500000, 3 * s},
        {"short segments within a second and a half", 4 * s, 0, 2 * s + 200000, 500000, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(trackShortfall(c.given, c.window, c.written, c.longest), c.missing);
    }
}

}  // namespace
}  // namespace quarn::media
