#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "core/Json.h"
#include "media/CacheIndex.h"
#include "media/Digests.h"
#include "media/Finalise.h"
#include "support/MediaFixtures.h"
#include "support/MediaProbe.h"
#include "support/TempDir.h"

namespace quarn::media {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

constexpr const char* kFinaliseGid = "00000000000000aa";

using Probe = test::MediaProbe;

class FinaliseTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (test::mediaFixtures().empty()) GTEST_SKIP() << "needs ffmpeg (Debian package ffmpeg)";
        fs::create_directories(work);
    }
    // Copies a fixture into the cache folder and commits it as the client would.
    void commit(const std::string& fixture, const std::string& track, const std::string& type,
                std::int64_t number, std::int64_t start, bool hls, const std::string& init = "",
                std::int64_t period = 0, std::int64_t discontinuity = 0) {
        SegmentRecord s;
        s.period = period;
        s.track = track;
        s.type = type;
        s.number = number;
        s.start = start;
        s.duration = 2000;
        s.hls = hls;
        s.discontinuity = discontinuity;
        s.path = copy(fixture);
        if (!init.empty()) s.init = copy(init);
        ASSERT_TRUE(index.commitSegment(s));
    }
    std::string copy(const std::string& fixture) {
        const fs::path target =
            work / (std::to_string(copies++) + "-" + fs::path(fixture).filename().string());
        fs::copy_file(test::mediaFixtures() / fixture, target);
        return target.string();
    }
    void commitTs(int count = 3, std::int64_t period = 0) {
        for (int i = 0; i < count; ++i)
            commit("hls_ts/v0_" + std::to_string(i) + ".ts", "v0", "muxed", i, i * 2000, true, "", period);
    }
    void commitCues() {
        for (int i = 0; i < 3; ++i)
            commit("vtt_ts/s" + std::to_string(i) + ".vtt", "subs", "subtitle", i, i * 2000, true);
    }
    Finaliser finaliser(const std::string& format, OutputOptions options = {}) {
        index.save();
        options.format = format;
        return Finaliser(store, output.string(), work.string(), options, stop);
    }
    static int streamOf(const Probe& probe, const std::string& kind) {
        for (const auto& s : probe.json["streams"])
            if (s.value("codec_type", "") == kind) return s.value("index", 0);
        return -1;
    }
    static std::vector<double> cueStarts(const Probe& probe) {
        return probe.times(streamOf(probe, "subtitle"));
    }

    TempDir dir;
    fs::path work = dir.path() / "cache" / kFinaliseGid;
    fs::path output = dir.path() / "out.mp4";
    Store store{(dir.path() / "state").string(), kFinaliseGid};
    CacheIndex index{work.string(), store, false};
    std::atomic<bool> stop{false};
    int copies = 0;
};

TEST_F(FinaliseTest, TransportStreamSegmentsBecomeMp4AndMatroska) {
    commitTs();
    for (const std::string format : {"mp4", "mkv"}) {
        SCOPED_TRACE(format);
        output = dir.path() / ("out." + format);
        auto f = finaliser(format);
        const Publication publication = f.finalise(6000, false, false);
        ASSERT_TRUE(fs::exists(output));
        EXPECT_FALSE(fs::exists(f.staging()));
        EXPECT_EQ(publication.bytes, static_cast<std::int64_t>(fs::file_size(output)));
        // The row knows the published file.
        EXPECT_TRUE(f.recoverFinalisation());
        Probe probe(output);
        EXPECT_EQ(probe.kinds(), (std::vector<std::string>{"video", "audio"}));
        EXPECT_EQ(probe.json["streams"][0].value("codec_name", ""), "h264");
        EXPECT_EQ(probe.json["streams"][0].value("width", 0), 320);
        EXPECT_EQ(probe.json["streams"][1].value("codec_name", ""), "aac");
        EXPECT_NEAR(probe.duration(), 6.0, 1.0);
        EXPECT_NEAR(probe.times(0).front(), 0.0, 0.05);
        probe.expectNoGaps(0);
        probe.expectNoGaps(1);
        EXPECT_NE(probe.json["format"].value("format_name", "").find(format == "mkv" ? "matroska" : "mp4"),
                  std::string::npos);
        store.removePublication();
    }
}

TEST_F(FinaliseTest, FragmentedInitAndSegmentsOfVideoAndAudioBecomeOneMp4) {
    for (int i = 0; i < 3; ++i) {
        commit("hls_fmp4/s0_" + std::to_string(i) + ".m4s", "video", "video", i, i * 2000, true,
               "hls_fmp4/init_0.mp4");
        commit("hls_fmp4/s1_" + std::to_string(i) + ".m4s", "audio", "audio", i, i * 2000, true,
               "hls_fmp4/init_1.mp4");
    }
    finaliser("mp4").finalise(6000, false, false);
    Probe probe(output);
    EXPECT_EQ(probe.kinds(), (std::vector<std::string>{"audio", "video"}));
    EXPECT_NEAR(probe.duration(), 6.0, 1.0);
    probe.expectNoGaps(0);
    probe.expectNoGaps(1);
}

// Cue times are the same whether the subtitles are written beside video or alone.
TEST_F(FinaliseTest, WebVttCuesStartWithTheFirstVideoFrameBesideVideoAndAlone) {
    commitTs();
    commitCues();
    output = dir.path() / "out.mkv";
    finaliser("mkv").finalise(6000, false, false);
    Probe beside(output);
    // Tracks are written in track-id order: "subs" before "v0".
    EXPECT_EQ(beside.kinds(), (std::vector<std::string>{"subtitle", "video", "audio"}));
    const auto starts = cueStarts(beside);
    ASSERT_EQ(starts.size(), 3u);
    EXPECT_NEAR(starts[0], beside.times(streamOf(beside, "video")).front(), 0.002);
    EXPECT_NEAR(starts[1], starts[0] + 2.0, 0.002);
    EXPECT_NEAR(starts[2], starts[0] + 4.0, 0.002);
    store.removePublication();

    store.clearSegments();
    CacheIndex alone(work.string(), store, false);
    for (int i = 0; i < 3; ++i) {
        SegmentRecord s;
        s.track = "subs";
        s.type = "subtitle";
        s.number = i;
        s.start = i * 2000;
        s.duration = 2000;
        s.hls = true;
        s.path = copy("vtt_ts/s" + std::to_string(i) + ".vtt");
        ASSERT_TRUE(alone.commitSegment(s));
    }
    alone.save();
    output = dir.path() / "out.vtt";
    finaliser("vtt").finalise(6000, false, false);
    Probe vtt(output);
    EXPECT_EQ(vtt.kinds(), (std::vector<std::string>{"subtitle"}));
    const auto aloneStarts = cueStarts(vtt);
    ASSERT_EQ(aloneStarts.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(aloneStarts[i], starts[i], 0.002) << i;
}

TEST_F(FinaliseTest, HlsDiscontinuityStartsARunThatContinuesTheTimeLine) {
    commit("hls_ts/v0_0.ts", "v0", "muxed", 0, 0, true);
    commit("hls_ts/v0_1.ts", "v0", "muxed", 1, 2000, true);
    // The same content again after a discontinuity: its timestamps go back.
    commit("hls_ts/v0_0.ts", "v0", "muxed", 2, 4000, true, "", 0, 1);
    commit("hls_ts/v0_1.ts", "v0", "muxed", 3, 6000, true, "", 0, 1);
    finaliser("mp4").finalise(8000, false, false);
    Probe probe(output);
    EXPECT_NEAR(probe.duration(), 8.0, 1.0);
    probe.expectNoGaps(0);
    const auto pts = probe.times(0);
    EXPECT_NEAR(pts.back(), 8.0 - 0.04, 0.05);
}

// The first live segment has a second of audio before its first picture: a
// live Matroska output still begins with that picture.
TEST_F(FinaliseTest, LiveMatroskaStartsAtTheFirstVideoFrame) {
    for (int i = 0; i < 3; ++i)
        commit("live_audio_ahead/s" + std::to_string(i) + ".ts", "v0", "muxed", 100 + i, i * 2000, true);
    finaliser("mkv").finalise(5000, true, false);
    Probe probe(output);
    ASSERT_EQ(probe.kinds(), (std::vector<std::string>{"video", "audio"}));
    const auto video = probe.times(streamOf(probe, "video"));
    const auto audio = probe.times(streamOf(probe, "audio"));
    ASSERT_FALSE(video.empty());
    ASSERT_FALSE(audio.empty());
    const double firstVideo = *std::min_element(video.begin(), video.end());
    const double firstAudio = *std::min_element(audio.begin(), audio.end());
    EXPECT_NEAR(firstVideo, 0.0, 0.05);
    // At most the audio frame under the first picture comes before it.
    EXPECT_GE(firstAudio, firstVideo - 0.03);
    EXPECT_NEAR(probe.duration(), 5.0, 0.5);
    probe.expectNoGaps(streamOf(probe, "video"));
}

TEST_F(FinaliseTest, TwoPeriodsAreConcatenatedInOrder) {
    for (const std::int64_t period : {std::int64_t{0}, std::int64_t{6000}})
        for (int i = 0; i < 3; ++i) {
            commit("hls_fmp4/s0_" + std::to_string(i) + ".m4s", "video", "video", i * 2000, i * 2000, false,
                   "hls_fmp4/init_0.mp4", period);
            commit("hls_fmp4/s1_" + std::to_string(i) + ".m4s", "audio", "audio", i * 2000, i * 2000, false,
                   "hls_fmp4/init_1.mp4", period);
        }
    finaliser("mp4").finalise(12000, false, false);
    Probe probe(output);
    EXPECT_EQ(probe.kinds(), (std::vector<std::string>{"audio", "video"}));
    EXPECT_NEAR(probe.duration(), 12.0, 1.0);
    probe.expectNoGaps(0);
    probe.expectNoGaps(1);
    const auto video = probe.times(1);
    EXPECT_NEAR(video.front(), 0.0, 0.05);
    EXPECT_NEAR(video.back(), 12.0 - 0.04, 0.05);
}

// A period that adds a stream cannot be joined to the one before: the output
// ends where it begins, and says what was left out.
TEST_F(FinaliseTest, APeriodWithOtherStreamsEndsTheOutputBeforeIt) {
    for (int i = 0; i < 3; ++i)
        commit("hls_fmp4/s0_" + std::to_string(i) + ".m4s", "video", "video", i * 2000, i * 2000, false,
               "hls_fmp4/init_0.mp4");
    for (int i = 0; i < 3; ++i) {
        commit("hls_fmp4/s0_" + std::to_string(i) + ".m4s", "video", "video", i * 2000, i * 2000, false,
               "hls_fmp4/init_0.mp4", 6000);
        commit("hls_fmp4/s1_" + std::to_string(i) + ".m4s", "audio", "audio", i * 2000, i * 2000, false,
               "hls_fmp4/init_1.mp4", 6000);
    }
    auto f = finaliser("mp4");
    f.finalise(12000, false, false);
    ASSERT_TRUE(f.incomplete);
    EXPECT_NE(f.incomplete->find("(another set of streams)"), std::string::npos) << *f.incomplete;
    EXPECT_NE(f.incomplete->find("6.000 s of the track from there on were left out"), std::string::npos)
        << *f.incomplete;
    Probe probe(output);
    EXPECT_EQ(probe.kinds(), (std::vector<std::string>{"video"}));
    EXPECT_NEAR(probe.duration(), 6.0, 0.5);
}

TEST_F(FinaliseTest, CuesInMp4AreRefusedBeforeTheFileIsOpened) {
    commitTs();
    commitCues();
    auto f = finaliser("mp4");
    try {
        f.finalise(6000, false, false);
        ADD_FAILURE() << "finalised";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "Selected codec is not supported by the output container; choose another media-format");
    }
    EXPECT_FALSE(fs::exists(f.staging()));
    EXPECT_FALSE(fs::exists(output));

    OutputOptions noSubtitles;
    noSubtitles.wantSubtitles = false;
    finaliser("mp4", noSubtitles).finalise(6000, false, false);
    EXPECT_EQ(Probe(output).kinds(), (std::vector<std::string>{"video", "audio"}));
}

TEST_F(FinaliseTest, ASeparateAudioTrackReplacesTheAudioOfTheMuxedTrack) {
    for (int i = 0; i < 3; ++i) {
        commit("hls_ts/v0_" + std::to_string(i) + ".ts", "a-muxed", "muxed", i, i * 2000, true);
        commit("hls_fmp4/s1_" + std::to_string(i) + ".m4s", "b-audio", "audio", i, i * 2000, true,
               "hls_fmp4/init_1.mp4");
    }
    output = dir.path() / "out.mkv";
    finaliser("mkv").finalise(6000, false, false);
    Probe probe(output);
    EXPECT_EQ(probe.kinds(), (std::vector<std::string>{"video", "audio"}));
    probe.expectNoGaps(1);
}

TEST_F(FinaliseTest, AnEditedSegmentIsRefusedAndNothingIsPublished) {
    commitTs();
    index.save();
    {
        std::ofstream edit(store.loadSegments()[1].path, std::ios::binary | std::ios::in);
        edit.seekp(1000);
        edit.put('\x55');
    }
    try {
        finaliser("mp4").finalise(6000, false, false);
        ADD_FAILURE() << "finalised";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Media recovery data is damaged; resume to fetch it again");
    }
    EXPECT_FALSE(fs::exists(output));
    EXPECT_FALSE(store.loadPublication());
}

TEST_F(FinaliseTest, AStopDuringTheDigestPassEndsIt) {
    commitTs();
    stop = true;
    EXPECT_THROW(finaliser("mp4").finalise(6000, false, false), std::runtime_error);
    EXPECT_FALSE(fs::exists(output));
}

TEST_F(FinaliseTest, AnExistingOutputIsReplacedOnlyWhenAllowed) {
    commitTs();
    test::writeFile(output, "mine");
    OutputOptions keep;
    keep.autoRename = false;
    try {
        finaliser("mp4", keep).finalise(6000, false, false);
        ADD_FAILURE() << "published over an existing file";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), output.string() + " already exists");
    }
    std::ifstream in(output);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "mine");
    OutputOptions overwrite;
    overwrite.allowOverwrite = true;
    auto f = finaliser("mp4", overwrite);
    ASSERT_TRUE(f.recoverFinalisation());
    EXPECT_GT(fs::file_size(output), 1000u);
}

// The output's directory is reached once: what is swapped for a link after
// the staging file was made, or planted at the output's name, redirects
// nothing. Published beside the staging file; the link and what it leads
// to stay as they were.
TEST_F(FinaliseTest, ALinkSwappedInBeforePublishingRedirectsNothing) {
    commitTs();
    const fs::path downloads = dir.path() / "downloads";
    const fs::path elsewhere = dir.path() / "elsewhere";
    fs::create_directories(downloads / "sub");
    fs::create_directories(elsewhere);
    test::writeFile(elsewhere / "out.mp4", "theirs");
    struct Case {
        const char* name;
        std::function<void()> plant;
        fs::path published;
    };
    const Case cases[] = {
        {"the directory swapped for a link",
         [&] {
             fs::rename(downloads / "sub", downloads / "moved");
             fs::create_directory_symlink(elsewhere, downloads / "sub");
         },
         downloads / "moved" / "out.mp4"},
        {"a link planted at the output's name",
         [&] { fs::create_symlink(elsewhere / "out.mp4", downloads / "sub" / "out.mp4"); },
         downloads / "sub" / "out.1.mp4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        output = downloads / "sub" / "out.mp4";
        OutputOptions options;
        options.directory = downloads.string();
        options.allowOverwrite = true;
        auto f = finaliser("mp4", options);
        f.afterPublicationRow = c.plant;
        f.finalise(6000, false, false);
        EXPECT_NEAR(Probe(c.published).duration(), 6.0, 1.0);
        EXPECT_EQ(test::readFile(elsewhere / "out.mp4"), "theirs");
        EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), fs::directory_iterator()), 1);
        store.removePublication();
        fs::remove_all(downloads);
        fs::create_directories(downloads / "sub");
    }
}

// Another program published under the output's name while the download
// ran: the output takes the next free name, and recovery accepts the row
// that names it.
TEST_F(FinaliseTest, AnOutputNameTakenMeanwhileGivesWayToTheNextFreeName) {
    commitTs();
    test::writeFile(output, "theirs");
    test::writeFile(dir.path() / "out.1.mp4", "also theirs");
    auto f = finaliser("mp4");
    const Publication publication = f.finalise(6000, false, false);
    const fs::path renamed = dir.path() / "out.2.mp4";
    EXPECT_EQ(publication.output, renamed.string());
    EXPECT_EQ(test::readFile(output), "theirs");
    EXPECT_EQ(test::readFile(dir.path() / "out.1.mp4"), "also theirs");
    EXPECT_FALSE(fs::exists(f.staging()));
    auto recovered = f.recoverFinalisation();
    ASSERT_TRUE(recovered);
    EXPECT_EQ(recovered->output, renamed.string());
}

// ffmpeg's WebVTT segments write a cue once, in the segment where it starts,
// with its whole length; other packagers repeat it in the segments it runs
// into. Either way it is shown for as long as it lasts, once.
TEST_F(FinaliseTest, WebVttCuesKeepTheirLengthAcrossSegmentEnds) {
    const char* const texts[] = {
        "00:00:00.021 --> 00:00:00.500\na\n\n00:00:01.080 --> 00:00:04.080\nlong\n\n",
        "00:00:01.080 --> 00:00:04.080\nlong\n\n00:00:02.500 --> 00:00:03.000\nb\n\n"
        "00:00:03.000 --> 00:00:03.900\nlong\n\n",
        "00:00:04.021 --> 00:00:04.500\nc\n\n",
    };
    commitTs();
    for (int i = 0; i < 3; ++i) {
        SegmentRecord s;
        s.track = "subs";
        s.type = "subtitle";
        s.number = i;
        s.start = i * 2000;
        s.duration = 2000;
        s.hls = true;
        s.path = (work / ("cues" + std::to_string(i) + ".vtt")).string();
        test::writeFile(
            s.path, std::string("WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:126000,LOCAL:00:00:00.000\n\n") + texts[i]);
        ASSERT_TRUE(index.commitSegment(s));
    }
    for (const std::string format : {"mkv", "vtt"}) {
        SCOPED_TRACE(format);
        if (format == "vtt") {
            // The cues alone: the video's rows go.
            const auto segments = store.loadSegments();
            store.clearSegments();
            CacheIndex alone(work.string(), store, false);
            for (const auto& segment : segments) {
                if (segment.type == "subtitle") {
                    ASSERT_TRUE(alone.commitSegment(segment));
                }
            }
            alone.save();
        }
        output = dir.path() / ("cues." + format);
        finaliser(format).finalise(6000, false, false);
        Probe probe(output);
        const int cues = streamOf(probe, "subtitle");
        const auto starts = probe.times(cues);
        const auto lengths = probe.times(cues, "duration_time");
        ASSERT_EQ(lengths.size(), 5u) << probe.json.dump();
        const double expected[] = {0.479, 3.0, 0.5, 0.9, 0.479};
        for (std::size_t i = 0; i < 5; ++i) EXPECT_NEAR(lengths[i], expected[i], 0.002) << i;
        EXPECT_NEAR(starts[1] - starts[0], 1.059, 0.002);
        EXPECT_NEAR(starts[4] - starts[0], 4.0, 0.002);
        store.removePublication();
    }
}

// A real kill right after the publication row: the next run publishes the
// staged file without remuxing; with a truncated staging file it finalises
// again; a publication for another output is refused.
TEST_F(FinaliseTest, RecoveryAfterAKill) {
    commitTs();
    auto killed = [&] {
        const pid_t child = ::fork();
        if (child == 0) {
            auto f = finaliser("mp4");
            f.afterPublicationRow = [] { ::raise(SIGKILL); };
            try {
                f.finalise(6000, false, false);
            } catch (...) {
            }
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    };
    ASSERT_TRUE(killed());
    auto f = finaliser("mp4");
    ASSERT_TRUE(fs::exists(f.staging()));
    EXPECT_FALSE(fs::exists(output));
    const auto stagedDigest = contentDigest(f.staging());
    // No remux on recovery: the segments may even be gone.
    const auto segments = store.loadSegments();
    const fs::path aside = dir.path() / "aside";
    fs::rename(segments[0].path, aside);
    auto recovered = f.recoverFinalisation();
    ASSERT_TRUE(recovered);
    EXPECT_EQ(contentDigest(output.string()), stagedDigest);
    EXPECT_FALSE(fs::exists(f.staging()));
    // Published but the rows were left: the next run only completes.
    ASSERT_TRUE(f.recoverFinalisation());
    fs::rename(aside, segments[0].path);
    fs::remove(output);
    store.removePublication();

    // A staging file changed after its row was written is not the one
    // staged, whatever its size: it is made again.
    struct Change {
        const char* name;
        std::function<void(const fs::path&)> apply;
    };
    const Change changes[] = {
        {"truncated", [](const fs::path& p) { fs::resize_file(p, fs::file_size(p) / 2); }},
        {"rewritten in place",
         [](const fs::path& p) {
             std::fstream file(p, std::ios::binary | std::ios::in | std::ios::out);
             file.seekp(100);
             file.put('\x5a');
         }},
    };
    for (const Change& c : changes) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(killed());
        c.apply(f.staging());
        EXPECT_FALSE(f.recoverFinalisation());
        EXPECT_FALSE(fs::exists(f.staging()));
        EXPECT_FALSE(store.loadPublication());
        f.finalise(6000, false, false);
        EXPECT_EQ(contentDigest(output.string()), stagedDigest);
        fs::remove(output);
    }

    // A row naming the staged file by its content digest is recovered too.
    ASSERT_TRUE(killed());
    auto row = store.loadPublication();
    ASSERT_TRUE(row);
    row->digest = contentDigest(f.staging());
    store.savePublication(*row);
    ASSERT_TRUE(f.recoverFinalisation());
    EXPECT_EQ(contentDigest(output.string()), stagedDigest);
    fs::remove(output);
    store.removePublication();

    ASSERT_TRUE(killed());
    Finaliser moved(store, (dir.path() / "elsewhere.mp4").string(), work.string(), {"mp4"}, stop);
    try {
        moved.recoverFinalisation();
        ADD_FAILURE() << "recovered for another output";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Media output options changed during finalization");
    }
}

}  // namespace
}  // namespace quarn::media
