#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::media {

struct InputTrack {
    std::string id;
    std::string type;  // "video", "audio", "muxed" or "subtitle"
    std::vector<std::string> urls;
    std::int64_t offsetMs = 0;
    // The AES-128 IVs of the segments when they were cut from an HLS playlist
    // without IV attributes: the media sequence number of the first URL
    // ("firstSequence", counting up from there) or one IV per URL ("ivs",
    // hexadecimal). Neither: the IV is the URL's index.
    std::int64_t firstSequence = 0;
    std::vector<std::string> ivs;
};

// Key and IV stay hexadecimal text; the reader only checks them.
struct InputKey {
    std::string url;  // empty: a candidate for every key URL
    std::string key;
    std::string iv;
};

// Outside knowledge a browser captured ("media-input"): manifests to use in
// place of fetching them, collections of segment URLs, and HLS keys.
struct InputPlan {
    std::map<std::string, std::string> manifests;
    std::vector<InputTrack> tracks;
    std::vector<InputKey> keys;
};

// Strict: any deviation rejects the whole text with Failure (invalidInput)
// "Invalid media input plan". An empty text gives an empty plan.
InputPlan parseInputPlan(std::string_view text);

}  // namespace quarn::media
