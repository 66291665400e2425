// Streams as encoders and segmenters legitimately make them, each recorded
// by the real program and by ffmpeg -c copy from the same server: the two
// files hold the same packets, and the recording decodes without an error.
// A rule that refuses one of these refuses an ordinary stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "support/MediaFixtures.h"
#include "support/MediaProbe.h"
#include "support/Nginx.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"

namespace quarn::media {
namespace {

namespace fs = std::filesystem;

// Shell helpers for the cases: `clip NAME SECONDS [ffmpeg encoder options]`
// writes NAME.ts, 320x180 H.264 with 48 kHz AAC (`film FILE SECONDS ...` the
// same into FILE, an MP4 or Matroska file); `video`/`audio NAME
// SECONDS` write one stream alone; `ts`/`fmp4 OUT inputs` segment with
// ffmpeg's HLS muxer into OUT.m3u8 (SEGMENT-second segments, 2 unless set).
constexpr const char* kCorpusTools = R"(set -eu
ff() { ffmpeg -hide_banner -loglevel error -nostdin -y "$@"; }
clip() { n=$1; s=$2; shift 2
  ff -f lavfi -i "testsrc2=size=320x180:rate=25:duration=$s" \
     -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=$s" \
     -c:v libx264 -preset ultrafast -g 50 -pix_fmt yuv420p -c:a aac -b:a 64k "$@" -f mpegts "$n.ts"; }
film() { n=$1; s=$2; shift 2
  ff -f lavfi -i "testsrc2=size=320x180:rate=25:duration=$s" \
     -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=$s" \
     -c:v libx264 -preset fast -pix_fmt yuv420p -c:a aac -b:a 64k "$@" "$n"; }
video() { ff -f lavfi -i "testsrc2=size=320x180:rate=25:duration=$2" -c:v libx264 -preset ultrafast \
  -g 50 -pix_fmt yuv420p "$1.mp4"; }
audio() { ff -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=$2" -c:a aac -b:a 64k "$1.m4a"; }
ts() { out=$1; shift; ff "$@" -c copy -f hls -hls_time ${SEGMENT:-2} -hls_playlist_type vod \
  -hls_segment_filename "$out%d.ts" "$out.m3u8"; }
fmp4() { out=$1; shift; ff "$@" -c copy -f hls -hls_time ${SEGMENT:-2} -hls_playlist_type vod -hls_segment_type fmp4 \
  -hls_fmp4_init_filename "$out-init.mp4" -hls_segment_filename "$out%d.m4s" "$out.m3u8"; }
)";

class RecordingCorpusTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (test::mediaFixtures().empty()) GTEST_SKIP() << "needs ffmpeg (Debian package ffmpeg)";
    }

    // Runs `script` after the helpers above in the served folder `name`.
    void make(const std::string& name, const std::string& script) {
        const fs::path folder = nginx.root() / name;
        fs::create_directories(folder);
        auto made = test::runProgram("/bin/bash", {"-c", std::string(kCorpusTools) + script},
                                     test::ProgramRun{.workingDirectory = folder});
        ASSERT_EQ(made.status, 0) << made.err;
    }

    test::ProgramResult record(const std::vector<std::string>& extra) {
        std::vector<std::string> args = {"--no-conf",
                                         "--dir=" + (dir / "out").string(),
                                         "--state-dir=" + (dir / "state").string(),
                                         "--summary-interval=0",
                                         "--max-tries=1"};
        args.insert(args.end(), extra.begin(), extra.end());
        return test::runProgram(TOVRELL_BINARY, args, test::runInside(dir.path()));
    }

    static test::ProgramResult ffmpeg(const std::vector<std::string>& args) {
        std::vector<std::string> all = {"-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
        all.insert(all.end(), args.begin(), args.end());
        return test::runProgram("/usr/bin/ffmpeg", all);
    }

    // Each stream's packets hashed: equal when the packets are, whatever their times.
    static std::string streamHashes(const fs::path& file) {
        return ffmpeg({"-i", file.string(), "-map", "0", "-c", "copy", "-f", "streamhash", "-"}).out;
    }

    // The digest of each video picture decoded, in presentation order.
    static std::vector<std::string> pictures(const std::string& input) {
        auto decoded = ffmpeg({"-i", input, "-map", "0:v", "-f", "framemd5", "-"});
        std::vector<std::string> digests;
        std::istringstream lines(decoded.out);
        for (std::string line; std::getline(lines, line);)
            if (!line.empty() && line[0] != '#') digests.push_back(line.substr(line.rfind(',') + 1));
        return digests;
    }

    // The recording's pictures are a run of the source's, each decoded the
    // same (no picture lost its reference), and decoding says nothing but
    // `allowedNote` (once at most).
    static void expectPicturesOfTheSource(const fs::path& output, const std::vector<std::string>& source,
                                          std::size_t atLeast, const char* allowedNote = nullptr) {
        const auto ours = pictures(output.string());
        ASSERT_GE(ours.size(), atLeast);
        const auto first = std::find(source.begin(), source.end(), ours.front());
        ASSERT_NE(first, source.end()) << "the first picture decodes unlike any of the source's";
        const auto at = static_cast<std::size_t>(first - source.begin());
        ASSERT_LE(at + ours.size(), source.size());
        for (std::size_t k = 0; k < ours.size(); ++k)
            EXPECT_EQ(ours[k], source[at + k]) << "picture " << k << " of " << ours.size();
        auto decoded = ffmpeg({"-i", output.string(), "-f", "null", "-"});
        EXPECT_EQ(decoded.status, 0);
        std::string said = decoded.err;
        if (allowedNote)
            if (const auto at = said.find(allowedNote); at != std::string::npos) {
                const auto before = said.rfind('\n', at), after = said.find('\n', at);
                const std::size_t from = before == std::string::npos ? 0 : before + 1;
                said.erase(from, after == std::string::npos ? std::string::npos : after + 1 - from);
            }
        EXPECT_EQ(said, "");
    }

    test::TempDir dir;
    test::Nginx nginx;
};

// One row each, run as a test of its own: each encodes, segments, copies
// and records its stream.
struct CorpusCase {
    const char* name;
    const char* script;  // writes all.m3u8
    // Audio an encoder flushed past the listed end of the part before a
    // discontinuity is left out, as the next part begins there.
    bool audioTrimmedAtBreak = false;
    // A part's own configuration, which its packets do not carry, put
    // in band ahead of its first picture: where ffmpeg's copy references
    // sets it never wrote.
    bool setsCarriedInBand = false;
    // What the run says of a track that ends before the others.
    const char* warning = nullptr;
};

const CorpusCase kCorpus[] = {
    // Tracks of other lengths: either may end first, in a transport
    // stream and in fragments.
    {"ts audio ends a second early", "video v 10; audio a 9; ts all -i v.mp4 -i a.m4a -map 0 -map 1"},
    {"ts video ends a second early", "video v 9; audio a 10; ts all -i v.mp4 -i a.m4a -map 0 -map 1"},
    {"fmp4 audio ends a second early", "video v 10; audio a 9; fmp4 all -i v.mp4 -i a.m4a -map 0 -map 1"},
    {"fmp4 video ends a second early", "video v 9; audio a 10; fmp4 all -i v.mp4 -i a.m4a -map 0 -map 1"},
    // An encoder whose pictures begin after its sound.
    {"ts video starts 2.5 s late",
     "video v 8; audio a 10; ts all -itsoffset 2.5 -i v.mp4 -i a.m4a -map 0 -map 1"},
    {"ts video starts 1 s late",
     "video v 9; audio a 10; ts all -itsoffset 1 -i v.mp4 -i a.m4a -map 0 -map 1"},
    {"fmp4 video starts 2.5 s late",
     "video v 8; audio a 10; fmp4 all -itsoffset 2.5 -i v.mp4 -i a.m4a -map 0 -map 1"},
    {"ts audio starts 1.5 s late",
     "video v 10; audio a 8; ts all -i v.mp4 -itsoffset 1.5 -i a.m4a -map 0 -map 1"},
    // Sound that ends seconds before the pictures (credits without
    // sound, a trimmed track), whatever the segments' length.
    {"ts audio 3 s short", "video v 12; audio a 9; ts all -i v.mp4 -i a.m4a -map 0 -map 1", false, false,
     "'s audio ends at 9.0"},
    {"ts audio 5 s short in 1-second segments",
     "video v 12; audio a 7; SEGMENT=1 ts all -i v.mp4 -i a.m4a -map 0 -map 1", false, false,
     "'s audio ends at 7.0"},
    {"ts audio 8 s short in 6-second segments",
     "video v 18; audio a 10; SEGMENT=6 ts all -i v.mp4 -i a.m4a -map 0 -map 1", false, false,
     "'s audio ends at 10.0"},
    {"fmp4 audio 3 s short", "video v 12; audio a 9; fmp4 all -i v.mp4 -i a.m4a -map 0 -map 1", false, false,
     "'s audio ends at 9.0"},
    {"fmp4 audio 5 s short in 1-second segments",
     "video v 12; audio a 7; SEGMENT=1 fmp4 all -i v.mp4 -i a.m4a -map 0 -map 1", false, false,
     "'s audio ends at 7.0"},
    {"fmp4 audio 8 s short in 4-second segments",
     "video v 18; audio a 10; SEGMENT=4 fmp4 all -i v.mp4 -i a.m4a -map 0 -map 1", false, false,
     "'s audio ends at 10.0"},
    {"ts video stops at 16 of 40 s", "video v 16; audio a 40; ts all -i v.mp4 -i a.m4a -map 0 -map 1", false,
     false, "'s video ends at 16.0"},
    // Sequence parameter sets that change midway without changing the
    // picture size: colour description, level, profile, set id.
    {"ts h264 settings change within one run",
     "clip p1 4; clip p2 4 -preset veryfast -x264-params sps-id=3 -level 4.0 -colorspace bt709 "
     "-color_primaries bt709 -color_trc bt709; printf 'file p1.ts\\nfile p2.ts\\n' > l.txt; "
     "ts all -f concat -i l.txt -map 0"},
    {"ts h265 settings change within one run",
     "clip p1 4 -c:v libx265 -x265-params log-level=error; "
     "clip p2 4 -c:v libx265 -x265-params log-level=error:level-idc=4.1 -colorspace bt709 "
     "-color_primaries bt709 -color_trc bt709; printf 'file p1.ts\\nfile p2.ts\\n' > l.txt; "
     "ts all -f concat -i l.txt -map 0"},
    // Other encoder settings: B-frames and open GOPs, mono 44.1 kHz
    // audio in 1-second segments.
    {"ts h264 with B-frames and open GOPs",
     "clip p 8 -preset fast -x264-params bframes=3:open-gop=1; ts all -i p.ts -map 0"},
    {"ts mono 44.1 kHz audio in 1-second segments",
     "clip p 8 -g 25 -ac 1 -ar 44100; "
     "ff -i p.ts -map 0 -c copy -f hls -hls_time 1 -hls_playlist_type vod -hls_segment_filename 's%d.ts' "
     "all.m3u8"},
    // An ad break of the same picture size but other encoder settings.
    {"ts h264 settings change behind a discontinuity",
     "clip p1 6; clip p2 4 -preset veryfast -x264-params sps-id=1 -profile:v high -level 3.1; "
     "ts one -i p1.ts -map 0; ts two -i p2.ts -map 0; "
     "{ sed '/ENDLIST/d' one.m3u8; echo '#EXT-X-DISCONTINUITY'; grep -v '^#EXT-X-[VTMP]\\|^#EXTM3U' "
     "two.m3u8; } > all.m3u8",
     true},
    {"fmp4 h264 settings change behind a discontinuity",
     "enc() { n=$1; shift; ff -f lavfi -i testsrc2=size=320x180:rate=25:duration=4 -f lavfi "
     "-i sine=sample_rate=48000:duration=4 -c:v libx264 -preset ultrafast -g 50 -pix_fmt yuv420p -c:a aac "
     "\"$@\" -f hls -hls_time 2 -hls_playlist_type vod -hls_segment_type fmp4 -hls_fmp4_init_filename "
     "$n-init.mp4 -hls_segment_filename \"$n%d.m4s\" $n.m3u8; }; "
     "enc one; enc two -preset veryfast -x264-params sps-id=1 -profile:v high -level 3.1; "
     "{ sed '/ENDLIST/d' one.m3u8; echo '#EXT-X-DISCONTINUITY'; "
     "grep -v '^#EXT-X-[VTP]\\|^#EXTM3U\\|^#EXT-X-MEDIA-SEQ' two.m3u8; } > all.m3u8",
     true, true},
};

void PrintTo(const CorpusCase& c, std::ostream* out) {
    *out << c.name;
}

class LegitimateStreamTest : public RecordingCorpusTest, public ::testing::WithParamInterface<CorpusCase> {};

TEST_P(LegitimateStreamTest, RecordsThePacketsFfmpegCopies) {
    const CorpusCase& c = GetParam();
    std::string folder = c.name;
    for (char& ch : folder)
        if (ch == ' ' || ch == '.') ch = '-';
    make(folder, c.script);
    if (HasFatalFailure()) return;
    const std::string url = nginx.url("/" + folder + "/all.m3u8");
    const fs::path reference = dir / (folder + "-ffmpeg.mp4");
    auto copy = ffmpeg({"-i", url, "-map", "0", "-c", "copy", reference.string()});
    ASSERT_EQ(copy.status, 0) << copy.err;

    auto run = record({"--out=" + folder + ".mp4", url});
    EXPECT_EQ(run.status, 0) << run.err << run.out;
    const fs::path output = dir / "out" / (folder + ".mp4");
    ASSERT_TRUE(fs::exists(output)) << "nothing published";
    // One line per stream: video, then audio.
    const std::string recorded = streamHashes(output), copied = streamHashes(reference);
    auto line = [](const std::string& text, int n) {
        std::size_t at = 0;
        for (int k = 0; k < n && at != std::string::npos; ++k) at = text.find('\n', at) + 1;
        return text.substr(at, text.find('\n', at) - at);
    };
    test::MediaProbe ours(output), theirs(reference);
    if (c.setsCarriedInBand)
        EXPECT_EQ(ours.times(ours.stream("video")).size(), theirs.times(theirs.stream("video")).size());
    else
        EXPECT_EQ(line(recorded, 0), line(copied, 0));
    if (c.audioTrimmedAtBreak)
        EXPECT_EQ(ours.times(ours.stream("audio")).size() + 1, theirs.times(theirs.stream("audio")).size());
    else
        EXPECT_EQ(line(recorded, 1), line(copied, 1));
    auto decoded = ffmpeg({"-i", output.string(), "-f", "null", "-"});
    EXPECT_EQ(decoded.status, 0);
    EXPECT_EQ(decoded.err, "");
    if (c.warning) EXPECT_NE((run.out + run.err).find(c.warning), std::string::npos) << run.out << run.err;
}

INSTANTIATE_TEST_SUITE_P(Corpus, LegitimateStreamTest, ::testing::ValuesIn(kCorpus),
                         [](const ::testing::TestParamInfo<CorpusCase>& info) {
                             std::string name = info.param.name;
                             for (char& ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return name;
                         });

// A start time on a stream of open GOPs: a segment's first key frame is
// followed by pictures shown before it that refer to the GOP before the
// cut. The recording leaves them out, as a copy from a key frame does, and
// every picture it keeps decodes as the source's does.
TEST_F(RecordingCorpusTest, ACutIntoOpenGopsKeepsOnlyPicturesThatDecode) {
    make("open-gop",
         "clip p 20 -g 25 -preset fast -x264-params bframes=3:open-gop=1:b-pyramid=none; "
         "ts all -i p.ts -map 0");
    if (HasFatalFailure()) return;
    const std::string url = nginx.url("/open-gop/all.m3u8");
    const auto source = pictures(url);
    ASSERT_EQ(source.size(), 500u);
    struct Range {
        int start, end;
    };
    for (const Range r : {Range{3, 0}, Range{3, 9}, Range{4, 10}}) {
        const std::string name = "open-" + std::to_string(r.start) + "-" + std::to_string(r.end);
        SCOPED_TRACE(name);
        std::vector<std::string> args = {"--out=" + name + ".mp4",
                                         "--media-start-time=" + std::to_string(r.start)};
        if (r.end) args.push_back("--media-end-time=" + std::to_string(r.end));
        args.push_back(url);
        auto run = record(args);
        ASSERT_EQ(run.status, 0) << run.err << run.out;
        const fs::path output = dir / "out" / (name + ".mp4");
        const int seconds = (r.end ? r.end : 20) - r.start;
        expectPicturesOfTheSource(output, source, static_cast<std::size_t>((seconds - 1) * 25));
        // It begins with its key frame: no picture is shown before it.
        test::MediaProbe probe(output);
        const auto shown = probe.times(probe.stream("video"));
        ASSERT_FALSE(shown.empty());
        EXPECT_EQ(*std::min_element(shown.begin(), shown.end()), shown.front());
    }
}

// Start times on streams packaged as on-demand video often is, by
// segmenting an MP4 or Matroska file without re-encoding: the file's header
// holds the parameter sets, which go in band only ahead of instantaneous
// refreshes, so that with open GOPs (key frames that are none) no segment
// but the first carries them; and segments cut by time begin between key
// frames. The recording borrows the sets a reader of the whole stream holds
// at the cut and begins at the first picture that decodes: every picture it
// keeps decodes as the source's does, and it keeps every picture ffmpeg's
// copy from the same start time keeps. Where no segment before the cut
// carries sets that decode its pictures, the recording fails.
struct CutRange {
    int start, end;
};
struct PackagedCut {
    const char* name;
    std::string script;  // writes all.m3u8 from a 20-second file
    int gop;             // seconds between key frames
    std::vector<CutRange> ranges;
    // ffmpeg's copy takes the sets of the presentation's first segment,
    // which are not those of a later part.
    bool comparedWithFfmpeg = true;
    // What the recording's pictures are a run of, and how many it has.
    std::string source = "all.m3u8";
    std::size_t sourcePictures = 500;
    const char* size = "320x180";
    bool fails = false;
};

void PrintTo(const PackagedCut& c, std::ostream* out) {
    *out << c.name;
}

std::vector<PackagedCut> packagedCuts() {
    // Two 10-second open-GOP encodes, a.mp4 then b.mp4, each packaged from
    // its file and their playlists joined as timestamps run on: without a
    // discontinuity tag.
    const std::string joined =
        "film a.mp4 10 -g 25 -x264-params bframes=3:open-gop=1 $A; "
        "film b.mp4 10 -g 25 -x264-params bframes=3:open-gop=1 $B; "
        "ts one -i a.mp4 -map 0; ts two -i b.mp4 -map 0 -output_ts_offset 10; "
        "{ sed '/ENDLIST/d' one.m3u8; grep -v '^#EXT-X-[VTMP]\\|^#EXTM3U' two.m3u8; } > all.m3u8";
    const std::string splitByTime =
        "ff -i f.mp4 -c copy -f hls -hls_time 2 -hls_flags split_by_time -hls_playlist_type vod "
        "-hls_segment_filename 's%d.ts' all.m3u8";
    return {
        {"open GOPs from an MP4 file",
         "film f.mp4 20 -g 25 -x264-params bframes=3:open-gop=1; ts all -i f.mp4 -map 0",
         1,
         {{3, 0}, {3, 9}, {5, 11}}},
        {"open GOPs from a Matroska file",
         "film f.mkv 20 -g 25 -x264-params bframes=3:open-gop=1; ts all -i f.mkv -map 0",
         1,
         {{3, 0}, {3, 9}, {5, 11}}},
        {"4-second GOPs in 2-second segments",
         "film f.mp4 20 -g 100 -keyint_min 100 -sc_threshold 0 -x264-params bframes=3; " + splitByTime,
         4,
         {{3, 0}, {3, 9}, {7, 15}}},
        {"4-second open GOPs in 2-second segments",
         "film f.mp4 20 -g 100 -keyint_min 100 -sc_threshold 0 -x264-params bframes=3:open-gop=1; " +
             splitByTime,
         4,
         {{3, 0}, {7, 15}}},
        // Such a file after a part of other encoder settings: the sets
        // are those of the cut's own part.
        {"open GOPs from an MP4 file behind a discontinuity",
         "clip p1 6 -x264-params sps-id=1 -profile:v high; "
         "film f.mp4 14 -g 25 -x264-params bframes=3:open-gop=1; ts one -i p1.ts -map 0; ts two -i f.mp4 "
         "-map 0; "
         "{ sed '/ENDLIST/d' one.m3u8; echo '#EXT-X-DISCONTINUITY'; grep -v '^#EXT-X-[VTMP]\\|^#EXTM3U' "
         "two.m3u8; } > all.m3u8",
         1,
         {{9, 0}, {9, 15}},
         false},
        // The second encode's sets are in its first segment only.
        {"two encodes of other picture sizes joined",
         "A='-s 480x270' B='-s 640x360'; " + joined,
         1,
         {{13, 0}, {13, 17}},
         false,
         "b.mp4",
         250,
         "640x360"},
        {"two encodes of other profiles joined",
         "A='-profile:v main' B='-profile:v high'; " + joined,
         1,
         {{13, 0}},
         false,
         "b.mp4",
         250},
        // Only the first encode's sets are left before the cut.
        {"two encodes joined without the second's first segment",
         "A='-s 480x270' B='-s 640x360'; " + joined + "; sed -i '$!N;/\\ntwo0\\.ts$/d;P;D' all.m3u8",
         1,
         {{11, 0}},
         false,
         "b.mp4",
         250,
         "640x360",
         true},
    };
}

class PackagedFileCutTest : public RecordingCorpusTest, public ::testing::WithParamInterface<PackagedCut> {};

TEST_P(PackagedFileCutTest, KeepsOnlyPicturesThatDecode) {
    const PackagedCut& c = GetParam();
    std::string folder = c.name;
    for (char& ch : folder)
        if (ch == ' ') ch = '-';
    make(folder, c.script);
    if (HasFatalFailure()) return;
    const std::string url = nginx.url("/" + folder + "/all.m3u8");
    const auto source = pictures(nginx.url("/" + folder + "/" + c.source));
    ASSERT_EQ(source.size(), c.sourcePictures);
    for (const CutRange r : c.ranges) {
        const std::string name = folder + "-" + std::to_string(r.start) + "-" + std::to_string(r.end);
        SCOPED_TRACE(name);
        std::vector<std::string> args = {"--out=" + name + ".mp4",
                                         "--media-start-time=" + std::to_string(r.start)};
        if (r.end) args.push_back("--media-end-time=" + std::to_string(r.end));
        args.push_back(url);
        auto run = record(args);
        const fs::path output = dir / "out" / (name + ".mp4");
        if (c.fails) {
            EXPECT_NE(run.status, 0);
            EXPECT_NE((run.out + run.err).find("Media remux failed"), std::string::npos)
                << run.err << run.out;
            EXPECT_FALSE(fs::exists(output));
            continue;
        }
        EXPECT_EQ(run.status, 0) << run.err << run.out;
        if (run.status != 0) continue;
        const int seconds = (r.end ? r.end : 20) - r.start;
        // Pyramid B-frames: a later picture unmarks a reference picture
        // that led into the first key frame and was left out, which
        // the decoder notes; it decodes every picture all the same.
        expectPicturesOfTheSource(output, source, static_cast<std::size_t>((seconds - c.gop - 1) * 25),
                                  "mmco: unref short failure");
        test::MediaProbe probe(output);
        EXPECT_GE(probe.stream("audio"), 0);
        const auto& video = probe.streamInfo("video");
        EXPECT_EQ(
            std::to_string(video["width"].get<int>()) + "x" + std::to_string(video["height"].get<int>()),
            c.size);
        // Its video begins with a key frame, and no picture is shown before it.
        auto flags =
            test::runProgram("/usr/bin/ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                                  "packet=flags", "-of", "csv=p=0", output.string()});
        EXPECT_EQ(flags.out.substr(0, 1), "K");
        const auto shown = probe.times(probe.stream("video"));
        ASSERT_FALSE(shown.empty());
        EXPECT_EQ(*std::min_element(shown.begin(), shown.end()), shown.front());
        if (r.end || !c.comparedWithFfmpeg) continue;
        // ffmpeg's copy begins at the first key frame from the start
        // time on, ours at the first of the segment that holds it.
        const fs::path reference = dir / (name + "-ffmpeg.mp4");
        auto copy = ffmpeg(
            {"-ss", std::to_string(r.start), "-i", url, "-map", "0", "-c", "copy", reference.string()});
        ASSERT_EQ(copy.status, 0) << copy.err;
        const auto ours = pictures(output.string()), theirs = pictures(reference.string());
        ASSERT_FALSE(theirs.empty());
        ASSERT_GE(ours.size(), theirs.size());
        EXPECT_TRUE(std::equal(theirs.begin(), theirs.end(),
                               ours.end() - static_cast<std::ptrdiff_t>(theirs.size())));
    }
}

INSTANTIATE_TEST_SUITE_P(Cuts, PackagedFileCutTest, ::testing::ValuesIn(packagedCuts()),
                         [](const ::testing::TestParamInfo<PackagedCut>& info) {
                             std::string name = info.param.name;
                             for (char& ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return name;
                         });

// An end time that falls inside a GOP with B-frames: a kept B-picture
// whose later reference lay past the end would decode wrong. Every kept
// picture decodes as the source's does.
TEST_F(RecordingCorpusTest, AnEndTimeKeepsEveryPictureWithWhatItRefersTo) {
    // Video in 4-second segments, audio in 1.5-second ones: the audio's
    // last segment ends the recording at 6 s, inside the video's second GOP.
    make("b-frames",
         "ff -f lavfi -i testsrc2=size=320x180:rate=25:duration=20 "
         "-f lavfi -i sine=sample_rate=48000:duration=20 -map 0:v -map 1:a -c:v libx264 -preset fast -g 100 "
         "-pix_fmt yuv420p -x264-params bframes=3 -c:a aac "
         "-f dash -use_template 1 -use_timeline 1 "
         "-adaptation_sets 'id=0,seg_duration=4,streams=v id=1,seg_duration=1.5,streams=a' manifest.mpd");
    if (HasFatalFailure()) return;
    const std::string url = nginx.url("/b-frames/manifest.mpd");
    auto run = record({"--out=cut.mp4", "--media-end-time=5", url});
    ASSERT_EQ(run.status, 0) << run.err << run.out;
    expectPicturesOfTheSource(dir / "out" / "cut.mp4", pictures(url), 140);
    test::MediaProbe probe(dir / "out" / "cut.mp4");
    EXPECT_GE(probe.stream("audio"), 0);
}

// A range with only a start records everything from the segment that
// holds it to the presentation's end: the packets a copy of those
// segments holds, the last pictures (B-frames run past the listed end)
// and audio frames too.
TEST_F(RecordingCorpusTest, AStartTimeAloneKeepsEverythingToTheEnd) {
    make("start-only",
         "clip p 12 -preset fast; ts all -i p.ts -map 0; "
         "{ head -n 5 all.m3u8; tail -n +8 all.m3u8; } > from.m3u8");
    if (HasFatalFailure()) return;
    const fs::path reference = dir / "start-only-ffmpeg.mp4";
    auto copy =
        ffmpeg({"-i", nginx.url("/start-only/from.m3u8"), "-map", "0", "-c", "copy", reference.string()});
    ASSERT_EQ(copy.status, 0) << copy.err;
    auto run = record({"--out=start.mp4", "--media-start-time=3", nginx.url("/start-only/all.m3u8")});
    ASSERT_EQ(run.status, 0) << run.err << run.out;
    EXPECT_EQ(streamHashes(dir / "out" / "start.mp4"), streamHashes(reference));
}

// A segmenter that cuts one transport stream between its packets leaves an
// audio packet running on from one segment into the next. With an end time
// the next segment is not taken: the packet runs on outside the recording,
// which is no cut.
TEST_F(RecordingCorpusTest, APacketRunningOnIntoASegmentNotTakenIsNoCut) {
    ASSERT_TRUE(test::writeSpanningPlaylist(nginx.root() / "spanning"));
    auto run = record({"--out=first.mp4", "--media-end-time=2", nginx.url("/spanning/all.m3u8")});
    ASSERT_EQ(run.status, 0) << run.err << run.out;
    test::MediaProbe probe(dir / "out" / "first.mp4");
    EXPECT_GE(probe.stream("video"), 0);
    EXPECT_GE(probe.stream("audio"), 0);
    EXPECT_NEAR(probe.duration(), 2, 0.2);
}

}  // namespace
}  // namespace quarn::media
