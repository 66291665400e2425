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
    std::vector<double> pts(int stream) const;
    // One 1280x720 H.264 stream and an AAC stream, `seconds` long within a second.
    void expectRecording(double seconds) const;

    Json json;
};

}  // namespace quarn::test
