/*
 * Tests RemuxInput and the free functions beside it against media fixture files and bytes built in
 * the tests. A RemuxInput is built from plain paths or SegmentRecords plus the fixture's shared
 * stop flag, opened with open() or nextRun(), and drained with readPacket() until that returns a
 * negative code. readAll and packetsOf record what came out, so reads of the same media by
 * different routes can be compared packet for packet. The last tests call probeContainer,
 * readTimestampMap, readId3, sameCodecParameters and inBandSequenceSets directly, on files written
 * to a temporary directory or on byte strings.
 */
#include <gtest/gtest.h>

#include "media/RemuxInput.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "support/MediaFixtures.h"
#include "support/TempDir.h"

namespace quarn::media {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Fixture paths are relative to the directory test::mediaFixtures() returns; SetUp skips the
// fixture tests when that is empty.
std::string fixture(const std::string& path) {
    return (test::mediaFixtures() / path).string();
}

// Returns the message of the std::exception f throws, or an empty string if f returns normally, so
// tests can compare error texts with EXPECT_EQ; exceptions not derived from std::exception pass
// through.
std::string errorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// Every segment lasts 2000 and its number is start divided by 2000, so starts 0, 2000 and 4000
// give numbers 0, 1 and 2; a nonzero offset goes to timeOffset, which the layout test uses to put
// a segment on another time line.
SegmentRecord hlsSegment(const std::string& path, std::int64_t start, std::int64_t offset = 0) {
    SegmentRecord s;
    s.path = path;
    s.start = start;
    s.duration = 2000;
    s.number = start / 2000;
    s.timeOffset = offset;
    s.hls = true;
    return s;
}

// Packets and the first timestamp of every stream until the input ends.
struct Read {
    int packets = 0;
    // The negative code that ended reading, such as AVERROR_EOF or AVERROR_EXIT.
    int end = 0;
    // Indexed by stream; AV_NOPTS_VALUE stays where a stream delivered no packet.
    std::vector<std::int64_t> firstPts;
};

// The input must already be open, since the vector is sized from format->nb_streams on entry.
Read readAll(RemuxInput& input) {
    Read read;
    read.firstPts.assign(input.format->nb_streams, AV_NOPTS_VALUE);
    for (;;) {
        int result = input.readPacket();
        if (result < 0) {
            read.end = result;
            return read;
        }
        ++read.packets;
        auto& first = read.firstPts[static_cast<std::size_t>(input.packet->stream_index)];
        // Only the first packet of a stream sets its entry; if that packet's pts is itself
        // AV_NOPTS_VALUE, the next packet of the stream gets the chance.
        if (first == AV_NOPTS_VALUE) first = input.packet->pts;
    }
}

class RemuxInputTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Every test of this fixture reads fixture media, so without it the test is skipped
        // instead of failing.
        if (test::mediaFixtures().empty()) GTEST_SKIP() << "needs ffmpeg (Debian package ffmpeg)";
    }
    // Shared by every RemuxInput a test builds; setting it makes reading end with AVERROR_EXIT, as
    // AStopEndsReading checks.
    std::atomic<bool> stop{false};
    TempDir dir;
};

TEST_F(RemuxInputTest, FilesAreReadAsOneStream) {
    const std::string whole = test::readFile(fixture("hls_ts/v0_0.ts"));
    // Cut inside a transport stream packet, so that no file is a stream of its own.
    test::writeFile(dir / "a", whole.substr(0, 1001));
    // 1001 bytes is five 188-byte transport stream packets plus 61 bytes of a sixth.
    test::writeFile(dir / "b", whole.substr(1001));
    RemuxInput joined("video", {(dir / "a").string(), (dir / "b").string()}, stop);
    RemuxInput single("video", {fixture("hls_ts/v0_0.ts")}, stop);
    joined.open();
    single.open();
    auto a = readAll(joined);
    auto b = readAll(single);
    EXPECT_EQ(a.end, AVERROR_EOF);
    EXPECT_GT(a.packets, 50);
    // Equal packet counts and equal first timestamps per stream against the uncut file show the
    // cut between a and b does not reach the demuxer.
    EXPECT_EQ(a.packets, b.packets);
    EXPECT_EQ(a.firstPts, b.firstPts);

    // Seeks address the joined stream: its size, the first byte of the
    // second file, and nothing past the end.
    AVIOContext* io = joined.format->pb;
    const auto size = static_cast<std::int64_t>(whole.size());
    EXPECT_EQ(avio_size(io), size);
    // 1001 lands on the first byte of b, and 5 then seeks back into a, so seeks cross the boundary
    // in both directions.
    ASSERT_EQ(avio_seek(io, 1001, SEEK_SET), 1001);
    EXPECT_EQ(avio_r8(io), static_cast<unsigned char>(whole[1001]));
    ASSERT_EQ(avio_seek(io, 5, SEEK_SET), 5);
    EXPECT_EQ(avio_r8(io), static_cast<unsigned char>(whole[5]));
    // One byte past the joined size must be refused with a negative code.
    EXPECT_LT(avio_seek(io, size + 1, SEEK_SET), 0);
}

TEST_F(RemuxInputTest, ConsecutiveSegmentsFormOneRunAndAChangedLayoutIsRefused) {
    std::vector<SegmentRecord> segments = {hlsSegment(fixture("hls_ts/v0_0.ts"), 0),
                                           hlsSegment(fixture("hls_ts/v0_1.ts"), 2000),
                                           hlsSegment(fixture("hls_ts/v0_2.ts"), 4000)};
    RemuxInput run("muxed", segments, stop);
    // All three segments are consecutive on one time line, so the first run takes them all.
    ASSERT_TRUE(run.nextRun());
    EXPECT_EQ(run.format->nb_streams, 2u);
    EXPECT_EQ(run.runStart, 0);
    EXPECT_EQ(run.runEnd, 2000000);
    auto all = readAll(run);
    // No segments remain, so no further run opens.
    EXPECT_FALSE(run.nextRun());

    // Summing the counts of each file read alone checks that joining the three neither loses nor
    // repeats packets.
    int separately = 0;
    for (const auto& s : segments) {
        RemuxInput one("muxed", {s.path}, stop);
        one.open();
        separately += readAll(one).packets;
    }
    EXPECT_EQ(all.packets, separately);

    // Another time line starts a new run, whose 160x90 video cannot be
    // appended to the 320x180 one without re-encoding.
    RemuxInput changed(
        "muxed", {hlsSegment(fixture("hls_ts/v0_0.ts"), 0), hlsSegment(fixture("hls_ts/v1_1.ts"), 2000, 1)},
        stop);
    // v1_1 carries timeOffset 1, so the first run holds v0_0 alone and succeeds, and the second
    // throws on the changed layout.
    ASSERT_TRUE(changed.nextRun());
    EXPECT_EQ(errorOf([&] { changed.nextRun(); }),
              "Media codec parameters changed; lossless concatenation is unavailable");
}

TEST_F(RemuxInputTest, SubtitleRunsCarryTheirTimestampMap) {
    std::vector<SegmentRecord> segments = {hlsSegment(fixture("vtt/s0.vtt"), 10000),
                                           hlsSegment(fixture("vtt/s1.vtt"), 12000)};
    RemuxInput input("subtitle", segments, stop);
    // The expected runStart values, 0 and 2000000, match the segment starts 10000 and 12000 less
    // this base, scaled by 1000.
    input.periodBase = 10000;
    struct Expected {
        std::int64_t timestampBase, runStart, firstCueMs;
        const char* text;
    };
    // s0: MPEGTS 900000 (10 s) with LOCAL 0; s1: the same MPEGTS with LOCAL 2 s.
    for (const auto& e : {Expected{10000000, 0, 500, "first"}, Expected{8000000, 2000000, 2500, "second"}}) {
        SCOPED_TRACE(e.text);
        // Each vtt file forms a run of its own, with its own timestamp base: 10 s for s0, and 10 s
        // less its 2 s LOCAL for s1.
        ASSERT_TRUE(input.nextRun());
        EXPECT_TRUE(input.isWebVtt);
        EXPECT_EQ(input.timestampBase, e.timestampBase);
        EXPECT_EQ(input.runStart, e.runStart);
        ASSERT_EQ(input.readPacket(), 0);
        const AVRational base = input.format->streams[0]->time_base;
        // The cue's pts is rescaled from the stream time base to milliseconds before comparing.
        EXPECT_EQ(av_rescale_q(input.packet->pts, base, AVRational{1, 1000}), e.firstCueMs);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(input.packet->data),
                              static_cast<std::size_t>(input.packet->size)),
                  e.text);
    }
    EXPECT_FALSE(input.nextRun());

    // A transport stream carries no WebVTT, so a subtitle run over it must be refused with this
    // message.
    RemuxInput audio("subtitle", {hlsSegment(fixture("hls_ts/v0_0.ts"), 0)}, stop);
    EXPECT_EQ(errorOf([&] { audio.nextRun(); }), "Selected subtitle format cannot be remuxed");
}

TEST_F(RemuxInputTest, AStopEndsReading) {
    RemuxInput input("muxed",
                     {hlsSegment(fixture("hls_ts/v0_0.ts"), 0), hlsSegment(fixture("hls_ts/v0_1.ts"), 2000),
                      hlsSegment(fixture("hls_ts/v0_2.ts"), 4000)},
                     stop);
    ASSERT_TRUE(input.nextRun());
    // One packet is read first, so the stop lands in the middle of the run and not before reading
    // starts.
    ASSERT_EQ(input.readPacket(), 0);
    stop = true;
    // The next readPacket after the stop ends with AVERROR_EXIT instead of reading on to the end.
    EXPECT_EQ(readAll(input).end, AVERROR_EXIT);
}

// Every packet as read: stream, times, flags and bytes; what ended the reading in `end`.
std::vector<std::string> packetsOf(RemuxInput& input, int& end) {
    std::vector<std::string> packets;
    // Stops at the first nonzero result and leaves it in end for the caller to check.
    while ((end = input.readPacket()) == 0) {
        const AVPacket& p = *input.packet;
        // Packet bytes are appended raw, so two reads compare equal only when their data matches
        // as well as stream, timestamps and flags.
        packets.push_back(
            std::to_string(p.stream_index) + " " + std::to_string(p.pts) + " " + std::to_string(p.dts) + " " +
            std::to_string(p.flags) + " " +
            std::string(reinterpret_cast<const char*>(p.data), static_cast<std::size_t>(p.size)));
    }
    return packets;
}

// A run read while its segments are committed one by one reads what it
// reads once they all are; one whose segment never comes ends, as does one
// that is stopped while it waits.
TEST_F(RemuxInputTest, ARunReadWhileItsSegmentsArriveReadsWhatItReadsAfterThem) {
    struct Case {
        const char* name;
        const char* init;
        std::vector<const char*> files;
    };
    const Case cases[] = {
        {"transport stream", "", {"hls_ts/v0_0.ts", "hls_ts/v0_1.ts", "hls_ts/v0_2.ts"}},
        {"fragments",
         "dash_timeline/init-stream0.m4s",
         {"dash_timeline/chunk-stream0-00001.m4s", "dash_timeline/chunk-stream0-00002.m4s",
          "dash_timeline/chunk-stream0-00003.m4s"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<SegmentRecord> committed;
        for (const char* file : c.files) {
            // Starts of 0, 2000 and 4000 follow from the count so far, matching hlsSegment's
            // duration of 2000.
            committed.push_back(
                hlsSegment(fixture(file), static_cast<std::int64_t>(committed.size()) * 2000));
            committed.back().track = "t";
            // Only the fragment case has an init segment; an empty init string leaves it unset.
            if (*c.init) committed.back().init = fixture(c.init);
        }
        RemuxInput after("muxed", committed, stop);
        // streamed is set here and on the inputs below, so the reading made while segments arrive
        // is compared with one made the same way.
        after.streamed = true;
        ASSERT_TRUE(after.nextRun());
        int end = 0;
        // The reference reading over the committed files must yield packets and end with
        // AVERROR_EOF.
        const auto expected = packetsOf(after, end);
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(end, AVERROR_EOF);

        // Planned copies keep the timing fields, but paths are cleared and any init is replaced,
        // so the committed files are named only in the records posted to the board.
        std::vector<SegmentRecord> planned = committed;
        for (auto& p : planned) {
            p.path.clear();
            if (!p.init.empty()) p.init = "planned";
        }
        // Two rounds: every segment posted, then all but the last before finish().
        for (const std::size_t posted : {committed.size(), committed.size() - 1}) {
            SegmentBoard board;
            // Posting with 20 ms pauses makes the input reach segments before they arrive;
            // finish() is called in both rounds, after the last post.
            std::jthread fetch([&] {
                for (std::size_t i = 0; i < posted; ++i) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    board.post(committed[i]);
                }
                board.finish();
            });
            // By reverse declaration order, during is destroyed first, then fetch joins, then
            // board goes.
            RemuxInput during("muxed", planned, stop, &board);
            during.streamed = true;
            ASSERT_TRUE(during.nextRun());
            const auto read = packetsOf(during, end);
            if (posted == committed.size()) {
                EXPECT_TRUE(read == expected) << read.size() << " packets of " << expected.size();
                EXPECT_EQ(end, AVERROR_EOF);
            } else {
                // Not taken for the end of the track.
                EXPECT_LT(read.size(), expected.size());
                EXPECT_NE(end, AVERROR_EOF);
            }
        }
    }

    // This board is never posted to or finished, so only the stopper thread, which sets the flag
    // after 50 ms, can end the wait and make nextRun throw.
    SegmentBoard never;
    std::vector<SegmentRecord> planned = {hlsSegment("", 0)};
    std::jthread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        stop = true;
    });
    RemuxInput waiting("muxed", planned, stop, &never);
    EXPECT_EQ(errorOf([&] { waiting.nextRun(); }), "Media finalization interrupted");
}

TEST_F(RemuxInputTest, ProbeAcceptsOnlyListedContainers) {
    // A PCM WAVE file: a container FFmpeg reads, but no HLS or DASH one.
    std::string wave = "RIFF";
    // Appends v little-endian in `bytes` bytes, the order RIFF uses for its integers.
    auto le = [&](std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) wave += static_cast<char>(v >> (8 * i));
    };
    // The RIFF size counts the 36 bytes of WAVE, fmt and data headers after this field plus the
    // 8000 sample bytes.
    le(36 + 8000, 4);
    wave += "WAVEfmt ";
    // A 16-byte fmt chunk: PCM format 1, one channel, 8000 samples and 8000 bytes per second,
    // one-byte blocks, 8-bit samples.
    le(16, 4), le(1, 2), le(1, 2), le(8000, 4), le(8000, 4), le(1, 2), le(8, 2);
    wave += "data";
    le(8000, 4);
    // 8000 sample bytes, one second at the rate above.
    wave += std::string(8000, '\x80');
    test::writeFile(dir / "a.wav", wave);
    // 4096 repeated bytes, in no container format.
    test::writeFile(dir / "noise", std::string(4096, '\x5a'));
    struct Case {
        const char* name;
        std::string path;
        std::string init;
        bool ok;
    };
    const Case cases[] = {
        {"transport stream", fixture("hls_ts/v0_1.ts"), "", true},
        {"fragment after its init segment", fixture("hls_fmp4/s0_1.m4s"), fixture("hls_fmp4/init_0.mp4"),
         true},
        {"WAVE", (dir / "a.wav").string(), "", false},
        {"noise", (dir / "noise").string(), "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string error = errorOf([&] { probeContainer(c.path, c.init, true); });
        // An empty message means the probe accepted the file; WAVE is refused like noise although
        // FFmpeg can read it.
        EXPECT_EQ(error.empty(), c.ok) << error;
        if (!c.ok) {
            EXPECT_EQ(error, "Media does not have a recognizable container");
        }
    }
}

TEST(RemuxTimestampMap, Values) {
    struct Case {
        const char* name;
        const char* text;
        std::int64_t value;  // -1: refused
    };
    // MPEGTS counts at 90 kHz, so 900000 with LOCAL 0 gives 10 s, 10000000, and a LOCAL of 2 s
    // lowers that to 8000000; 8589934591, the largest 33-bit value, gives 95443717678 after
    // rounding. A map placed after the first cue is not read and gives 0.
    const Case cases[] = {
        {"MPEGTS first", "WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:900000,LOCAL:00:00:00.000\n\n", 10000000},
        {"LOCAL first", "WEBVTT\r\nX-TIMESTAMP-MAP=LOCAL:00:00:00.000,MPEGTS:900000\r\n\r\n", 10000000},
        {"LOCAL of two seconds", "WEBVTT\nX-TIMESTAMP-MAP=LOCAL:00:00:02.000,MPEGTS:900000\n", 8000000},
        {"largest MPEGTS", "WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:8589934591,LOCAL:00:00:00.000\n", 95443717678},
        {"no map", "WEBVTT\n\n00:00:00.000 --> 00:00:01.000\nX-TIMESTAMP-MAP=MPEGTS:1,LOCAL:0\n", 0},
        {"no LOCAL", "WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:900000\n", -1},
        {"MPEGTS beyond 33 bits", "WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:8589934592,LOCAL:00:00:00.000\n", -1},
        {"negative MPEGTS", "WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:-1,LOCAL:00:00:00.000\n", -1},
        {"bad LOCAL", "WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:1,LOCAL:soon\n", -1},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::writeFile(dir / "s.vtt", c.text);
        // A negative expectation marks a file that must throw; each case rewrites the same file.
        if (c.value < 0) {
            EXPECT_EQ(errorOf([&] { readTimestampMap((dir / "s.vtt").string()); }),
                      "Invalid HLS subtitle timestamp map");
        } else {
            EXPECT_EQ(readTimestampMap((dir / "s.vtt").string()), c.value);
        }
    }
}

// Writes v as four bytes of seven bits each, high bits first, the ID3 synchsafe form; v must fit
// in 28 bits.
std::string synchsafe(std::uint32_t v) {
    return {static_cast<char>((v >> 21) & 0x7f), static_cast<char>((v >> 14) & 0x7f),
            static_cast<char>((v >> 7) & 0x7f), static_cast<char>(v & 0x7f)};
}

// One PRIV frame whose NUL-terminated owner string is followed by the timestamp as eight
// big-endian bytes: 44 characters, the NUL and 8 bytes make 53.
std::string id3Tag(std::uint64_t timestamp, int version) {
    std::string owner = "com.apple.streaming.transportStreamTimestamp";
    owner += '\0';
    std::string value;
    for (int i = 7; i >= 0; --i) value += static_cast<char>(timestamp >> (8 * i));
    const std::string body = owner + value;  // 53 bytes
    // Version 4 frame sizes are synchsafe and version 3 ones plain big-endian; 53 is below 128, so
    // both give the same four bytes.
    std::string size = version >= 4 ? synchsafe(53) : std::string("\0\0\0\x35", 4);
    std::string frame = "PRIV" + size + std::string(2, '\0') + body;
    // Header: ID3, the version, a zero revision byte and a zero flags byte, then the frame size;
    // the frame is 4 + 4 + 2 + 53 = 63 bytes, so the whole tag is 73.
    return "ID3" + std::string{static_cast<char>(version), 0, 0} +
           synchsafe(static_cast<std::uint32_t>(frame.size())) + frame;
}

TEST(RemuxId3, PackedAudioTimestamp) {
    TempDir dir;
    struct Case {
        const char* name;
        std::string bytes;
        // Tag length, timestamp and whether a timestamp was found.
        std::tuple<std::int64_t, std::int64_t, bool> expected;
    };
    // 2^33 does not fit in 33 bits, so the tag's length is still reported but no timestamp;
    // without a tag every field is zero.
    const Case cases[] = {
        {"version 4", id3Tag(900000, 4) + "audio", {73, 900000, true}},
        {"version 3", id3Tag(123, 3) + "audio", {73, 123, true}},
        {"value of 2^33 ignored", id3Tag(1ULL << 33, 4) + "audio", {73, 0, false}},
        {"no tag", "audio bytes", {0, 0, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::writeFile(dir / "a.aac", c.bytes);
        EXPECT_EQ(readId3((dir / "a.aac").string()), c.expected);
    }
}

}  // namespace
}  // namespace quarn::media

namespace quarn::media {
namespace {

// Codec parameters as a demuxer reports them for one stream.
struct Parameters {
    // AAC is marked as audio and any other codec as video; width and height are set either way.
    explicit Parameters(AVCodecID codec, const std::string& extradata, int width = 320, int height = 180) {
        p = avcodec_parameters_alloc();
        p->codec_type = codec == AV_CODEC_ID_AAC ? AVMEDIA_TYPE_AUDIO : AVMEDIA_TYPE_VIDEO;
        p->codec_id = codec;
        p->width = width;
        p->height = height;
        // Extradata gets AV_INPUT_BUFFER_PADDING_SIZE zeroed bytes past its size, the padding
        // FFmpeg expects after such buffers; avcodec_parameters_free releases it with p.
        p->extradata = static_cast<std::uint8_t*>(av_malloc(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        std::memset(p->extradata, 0, extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE);
        std::memcpy(p->extradata, extradata.data(), extradata.size());
        p->extradata_size = static_cast<int>(extradata.size());
    }
    ~Parameters() { avcodec_parameters_free(&p); }
    AVCodecParameters* p;
};

TEST(RemuxCodecParameters, WhatDecodingDependsOn) {
    using namespace std::string_literals;
    const std::string sps = "\x67\x64\x00\x0c\xac\xd9\x41\x41\x9f\x9e\x10"s;
    const std::string pps = "\x68\xeb\xe3\xcb\x22\xc0"s;
    const std::string otherPps = "\x68\xeb\xe3\xcb\x22\xc1"s;
    const std::string four = "\x00\x00\x00\x01"s, three = "\x00\x00\x01"s;
    const std::string annexB = four + sps + four + pps;
    // Wraps the SPS and the given PPS in the ISO configuration form with two-byte lengths written
    // as char(0) and char(size), which needs sets shorter than 256 bytes.
    auto avcc = [&](const std::string& p) {
        return "\x01\x64\x00\x0c\xff\xe1"s + char(0) + char(sps.size()) + sps + "\x01"s + char(0) +
               char(p.size()) + p + "\xfc\xf8\xf8\x00"s;
    };
    struct Case {
        const char* name;
        Parameters a, b;
        bool same;
    };
    const Case cases[] = {
        // An encoder's segments differ only in the zero byte it pads after the PPS.
        {"trailing zero after the PPS", Parameters(AV_CODEC_ID_H264, annexB),
         Parameters(AV_CODEC_ID_H264, annexB + "\x00"s), true},
        {"three- and four-byte start codes", Parameters(AV_CODEC_ID_H264, annexB),
         Parameters(AV_CODEC_ID_H264, three + sps + three + pps), true},
        {"byte stream and ISO form", Parameters(AV_CODEC_ID_H264, annexB),
         Parameters(AV_CODEC_ID_H264, avcc(pps)), true},
        // A byte stream's sets travel with its packets, which carry them into the output.
        {"another PPS in a byte stream", Parameters(AV_CODEC_ID_H264, annexB),
         Parameters(AV_CODEC_ID_H264, four + sps + four + otherPps), true},
        {"another PPS in ISO form", Parameters(AV_CODEC_ID_H264, avcc(pps)),
         Parameters(AV_CODEC_ID_H264, avcc(otherPps)), false},
        {"another resolution", Parameters(AV_CODEC_ID_H264, annexB),
         Parameters(AV_CODEC_ID_H264, annexB, 160, 90), false},
        {"another codec", Parameters(AV_CODEC_ID_H264, annexB), Parameters(AV_CODEC_ID_HEVC, annexB), false},
        {"AAC configuration", Parameters(AV_CODEC_ID_AAC, "\x12\x10"s),
         Parameters(AV_CODEC_ID_AAC, "\x12\x10"s), true},
        {"another AAC configuration", Parameters(AV_CODEC_ID_AAC, "\x12\x10"s),
         Parameters(AV_CODEC_ID_AAC, "\x11\x90"s), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each pair is compared both ways, so the result must not depend on argument order.
        EXPECT_EQ(sameCodecParameters(*c.a.p, *c.b.p), c.same);
        EXPECT_EQ(sameCodecParameters(*c.b.p, *c.a.p), c.same);
    }
}

// The sequence parameter sets a packet carries in band, in either form,
// each without the zero bytes after it; picture sets and SEI are no
// sequence sets, and nothing after the first slice is read.
TEST(RemuxCodecParameters, SequenceSetsInBand) {
    using namespace std::string_literals;
    const std::string sps = "\x67\x64\x00\x0c\xac\xd9\x41"s;
    const std::string pps = "\x68\xeb\xe3\xcb"s;
    const std::string sei = "\x06\x05\x02\xaa\xbb\x80"s;
    const std::string idr = "\x65\x88\x84\x00\x21"s, later = "\x67\x42\x00\x1e\x99"s;
    const std::string vps = "\x40\x01\x0c\x01\xff"s, hevcSps = "\x42\x01\x01\x01\x60"s;
    const std::string hevcPps = "\x44\x01\xc1\x72"s, hevcSlice = "\x26\x01\xaf\x09"s;
    const std::string four = "\x00\x00\x00\x01"s, three = "\x00\x00\x01"s;
    // Prefixes each unit with its size as `size` big-endian bytes, the form a nonzero lengthSize
    // selects; lengthSize 0 selects start codes.
    auto lengths = [](int size, std::vector<std::string> units) {
        std::string out;
        for (const auto& unit : units) {
            for (int i = size - 1; i >= 0; --i) out += char(unit.size() >> (8 * i) & 0xff);
            out += unit;
        }
        return out;
    };
    struct Case {
        const char* name;
        AVCodecID codec;
        std::string packet;
        int lengthSize;
        std::vector<std::string> sets;
    };
    // In the length-past-the-end case a length of 0x1000 announces 4096 bytes where only one
    // follows, and that cut unit adds nothing; an AAC stream yields no sets even with start codes
    // in it.
    const Case cases[] = {
        {"byte stream",
         AV_CODEC_ID_H264,
         four + "\x09\xf0"s + four + sps + four + pps + three + sei + three + idr,
         0,
         {sps}},
        {"zeros after a unit",
         AV_CODEC_ID_H264,
         three + sps + "\x00\x00"s + four + pps + three + idr,
         0,
         {sps}},
        {"none before the slice", AV_CODEC_ID_H264, four + idr + three + later, 0, {}},
        {"no parameter sets", AV_CODEC_ID_H264, four + "\x41\x9a\x02"s, 0, {}},
        {"four-byte lengths", AV_CODEC_ID_H264, lengths(4, {sps, pps, idr, later}), 4, {sps}},
        {"two-byte lengths", AV_CODEC_ID_H264, lengths(2, {sei, sps, pps, idr}), 2, {sps}},
        {"a length past the end", AV_CODEC_ID_H264, lengths(4, {sps}) + "\x00\x00\x10\x00\x67"s, 4, {sps}},
        {"H.265 video and sequence sets",
         AV_CODEC_ID_HEVC,
         four + vps + four + hevcSps + four + hevcPps + four + hevcSlice,
         0,
         {vps, hevcSps}},
        {"another codec", AV_CODEC_ID_AAC, four + sps, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto* data = reinterpret_cast<const std::uint8_t*>(c.packet.data());
        EXPECT_EQ(inBandSequenceSets(c.codec, data, c.packet.size(), c.lengthSize), c.sets);
    }
}

}  // namespace
}  // namespace quarn::media
