#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/RunProgram.h"
#include "support/TempDir.h"

// HLS and DASH presentations that ffmpeg makes from its test sources for the
// media client's tests: a few seconds each, 2 s segments, tiny pictures.
namespace quarn::test::client_fixtures {

inline const char* kFfmpeg = "/usr/bin/ffmpeg";
inline const char* kFfprobe = "/usr/bin/ffprobe";

inline bool haveFfmpeg() {
    return std::filesystem::exists(kFfmpeg) && std::filesystem::exists(kFfprobe);
}

// The sources and encoder settings every fixture shares: a key frame every
// two seconds so that segments are exactly 2 s of video.
inline std::vector<std::string> sources(int seconds, bool audio = true) {
    std::vector<std::string> args{"-hide_banner", "-loglevel", "error", "-y",
                                  "-f",           "lavfi",     "-i",    "testsrc=size=64x48:rate=10"};
    if (audio) args.insert(args.end(), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000"});
    args.insert(args.end(), {"-t", std::to_string(seconds), "-c:v", "libx264", "-g", "20", "-keyint_min",
                             "20", "-sc_threshold", "0"});
    if (audio) args.insert(args.end(), {"-c:a", "aac", "-b:a", "32k"});
    return args;
}

inline void ffmpeg(const std::filesystem::path& dir, std::vector<std::string> args) {
    std::filesystem::create_directories(dir);
    ProgramRun run;
    run.workingDirectory = dir;
    auto result = runProgram(kFfmpeg, args, run);
    ASSERT_EQ(result.status, 0) << result.err;
}

inline std::vector<std::string> plus(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// HLS, fragmented MP4 segments with an init section: v.m3u8, init.mp4, seg0..2.m4s.
inline void hlsFmp4(const std::filesystem::path& dir) {
    ffmpeg(dir, plus(sources(6), {"-f", "hls", "-hls_time", "2", "-hls_playlist_type", "vod",
                                  "-hls_segment_type", "fmp4", "-hls_fmp4_init_filename", "init.mp4",
                                  "-hls_segment_filename", "seg%d.m4s", "v.m3u8"}));
}

// The AES-128 key and IV of the encrypted HLS fixture.
inline const std::string kKeyHex = "000102030405060708090a0b0c0d0e0f";
inline const std::string kIvHex = "00112233445566778899aabbccddeeff";

// HLS master with a video variant and two audio renditions (en, de), each
// one MPEG-TS file addressed by byte ranges, AES-128 encrypted, dated.
inline void hlsTsAesMaster(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    std::string key;
    for (std::size_t i = 0; i < kKeyHex.size(); i += 2)
        key.push_back(static_cast<char>(std::stoi(kKeyHex.substr(i, 2), nullptr, 16)));
    writeFile(dir / "k.bin", key);
    writeFile(dir / "keyinfo", "k.bin\n" + (dir / "k.bin").string() + "\n" + kIvHex + "\n");
    ffmpeg(dir, plus(sources(6),
                     {"-map",
                      "0:v",
                      "-map",
                      "1:a",
                      "-map",
                      "1:a",
                      "-f",
                      "hls",
                      "-hls_time",
                      "2",
                      "-hls_playlist_type",
                      "vod",
                      "-hls_key_info_file",
                      "keyinfo",
                      "-hls_flags",
                      "single_file+program_date_time",
                      "-master_pl_name",
                      "master.m3u8",
                      "-var_stream_map",
                      "v:0,agroup:aud a:0,agroup:aud,language:en,default:yes a:1,agroup:aud,language:de",
                      "out_%v.m3u8"}));
}

// DASH with SegmentTemplate: with a timeline, or with @duration.
inline void dashTemplate(const std::filesystem::path& dir, bool timeline) {
    ffmpeg(dir, plus(sources(6), {"-map", "0:v", "-map", "1:a", "-f", "dash", "-seg_duration", "2",
                                  "-use_template", "1", "-use_timeline", timeline ? "1" : "0", "m.mpd"}));
}

// DASH with a SegmentList over one file: media ranges and an Initialization
// range without a source URL.
inline void dashSingleFileList(const std::filesystem::path& dir) {
    ffmpeg(dir, plus(sources(6, false), {"-f", "dash", "-seg_duration", "2", "-single_file", "1",
                                         "-use_template", "0", "-use_timeline", "0", "m.mpd"}));
}

// A fragmented MP4 with one sidx for all fragments (for SegmentBase).
inline void fragmentedWithIndex(const std::filesystem::path& dir, const std::string& name) {
    ffmpeg(dir, plus(sources(6, false),
                     {"-movflags", "+empty_moov+separate_moof+frag_keyframe+global_sidx+default_base_moof",
                      name}));
}

struct TopBox {
    std::string type;
    std::int64_t offset, size;
};

// The top-level boxes of an ISO file, read with a walker of the test's own.
inline std::vector<TopBox> topBoxes(const std::string& bytes) {
    std::vector<TopBox> out;
    std::int64_t at = 0;
    while (at + 8 <= static_cast<std::int64_t>(bytes.size())) {
        std::int64_t size = 0;
        for (int i = 0; i < 4; ++i) size = size << 8 | static_cast<unsigned char>(bytes[at + i]);
        if (size < 8) break;
        out.push_back({bytes.substr(at + 4, 4), at, size});
        at += size;
    }
    return out;
}

// Presentation times (seconds) of the first packet of `stream` ("v:0",
// "a:0") in a file, as ffprobe reads it.
inline double firstPts(const std::filesystem::path& file, const std::string& stream) {
    auto r =
        runProgram(kFfprobe, {"-v", "error", "-select_streams", stream, "-show_entries", "packet=pts_time",
                              "-of", "csv=p=0", "-read_intervals", "%+#1", file.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    std::istringstream in(r.out);
    double pts = -1;
    in >> pts;
    return pts;
}

}  // namespace quarn::test::client_fixtures
