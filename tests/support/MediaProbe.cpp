/*
 * Runs ffprobe once on a file, asking for format, stream and packet fields as JSON, and answers
 * every later question from that parsed document. The expect helpers turn its values into gtest
 * checks.
 */
#include "support/MediaProbe.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/RunProgram.h"

namespace quarn::test {

MediaProbe::MediaProbe(const std::filesystem::path& file) {
    auto result =
        runProgram("/usr/bin/ffprobe",
                   {"-v", "error", "-show_entries", "format=duration,format_name", "-show_entries",
                    "stream=index,codec_type,codec_name,width,height,sample_rate", "-show_entries",
                    "packet=stream_index,pts_time,dts_time,duration_time", "-of", "json", file.string()});
    auto parsed = parseJson(result.out);
    // Unparsable or non-object output becomes an empty object, so duration gives 0 and stream
    // gives -1 instead of throwing.
    json = parsed && parsed->is_object() ? *parsed : Json::object();
}

double MediaProbe::duration() const {
    if (!json.contains("format")) return 0;
    // The duration is read as a string, defaulting to "0", and then converted.
    return std::stod(json["format"].value("duration", "0"));
}

int MediaProbe::stream(const std::string& type) const {
    for (const auto& s : json.value("streams", Json::array()))
        if (s.value("codec_type", "") == type) return s.value("index", -1);
    return -1;
}

std::vector<double> MediaProbe::pts(int stream) const {
    std::vector<double> out;
    for (const auto& p : json.value("packets", Json::array()))
        if (p.value("stream_index", -1) == stream && p.contains("pts_time"))
            out.push_back(std::stod(p.value("pts_time", "0")));
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<double> MediaProbe::times(int stream, const char* key) const {
    std::vector<double> out;
    for (const auto& p : json.value("packets", Json::array()))
        if (p.value("stream_index", -1) == stream) out.push_back(std::stod(p.value(key, "0")));
    return out;
}

std::vector<std::string> MediaProbe::kinds() const {
    std::vector<std::string> out;
    for (const auto& s : json.value("streams", Json::array())) out.push_back(s.value("codec_type", ""));
    return out;
}

void MediaProbe::expectNoGaps(int stream) const {
    const auto dts = times(stream, "dts_time");
    const auto durations = times(stream, "duration_time");
    // ASSERT returns at once with fewer than three packets, so the loop never works on a short
    // list.
    ASSERT_GT(dts.size(), 2u);
    for (std::size_t i = 1; i < dts.size(); ++i)
        EXPECT_NEAR(dts[i] - dts[i - 1], durations[i - 1], 0.0015) << "stream " << stream << " packet " << i;
}

void MediaProbe::expectRecording(double seconds) const {
    const int video = stream("video");
    const int audio = stream("audio");
    // When a stream is missing, the whole probe is printed and the method returns before it
    // indexes streams with -1.
    ASSERT_GE(video, 0) << json.dump();
    ASSERT_GE(audio, 0) << json.dump();
    const Json& v = json["streams"][video];
    EXPECT_EQ(v.value("codec_name", ""), "h264");
    EXPECT_EQ(v.value("width", 0), 1280);
    EXPECT_EQ(v.value("height", 0), 720);
    EXPECT_EQ(json["streams"][audio].value("codec_name", ""), "aac");
    EXPECT_NEAR(duration(), seconds, 1.0);
}

}  // namespace quarn::test
