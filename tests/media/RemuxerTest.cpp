/*
 * Tests streamShortfall, which takes one SegmentDelivery per segment and a stream index and
 * reports how much of that stream is missing, or nothing. The deliveries helper builds those
 * records by placing packet times into segments cut at given bounds. For each stream it records
 * the packet count, the first and last packet times and the end, and for each segment the listed
 * length and whether it follows its predecessor with no live gap. Each case names a layout and the
 * shortfall it expects, within a tenth of a second.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "media/Remuxer.h"

namespace quarn::media {
namespace {

// Microseconds in a second; all times and listed lengths here are in microseconds.
constexpr std::int64_t s = 1000000;
// Stream indexes into each segment's streams.
constexpr int kVideo = 0;
constexpr int kAudio = 1;

// Packets of one stream every `interval` over the times [from, to) it has
// media; `length` 0 when the demuxer does not know a packet's length.
struct Packets {
    int stream;
    std::int64_t interval;
    std::vector<std::pair<std::int64_t, std::int64_t>> spans;
    bool knownLength = true;
};

// Segments whose media begins at `bounds` (the last entry ends the last
// one), each listed as `listed`; a segment index in `gapsBefore` comes
// after a live gap.
std::vector<SegmentDelivery> deliveries(const std::vector<std::int64_t>& bounds, std::int64_t listed,
                                        const std::vector<Packets>& streams,
                                        const std::vector<std::size_t>& gapsBefore = {}) {
    // One segment per pair of adjacent bounds, so n bounds give n - 1 segments.
    std::vector<SegmentDelivery> out(bounds.size() - 1);
    for (std::size_t k = 0; k < out.size(); ++k) {
        out[k].listedUs = listed;
        // The first segment and each index in gapsBefore get follows false; every other segment
        // follows its predecessor.
        out[k].follows = k > 0 && std::find(gapsBefore.begin(), gapsBefore.end(), k) == gapsBefore.end();
    }
    for (const auto& p : streams)
        for (const auto& [from, to] : p.spans)
            for (std::int64_t t = from; t < to; t += p.interval) {
                std::size_t k = 0;
                while (k + 1 < out.size() && bounds[k + 1] <= t) ++k;
                Delivered& d = out[k].streams[p.stream];
                // The first packet of a stream in a segment seeds first, last and end with its
                // time before the min and max below.
                if (d.packets++ == 0) d.first = d.last = d.end = t;
                d.first = std::min(d.first, t);
                d.last = std::max(d.last, t);
                // With an unknown length a packet adds no duration: a video packet at 10 s gives
                // end 10 s, while an audio packet at 10 s gives end 10021333.
                d.end = std::max(d.end, t + (p.knownLength ? p.interval : 0));
            }
    return out;
}

// Bounds every `segment` from 0, with total appended as the final end; evenly(2 s, 5 s) gives 0,
// 2, 4 and 5 s, so the last segment may be shorter.
std::vector<std::int64_t> evenly(std::int64_t segment, std::int64_t total) {
    std::vector<std::int64_t> bounds;
    for (std::int64_t t = 0; t < total; t += segment) bounds.push_back(t);
    bounds.push_back(total);
    return bounds;
}

// Pictures every 40 ms with unknown lengths.
Packets video(std::vector<std::pair<std::int64_t, std::int64_t>> spans) {
    return {kVideo, 40000, std::move(spans), false};
}
// Audio packets every 21333 with known lengths.
Packets audio(std::vector<std::pair<std::int64_t, std::int64_t>> spans) {
    return {kAudio, 21333, std::move(spans)};
}

// A stream is short only where a segment between its first and last
// packets brought none of it, or far less than the segment spans; listed
// durations, sparse pictures, a last segment shorter than listed and a
// stream that ends before the others by any length never make it short.
TEST(MediaRemuxer, AStreamIsShortOnlyWhereSegmentsLackIt) {
    struct Case {
        const char* name;
        std::vector<SegmentDelivery> segments;
        int stream;
        std::optional<std::int64_t> missing;  // within a tenth of a second
    };
    std::vector<std::int64_t> shortLast = evenly(2 * s, 40 * s);
    // The last segment shrinks to 0.3 s while still listed as 2 s.
    shortLast.back() = 38 * s + 300000;
    std::vector<std::int64_t> withGap = evenly(2 * s, 40 * s);
    // Bounds from index 10 on move 6 s later, so segment 10 begins at 26 s after a gap from 20 s,
    // and the gapsBefore entry of 10 below marks it as not following.
    for (std::size_t k = 10; k < withGap.size(); ++k) withGap[k] += 6 * s;
    // Expected shortfalls: 20 s where video is absent from 16 to 36 s, 2 s for an empty segment
    // from 10 to 12 s, 3 s from 10.5 to 13.5 s, 1.8 s where five pictures 0.4 s apart fill the 10
    // to 12 s segment, and the whole 10 s when the stream never appears.
    const Case cases[] = {
        {"whole", deliveries(evenly(2 * s, 40 * s), 2 * s, {video({{0, 40 * s}}), audio({{0, 40 * s}})}),
         kVideo, std::nullopt},
        {"video stops at 16 of 40 seconds",
         deliveries(evenly(2 * s, 40 * s), 2 * s, {video({{0, 16 * s}}), audio({{0, 40 * s}})}), kVideo,
         std::nullopt},
        {"video missing from 16 to 36 of 40 seconds",
         deliveries(evenly(2 * s, 40 * s), 2 * s,
                    {video({{0, 16 * s}, {36 * s, 40 * s}}), audio({{0, 40 * s}})}),
         kVideo, 20 * s},
        {"its audio is whole",
         deliveries(evenly(2 * s, 40 * s), 2 * s, {video({{0, 16 * s}}), audio({{0, 40 * s}})}), kAudio,
         std::nullopt},
        {"1.5-second segments listed as 2",
         deliveries(evenly(1500000, 30 * s), 2 * s, {video({{0, 30 * s}}), audio({{0, 30 * s}})}), kVideo,
         std::nullopt},
        {"2.5-second segments listed as 3",
         deliveries(evenly(2500000, 60 * s), 3 * s, {audio({{0, 60 * s}})}), kAudio, std::nullopt},
        {"a picture every 2 seconds",
         deliveries(evenly(2 * s, 30 * s), 2 * s,
                    {{kVideo, 2 * s, {{0, 30 * s}}, false}, audio({{0, 30 * s}})}),
         kVideo, std::nullopt},
        {"pictures every 2 seconds that stop at 16 of 30",
         deliveries(evenly(2 * s, 30 * s), 2 * s,
                    {{kVideo, 2 * s, {{0, 16 * s}}, false}, audio({{0, 30 * s}})}),
         kVideo, std::nullopt},
        {"a last segment shorter than listed",
         deliveries(shortLast, 2 * s, {video({{0, shortLast.back()}}), audio({{0, shortLast.back()}})}),
         kVideo, std::nullopt},
        {"video alone with a last segment shorter than listed",
         deliveries(shortLast, 2 * s, {video({{0, shortLast.back()}})}), kVideo, std::nullopt},
        {"a segment without video",
         deliveries(evenly(2 * s, 40 * s), 2 * s,
                    {video({{0, 10 * s}, {12 * s, 40 * s}}), audio({{0, 40 * s}})}),
         kVideo, 2 * s},
        {"video missing from the middle of one segment to the middle of the next",
         deliveries(evenly(2 * s, 40 * s), 2 * s,
                    {video({{0, 10500000}, {13500000, 40 * s}}), audio({{0, 40 * s}})}),
         kVideo, 3 * s},
        {"a few pictures where a segment should have fifty",
         deliveries(evenly(2 * s, 40 * s), 2 * s,
                    {video({{0, 10 * s}, {12 * s, 40 * s}}), {kVideo, 400000, {{10 * s, 12 * s}}, false}}),
         kVideo, 1800000},
        {"video a second after the audio",
         deliveries(evenly(2 * s, 40 * s), 2 * s, {video({{s, 40 * s}}), audio({{0, 40 * s}})}), kVideo,
         std::nullopt},
        {"video a segment short of the audio at the end",
         deliveries(evenly(2 * s, 40 * s), 2 * s, {video({{0, 38 * s}}), audio({{0, 40 * s}})}), kVideo,
         std::nullopt},
        // An encoder's pictures that begin after its sound: the first
        // segment, cut at the first picture, holds both.
        {"video 2.5 seconds late in a first segment of 4.5",
         deliveries({0, 4500000, 6500000, 8500000, 10500000}, 2 * s,
                    {video({{2500000, 10500000}}), audio({{0, 10500000}})}),
         kVideo, std::nullopt},
        {"video 3 seconds late after a segment of audio alone",
         deliveries(evenly(2 * s, 20 * s), 2 * s, {video({{3 * s, 20 * s}}), audio({{0, 20 * s}})}), kVideo,
         std::nullopt},
        {"audio a second short of the video at the end",
         deliveries(evenly(2 * s, 20 * s), 2 * s, {video({{0, 20 * s}}), audio({{0, 19 * s}})}), kAudio,
         std::nullopt},
        {"audio a second and a half short in 1-second segments",
         deliveries(evenly(s, 20 * s), s, {video({{0, 20 * s}}), audio({{0, 18500000}})}), kAudio,
         std::nullopt},
        {"video that stops at 17 of 40 seconds, inside a segment",
         deliveries(evenly(2 * s, 40 * s), 2 * s, {video({{0, 17 * s}}), audio({{0, 40 * s}})}), kVideo,
         std::nullopt},
        {"audio 8 seconds short in 6-second segments",
         deliveries(evenly(6 * s, 18 * s), 6 * s, {video({{0, 18 * s}}), audio({{0, 10 * s}})}), kAudio,
         std::nullopt},
        {"a live gap between segments",
         deliveries(withGap, 2 * s,
                    {video({{0, 20 * s}, {26 * s, 46 * s}}), audio({{0, 20 * s}, {26 * s, 46 * s}})}, {10}),
         kVideo, std::nullopt},
        {"audio alone with a segment that holds none",
         deliveries(evenly(2 * s, 20 * s), 2 * s, {audio({{0, 8 * s}, {10 * s, 20 * s}})}), kAudio, 2 * s},
        {"nothing delivered", deliveries(evenly(2 * s, 10 * s), 2 * s, {audio({{0, 10 * s}})}), kVideo,
         10 * s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto shortfall = streamShortfall(c.segments, c.stream);
        // On a mismatch the reported value is printed; a value need only lie within 100000 of the
        // expected one.
        ASSERT_EQ(shortfall.has_value(), c.missing.has_value()) << (shortfall ? shortfall->missingUs : 0);
        if (c.missing)
            EXPECT_NEAR(static_cast<double>(shortfall->missingUs), static_cast<double>(*c.missing), 100000);
    }
}

}  // namespace
}  // namespace quarn::media
