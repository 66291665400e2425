#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Readers of the few ISO base media boxes the media client needs: segment
// indexes, presentation durations and WebVTT samples. They read bytes already
// in memory and never trust a size field beyond the bytes they were given.
namespace quarn::media {

struct SidxReference {
    bool nested = false;       // reference_type 1: the referenced bytes are another sidx
    std::uint64_t offset = 0;  // absolute byte offset of the referenced bytes
    std::uint32_t size = 0;
    std::uint32_t duration = 0;  // in the index's timescale
};

struct Sidx {
    std::uint32_t timescale = 0;
    std::uint64_t earliestPresentationTime = 0;
    std::vector<SidxReference> references;
};

// The first sidx box in `bytes`, which were read from byte `position` of the
// file: the referenced ranges start right after the box plus first_offset.
// Nothing when no well-formed sidx is there.
std::optional<Sidx> parseSidx(std::string_view bytes, std::uint64_t position);

// The duration in milliseconds of the ISO base media file that `bytes`
// begins: the fragmented movie's duration when the header gives one, else the
// longest of the movie's and its tracks' durations, extended by the fragments
// present in the bytes. Nothing when the bytes do not begin an ISO file.
std::optional<std::int64_t> isoDurationMs(std::string_view bytes);

struct WebVttCue {
    std::string id;
    std::string settings;
    std::string text;
};

// The cues of one ISO WebVTT sample (a run of vttc, vtte and vtta boxes);
// empty cues ("vtte") are left out. Nothing when the sample is malformed.
std::optional<std::vector<WebVttCue>> parseWebVttSample(std::string_view sample);

}  // namespace quarn::media
