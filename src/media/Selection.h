#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "media/client/Presentation.h"
#include "media/TaskRecord.h"

namespace quarn::media {

// The kind of media a representation holds: "video", "audio", "muxed" or
// "subtitle", from its codecs and, failing that, its MIME type. HLS variants
// without CODECS count as muxed (`hlsRules`).
std::string classifyRepresentation(const client::Quality& info, bool hlsRules);

// The user's choice per kind: "best", "none", a track id or a language.
struct SelectionOptions {
    std::string video = "best";
    std::string audio = "best";
    std::string subtitles = "none";
};

struct Representations {
    std::vector<Track> tracks;                             // every usable representation, offered order
    std::map<std::string, std::pair<int, int>> positions;  // track id -> (group, quality)
    std::map<std::string, Track> chosen;                   // type -> track
};

// Lists every usable representation of the current period under a track id
// stable across probes of the same manifest, and chooses at most one track
// per kind. Throws Failure (invalidInput, selection).
Representations chooseRepresentations(const std::vector<client::Group>& groups, bool hls,
                                      const std::string& sourceUrl, const SelectionOptions& options);

// Refuses an output format that cannot hold the chosen tracks, before
// anything is fetched: "vtt" holds subtitles only, and WebVTT cues cannot be
// copied into MP4. Throws Failure (selection).
void checkFormat(const std::map<std::string, Track>& chosen, const std::string& format);

}  // namespace quarn::media
