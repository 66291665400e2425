#include "media/Remuxer.h"

#include <fcntl.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <optional>
#include <stdexcept>
#include <system_error>

namespace quarn::media {

namespace {

constexpr std::int64_t kNoLimit = std::numeric_limits<std::int64_t>::max();
const AVRational kMicro{1, 1000000};
// Less than this missing from a stream is no hole: streams of one track
// begin and end on frames of their own, and muxers interleave them.
constexpr std::int64_t kHoleUs = 500000;

// The difference a - b of two 33-bit transport-stream times in 90 kHz,
// taken into -2^32 .. 2^32 so that a wrap between them does not count.
std::int64_t wrapped90k(std::int64_t a, std::int64_t b) {
    constexpr std::int64_t kWrap = std::int64_t{1} << 33;
    std::int64_t d = (a - b) % kWrap;
    if (d < 0) d += kWrap;
    if (d >= kWrap / 2) d -= kWrap;
    return d;
}

std::int64_t toMicro90k(std::int64_t v) {
    return av_rescale(v, 1000000, 90000);
}
std::int64_t to90k(std::int64_t micro) {
    return av_rescale(micro, 90000, 1000000);
}

// Reads `in` up to its first video key frame whose time (microseconds, on
// the demuxer's clock) is at least `target`, after a seek when the target
// lies further on. The frame stays as the input's pending packet; packets
// before it are dropped. Its time, or nothing when the run has none.
std::optional<std::int64_t> cutToVideoKeyFrame(RemuxInput& in, std::int64_t target) {
    if (in.format->start_time != AV_NOPTS_VALUE && target > in.format->start_time) {
        in.restartDelivered();
        avformat_seek_file(in.format, -1, target, target, std::numeric_limits<std::int64_t>::max(), 0);
    }
    for (;;) {
        const int result = in.readPacket();
        if (result == AVERROR_EOF) return std::nullopt;
        checkAv(result);
        AVPacket* p = in.packet;
        const AVStream* stream = in.format->streams[p->stream_index];
        if (stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && (p->flags & AV_PKT_FLAG_KEY) &&
            p->pts != AV_NOPTS_VALUE) {
            const std::int64_t pts = av_rescale_q(p->pts, stream->time_base, kMicro);
            if (pts >= target) {
                in.pending = true;
                return pts;
            }
        }
        av_packet_unref(p);
    }
}

// Whether a picture that follows the first key frame of a start cut in
// decode order but is shown before it refers to pictures before that key
// frame: an open GOP's leading pictures. H.265 marks those (RASL) apart
// from the leading pictures that decode from the key frame alone (RADL).
bool refersBeforeKeyFrame(const AVCodecParameters& codec, const AVPacket& p) {
    if (codec.codec_id != AV_CODEC_ID_HEVC) return true;
    const std::uint8_t* data = p.data;
    const std::size_t size = static_cast<std::size_t>(p.size);
    auto isRasl = [](std::uint8_t header) {
        const unsigned type = header >> 1 & 0x3F;
        return type == 8 || type == 9;
    };
    auto isVcl = [](std::uint8_t header) { return (header >> 1 & 0x3F) < 32; };
    if (codec.extradata_size > 22 && codec.extradata[0] == 1) {
        // Units with lengths, as the configuration record says.
        const std::size_t lengthSize = (codec.extradata[21] & 3u) + 1;
        for (std::size_t at = 0; at + lengthSize < size;) {
            std::size_t length = 0;
            for (std::size_t k = 0; k < lengthSize; ++k) length = length << 8 | data[at + k];
            at += lengthSize;
            if (length == 0 || length > size - at) break;
            if (isVcl(data[at])) return isRasl(data[at]);
            at += length;
        }
        return true;
    }
    for (std::size_t at = 0; at + 3 < size; ++at)
        if (data[at] == 0 && data[at + 1] == 0 && data[at + 2] == 1) {
            if (isVcl(data[at + 3])) return isRasl(data[at + 3]);
            at += 2;
        }
    return true;
}

bool hasVideo(const RemuxInput& in) {
    for (unsigned i = 0; i < in.format->nb_streams; ++i)
        if (in.format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) return true;
    return false;
}

}  // namespace

std::optional<Shortfall> streamShortfall(const std::vector<SegmentDelivery>& segments, int stream) {
    const std::size_t n = segments.size();
    if (n == 0) return std::nullopt;
    auto median = [](std::vector<std::int64_t> values) -> std::int64_t {
        if (values.empty()) return 0;
        std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
        return values[values.size() / 2];
    };
    // Where each segment's media begins: its earliest packet of any stream.
    std::vector<std::optional<std::int64_t>> begins(n);
    for (std::size_t k = 0; k < n; ++k)
        for (const auto& [index, d] : segments[k].streams)
            if (d.packets > 0) begins[k] = begins[k] ? std::min(*begins[k], d.first) : d.first;
    // A segment spans up to where the next one's media begins, when that
    // one follows it.
    std::vector<std::optional<std::int64_t>> spans(n);
    for (std::size_t k = 0; k + 1 < n; ++k)
        if (begins[k] && begins[k + 1] && segments[k + 1].follows && *begins[k + 1] > *begins[k])
            spans[k] = *begins[k + 1] - *begins[k];
    // A stream's packet interval: what the segments span over the packets
    // they hold (a picture every two seconds is as whole as 25 a second).
    std::map<int, std::int64_t> intervals;
    {
        std::map<int, std::vector<std::int64_t>> perSegment, within;
        for (std::size_t k = 0; k < n; ++k)
            for (const auto& [index, d] : segments[k].streams) {
                if (d.packets == 0) continue;
                if (spans[k]) perSegment[index].push_back(*spans[k] / d.packets);
                if (d.packets > 1) within[index].push_back((d.last - d.first) / (d.packets - 1));
            }
        for (auto& [index, list] : within) intervals[index] = median(list);
        for (auto& [index, list] : perSegment) intervals[index] = median(list);
    }
    auto endOf = [&](int index, const Delivered& d) { return std::max(d.end, d.last + intervals[index]); };
    // The others span to their own media's end, or what was listed when they delivered nothing.
    for (std::size_t k = 0; k < n; ++k) {
        if (spans[k]) continue;
        if (!begins[k]) {
            spans[k] = segments[k].listedUs;
            continue;
        }
        std::int64_t end = *begins[k];
        for (const auto& [index, d] : segments[k].streams)
            if (d.packets > 0) end = std::max(end, endOf(index, d));
        spans[k] = end - *begins[k];
    }

    auto has = [&](std::size_t k) {
        auto it = segments[k].streams.find(stream);
        return it != segments[k].streams.end() && it->second.packets > 0;
    };
    std::optional<std::size_t> firstWith, lastWith;
    for (std::size_t k = 0; k < n; ++k)
        if (has(k)) {
            if (!firstWith) firstWith = k;
            lastWith = k;
        }
    const std::int64_t interval = intervals[stream];
    const std::int64_t tolerance = std::max(kHoleUs, 2 * interval);
    Shortfall result;
    for (std::size_t k = 0; k < n; ++k) result.heldUs += *spans[k];
    if (!firstWith) {
        if (result.heldUs <= kHoleUs) return std::nullopt;
        result.missingUs = result.heldUs;
        return result;
    }
    // Before its first packet a stream has not begun: an encoder's start,
    // a stream muxed later. After its last one it has ended: credits
    // without sound, a trimmed track.
    std::int64_t inside = 0;
    for (std::size_t k = *firstWith; k <= *lastWith; ++k) {
        const std::int64_t span = *spans[k];
        if (!has(k)) {
            inside += span;
            continue;
        }
        const Delivered& d = segments[k].streams.at(stream);
        // A stream may start after the others where the media begins, or
        // after a gap, and end before them where it ends.
        const bool opens = k == *firstWith || !segments[k].follows;
        const bool closes = k + 1 == n || !segments[k + 1].follows;
        const std::int64_t late = opens ? 0 : d.first - *begins[k];
        const std::int64_t early = closes ? 0 : *begins[k] + span - endOf(stream, d);
        if (k == *lastWith) {
            if (!opens) inside += late > tolerance ? late : 0;
            continue;
        }
        std::int64_t lacking = std::max<std::int64_t>(0, late + early);
        if (!opens && interval > 0 && 2 * d.packets * interval < span)
            lacking = std::max(lacking, span - d.packets * interval);
        if (lacking > tolerance) inside += lacking;
    }
    // What follows its last packet is no hole: a track may end before the
    // others by any length, as the source's does.
    if (inside <= kHoleUs) return std::nullopt;
    result.missingUs = std::min(result.heldUs, inside);
    return result;
}

std::string containerName(const std::string& mediaFormat) {
    if (mediaFormat == "mkv") return "matroska";
    if (mediaFormat == "vtt") return "webvtt";
    return "mp4";
}

void PeriodInputs::computeWindow(std::int64_t periodBase, std::int64_t endLimit,
                                 std::optional<std::int64_t>& recordingStart, bool firstPeriod, bool live,
                                 const std::string& mediaFormat, bool trimToEnd,
                                 const std::set<std::string>& stopped) {
    std::optional<std::int64_t> reference;
    for (auto& in : inputs)
        if (!in->isWebVtt && !in->id3Found && in->format->start_time != AV_NOPTS_VALUE) {
            reference = in->format->start_time;
            break;
        }
    std::optional<std::int64_t> earliest;
    std::optional<std::int64_t> earliestCue;
    auto least = [](std::optional<std::int64_t>& slot, std::int64_t v) {
        slot = slot ? std::min(*slot, v) : v;
    };
    for (auto& in : inputs) {
        if (in->id3Found) {
            in->timestampBase = reference
                                    ? *reference + toMicro90k(wrapped90k(in->id3Timestamp, to90k(*reference)))
                                    : toMicro90k(in->id3Timestamp);
            least(earliest, in->timestampBase);
        } else if (!in->isWebVtt && in->format->start_time != AV_NOPTS_VALUE) {
            least(earliest, in->format->start_time);
        } else if (in->isWebVtt) {
            least(earliestCue, in->timestampBase);
        }
    }
    // Without audio or video the cues' own timestamp map gives the clock of
    // the presentation's start: cue times then match those written beside
    // video instead of being shifted by the transport stream's start.
    const std::int64_t e = earliest ? *earliest : earliestCue.value_or(0);

    std::int64_t first = kNoLimit;
    for (auto& in : inputs)
        if (!in->segments().empty()) first = std::min(first, in->segments().front().start);
    if (first == kNoLimit) first = 0;
    std::optional<std::int64_t> end;
    if (live || trimToEnd) {
        auto endOver = [&](bool withStopped) {
            for (auto& in : inputs)
                if (!in->isWebVtt && !in->segments().empty() &&
                    (withStopped || !stopped.count(in->segments().front().track))) {
                    const auto& last = in->segments().back();
                    least(end, last.start + last.duration);
                }
        };
        // A track that stopped short keeps only what it has; the others keep
        // what they fetched, as the same material on demand would be.
        endOver(!live);
        if (!end) endOver(true);
    }
    if (live) {
        if (firstPeriod)
            for (auto& in : inputs)
                if (!in->isWebVtt && !in->segments().empty())
                    recordingStart =
                        std::max(recordingStart.value_or(std::numeric_limits<std::int64_t>::min()),
                                 in->segments().front().start);
        if (!recordingStart) throw std::runtime_error("Live media has no audio or video timeline");
        // A live Matroska recording begins with a picture: the video of the
        // first period (and of a track that began before the others) is cut
        // at its first key frame from the common start on, and the recording
        // starts there. A first segment may begin mid-GOP or with audio ahead.
        if (mediaFormat == "mkv")
            for (auto& in : inputs) {
                if (in->type == "audio" || in->isWebVtt || in->segments().empty() || !hasVideo(*in)) continue;
                if (!firstPeriod && in->segments().front().start >= *recordingStart) continue;
                const std::int64_t target = (*recordingStart - first) * 1000 + e - in->timestampBase;
                if (auto pts = cutToVideoKeyFrame(*in, target))
                    recordingStart = first + (*pts - e + in->timestampBase) / 1000;
            }
        if (!end || *end <= *recordingStart)
            throw std::runtime_error("Live tracks have no common recording window");
    }
    for (auto& in : inputs) {
        if (live) {
            in->windowStart = (first - *recordingStart) * 1000;
            in->outputOffset = in->windowStart - e;
            in->windowEnd = (*end - *recordingStart) * 1000;
            if (mediaFormat == "mkv") {
                in->matroskaLive = true;
                in->windowStart = 0;
            }
        } else {
            in->windowStart = (first - periodBase) * 1000;
            in->windowEnd = trimToEnd && end ? std::min((*end - periodBase) * 1000, endLimit) : endLimit;
            in->outputOffset = in->windowStart - e;
        }
    }
}

void readNextPacket(RemuxInput& in) {
    if (!in.pending) av_packet_unref(in.packet);
    for (;;) {
        if (in.pending) {
            in.pending = false;
        } else {
            const int result = in.readPacket();
            if (result == AVERROR_EOF) {
                if (in.nextRun()) continue;
                in.hasPacket = false;
                return;
            }
            checkAv(result);
        }
        AVPacket* p = in.packet;
        const int index = p->stream_index;
        if (index < 0 || index >= static_cast<int>(in.streamMap.size()) || in.streamMap[index] < 0) {
            av_packet_unref(p);
            continue;
        }
        AVStream* stream = in.format->streams[index];
        av_packet_rescale_ts(p, stream->time_base, kMicro);
        // An encoder's priming packet lies before its stream's zero (an edit
        // list put it there): it is kept, as the same packet of a transport
        // stream is, whose clock has no such zero.
        const bool priming =
            stream->codecpar->codec_type == AVMEDIA_TYPE_AUDIO && p->pts != AV_NOPTS_VALUE && p->pts < 0;
        const std::int64_t shift = in.outputOffset + in.timestampBase;
        if (p->pts != AV_NOPTS_VALUE) p->pts += shift;
        if (p->dts != AV_NOPTS_VALUE) p->dts += shift;
        const bool hlsCues = in.isWebVtt && !in.segments().empty() && in.segments().front().hls;
        if (hlsCues && p->pts != AV_NOPTS_VALUE) {
            const std::int64_t pts =
                in.runStart +
                toMicro90k(wrapped90k(to90k(p->pts - in.outputOffset), to90k(in.runStart - in.outputOffset)));
            // A cue is written once, where it starts, with its whole length
            // (it may run on through later segments); one outside its
            // segment, or a copy a later segment repeats, is not written.
            const std::int64_t start = std::max(pts, in.windowStart);
            const std::int64_t stop = std::min(pts + p->duration, in.windowEnd);
            if (pts + p->duration <= in.runStart || pts >= in.runEnd || stop - start <= 0 ||
                !in.firstShowing(pts, pts + p->duration, *p)) {
                av_packet_unref(p);
                continue;
            }
            p->pts = p->dts = start;
            p->duration = stop - start;
            break;
        }
        const bool video = stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
        if (video && in.pastEnd.count(index)) {
            av_packet_unref(p);
            continue;
        }
        if (p->pts != AV_NOPTS_VALUE) {
            const bool audio = stream->codecpar->codec_type == AVMEDIA_TYPE_AUDIO;
            // A packet whose length the demuxer does not know (an encoder's
            // first one) starting at the window's start lies inside it.
            const std::int64_t end = p->pts + std::max<std::int64_t>(p->duration, 1);
            bool early;
            if (in.firstPeriod && audio && in.matroskaLive)
                early = end <= in.windowStart;
            else if (audio && !in.segments().empty() && !in.segments().front().hls)
                early = p->pts < in.windowStart;
            else
                early = end <= in.windowStart;
            if (p->pts >= in.windowEnd) {
                // A picture refers only to pictures before it in decode
                // order: ending the stream at its first picture past the
                // end keeps no picture without what it refers to.
                if (video) in.pastEnd.insert(index);
                av_packet_unref(p);
                continue;
            }
            if (early && !priming) {
                av_packet_unref(p);
                continue;
            }
            if (video && in.cutAtStart) {
                auto key = in.firstKey.find(index);
                if (key == in.firstKey.end()) {
                    // A segment may begin between key frames: the pictures
                    // before its first one refer to pictures before the cut.
                    if (!(p->flags & AV_PKT_FLAG_KEY)) {
                        av_packet_unref(p);
                        continue;
                    }
                    in.firstKey[index] = p->pts;
                } else if (p->pts < key->second && refersBeforeKeyFrame(*stream->codecpar, *p)) {
                    av_packet_unref(p);
                    continue;
                }
            }
        } else if (video && in.cutAtStart && !in.firstKey.count(index)) {
            av_packet_unref(p);
            continue;
        }
        break;
    }
    in.hasPacket = true;
}

void Remuxer::writePeriod(PeriodInputs& period, const std::string& outputPath, const std::string& mediaFormat,
                          bool wantVideo, bool wantAudio, bool wantSubtitles, const std::atomic<bool>& stop) {
    const bool created = output == nullptr;
    if (created)
        checkAv(avformat_alloc_output_context2(&output, nullptr, containerName(mediaFormat).c_str(),
                                               outputPath.c_str()));
    bool separateAudio = false;
    for (auto& in : period.inputs) separateAudio = separateAudio || in->type == "audio";
    std::map<int, int> taken;
    int takenTotal = 0;
    for (auto& in : period.inputs) {
        if (created) in->firstPeriod = true;
        in->streamMap.assign(in->format->nb_streams, -1);
        for (unsigned i = 0; i < in->format->nb_streams; ++i) {
            AVStream* stream = in->format->streams[i];
            const AVMediaType t = stream->codecpar->codec_type;
            bool take = (t == AVMEDIA_TYPE_SUBTITLE && wantSubtitles) ||
                        (t == AVMEDIA_TYPE_VIDEO && wantVideo) || (t == AVMEDIA_TYPE_AUDIO && wantAudio);
            if (t == AVMEDIA_TYPE_AUDIO && separateAudio && (in->type == "video" || in->type == "muxed"))
                take = false;
            if (!take) continue;
            if (avformat_query_codec(output->oformat, stream->codecpar->codec_id, 0) == 0)
                throw std::runtime_error(
                    "Selected codec is not supported by the output container; choose another media-format");
            const std::pair<int, int> key{t, taken[t]++};
            ++takenTotal;
            if (!created) {
                auto it = outputStreams.find(key);
                if (it == outputStreams.end())
                    throw CodecChange("Media track layout changed between periods", in->segments().front(),
                                      "another set of streams");
                if (!sameCodecParameters(*sources_[it->second], *stream->codecpar)) {
                    auto sets = setsForInBand(*sources_[it->second], *stream->codecpar);
                    if (!sets)
                        throw CodecChange("Media codec parameters changed between periods",
                                          in->segments().front(),
                                          describeChange(*sources_[it->second], *stream->codecpar));
                    in->carryInBand(static_cast<int>(i), std::move(*sets));
                }
                in->streamMap[i] = it->second;
                continue;
            }
            AVStream* out = avformat_new_stream(output, nullptr);
            if (!out) throw std::bad_alloc();
            outputStreams[key] = out->index;
            if (!in->segments().empty()) streamTracks[out->index] = in->segments().front().track;
            checkAv(avcodec_parameters_copy(out->codecpar, stream->codecpar));
            // Muxers and their automatic filters rewrite the output's
            // parameters (ADTS AAC gains its extradata): later periods are
            // compared with what the first one read.
            sources_.push_back(avcodec_parameters_alloc());
            if (!sources_.back()) throw std::bad_alloc();
            checkAv(avcodec_parameters_copy(sources_.back(), stream->codecpar));
            out->codecpar->codec_tag = 0;
            out->time_base = stream->time_base;
            av_dict_copy(&out->metadata, stream->metadata, 0);
            in->streamMap[i] = out->index;
        }
    }
    if (output->nb_streams == 0) throw std::runtime_error("No selected media tracks can be saved");
    if (takenTotal != static_cast<int>(output->nb_streams))
        throw CodecChange("Media track layout changed between periods",
                          period.inputs.front()->segments().front(), "another set of streams");
    if (created) {
        constexpr int kBufferSize = 65536;
        auto* buffer = static_cast<unsigned char*>(av_malloc(kBufferSize));
        if (!buffer) throw std::bad_alloc();
        output->pb = avio_alloc_context(buffer, kBufferSize, 1, this, nullptr, &Remuxer::writeCallback,
                                        &Remuxer::seekCallback);
        if (!output->pb) {
            av_free(buffer);
            throw std::bad_alloc();
        }
        // The custom context is no file FFmpeg opened: it must not close it.
        output->flags |= AVFMT_FLAG_CUSTOM_IO;
        checkAv(avformat_write_header(output, nullptr));
    }
    // A track whose next run has other codec parameters ends the output
    // where its last packet ended: every track stops there, so none runs on
    // alone past the change.
    std::map<RemuxInput*, std::int64_t> ends;
    std::optional<std::int64_t> cutAt;
    auto advance = [&](RemuxInput& in) {
        try {
            readNextPacket(in);
        } catch (const CodecChange& change) {
            in.hasPacket = false;
            if (!cut) cut = change;
            const auto end = ends.find(&in);
            const std::int64_t at = end != ends.end() ? end->second : 0;
            cutAt = cutAt ? std::min(*cutAt, at) : at;
        }
    };
    for (auto& in : period.inputs) advance(*in);
    if (stop) throw std::runtime_error("Media remux interrupted");
    for (;;) {
        RemuxInput* next = nullptr;
        for (auto& in : period.inputs) {
            if (in->hasPacket && cutAt && in->packet->dts != AV_NOPTS_VALUE && in->packet->dts >= *cutAt)
                in->hasPacket = false;
            if (in->hasPacket && (!next || in->packet->dts < next->packet->dts)) next = in.get();
        }
        if (!next) return;
        AVPacket* p = next->packet;
        if (p->pts != AV_NOPTS_VALUE) {
            auto& end = ends[next];
            end = std::max(end, p->pts + std::max<std::int64_t>(p->duration, 0));
        }
        const int index = next->streamMap[p->stream_index];
        if (p->pts != AV_NOPTS_VALUE) {
            const std::int64_t stop = p->pts + std::max<std::int64_t>(p->duration, 0);
            auto [span, fresh] = spans.try_emplace(index, p->pts, stop);
            if (!fresh)
                span->second = {std::min(span->second.first, p->pts), std::max(span->second.second, stop)};
        }
        AVStream* out = output->streams[index];
        p->stream_index = index;
        av_packet_rescale_ts(p, kMicro, out->time_base);
        p->pos = -1;
        if (p->dts != AV_NOPTS_VALUE) {
            if (auto last = lastDts.find(index); last != lastDts.end()) {
                const AVMediaType t = out->codecpar->codec_type;
                const std::int64_t floor =
                    t == AVMEDIA_TYPE_DATA || t == AVMEDIA_TYPE_SUBTITLE ? last->second : last->second + 1;
                if (p->dts < floor) p->dts = floor;
                if (p->pts != AV_NOPTS_VALUE && p->pts < floor) p->pts = floor;
            }
            lastDts[index] = p->dts;
        }
        checkAv(av_interleaved_write_frame(output, p));
        ++packetCounts[index];
        advance(*next);
        if (stop) throw std::runtime_error("Media remux interrupted");
    }
}

int Remuxer::writeCallback(void* opaque, std::uint8_t* data, int size) {
    constexpr std::size_t kBlock = 1 << 20;
    auto& self = *static_cast<Remuxer*>(opaque);
    if (self.writeError_) return AVERROR(self.writeError_);
    if (!self.pending_.empty() &&
        self.position_ != self.pendingAt_ + static_cast<std::int64_t>(self.pending_.size()) &&
        !self.writePending())
        return AVERROR(self.writeError_);
    if (self.pending_.empty()) self.pendingAt_ = self.position_;
    self.pending_.insert(self.pending_.end(), data, data + size);
    self.position_ += size;
    self.size_ = std::max(self.size_, self.position_);
    if (self.pending_.size() >= kBlock && !self.writePending()) return AVERROR(self.writeError_);
    return size;
}

bool Remuxer::writePending() {
    for (std::size_t done = 0; done < pending_.size();) {
        const ssize_t n = ::pwrite(outputFd_, pending_.data() + done, pending_.size() - done,
                                   static_cast<off_t>(pendingAt_ + static_cast<std::int64_t>(done)));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (!writeError_) writeError_ = n < 0 ? errno : ENOSPC;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    // The output is flushed to disk before it is published: its write-back
    // starts as it is written rather than all at once at the end.
    if (writeBackEarly)
        ::sync_file_range(outputFd_, pendingAt_, static_cast<off_t>(pending_.size()), SYNC_FILE_RANGE_WRITE);
    pending_.clear();
    return true;
}

std::int64_t Remuxer::seekCallback(void* opaque, std::int64_t offset, int whence) {
    auto& self = *static_cast<Remuxer*>(opaque);
    switch (whence & ~AVSEEK_FORCE) {
        case AVSEEK_SIZE:
            return self.size_;
        case SEEK_SET:
            break;
        case SEEK_CUR:
            offset += self.position_;
            break;
        case SEEK_END:
            offset += self.size_;
            break;
        default:
            return AVERROR(EINVAL);
    }
    if (offset < 0) return AVERROR(EINVAL);
    self.position_ = offset;
    return offset;
}

void Remuxer::finish() {
    if (!output) return;
    // The trailer flushes FFmpeg's buffer through the write callback.
    checkAv(av_write_trailer(output));
    if (!writeError_) writePending();
    if (writeError_)
        throw std::system_error(writeError_, std::generic_category(), "Cannot write media output");
}

void Remuxer::close() {
    if (output) {
        if (output->pb) {
            av_freep(&output->pb->buffer);
            avio_context_free(&output->pb);
        }
        avformat_free_context(output);
        output = nullptr;
    }
    for (AVCodecParameters*& p : sources_) avcodec_parameters_free(&p);
    sources_.clear();
    outputStreams.clear();
    packetCounts.clear();
    lastDts.clear();
    spans.clear();
    streamTracks.clear();
}

}  // namespace quarn::media
