#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/Json.h"

namespace quarn::test {

// What ffprobe reads from a media file: its streams, duration and packet times.
struct MediaProbe {
    explicit MediaProbe(const std::filesystem::path& file);
    double duration() const;
    // The index of the first stream of a type ("video", "audio", "subtitle"), -1 when none.
    int stream(const std::string& type) const;
    // Presentation times, sorted.
    std::vector<double> pts(int stream) const;
    // A packet value ("pts_time", "dts_time", "duration_time") in packet order.
    std::vector<double> times(int stream, const char* key = "pts_time") const;
    // The codec types of the streams in their order.
    std::vector<std::string> kinds() const;
    const Json& streamInfo(const std::string& type) const { return json["streams"][stream(type)]; }
    // Consecutive decoding times of a stream differ by one packet duration.
    void expectNoGaps(int stream) const;
    // One 1280x720 H.264 stream and an AAC stream, `seconds` long within a second.
    void expectRecording(double seconds) const;

    Json json;
};

}  // namespace quarn::test
