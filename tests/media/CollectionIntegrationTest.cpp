// Collections: tracks listed as segment URLs in the input plan, inspected,
// chosen, downloaded, decrypted and finalised, against fixtures that ffmpeg
// wrote, served by nginx; outputs checked with ffprobe.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include "core/Json.h"
#include "core/Options.h"
#include "media/CacheIndex.h"
#include "media/Collection.h"
#include "media/Control.h"
#include "media/Digests.h"
#include "media/Failure.h"
#include "media/Finalise.h"
#include "media/Session.h"
#include "media/Transport.h"
#include "media/Worker.h"
#include "support/MediaFixtures.h"
#include "support/Nginx.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"

namespace quarn::media {
namespace {

namespace fs = std::filesystem;
using test::kFixtureIv;
using test::kFixtureKeyA;
using test::kFixtureKeyB;

// Store id and cache folder name shared by the fixture's own downloads;
// TheSessionRecordsCollections gives each of its cases a separate id instead.
constexpr const char* kCollectionGid = "00000000000000cc";

// Stream kinds and duration of an output as ffprobe reads them.
struct Probed {
    std::vector<std::string> kinds;
    double duration = 0;
};

// Asks ffprobe for stream types and container duration as JSON. An empty stdout is parsed as {}
// rather than as empty text, so a missing or unreadable file yields no kinds and a duration of 0.
Probed probe(const fs::path& file) {
    auto r = test::runProgram("/usr/bin/ffprobe",
                              {"-v", "error", "-show_entries", "format=duration", "-show_entries",
                               "stream=codec_type", "-of", "json", file.string()});
    Probed out;
    auto json = Json::parse(r.out.empty() ? "{}" : r.out);
    for (const auto& s : json.value("streams", Json::array())) out.kinds.push_back(s.value("codec_type", ""));
    // ffprobe gives the duration as a string in seconds, hence stod; when it is absent the default
    // "0" keeps duration at 0.
    if (json.contains("format")) out.duration = std::stod(json["format"].value("duration", "0"));
    return out;
}

// The session's part, as far as a collection needs it: the record, the
// cache index and the finalisation.
struct Host : CollectionHost {
    // Holds references, not copies, to the fixture's store, index, transport and stop flag, so it
    // must be destroyed before any of those is replaced; fresh() resets it first for that reason.
    Host(Store& store, CacheIndex& index, Transport& transport, std::string output, std::string work,
         const std::atomic<bool>& stop)
        : store(store),
          index(index),
          transport(transport),
          output(std::move(output)),
          work(std::move(work)),
          stop(stop) {}

    TaskRecord snapshot() override { return record; }
    void saveTask(const TaskRecord& r) override { record = r; }
    void saveTracks(const std::vector<Track>& t) override { tracks = t; }
    // A commit goes to the cache index first and fails the test if the index refuses it. It is
    // then registered with the transport and kept for assertions, and the record's completed time
    // is recomputed over everything the index holds.
    void commitSegment(const SegmentRecord& segment) override {
        ASSERT_TRUE(index.commitSegment(segment));
        transport.rememberCachedFile(segment.path);
        committed.push_back(segment);
        record.completedDuration = index.recordedDuration(false);
    }
    void awaitSelection() override { awaiting = true; }
    // The container follows the output's extension: mp4 unless it ends in .mkv, so the fixture's
    // out.mp4 always gives mp4. The index is saved before the finaliser runs.
    void finalise() override {
        index.save();
        OutputOptions options;
        options.format = fs::path(output).extension() == ".mkv" ? "mkv" : "mp4";
        Finaliser(store, output, work, options, stop).finalise(record.duration, false, true);
        finalised = true;
    }

    Store& store;
    CacheIndex& index;
    Transport& transport;
    std::string output, work;
    const std::atomic<bool>& stop;
    TaskRecord record;
    std::vector<Track> tracks;
    // Segments in commit order. After a Failure it still holds whatever was committed before the
    // throw, which the encryption test requires to be empty.
    std::vector<SegmentRecord> committed;
    // Set when the collection stops after probing to wait for a choice instead of downloading.
    bool awaiting = false;
    bool finalised = false;
};

class CollectionTest : public ::testing::Test {
protected:
    // Skips when the media fixtures could not be made; otherwise it links their folder into
    // nginx's root as /fx, the prefix url() adds.
    void SetUp() override {
        if (test::mediaFixtures().empty()) GTEST_SKIP() << "needs ffmpeg (Debian package ffmpeg)";
        fs::create_directory_symlink(test::mediaFixtures(), nginx.root() / "fx");
    }
    std::string url(const std::string& path) const { return nginx.url("/fx/" + path); }
    // A new download in the same places.
    void fresh() {
        fs::remove(output);
        fs::remove_all(work);
        store.clearSegments();
        store.removePublication();
        host.reset();
        transport.reset();
        index = std::make_unique<CacheIndex>(work.string(), store, false);
    }

    // Runs the collection path over `plan` with the options given.
    Host& run(const std::string& plan, std::vector<std::pair<std::string, std::string>> settings = {}) {
        // Each run builds new options, and the given settings are applied after these defaults.
        // The Transport gets the shared Control, so transport, host and finaliser all watch one
        // stop flag. probeCollection either returns after driving the host or throws a Failure,
        // which callers catch.
        options = std::make_shared<Options>();
        options->set("max-tries", "1");
        options->set("media-input", plan);
        for (const auto& [name, value] : settings) options->set(name, value);
        transport = std::make_unique<Transport>(options, "", work.string(), control);
        host =
            std::make_unique<Host>(store, *index, *transport, output.string(), work.string(), control->stop);
        probeCollection(*options, *transport, control->stop, *host);
        return *host;
    }

    // Counts logged requests for one fixture path whose range field begins with range. The log
    // spans every run of this fixture, so callers either compare counts taken before and after a
    // run or count once after all cases.
    std::size_t requestsFor(const std::string& path, const std::string& range = "-") const {
        std::size_t n = 0;
        for (const auto& r : nginx.requests()) n += r.uri == "/fx/" + path && r.range.starts_with(range);
        return n;
    }

    // A plan of tracks given as JSON objects, with keys.
    static std::string plan(const std::string& tracks, const std::string& keys = "") {
        // Splices the given texts in raw, without escaping, so they must already be valid JSON.
        // manifests is always empty, and keys defaults to an empty list.
        return R"({"manifests":[],"tracks":[)" + tracks + R"(],"keys":[)" + keys + "]}";
    }
    std::string track(const std::string& id, const std::string& type, const std::vector<std::string>& paths,
                      const std::string& extra = "") const {
        // urls becomes a comma-separated list of quoted nginx URLs; for two paths a and b that is
        // "<url of a>","<url of b>". extra is appended as raw JSON members and must begin with a
        // comma.
        std::string urls;
        for (const auto& p : paths) urls += (urls.empty() ? "\"" : ",\"") + url(p) + "\"";
        return R"({"id":")" + id + R"(","type":")" + type + R"(","urls":[)" + urls + "]" + extra + "}";
    }
    // A key with an empty url and iv, so only the hex key is supplied.
    static std::string key(const std::string& hex) { return R"({"url":"","key":")" + hex + R"(","iv":""})"; }

    test::Nginx nginx;
    test::TempDir dir;
    fs::path work = dir.path() / "cache" / kCollectionGid;
    fs::path output = dir.path() / "out.mp4";
    Store store{(dir.path() / "state").string(), kCollectionGid};
    // Rebuilt by fresh(); this first one serves tests that run once without calling fresh().
    std::unique_ptr<CacheIndex> index = std::make_unique<CacheIndex>(work.string(), store, false);
    std::shared_ptr<Options> options;
    std::shared_ptr<Control> control = std::make_shared<Control>();
    std::unique_ptr<Transport> transport;
    std::unique_ptr<Host> host;
};

TEST_F(CollectionTest, TwoSingleFileTracksAreInspectedAndChosen) {
    const std::string tracks =
        track("v", "video", {"dash_base/video.mp4"}) + "," + track("a", "audio", {"dash_base/audio.mp4"});
    struct Case {
        const char* name;
        const char* video;
        std::vector<std::string> kinds;
        std::vector<bool> selected;
    };
    const Case cases[] = {
        {"both", "best", {"audio", "video"}, {true, true}},
        {"video none", "none", {"audio"}, {false, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        auto& h = run(plan(tracks), {{"media-video", c.video}});
        // Both tracks are listed in plan order whatever is chosen, with codec, size and rate read
        // from the files themselves.
        ASSERT_EQ(h.tracks.size(), 2u);
        EXPECT_EQ(h.tracks[0].type, "video");
        EXPECT_EQ(h.tracks[0].codec, "h264");
        EXPECT_EQ(h.tracks[0].width, 320);
        EXPECT_EQ(h.tracks[0].height, 180);
        EXPECT_NEAR(h.tracks[0].frameRate, 25.0, 0.01);
        EXPECT_GT(h.tracks[0].bandwidth, 0);
        EXPECT_EQ(h.tracks[1].type, "audio");
        EXPECT_EQ(h.tracks[1].codec, "aac");
        EXPECT_EQ(h.tracks[0].selected, c.selected[0]);
        EXPECT_EQ(h.tracks[1].selected, c.selected[1]);
        EXPECT_EQ(h.record.protocol, "collection");
        // Record durations are in milliseconds; each fixture file lasts six seconds.
        EXPECT_NEAR(h.record.duration, 6000, 100);
        ASSERT_TRUE(h.finalised);
        auto probed = probe(output);
        // Sorted, because the order of streams in the output is not part of the check.
        std::sort(probed.kinds.begin(), probed.kinds.end());
        EXPECT_EQ(probed.kinds, c.kinds);
        EXPECT_NEAR(probed.duration, 6.0, 1.0);
        // Each committed track covers its file's time, not 0.
        for (const auto& s : h.committed) EXPECT_NEAR(s.duration, 6000, 100) << s.track;
    }
    // Without video, only the head of the video file was read.
    nginx.waitForRequests(1);
    // The count covers both cases. Only the first case fetched the video file with a "-" range,
    // while the second fetched just its head, so the total stays 1.
    EXPECT_EQ(requestsFor("dash_base/video.mp4", "-"), 1u);
}

TEST_F(CollectionTest, PlaylistSegmentsAsOneTrackGetTheirDurations) {
    // Three TS segments of one playlist, given as one muxed track, come back as a single track
    // with the id composition.
    auto& h = run(plan(track("v", "muxed", {"hls_ts/v0_0.ts", "hls_ts/v0_1.ts", "hls_ts/v0_2.ts"})));
    ASSERT_EQ(h.tracks.size(), 1u);
    EXPECT_EQ(h.tracks[0].id, "composition");
    EXPECT_EQ(h.tracks[0].type, "muxed");
    ASSERT_EQ(h.committed.size(), 3u);
    std::int64_t expectedStart = 0;
    for (const auto& s : h.committed) {
        EXPECT_NEAR(s.duration, 2000, 100);
        // Starts are cumulative: with durations near 2000, starts run 0, about 2000, about 4000,
        // each exactly the sum of the durations before it.
        EXPECT_EQ(s.start, expectedStart);
        expectedStart += s.duration;
    }
    // Three segments, each within 100 of 2000, give a total within 300 of 6000.
    EXPECT_NEAR(h.record.completedDuration, 6000, 300);
    ASSERT_TRUE(h.finalised);
    auto probed = probe(output);
    // Not sorted: the muxed TS yields video before audio.
    EXPECT_EQ(probed.kinds, (std::vector<std::string>{"video", "audio"}));
    EXPECT_NEAR(probed.duration, 6.0, 1.0);
}

TEST_F(CollectionTest, EncryptedSegmentsDecryptWithTheirIvsOrFailWithoutPublishing) {
    const std::vector<std::string> explicitIv = {"hls_aes_iv/s0.ts", "hls_aes_iv/s1.ts", "hls_aes_iv/s2.ts"};
    const std::vector<std::string> sequenceIv = {"hls_aes_seq/s100.ts", "hls_aes_seq/s101.ts",
                                                 "hls_aes_seq/s102.ts"};
    // One IV per URL, all three the fixture IV, written as a JSON member appended to the track.
    const std::string ivs =
        R"(,"ivs":[")" + kFixtureIv + R"(",")" + kFixtureIv + R"(",")" + kFixtureIv + R"("])";
    struct Case {
        const char* name;
        std::string plan;
        bool published;
    };
    // The sequence-numbered files s100 to s102 decrypt only when firstSequence 100 is given.
    // Without it their IVs are counted from 0, and with key B no IV helps.
    const Case cases[] = {
        {"the playlist's IV for each URL", plan(track("v", "muxed", explicitIv, ivs), key(kFixtureKeyA)),
         true},
        {"IVs from the first sequence number",
         plan(track("v", "muxed", sequenceIv, R"(,"firstSequence":100)"), key(kFixtureKeyA)), true},
        // Only the first block is damaged and the padding checks: the probe refuses it.
        {"sequence IVs taken from 0", plan(track("v", "muxed", sequenceIv), key(kFixtureKeyA)), false},
        {"a wrong key", plan(track("v", "muxed", sequenceIv, R"(,"firstSequence":100)"), key(kFixtureKeyB)),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        try {
            auto& h = run(c.plan);
            // Reaching this line means run succeeded, which only the published cases may do.
            EXPECT_TRUE(c.published);
            ASSERT_TRUE(h.finalised);
            ASSERT_EQ(h.committed.size(), 3u);
            // The decrypted segments are the clear ones they were made from.
            if (std::string(c.name).find("sequence") != std::string::npos) {
                for (int i = 0; i < 3; ++i)
                    EXPECT_EQ(
                        contentDigest(h.committed[static_cast<std::size_t>(i)].path),
                        contentDigest(
                            (test::mediaFixtures() / ("hls_ts/v0_" + std::to_string(i) + ".ts")).string()));
            }
            auto probed = probe(output);
            EXPECT_EQ(probed.kinds, (std::vector<std::string>{"video", "audio"}));
            EXPECT_NEAR(probed.duration, 6.0, 1.0);
        } catch (const Failure& f) {
            // A refused decryption throws before any segment is committed or any output is
            // written.
            EXPECT_FALSE(c.published) << f.what();
            EXPECT_EQ(f.kind, invalidInput);
            EXPECT_STREQ(f.what(), "No supplied AES key produced readable media");
            EXPECT_TRUE(host->committed.empty());
            EXPECT_FALSE(fs::exists(output));
        }
    }
}

TEST_F(CollectionTest, PlansWithoutInspection) {
    struct Case {
        const char* name;
        std::string tracks;
        std::vector<std::pair<std::string, std::string>> settings;
        std::vector<std::string> ids, types;
        std::vector<bool> selected;
    };
    // Without inspection the listed tracks are regrouped. One audio track becomes composition.
    // Video plus subtitles becomes a muxed composition and a composition-subtitles track, left
    // unselected by media-subtitles none.
    const Case cases[] = {
        {"one audio track",
         track("a", "audio", {"dash_base/audio.mp4"}),
         {},
         {"composition"},
         {"audio"},
         {true}},
        {"video and subtitles",
         track("v", "video", {"dash_base/video.mp4"}) + "," + track("s", "subtitle", {"vtt/s0.vtt"}),
         {{"media-subtitles", "none"}},
         {"composition", "composition-subtitles"},
         {"muxed", "subtitle"},
         {true, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto settings = c.settings;
        // Added to every case, so the host is asked to await selection and nothing is committed.
        settings.emplace_back("media-pause-after-probe", "true");
        auto& h = run(plan(c.tracks), settings);
        EXPECT_TRUE(h.awaiting);
        EXPECT_EQ(h.record.state, "awaiting-selection");
        ASSERT_EQ(h.tracks.size(), c.ids.size());
        for (std::size_t i = 0; i < c.ids.size(); ++i) {
            EXPECT_EQ(h.tracks[i].id, c.ids[i]);
            EXPECT_EQ(h.tracks[i].type, c.types[i]);
            EXPECT_EQ(h.tracks[i].selected, c.selected[i]);
        }
        EXPECT_TRUE(h.committed.empty());
    }
    // Paused after the probe: nothing but the inspection ranges was fetched.
    EXPECT_EQ(nginx.requests().size(), 0u);
}

TEST_F(CollectionTest, RefusedChoicesAndRanges) {
    const std::string tracks =
        track("v", "video", {"dash_base/video.mp4"}) + "," + track("a", "audio", {"dash_base/audio.mp4"});
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> settings;
        const char* message;
    };
    // In turn: an id that matches no video track, no track chosen at all, and a start time, which
    // a collection of tracks does not accept.
    const Case cases[] = {
        {"unknown video id", {{"media-video", "x"}}, "Requested media track is unavailable: x"},
        {"nothing chosen", {{"media-video", "none"}, {"media-audio", "none"}}, "Select output content"},
        {"a time range", {{"media-start-time", "1000"}}, "Time ranges require an HLS or DASH presentation"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            run(plan(tracks), c.settings);
            ADD_FAILURE() << "accepted";
        } catch (const Failure& f) {
            EXPECT_EQ(f.kind, selection);
            EXPECT_STREQ(f.what(), c.message);
        }
    }
    try {
        // An empty tracks list is refused as bad input rather than as a bad choice.
        run(plan(""));
        ADD_FAILURE() << "accepted";
    } catch (const Failure& f) {
        EXPECT_EQ(f.kind, invalidInput);
        EXPECT_STREQ(f.what(), "No captured media tracks");
    }
}

// What a page that played an HLS presentation captures of it: its segment
// URLs (fixture paths here), its first media sequence number and the IV of
// each segment's key.
struct CapturedPlaylist {
    std::vector<std::string> paths;
    std::int64_t firstSequence = 0;
    std::vector<std::string> ivs;
};

// Reads a fixture playlist. The 22-character prefix before the media sequence number is skipped,
// and the 32 hex digits after IV=0x are kept. Each segment line takes the most recent IV, so a key
// line without an IV keeps the previous one. No IVs leaves ivs empty, and a missing file leaves
// everything empty, which the caller's size checks catch.
CapturedPlaylist capturePlaylist(const std::string& folder, const std::string& playlist = "index.m3u8") {
    CapturedPlaylist captured;
    std::ifstream in(test::mediaFixtures() / folder / playlist);
    std::string iv;
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("#EXT-X-MEDIA-SEQUENCE:")) captured.firstSequence = std::stoll(line.substr(22));
        if (line.starts_with("#EXT-X-KEY:"))
            if (auto at = line.find("IV=0x"); at != std::string::npos) iv = line.substr(at + 5, 32);
        if (line.empty() || line.starts_with("#")) continue;
        // Segment lines are relative to the playlist, so the folder is prefixed to give a fixture
        // path.
        captured.paths.push_back(folder + "/" + line);
        if (!iv.empty()) captured.ivs.push_back(iv);
    }
    return captured;
}

// The packets of every stream of a file, hashed: two outputs made of the
// same media compare equal however they were fetched.
std::string streamHashes(const fs::path& file) {
    // Copies every stream into ffmpeg's streamhash muxer without re-encoding and returns stdout
    // alone. A failing ffmpeg returns empty text, which the caller rejects.
    return test::runProgram("/usr/bin/ffmpeg",
                            {"-hide_banner", "-v", "error", "-nostdin", "-i", file.string(), "-map", "0",
                             "-c", "copy", "-f", "streamhash", "-"})
        .out;
}

// The whole download as the worker runs it, from the input plan a page
// would hand over to the published file on disk.
TEST_F(CollectionTest, TheSessionRecordsCollections) {
    const std::string dash =
        track("v", "video", {"dash_base/video.mp4"}) + "," + track("a", "audio", {"dash_base/audio.mp4"});
    const auto clear = capturePlaylist("hls_ts", "v0.m3u8");
    const auto explicitIv = capturePlaylist("hls_aes_iv");
    const auto sequenceIv = capturePlaylist("hls_aes_seq");
    // The captured playlists must match what the cases assume: three clear segments, one IV for
    // each explicit-IV segment, and a first sequence of 100.
    ASSERT_EQ(clear.paths.size(), 3u);
    ASSERT_EQ(explicitIv.ivs.size(), 3u);
    ASSERT_EQ(sequenceIv.firstSequence, 100);
    // Builds the ivs member from a list; for x and y it gives ,"ivs":["x","y"].
    auto ivs = [](const std::vector<std::string>& list) {
        std::string text;
        for (const auto& iv : list) text += (text.empty() ? "\"" : ",\"") + iv + "\"";
        return R"(,"ivs":[)" + text + "]";
    };
    const std::string firstSequence = R"(,"firstSequence":)" + std::to_string(sequenceIv.firstSequence);
    const char* const refused = "No supplied AES key produced readable media";

    struct Case {
        const char* name;
        std::string plan;
        std::vector<std::pair<std::string, std::string>> settings;
        const char* format;
        const char* failure;  // null: published
        std::vector<std::string> ids;
        std::vector<bool> selected;
        std::vector<std::string> kinds;  // sorted
        std::int64_t durationMs;         // the record's, 0 where no track is inspected
        const char* sameStreamsAs;       // an earlier case whose output holds the same packets
        const char* headOnly = nullptr;  // a file of the plan that only its inspection reads
    };
    const std::vector<std::string> both = {"audio", "video"};
    const Case cases[] = {
        {"DASH video and audio files",
         plan(dash),
         {},
         "mkv",
         nullptr,
         {"v", "a"},
         {true, true},
         both,
         6000,
         nullptr},
        {"the same without video",
         plan(dash),
         {{"media-video", "none"}},
         "mp4",
         nullptr,
         {"v", "a"},
         {false, true},
         {"audio"},
         6000,
         nullptr,
         "dash_base/video.mp4"},
        {"TS segment URLs of a playlist",
         plan(track("v", "muxed", clear.paths)),
         {},
         "mp4",
         nullptr,
         {"composition"},
         {true},
         both,
         0,
         nullptr},
        {"AES-128 with the playlist's IV",
         plan(track("v", "muxed", explicitIv.paths, ivs(explicitIv.ivs)), key(kFixtureKeyA)),
         {},
         "mp4",
         nullptr,
         {"composition"},
         {true},
         both,
         0,
         nullptr},
        {"AES-128 with IVs from the first sequence number",
         plan(track("v", "muxed", sequenceIv.paths, firstSequence), key(kFixtureKeyA)),
         {},
         "mp4",
         nullptr,
         {"composition"},
         {true},
         both,
         0,
         "TS segment URLs of a playlist"},
        // Only the first block of each segment would be damaged, and the padding checks.
        {"sequence IVs without the first sequence number",
         plan(track("v", "muxed", sequenceIv.paths), key(kFixtureKeyA)),
         {},
         "mp4",
         refused,
         {},
         {},
         {},
         0,
         nullptr},
        {"a wrong key",
         plan(track("v", "muxed", sequenceIv.paths, firstSequence), key(kFixtureKeyB)),
         {},
         "mp4",
         refused,
         {},
         {},
         {},
         0,
         nullptr},
    };

    // Keyed by case name. sameStreamsAs can therefore only name a case listed, and published,
    // earlier, since hashes.at throws for any other.
    std::map<std::string, std::string> hashes;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case is its own download, published alone in its own folder.
        const std::string gid = "00000000000000d" + std::to_string(n);
        const fs::path folder = dir.path() / "out" / std::to_string(n++);
        fs::create_directories(folder);
        const fs::path published = folder / (std::string("recording.") + c.format);

        // What the worker receives, flattened: the publication folder, one try, collection mode,
        // the container format and the plan, with case settings applied last.
        auto settings = std::make_shared<Options>();
        settings->set("dir", folder.string());
        settings->set("max-tries", "1");
        settings->set("media", "collection");
        settings->set("media-format", c.format);
        settings->set("media-input", c.plan);
        for (const auto& [name, value] : c.settings) settings->set(name, value);
        // The worker reports through this Control, which starts with the publication path and the
        // probing state. The record is read only after runWorker returns.
        auto state = std::make_shared<Control>();
        state->record.path = published.string();
        state->record.state = "probing";
        // The log spans all cases, and the first case fetched this file with a "-" range. So the
        // count taken before this run is the baseline the run must not raise.
        const std::size_t wholeReads = c.headOnly ? requestsFor(c.headOnly, "-") : 0;
        runWorker(settings->flatten(), "", gid, (dir.path() / "media").string(), state, runSession);
        if (c.headOnly) {
            EXPECT_EQ(requestsFor(c.headOnly, "-"), wholeReads) << c.headOnly;
        }
        const TaskRecord record = state->snapshot();
        EXPECT_EQ(record.protocol, "collection");

        if (c.failure) {
            // Failing cases end here: the record carries the error, its kind and no completed
            // time.
            EXPECT_EQ(record.state, "error");
            EXPECT_EQ(record.message, c.failure);
            EXPECT_EQ(record.failureKind, invalidInput);
            EXPECT_EQ(record.completedDuration, 0);
            // Nothing was published, not even in part.
            EXPECT_TRUE(fs::is_empty(folder)) << fs::directory_iterator(folder)->path();
            continue;
        }
        EXPECT_EQ(record.state, "complete") << record.message;
        ASSERT_EQ(record.tracks.size(), c.ids.size());
        for (std::size_t i = 0; i < c.ids.size(); ++i) {
            EXPECT_EQ(record.tracks[i].id, c.ids[i]);
            EXPECT_EQ(record.tracks[i].selected, c.selected[i]) << c.ids[i];
        }
        if (c.durationMs > 0) {
            EXPECT_NEAR(record.duration, c.durationMs, 100);
        }
        // Every committed segment counted with the time it covers.
        EXPECT_NEAR(record.completedDuration, 6000, 300);

        ASSERT_TRUE(fs::exists(published));
        // The recorded output length must equal the published file's size in bytes.
        EXPECT_EQ(record.outputLength, static_cast<std::int64_t>(fs::file_size(published)));
        auto probed = probe(published);
        std::sort(probed.kinds.begin(), probed.kinds.end());
        EXPECT_EQ(probed.kinds, c.kinds);
        EXPECT_NEAR(probed.duration, 6.0, 0.5);
        // Every packet decodes: no damaged block anywhere.
        auto decoded = test::runProgram("/usr/bin/ffmpeg", {"-hide_banner", "-v", "error", "-nostdin", "-i",
                                                            published.string(), "-f", "null", "-"});
        EXPECT_EQ(decoded.status, 0);
        EXPECT_EQ(decoded.err, "");
        hashes[c.name] = streamHashes(published);
        EXPECT_NE(hashes[c.name], "");
        if (c.sameStreamsAs) {
            // Cross-case check, such as the sequence-IV AES output against the clear TS output:
            // the same packets, whatever the fetch and decryption.
            EXPECT_EQ(hashes[c.name], hashes.at(c.sameStreamsAs));
        }
    }
}

TEST(CollectionSelectTrack, BestIdNoneAndUnknown) {
    // Sets only the fields the cases vary: id, type, height and bandwidth.
    auto make = [](const char* id, const char* type, int height, std::int64_t bandwidth) {
        Track t;
        t.id = id;
        t.type = type;
        t.height = height;
        t.bandwidth = bandwidth;
        return t;
    };
    // For best among video tracks only: low is 360 high, hd1 is 720 at 1000 and hd3 is 720 at
    // 2000, so hd3 wins on bandwidth at equal height.
    const std::vector<Track> tracks = {make("low", "video", 360, 900), make("a", "audio", 0, 128),
                                       make("hd1", "video", 720, 1000), make("hd2", "muxed", 720, 2000),
                                       make("hd3", "video", 720, 2000)};
    struct Case {
        std::vector<std::string> types;
        const char* choice;
        const char* expected;  // null: none
    };
    const Case cases[] = {
        {{"video", "muxed"}, "best", "hd2"},  // equal height: more bandwidth; equal both: the earlier
        {{"video"}, "best", "hd3"},
        {{"video", "muxed"}, "low", "low"},
        {{"video", "muxed"}, "none", nullptr},
        {{"subtitle"}, "best", nullptr},
        {{"audio"}, "best", "a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.choice);
        // Returns a pointer into tracks, or null both for none and when no track has any of the
        // types.
        const Track* t = selectTrack(tracks, c.types, c.choice);
        if (c.expected) {
            ASSERT_NE(t, nullptr);
            EXPECT_EQ(t->id, c.expected);
        } else {
            EXPECT_EQ(t, nullptr);
        }
    }
    try {
        // An id that exists only among other types is refused with a selection Failure instead of
        // yielding null.
        selectTrack(tracks, {"audio"}, "low");
        ADD_FAILURE() << "a video id chose an audio track";
    } catch (const Failure& f) {
        EXPECT_EQ(f.kind, selection);
        EXPECT_STREQ(f.what(), "Requested media track is unavailable: low");
    }
}

}  // namespace
}  // namespace quarn::media
