/*
 * Runs media downloads whose input plan lists tracks and segment URLs but has no manifest.
 * probeCollection first tries inspectCollection, which demuxes a 64 KiB head of each single-URL
 * track to learn its type, codec, size and bitrate, and then applies the user's track choice. When
 * inspection does not qualify, a composite track is listed instead. Unless the run pauses for a
 * selection, every URL of each remaining plan track is fetched, decrypted when the plan has keys,
 * and timed by a full demux. The segments are then committed through the host one after another on
 * each track's time line, and the host finalises the download.
 */
#include "media/Collection.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <fstream>
#include <limits>
#include <map>

#include "core/Log.h"
#include "core/Options.h"
#include "core/Text.h"
#include "http/HeaderParsers.h"
#include "media/Failure.h"
#include "media/client/Mp4Boxes.h"
#include "media/RemuxInput.h"
#include "media/Transport.h"

namespace quarn::media {

namespace {

bool hasType(const std::vector<std::string>& types, const std::string& type) {
    return std::find(types.begin(), types.end(), type) != types.end();
}

// A zero numerator or denominator gives 0.0 instead of dividing by zero.
double frameRate(AVRational rate) {
    return rate.num == 0 || rate.den == 0 ? 0.0 : static_cast<double>(rate.num) / rate.den;
}

std::string readHead(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The header name is matched without regard to case, and only a positive total counts. The first
// such header wins.
std::optional<std::int64_t> contentRangeTotal(const std::map<std::string, std::string>& headers) {
    for (const auto& [name, value] : headers)
        if (toLower(name) == "content-range")
            if (auto range = http::parseContentRange(value); range && range->total > 0) return range->total;
    return std::nullopt;
}

// One plan track's head read by the demuxer: throws when it cannot be read.
std::optional<Track> inspectTrack(const InputTrack& planTrack, Transport& transport,
                                  std::int64_t& durationMs) {
    // Inspection cannot be cancelled, so the demuxer gets a flag that is never set.
    static const std::atomic<bool> never{false};
    // Only bytes 0 to 65535 of the track's single URL are fetched.
    const auto response = transport.fetchResource(planTrack.urls.front(), 0, 65535, true);
    RemuxInput input("", std::vector<std::string>{response.path}, never);
    input.open();
    Track track;
    track.id = planTrack.id;
    bool video = false, audio = false;
    // The first video stream gives the codec, size and frame rate. An audio codec is kept only
    // when it comes before any video stream, and a video stream after it overwrites it.
    for (unsigned i = 0; i < input.format->nb_streams; ++i) {
        const AVStream* stream = input.format->streams[i];
        const AVCodecParameters* codec = stream->codecpar;
        if (codec->codec_type == AVMEDIA_TYPE_VIDEO && !video) {
            video = true;
            track.codec = avcodec_get_name(codec->codec_id);
            track.width = codec->width;
            track.height = codec->height;
            // The average frame rate is preferred, and the raw stream rate is used when the
            // average is unknown.
            track.frameRate = stream->avg_frame_rate.num != 0 ? frameRate(stream->avg_frame_rate)
                                                              : frameRate(stream->r_frame_rate);
        } else if (codec->codec_type == AVMEDIA_TYPE_AUDIO) {
            if (!audio && !video) track.codec = avcodec_get_name(codec->codec_id);
            audio = true;
        }
    }
    // A head with neither video nor audio makes the caller give up on inspecting the collection.
    if (!video && !audio) return std::nullopt;
    track.type = video && audio ? "muxed" : video ? "video" : "audio";
    const std::int64_t duration = isoDurationMs(readHead(response.path)).value_or(0);
    if (duration > 0) {
        durationMs = std::max(durationMs, duration);
        // Bytes times 8000 over milliseconds gives bits per second: 2,500,000 bytes over 10,000 ms
        // is 2,000,000.
        if (auto total = contentRangeTotal(response.headers)) track.bandwidth = *total * 8000 / duration;
    }
    return track;
}

}  // namespace

const Track* selectTrack(const std::vector<Track>& tracks, const std::vector<std::string>& types,
                         const std::string& choice) {
    const Track* best = nullptr;
    for (const auto& track : tracks) {
        if (!hasType(types, track.type)) continue;
        // An exact id match is returned at once, before any "best" comparison.
        if (track.id == choice) return &track;
        // Taller wins, and at equal height the higher bandwidth wins. On a full tie the earlier
        // track stays.
        if (choice == "best" && (!best || track.height > best->height ||
                                 (track.height == best->height && track.bandwidth > best->bandwidth)))
            best = &track;
    }
    if (choice == "best") return best;
    if (choice == "none") return nullptr;
    throw Failure(selection, "Requested media track is unavailable: " + choice);
}

std::optional<CollectionInspection> inspectCollection(const InputPlan& plan, Transport& transport) {
    // Only plans with at least two tracks, each of one URL and none of them subtitles, are
    // inspected.
    if (plan.tracks.size() < 2) return std::nullopt;
    for (const auto& track : plan.tracks)
        if (track.urls.size() != 1 || track.type == "subtitle") return std::nullopt;
    CollectionInspection result;
    for (const auto& planTrack : plan.tracks) {
        try {
            auto track = inspectTrack(planTrack, transport, result.durationMs);
            if (!track) return std::nullopt;
            result.types.push_back(track->type);
            result.tracks.push_back(std::move(*track));
        } catch (const std::exception& e) {
            log::debug("media: cannot inspect collection track {}: {}", planTrack.id, e.what());
            return std::nullopt;
        }
    }
    return result;
}

std::int64_t demuxedDurationMs(const std::string& path, const std::string& type,
                               const std::atomic<bool>& stop) {
    RemuxInput input(type == "subtitle" ? type : "", std::vector<std::string>{path}, stop);
    input.open();
    // Per stream: the earliest start and the latest end, in microseconds.
    std::map<int, std::pair<std::int64_t, std::int64_t>> spans;
    while (input.readPacket() >= 0) {
        const AVPacket* packet = input.packet;
        // The presentation time is preferred and the decode time is the fallback. Packets with
        // neither are ignored.
        const std::int64_t at = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
        if (at == AV_NOPTS_VALUE) continue;
        const AVRational base = input.format->streams[packet->stream_index]->time_base;
        const std::int64_t start = av_rescale_q(at, base, AVRational{1, 1000000});
        const std::int64_t end =
            av_rescale_q(at + std::max<std::int64_t>(packet->duration, 0), base, AVRational{1, 1000000});
        auto [it, added] = spans.try_emplace(packet->stream_index, start, end);
        if (!added) {
            it->second.first = std::min(it->second.first, start);
            it->second.second = std::max(it->second.second, end);
        }
    }
    // A set stop turns whatever was read so far into an error instead of a short duration.
    if (stop) throw std::runtime_error("Media transfer interrupted");
    std::int64_t longest = 0;
    for (const auto& [stream, span] : spans) longest = std::max(longest, span.second - span.first);
    // Microseconds are rounded half up to milliseconds: 2,499,500 gives 2500 and 2,499,499 gives
    // 2499.
    return (longest + 500) / 1000;
}

AesBlock collectionIv(const InputTrack& track, std::size_t index) {
    if (index < track.ivs.size()) {
        AesBlock iv{};
        auto bytes = fromHex(track.ivs[index]);
        // A plan IV must be hex that decodes to exactly 16 bytes.
        if (!bytes || bytes->size() != iv.size()) throw Failure(invalidInput, "Invalid media input plan");
        std::copy(bytes->begin(), bytes->end(), iv.begin());
        return iv;
    }
    // Without a plan IV, firstSequence 100 and index 3 give sequence 103, whose IV ends in byte
    // 103.
    return sequenceIv(static_cast<std::uint64_t>(track.firstSequence) + index);
}

void probeCollection(const Options& options, Transport& transport, const std::atomic<bool>& stop,
                     CollectionHost& host) {
    InputPlan plan = parseInputPlan(options.get("media-input"));
    if (plan.tracks.empty()) throw Failure(invalidInput, "No captured media tracks");
    // Collections have no time line to cut, so any nonzero start or end time is refused.
    if (options.getInt("media-start-time") != 0 || options.getInt("media-end-time") != 0)
        throw Failure(selection, "Time ranges require an HLS or DASH presentation");

    TaskRecord record = host.snapshot();
    record.protocol = "collection";
    record.tracks.clear();

    const std::string videoChoice = options.get("media-video");
    const std::string audioChoice = options.get("media-audio");
    const std::string subtitleChoice = options.get("media-subtitles");
    if (auto inspection = inspectCollection(plan, transport)) {
        // The inspected tracks are in plan order, so index i here and in plan.tracks and
        // inspection->types refers to the same track.
        std::vector<Track> tracks = inspection->tracks;
        const Track* video = selectTrack(tracks, {"video", "muxed"}, videoChoice);
        const Track* audio = nullptr;
        // A muxed video already carries audio, so no separate audio is chosen when the audio
        // choice is "best" or names that same muxed track.
        if (!(video && video->type == "muxed" && (audioChoice == "best" || audioChoice == video->id)))
            audio = selectTrack(tracks, {"audio"}, audioChoice);
        if (!video && !audio) throw Failure(selection, "Select output content");
        std::vector<InputTrack> chosen;
        for (std::size_t i = 0; i < tracks.size(); ++i) {
            tracks[i].selected = &tracks[i] == video || &tracks[i] == audio;
            if (!tracks[i].selected) continue;
            chosen.push_back(plan.tracks[i]);
            // The plan track takes the type the demuxer found, which commits and demuxing then
            // use.
            chosen.back().type = inspection->types[i];
        }
        plan.tracks = std::move(chosen);
        record.tracks = std::move(tracks);
        record.duration = inspection->durationMs;
    } else {
        bool allSubtitles = true, audioOrSubtitles = true, anySubtitles = false;
        for (const auto& track : plan.tracks) {
            allSubtitles = allSubtitles && track.type == "subtitle";
            audioOrSubtitles = audioOrSubtitles && (track.type == "audio" || track.type == "subtitle");
            anySubtitles = anySubtitles || track.type == "subtitle";
        }
        Track composition;
        composition.id = "composition";
        // Without inspection the plan is left unfiltered, and the listing shows one composite
        // track typed by what the plan holds, plus a separate subtitle entry only when subtitles
        // come with other tracks.
        composition.type = allSubtitles ? "subtitle" : audioOrSubtitles ? "audio" : "muxed";
        composition.selected = true;
        record.tracks.push_back(composition);
        if (anySubtitles && !allSubtitles) {
            Track subtitles;
            subtitles.id = "composition-subtitles";
            subtitles.type = "subtitle";
            subtitles.selected = subtitleChoice != "none";
            record.tracks.push_back(subtitles);
        }
        if (videoChoice == "none" && audioChoice == "none" && subtitleChoice == "none")
            throw Failure(selection, "Select output content");
    }
    // The track list is saved before the run either pauses or downloads.
    host.saveTracks(record.tracks);

    if (options.getBool("media-pause-after-probe")) {
        record.state = "awaiting-selection";
        // Pausing returns before any segment is fetched.
        host.awaitSelection();
        host.saveTask(record);
        return;
    }
    record.state = "downloading";
    host.saveTask(record);

    // Any key in the plan makes every segment of every track go through decryption.
    const bool keys = !plan.keys.empty();
    for (const auto& track : plan.tracks) {
        // Segments follow each other on the track's time line: each starts
        // where the demuxer found the previous one to end.
        std::int64_t start = 0;
        for (std::size_t n = 0; n < track.urls.size(); ++n) {
            // A stop ends the run between segments, and finalise is then never called.
            if (stop) return;
            SegmentRecord segment;
            segment.period = 0;
            segment.track = track.id;
            segment.type = track.type;
            segment.number = track.firstSequence + static_cast<std::int64_t>(n);
            // The track's millisecond offset, multiplied by 1000 and negated.
            segment.timeOffset = -(track.offsetMs * 1000);
            // Not HLS, so the host's commit checks continuity by time. Each start here is exactly
            // the previous segment's end, so the check passes.
            segment.hls = false;
            segment.path = transport.fetchResource(track.urls[n], 0, -1, true).path;
            if (keys) segment.path = transport.decrypt(segment.path, "", collectionIv(track, n), true, "");
            segment.start = start;
            segment.duration = demuxedDurationMs(segment.path, track.type, stop);
            // Demuxed durations of 4000 and 4004 give starts of 0, 4000 and 8004.
            start += segment.duration;
            host.commitSegment(segment);
        }
    }
    if (stop) return;
    host.finalise();
}

}  // namespace quarn::media
