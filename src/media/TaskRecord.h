#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quarn::media {

struct Track {
    std::string id;
    std::string type;  // "video", "audio", "muxed", "subtitle" ...
    std::string language;
    std::string codec;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int64_t bandwidth = 0;  // bits per second
    bool selected = false;
    double frameRate = 0;  // not stored; reads back as 0
};

// The media state of one download: the task's copy, the Control's copy, and
// (in part) the store's row.
struct TaskRecord {
    std::string state = "waiting";
    std::string protocol;  // "hls", "dash" or "collection"
    std::string path;      // absolute output path
    std::string message;
    std::int32_t failureKind = 0;
    std::vector<Track> tracks;
    std::int64_t duration = 0;           // milliseconds
    std::int64_t completedDuration = 0;  // milliseconds
    std::int64_t outputLength = 0;
    std::int64_t downloaded = 0;  // bytes of committed media in the cache
    std::int64_t totalLength = 0;
    bool live = false;
};

}  // namespace quarn::media
