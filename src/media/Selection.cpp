/*
 * Turns a presentation's representations into tracks and picks which ones to record.
 * classifyRepresentation names each representation's kind from its codec list, falling back to
 * sample rate, channels, MIME type and width. chooseRepresentations gives every usable
 * representation a digest-based id and picks at most one track per kind by the user's options. It
 * then settles muxed-versus-separate conflicts, HLS audio-group pairing and tracks from one group.
 * checkFormat refuses output formats that cannot hold the chosen set.
 */
#include "media/Selection.h"

#include "core/Log.h"
#include "media/Digests.h"
#include "media/Failure.h"
#include "media/client/CodecStrings.h"

namespace quarn::media {

namespace {

// Splits on every comma and keeps empty parts: "a,,b" gives "a", "", "b". An empty string gives
// one empty part, because the loop runs while `from` is at most the size.
std::vector<std::string> splitCodecs(const std::string& codecs) {
    std::vector<std::string> parts;
    std::size_t from = 0;
    while (from <= codecs.size()) {
        auto comma = codecs.find(',', from);
        if (comma == std::string::npos) comma = codecs.size();
        parts.push_back(codecs.substr(from, comma - from));
        from = comma + 1;
    }
    return parts;
}

bool startsWith(const std::string& text, const char* prefix) {
    // rfind from position 0 can only match at the start, so this is a prefix test.
    return text.rfind(prefix, 0) == 0;
}

const std::string& governingValue(const std::string& type, const SelectionOptions& options) {
    if (type == "video") return options.video;
    // A muxed track follows the video option, unless video is "none"; then the audio option
    // governs it.
    if (type == "muxed") return options.video == "none" ? options.audio : options.video;
    if (type == "audio") return options.audio;
    return options.subtitles;
}

std::string optionOf(const std::string& type) {
    if (type == "audio") return "--media-audio";
    if (type == "subtitle") return "--media-subtitles";
    return "--media-video";
}

bool isWebVttTrack(const Track& track) {
    if (track.type != "subtitle") return false;
    // Subtitle renditions of HLS carry no codecs: they are WebVTT there.
    if (track.codec.empty()) return true;
    // Otherwise, any wvtt part of the codec list makes the track WebVTT.
    for (const auto& part : splitCodecs(track.codec))
        if (codecName(part) == "wvtt") return true;
    return false;
}

}  // namespace

std::string classifyRepresentation(const client::Quality& info, bool hlsRules) {
    bool visual = false, audio = false, text = false, known = false;
    for (const auto& part : splitCodecs(info.codecs)) {
        const auto name = codecName(part);
        // Parts with no codec name, or with a name missing from the codec table, are ignored; only
        // a known codec sets `known`.
        if (name.empty()) continue;
        auto entry = lookupCodec(name);
        if (!entry) continue;
        known = true;
        visual |= entry->type == StreamType::Visual;
        audio |= entry->type == StreamType::Audio;
        text |= entry->type == StreamType::Text;
    }
    if (known) {
        // A visual plus an audio codec, e.g. "avc1.64001f,mp4a.40.2", is muxed. A known codec of
        // none of these types falls through to the fallbacks below.
        if (visual && audio) return "muxed";
        if (visual) return "video";
        if (audio) return "audio";
        if (text) return "subtitle";
    }
    // When no codec is known, any sample rate, channel count or audio MIME type makes the track
    // audio. No width and no video MIME type makes it a subtitle.
    if (info.sampleRate != 0 || info.channels != 0 || startsWith(info.mime, "audio")) return "audio";
    if (info.width == 0 && !startsWith(info.mime, "video")) return "subtitle";
    // Under HLS rules, a variant with no CODECS at all counts as muxed; one with unknown codecs
    // counts as video.
    if (hlsRules) return info.codecs.empty() ? "muxed" : "video";
    return "video";
}

Representations chooseRepresentations(const std::vector<client::Group>& groups, bool hls,
                                      const std::string& sourceUrl, const SelectionOptions& options) {
    bool separateAudio = false, variantVideo = false;
    // This first pass runs for HLS only. separateAudio records whether any selectable, usable
    // quality classifies as audio. variantVideo records whether any variant (a group without a
    // rendition) holds video or muxed media.
    if (hls)
        for (const auto& g : groups)
            for (const auto& q : g.qualities) {
                if (!g.selectable || q.unusable) continue;
                const std::string type = classifyRepresentation(q, true);
                separateAudio = separateAudio || type == "audio";
                variantVideo = variantVideo || (g.rendition.empty() && type != "audio" && type != "subtitle");
            }
    // An audio-only variant is what a player falls back to without video
    // (authoring guidelines list the audio rendition so): the recording
    // takes it only for audio alone. Variants are qualities of one group,
    // of which one is fetched.
    auto fallbackOnly = [&](const client::Group& g, const std::string& type) {
        return hls && g.rendition.empty() && type == "audio" && variantVideo && options.video != "none";
    };

    Representations out;
    for (std::size_t i = 0; i < groups.size(); ++i) {
        const auto& g = groups[i];
        if (!g.selectable) continue;
        for (std::size_t j = 0; j < g.qualities.size(); ++j) {
            const auto& q = g.qualities[j];
            if (q.unusable) continue;
            std::string type = classifyRepresentation(q, hls);
            // When separate audio renditions exist, a variant classified as muxed is recorded as
            // video.
            if (hls && type == "muxed" && separateAudio) type = "video";
            // HLS tracks are named by their media playlist URL, or by the source URL when there is
            // none. DASH tracks are named by group id and quality id.
            const std::string name = hls ? (q.playlistUrl.empty() ? sourceUrl : q.playlistUrl)
                                         : std::to_string(g.numericId) + ":" + q.id;
            // The id is a digest of name, type, language, codecs, size, bandwidth, sample rate and
            // channels. Two representations equal in all of these get the same id, and the emplace
            // below refuses the second.
            const std::string identity = name + "\n" + type + "\n" + g.language + "\n" + q.codecs + "\n" +
                                         std::to_string(q.width) + "x" + std::to_string(q.height) + "\n" +
                                         std::to_string(q.bandwidth) + "\n" + std::to_string(q.sampleRate) +
                                         ":" + std::to_string(q.channels);
            Track track;
            track.id = "track-" + identityDigest(identity);
            if (!out.positions.emplace(track.id, std::pair{static_cast<int>(i), static_cast<int>(j)}).second)
                throw Failure(invalidInput, "Media representations have ambiguous identities");
            track.type = type;
            track.language = g.language;
            track.codec = q.codecs;
            track.width = q.width;
            track.height = q.height;
            track.bandwidth = q.bandwidth;
            track.frameRate = q.fpsDen == 0 ? 0 : static_cast<double>(q.fpsNum) / q.fpsDen;
            out.tracks.push_back(track);
            log::debug("media: representation id={} type={} language={} mime={} codec={}", track.id, type,
                       g.language, q.mime, q.codecs);
            const std::string& value = governingValue(type, options);
            if (value == "none") continue;
            // A track is a candidate when its governing option is "best", its id or its group's
            // language.
            if (value != "best" && value != track.id && value != g.language) continue;
            // An audio-only HLS variant qualifies only when named by id, as long as video is
            // wanted and some variant carries video.
            if (value != track.id && fallbackOnly(g, type)) continue;
            auto current = out.chosen.find(type);
            // Among candidates of one type, the highest bandwidth wins; on equal bandwidth the
            // earlier one stays.
            if (current == out.chosen.end() || track.bandwidth > current->second.bandwidth)
                out.chosen[type] = track;
        }
    }

    auto has = [&](const char* type) { return out.chosen.count(type) > 0; };
    // Throws when an option named an id or language that matched no chosen track of its kind. For
    // video and audio, a chosen muxed track with that id also satisfies the option. The message
    // lists the tracks of that kind, with size and language.
    auto check = [&](const char* type, const std::string& value, bool muxedCounts) {
        if (value == "best" || value == "none" || has(type)) return;
        if (muxedCounts && has("muxed") && out.chosen["muxed"].id == value) return;
        // What the option could have named instead, by the ids it takes.
        std::string offered;
        for (const auto& t : out.tracks) {
            if (t.type != type && !(muxedCounts && t.type == "muxed")) continue;
            std::string detail = t.type;
            if (t.width > 0 && t.height > 0)
                detail += " " + std::to_string(t.width) + "x" + std::to_string(t.height);
            if (!t.language.empty()) detail += " " + t.language;
            offered += (offered.empty() ? "" : ", ") + t.id + " (" + detail + ")";
        }
        throw Failure(selection, "Requested media track or language is unavailable: " + value +
                                     "; available: " + (offered.empty() ? "none" : offered));
    };
    check("video", options.video, true);
    check("audio", options.audio, true);
    check("subtitle", options.subtitles, false);

    // When video and muxed are both chosen, the one with more bandwidth stays; on a tie, video
    // stays.
    if (has("video") && has("muxed")) {
        if (out.chosen["muxed"].bandwidth > out.chosen["video"].bandwidth)
            out.chosen.erase("video");
        else
            out.chosen.erase("muxed");
    }
    // With muxed plus audio and video off, the audio track replaces muxed when its bandwidth is at
    // least as high. Otherwise the separate audio is dropped when audio is "best" or names the
    // muxed track. Any other explicit audio choice cannot be combined and throws.
    if (has("muxed") && has("audio")) {
        if (options.video == "none" && out.chosen["audio"].bandwidth >= out.chosen["muxed"].bandwidth)
            out.chosen.erase("muxed");
        else if (options.audio == "best" || options.audio == out.chosen["muxed"].id)
            out.chosen.erase("audio");
        else
            throw Failure(selection,
                          "A multiplexed representation cannot be combined with another audio track");
    }
    // The audio goes with the video variant: its group of renditions names
    // it, unless the user named another track.
    if (hls && has("video") && has("audio") && options.audio != out.chosen["audio"].id) {
        // Reads the audio group named by the chosen video's quality. Among audio tracks in groups
        // of that rendition group that match "best" or the language, the highest bandwidth
        // replaces the chosen audio.
        const auto [vg, vq] = out.positions.at(out.chosen["video"].id);
        const std::string& named =
            groups[static_cast<std::size_t>(vg)].qualities[static_cast<std::size_t>(vq)].audioGroup;
        const Track* best = nullptr;
        for (const auto& t : out.tracks) {
            const auto& g = groups[static_cast<std::size_t>(out.positions.at(t.id).first)];
            if (named.empty() || t.type != "audio" || g.renditionGroup != named) continue;
            if (options.audio != "best" && options.audio != g.language) continue;
            if (!best || t.bandwidth > best->bandwidth) best = &t;
        }
        if (best) out.chosen["audio"] = *best;
    }
    // Two qualities of one group cannot both be fetched: one of them would
    // deliver nothing.
    for (auto a = out.chosen.begin(); a != out.chosen.end(); ++a)
        for (auto b = std::next(a); b != out.chosen.end(); ++b)
            if (out.positions.at(a->second.id).first == out.positions.at(b->second.id).first)
                throw Failure(selection, "Tracks " + a->second.id + " and " + b->second.id +
                                             " are variants of one another and cannot be recorded together; "
                                             "choose another with " +
                                             optionOf(a->first) + " or " + optionOf(b->first));
    for (auto& t : out.tracks) {
        auto it = out.chosen.find(t.type);
        t.selected = it != out.chosen.end() && it->second.id == t.id;
    }
    return out;
}

void checkFormat(const std::map<std::string, Track>& chosen, const std::string& format) {
    if (format == "vtt") {
        // Says which options make a subtitles-only recording: the video and
        // audio choices default to "best", the subtitles to "none".
        const bool subtitles = chosen.count("subtitle") > 0;
        // For vtt, the chosen set may hold nothing but a subtitle track. Any other kind throws
        // with the options to add, and having no subtitle at all throws too.
        if (chosen.size() > (subtitles ? 1u : 0u))
            throw Failure(selection,
                          subtitles ? "vtt holds subtitles alone: add --media-video=none --media-audio=none"
                                    : "vtt holds subtitles alone: add --media-video=none "
                                      "--media-audio=none --media-subtitles=best");
        if (!subtitles)
            throw Failure(
                selection,
                "vtt holds subtitles: choose them with --media-subtitles (best, a language code or a "
                "track id)");
    }
    // In any format check, an mp4 output refuses any chosen WebVTT subtitle track.
    for (const auto& [type, track] : chosen) {
        if (format == "mp4" && isWebVttTrack(track))
            throw Failure(selection, "WebVTT subtitles cannot be stored in MP4; choose mkv or vtt");
    }
}

}  // namespace quarn::media
