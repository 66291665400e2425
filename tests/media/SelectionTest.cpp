/*
 * Tests the media track choice. classifyRepresentation labels one quality as muxed, video, audio
 * or subtitle. chooseRepresentations turns groups of qualities and SelectionOptions into listed
 * tracks, one chosen track per kind, and positions that map each track id back to its (group,
 * quality) pair. checkFormat refuses output formats that cannot hold the chosen kinds. Refusals
 * arrive as Failure exceptions, and the tests compare their kind and message; the quality() and
 * group() builders make the inputs.
 */
#include <gtest/gtest.h>

#include <optional>
#include <utility>

#include "media/Failure.h"
#include "media/Selection.h"

namespace quarn::media {
namespace {

using client::Group;
using client::Quality;

// The height comes from the width by integer math, width * 9 / 16: 1280 gives 720 and 1920 gives
// 1080, which the "video 1280x720" message below relies on. Width 0 gives height 0 for audio and
// text.
Quality quality(std::string codecs, std::string mime, int width, std::int64_t bandwidth,
                std::string id = {}) {
    Quality q;
    q.codecs = std::move(codecs);
    q.mime = std::move(mime);
    q.width = width;
    q.height = width * 9 / 16;
    q.bandwidth = bandwidth;
    q.id = std::move(id);
    return q;
}

// numericId is always index + 1, so group 0 has numericId 1; an empty language means the group
// names none.
Group group(int index, std::vector<Quality> qualities, std::string language = {}) {
    Group g;
    g.index = index;
    g.numericId = index + 1;
    g.language = std::move(language);
    g.qualities = std::move(qualities);
    return g;
}

// Codecs decide first and the mime type only when the codecs say nothing known. " mp4a.40.2" with
// a leading space still counts as audio. An HLS variant without CODECS counts as muxed, but with
// unknown codecs it counts as video, while a DASH video mime without codecs counts as video.
TEST(SelectionTest, ClassifiesByCodecsThenByMimeType) {
    struct Case {
        const char* name;
        Quality info;
        bool hls;
        const char* type;
    } cases[] = {
        {"video and audio codecs", quality("avc1.64001f,mp4a.40.2", "video/mp2t", 1280, 1), false, "muxed"},
        {"video codec", quality("avc1.64001f", "video/mp4", 1280, 1), false, "video"},
        {"audio codec", quality(" mp4a.40.2", "audio/mp4", 0, 1), false, "audio"},
        {"text codec", quality("wvtt", "application/mp4", 0, 1), false, "subtitle"},
        {"unknown codec, audio mime", quality("xyz1", "audio/mp4", 0, 1), false, "audio"},
        {"no codecs, text mime", quality("", "text/vtt", 0, 1), false, "subtitle"},
        {"HLS variant without codecs", quality("", "video/mp2t", 0, 1), true, "muxed"},
        {"HLS variant with unknown codecs", quality("xyz1", "video/mp2t", 0, 1), true, "video"},
        {"DASH video mime without codecs", quality("", "video/mp4", 0, 1), false, "video"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(classifyRepresentation(c.info, c.hls), c.type);
    }
}

// The options list video, audio and subtitles in that order; {} means best video, best audio and
// no subtitles. Among equal bandwidths 3000, "a" wins over "b" because it comes first. Best audio
// is "en" (128) over "de" (96).
TEST(SelectionTest, ChoosesOneTrackPerKindFromTheOptions) {
    // Two video qualities (the first of equal bandwidths wins), audio in two
    // languages, subtitles in one.
    const std::vector<Group> groups = {
        group(0, {quality("avc1.4d401f", "video/mp4", 640, 1000, "lo"),
                  quality("avc1.64001f", "video/mp4", 1280, 3000, "a"),
                  quality("avc1.64001f", "video/mp4", 1920, 3000, "b")}),
        group(1, {quality("mp4a.40.2", "audio/mp4", 0, 128, "en")}, "en"),
        group(2, {quality("mp4a.40.2", "audio/mp4", 0, 96, "de")}, "de"),
        group(3, {quality("wvtt", "application/mp4", 0, 1, "s")}, "en"),
    };
    struct Case {
        const char* name;
        SelectionOptions options;
        std::map<std::string, std::string> chosen;  // type -> representation id
        // Zero means the case expects no Failure; otherwise it is the kind the thrown Failure must
        // carry.
        std::int32_t failure = 0;
    } cases[] = {
        {"best of everything but subtitles", {}, {{"video", "a"}, {"audio", "en"}}},
        {"audio by language", {"best", "de", "none"}, {{"video", "a"}, {"audio", "de"}}},
        {"subtitles by language", {"none", "best", "en"}, {{"audio", "en"}, {"subtitle", "s"}}},
        {"unknown language", {"best", "fr", "none"}, {}, selection},
        {"language compared exactly", {"best", "DE", "none"}, {}, selection},
        {"nothing chosen is no error here", {"none", "none", "none"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            // false marks the groups as DASH, not HLS.
            auto result = chooseRepresentations(groups, false, "http://x/m.mpd", c.options);
            // This is reached only when nothing was thrown, so a case that expects a failure fails
            // here; being an ASSERT, it also ends the remaining cases.
            ASSERT_EQ(c.failure, 0);
            std::map<std::string, std::string> chosen;
            // Each chosen track is mapped through positions back to its quality, so the check
            // compares the ids given in the fixture, not the generated track ids.
            for (const auto& [type, track] : result.chosen) {
                auto [g, q] = result.positions.at(track.id);
                chosen[type] = groups[g].qualities[q].id;
            }
            EXPECT_EQ(chosen, c.chosen);
            // The selected flags over all listed tracks must add up to the number of chosen kinds,
            // so no track outside the choice is marked.
            int selected = 0;
            for (const auto& t : result.tracks) selected += t.selected;
            EXPECT_EQ(selected, static_cast<int>(c.chosen.size()));
        } catch (const Failure& e) {
            // An unexpected throw shows up here as a kind compared against 0.
            EXPECT_EQ(e.kind, c.failure) << e.what();
        }
    }
}

// A choice that names nothing there says what could be named, by the ids the options take.
TEST(SelectionTest, AnUnavailableChoiceListsTheTracksOfItsKind) {
    const std::vector<Group> groups = {
        group(0, {quality("avc1.64001f", "video/mp4", 1280, 3000, "a")}),
        group(1, {quality("mp4a.40.2", "audio/mp4", 0, 128, "en")}, "en"),
        group(2, {quality("mp4a.40.2", "audio/mp4", 0, 96, "de")}, "de"),
    };
    // The listed tracks follow the group order, so tracks[0] is the video and tracks[1] and
    // tracks[2] are the en and de audio used in the expected messages.
    const auto tracks = chooseRepresentations(groups, false, "http://x/m.mpd", {}).tracks;
    ASSERT_EQ(tracks.size(), 3u);
    struct Case {
        const char* name;
        SelectionOptions options;
        std::string message;
    } cases[] = {
        {"audio",
         {"best", "fr", "none"},
         "Requested media track or language is unavailable: fr; available: " + tracks[1].id +
             " (audio en), " + tracks[2].id + " (audio de)"},
        {"video",
         {"track-0", "best", "none"},
         "Requested media track or language is unavailable: track-0; available: " + tracks[0].id +
             " (video 1280x720)"},
        {"none of the kind",
         {"best", "best", "en"},
         "Requested media track or language is unavailable: en; available: none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            chooseRepresentations(groups, false, "http://x/m.mpd", c.options);
            // Reached only when the call accepted a choice that should have been refused.
            ADD_FAILURE() << "chosen";
        } catch (const Failure& e) {
            EXPECT_EQ(e.kind, selection);
            // The message lists only tracks of the requested kind, each as its id and "(type
            // language)" or "(video WxH)", and says "none" when that kind has no track.
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

// The fixture's representation id "1" appears in both groups, but the generated track ids differ;
// repeated calls on the same input give the same ids, so an id from one run can name a track in
// the next.
TEST(SelectionTest, TrackIdsAreStableAndNameTheirRepresentation) {
    const std::vector<Group> groups = {group(0, {quality("avc1.64001f", "video/mp4", 1280, 3000, "1")}),
                                       group(1, {quality("avc1.64001f", "video/mp4", 1280, 3000, "1")})};
    auto first = chooseRepresentations(groups, false, "http://x/m.mpd", {});
    auto second = chooseRepresentations(groups, false, "http://x/m.mpd", {});
    ASSERT_EQ(first.tracks.size(), 2u);
    // The same representation id in two adaptation sets: two tracks.
    EXPECT_NE(first.tracks[0].id, first.tracks[1].id);
    EXPECT_EQ(first.tracks[0].id, second.tracks[0].id);
    SelectionOptions byId;
    byId.video = first.tracks[1].id;
    // Choosing by a track id returns that very track under its kind.
    EXPECT_EQ(chooseRepresentations(groups, false, "http://x/m.mpd", byId).chosen.at("video").id, byId.video);

    // Two HLS variants with the same playlist and attributes cannot be told apart.
    auto variant = quality("avc1.64001f", "video/mp2t", 1280, 3000);
    variant.playlistUrl = "http://x/v.m3u8";
    try {
        // Identical variants with the same playlistUrl are rejected as invalidInput, not as a
        // selection failure, before any choice is made.
        chooseRepresentations({group(0, {variant, variant})}, true, "http://x/master.m3u8", {});
        ADD_FAILURE() << "ambiguous identities accepted";
    } catch (const Failure& e) {
        EXPECT_EQ(e.kind, invalidInput);
    }
}

// The HLS rule for a variant without CODECS depends on its neighbours: with an audio rendition
// beside it, the variant is video; without one, it is muxed.
TEST(SelectionTest, MuxedVariantsAndSeparateAudio) {
    auto muxed = quality("", "video/mp2t", 1280, 2000);
    muxed.playlistUrl = "http://x/v.m3u8";
    auto audio = quality("", "audio/mp4", 0, 128);
    audio.playlistUrl = "http://x/a.m3u8";
    // Separate audio renditions: the variant without CODECS is video only.
    auto rendition = group(1, {audio});
    rendition.rendition = "audio";
    auto withAudio = chooseRepresentations({group(0, {muxed}), rendition}, true, "http://x/m", {});
    EXPECT_EQ(withAudio.chosen.count("video"), 1u);
    EXPECT_EQ(withAudio.chosen.count("audio"), 1u);
    // Without them, the muxed variant carries the audio as well.
    auto alone = chooseRepresentations({group(0, {muxed})}, true, "http://x/m", {});
    EXPECT_EQ(alone.chosen.count("muxed"), 1u);
    // Asking for audio alone still picks the muxed variant, because nothing else carries audio.
    SelectionOptions audioOnly{"none", "best", "none"};
    EXPECT_EQ(chooseRepresentations({group(0, {muxed})}, true, "http://x/m", audioOnly).chosen.count("muxed"),
              1u);
    // A muxed representation (DASH: no HLS rule turns it into video) beside
    // another audio track the user named is refused; "best" keeps the muxed one.
    const std::vector<Group> dash = {
        group(0, {quality("avc1.64001f,mp4a.40.2", "video/mp4", 1280, 2000, "m")}),
        group(1, {quality("mp4a.40.2", "audio/mp4", 0, 128, "a")})};
    // In DASH the muxed representation stays muxed, and "best" takes it alone without adding the
    // separate audio.
    auto best = chooseRepresentations(dash, false, "http://x/m.mpd", {});
    EXPECT_EQ(best.chosen.count("muxed"), 1u);
    EXPECT_EQ(best.chosen.count("audio"), 0u);
    // tracks[1] is the separate audio track of group 1; naming it beside the muxed video is
    // refused as a selection failure.
    SelectionOptions named{"best", best.tracks[1].id, "none"};
    try {
        chooseRepresentations(dash, false, "http://x/m.mpd", named);
        ADD_FAILURE() << "muxed with another audio track accepted";
    } catch (const Failure& e) {
        EXPECT_EQ(e.kind, selection);
    }
}

// A master may list its audio rendition as an audio-only variant too: the
// recording takes the best video variant and the audio its group names;
// the audio-only variant only for audio alone, or when no variant has video.
TEST(SelectionTest, AudioOnlyVariantsAreForAudioAlone) {
    auto video = quality("avc1.64001f,mp4a.40.2", "video/mp2t", 1280, 2000);
    video.playlistUrl = "http://x/v.m3u8";
    video.audioGroup = "aud";
    auto audioVariant = quality("mp4a.40.2", "video/mp2t", 0, 70);
    audioVariant.playlistUrl = "http://x/a.m3u8";
    // The audio-only variant and the video variant share the audio group "aud", which the
    // renditions below match through renditionGroup.
    audioVariant.audioGroup = "aud";
    auto renditionOf = [](int index, const std::string& url, const std::string& groupId,
                          const std::string& language) {
        auto q = quality("", "audio/mp2t", 0, 0);
        q.playlistUrl = url;
        auto g = group(index, {q}, language);
        g.rendition = "audio";
        g.renditionGroup = groupId;
        return g;
    };
    struct Case {
        const char* name;
        std::vector<Group> groups;
        SelectionOptions options;
        std::optional<std::pair<int, int>> video, audio;  // (group, quality) chosen
    };
    // The video position never depends on where the audio-only variant sits in group 0, and the
    // audio comes from the rendition whose group the video names, here group 2 rather than group 1
    // ("other").
    const Case cases[] = {
        {"variant listed after the video",
         {group(0, {video, audioVariant}), renditionOf(1, "http://x/a.m3u8", "aud", "")},
         {},
         std::pair{0, 0},
         std::pair{1, 0}},
        {"variant listed first",
         {group(0, {audioVariant, video}), renditionOf(1, "http://x/a.m3u8", "aud", "")},
         {},
         std::pair{0, 1},
         std::pair{1, 0}},
        {"the group the video names, not another",
         {group(0, {video}), renditionOf(1, "http://x/b.m3u8", "other", ""),
          renditionOf(2, "http://x/a.m3u8", "aud", "")},
         {},
         std::pair{0, 0},
         std::pair{2, 0}},
        {"audio alone takes the variant",
         {group(0, {video, audioVariant}), renditionOf(1, "http://x/a.m3u8", "aud", "")},
         {"none", "best", "none"},
         std::nullopt,
         std::pair{0, 1}},
        {"no variant has video",
         {group(0, {audioVariant}), renditionOf(1, "http://x/a.m3u8", "aud", "")},
         {},
         std::nullopt,
         std::pair{0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto reps = chooseRepresentations(c.groups, true, "http://x/m.m3u8", c.options);
        // Maps a chosen kind to its (group, quality) position, or nullopt when that kind was not
        // chosen.
        auto at = [&](const char* type) -> std::optional<std::pair<int, int>> {
            auto it = reps.chosen.find(type);
            if (it == reps.chosen.end()) return std::nullopt;
            return reps.positions.at(it->second.id);
        };
        EXPECT_EQ(at("video"), c.video);
        EXPECT_EQ(at("audio"), c.audio);
        // Although the video variant's codecs name an audio codec, none of these cases picks it as
        // muxed.
        EXPECT_EQ(reps.chosen.count("muxed"), 0u);
    }
    // Naming the audio-only variant beside a video variant asks for two
    // qualities of one group, of which one would deliver nothing.
    const std::vector<Group> both = {group(0, {video, audioVariant}),
                                     renditionOf(1, "http://x/a.m3u8", "aud", "")};
    const auto listed = chooseRepresentations(both, true, "http://x/m.m3u8", {});
    try {
        // tracks[1] is the audio-only variant of group 0; choosing it beside the best video
        // variant of the same group is refused.
        chooseRepresentations(both, true, "http://x/m.m3u8", {"best", listed.tracks[1].id, "none"});
        ADD_FAILURE() << "two variants chosen together";
    } catch (const Failure& e) {
        EXPECT_EQ(e.kind, selection);
    }
}

// Each case gives a set of chosen kinds and a format; an empty expected message means the format
// is accepted, and otherwise the text names the options that would make it fit.
TEST(SelectionTest, FormatMustHoldTheChosenKinds) {
    Track video{"v", "video"};
    Track cues{"s", "subtitle"};
    cues.codec = "wvtt";
    // An empty message: accepted. A refusal names the options that mend it.
    struct Case {
        std::map<std::string, Track> chosen;
        const char* format;
        const char* message;
    } cases[] = {
        {{{"video", video}}, "mp4", ""},
        {{{"video", video}, {"subtitle", cues}}, "mkv", ""},
        {{{"video", video}, {"subtitle", cues}},
         "mp4",
         "WebVTT subtitles cannot be stored in MP4; choose mkv or vtt"},
        {{{"subtitle", cues}}, "vtt", ""},
        {{{"video", video}, {"subtitle", cues}},
         "vtt",
         "vtt holds subtitles alone: add --media-video=none --media-audio=none"},
        {{{"video", video}},
         "vtt",
         "vtt holds subtitles alone: add --media-video=none --media-audio=none --media-subtitles=best"},
        {{},
         "vtt",
         "vtt holds subtitles: choose them with --media-subtitles (best, a language code or a track id)"},
    };
    for (const auto& c : cases) {
        // The trace joins the format and the expected message, so a failing case can be told
        // apart.
        SCOPED_TRACE(c.format + std::string(" ") + c.message);
        // It stays empty when checkFormat does not throw, so the single comparison below checks
        // both acceptance and the exact refusal text.
        std::string message;
        try {
            checkFormat(c.chosen, c.format);
        } catch (const Failure& e) {
            EXPECT_EQ(e.kind, selection);
            message = e.what();
        }
        EXPECT_EQ(message, c.message);
    }
}

}  // namespace
}  // namespace quarn::media
