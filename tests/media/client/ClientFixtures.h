#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/MediaFixtures.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"

// The media client's tests and ffmpeg: the shared fixtures they read and
// readers of what ffmpeg wrote.
namespace quarn::test::client_fixtures {

inline const char* kFfprobe = "/usr/bin/ffprobe";

// The AES-128 key and IV of the encrypted HLS fixture.
inline const std::string kKeyHex = "000102030405060708090a0b0c0d0e0f";
inline const std::string kIvHex = "00112233445566778899aabbccddeeff";

// The client's fixtures, made by tests/support/make_media_fixtures.sh into
// the shared fixtures' "client" directory (test::mediaFixtures()):
//   hls-fmp4       HLS, fragmented MP4 segments with an init section: v.m3u8, init.mp4, seg0..2.m4s
//   hls-aes        HLS master with a video variant and two audio renditions (en, de), each one
//                  MPEG-TS file addressed by byte ranges, AES-128 encrypted, dated
//   dash-timeline  DASH SegmentTemplate with a timeline: m.mpd
//   dash-number    DASH SegmentTemplate with @duration: m.mpd
//   dash-list      DASH SegmentList over one file (video only): media ranges and an
//                  Initialization range without a source URL
//   dash-base      whole.mp4, a fragmented MP4 (video only) with one sidx for all fragments
//   movies         movie.mp4, fragments.mp4 (empty movie header), fragment-header.mp4
//                  (fragments after a movie header with samples), video only
inline std::filesystem::path clientFixture(const std::string& name) {
    return test::mediaFixtures().empty() ? std::filesystem::path() : test::mediaFixtures() / "client" / name;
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
