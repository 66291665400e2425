/*
 * Presents the cached files of a media run as one continuous byte stream to an FFmpeg demuxer
 * through custom read and seek callbacks. The files are an optional init segment followed by its
 * media segments. Files are resolved lazily: a segment not yet committed is awaited on a
 * SegmentBoard, and an ID3 prefix is measured so it can be skipped. nextRun groups segments that
 * share an init and time offset, opens the demuxer, and holds each run's codec parameters against
 * the first run's, carrying changed sets in band where they allow it. readPacket gives packets,
 * splitting ISO WebVTT samples into cues and noting when each segment's audio and video were
 * delivered. Free functions parse sets, ADTS headers, timestamp maps and ID3 tags.
 */
#include "media/RemuxInput.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
#include <libavutil/mathematics.h>
#include <libavutil/parseutils.h>
}

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

#include "core/Text.h"
#include "media/Digests.h"

namespace quarn::media {

namespace {

// The containers HLS and DASH deliver; anything else in a cached file is
// refused before a demuxer of FFmpeg's long list reads it.
constexpr const char* kFormats = "mov,mp4,mpegts,webvtt,aac,mp3,ac3,eac3,matroska,webm";
constexpr int kBufferSize = 65536;

// Installed as io_open: a demuxer asking to open another resource by name gets EPERM, so it reads
// only the bytes readCallback gives.
int refuseOpen(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
    return AVERROR(EPERM);
}

// Interrupt callback: nonzero once the stop flag is set, which makes blocking FFmpeg calls give
// up.
int interrupted(void* stop) {
    return static_cast<const std::atomic<bool>*>(stop)->load() ? 1 : 0;
}

std::uint32_t bigEndian32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

// Takes 7 bits per byte with the top bit ignored. For example, 00 00 02 01 gives 2<<7 | 1 = 257.
std::uint32_t synchsafe(const std::uint8_t* p) {
    return std::uint32_t(p[0] & 0x7f) << 21 | std::uint32_t(p[1] & 0x7f) << 14 |
           std::uint32_t(p[2] & 0x7f) << 7 | (p[3] & 0x7f);
}

// The cues of an ISO WebVTT sample ("vttc" boxes with "payl", "iden" and
// "sttg"; "vtte" is an empty gap). Empty optional when the boxes do not fit.
std::optional<std::vector<std::tuple<std::string, std::string, std::string>>> parseIsoWebVtt(
    const std::uint8_t* data, std::size_t size) {
    std::vector<std::tuple<std::string, std::string, std::string>> cues;
    std::size_t at = 0;
    while (at < size) {
        if (size - at < 8) return std::nullopt;
        const std::uint32_t boxSize = bigEndian32(data + at);
        if (boxSize < 8 || boxSize > size - at) return std::nullopt;
        const std::string kind(reinterpret_cast<const char*>(data + at + 4), 4);
        if (kind == "vttc") {
            std::string text, id, settings;
            std::size_t inner = at + 8;
            while (inner < at + boxSize) {
                if (at + boxSize - inner < 8) return std::nullopt;
                const std::uint32_t innerSize = bigEndian32(data + inner);
                if (innerSize < 8 || innerSize > at + boxSize - inner) return std::nullopt;
                const std::string innerKind(reinterpret_cast<const char*>(data + inner + 4), 4);
                std::string value(reinterpret_cast<const char*>(data + inner + 8), innerSize - 8);
                if (innerKind == "payl")
                    text = std::move(value);
                else if (innerKind == "iden")
                    id = std::move(value);
                else if (innerKind == "sttg")
                    settings = std::move(value);
                inner += innerSize;
            }
            cues.emplace_back(std::move(text), std::move(id), std::move(settings));
        }
        at += boxSize;
    }
    return cues;
}

}  // namespace

// Non-negative results pass through unchanged. AVUNERROR turns the negative code back into a
// positive errno for the system_error.
int checkAv(int result) {
    // A full disk is told apart: the download keeps what it fetched and ends
    // with the status of a full disk.
    if (result == AVERROR(ENOSPC) || result == AVERROR(EDQUOT))
        throw std::system_error(AVUNERROR(result), std::generic_category(), "Media remux failed");
    if (result < 0) {
        char text[64] = {};
        av_strerror(result, text, sizeof text);
        throw std::runtime_error(std::string("Media remux failed: ") + text);
    }
    return result;
}

void SegmentBoard::post(const SegmentRecord& segment) {
    {
        std::lock_guard lock(mutex_);
        // try_emplace keeps the first record posted for a track and number. A different path or
        // init posted later is not stored and only sets reposted_.
        const auto [it, added] = committed_.try_emplace({segment.track, segment.number}, segment);
        if (!added && (it->second.path != segment.path || it->second.init != segment.init)) reposted_ = true;
    }
    // Notified after the lock is released, waking every await so each one looks at its own key.
    posted_.notify_all();
}

std::optional<SegmentRecord> SegmentBoard::find(const std::string& track, std::int64_t number) {
    std::lock_guard lock(mutex_);
    const auto it = committed_.find({track, number});
    if (it == committed_.end()) return std::nullopt;
    return it->second;
}

bool SegmentBoard::reposted() {
    std::lock_guard lock(mutex_);
    return reposted_;
}

void SegmentBoard::finish() {
    {
        std::lock_guard lock(mutex_);
        finished_ = true;
    }
    posted_.notify_all();
}

// The committed record is checked before finished_, so a segment posted before finish is still
// returned. The stop flag is polled every 50 ms.
SegmentRecord SegmentBoard::await(const SegmentRecord& planned, const std::atomic<bool>& stop) {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (auto it = committed_.find({planned.track, planned.number}); it != committed_.end())
            return it->second;
        if (finished_) throw std::runtime_error("A planned segment was not committed");
        if (stop) throw std::runtime_error("Media finalization interrupted");
        // A stop is not posted: looked at now and then.
        posted_.wait_for(lock, std::chrono::milliseconds(50));
    }
}

// delivered_ gets one entry per segment. listedUs turns the listed duration into microseconds by
// multiplying by 1000.
RemuxInput::RemuxInput(std::string type, std::vector<SegmentRecord> segments, const std::atomic<bool>& stop,
                       SegmentBoard* board)
    : type(std::move(type)), board_(board), stop_(stop), segments_(std::move(segments)) {
    packet = av_packet_alloc();
    source_ = av_packet_alloc();
    delivered_.resize(segments_.size());
    for (std::size_t i = 0; i < segments_.size(); ++i) {
        const SegmentRecord& s = segments_[i];
        delivered_[i].listedUs = s.duration * 1000;
        if (i == 0) continue;
        // A live gap leaves out numbers (HLS) or time (DASH).
        const SegmentRecord& before = segments_[i - 1];
        // DASH tolerates half the previous duration, and at least 1. For example, a previous
        // segment starting at 0 with duration 4000 gives 2000: a start of 4100 follows it, 7000
        // does not.
        delivered_[i].follows = s.hls ? s.number == before.number + 1
                                      : std::abs(s.start - (before.start + before.duration)) <=
                                            std::max<std::int64_t>(before.duration / 2, 1);
    }
}

// The plain file form: no segments and no board. Every fileSegment_ entry is nullopt, so
// resolveThrough never waits.
RemuxInput::RemuxInput(std::string type, const std::vector<std::string>& files, const std::atomic<bool>& stop)
    : RemuxInput(std::move(type), std::vector<SegmentRecord>{}, stop) {
    files_ = files;
    fileSegment_.assign(files_.size(), std::nullopt);
    fileIsInit_.assign(files_.size(), false);
}

RemuxInput::~RemuxInput() {
    // The demuxer is closed before anything else, because it reads through io_.
    closeDemuxer();
    av_packet_free(&packet);
    av_packet_free(&source_);
    for (auto*& parameters : codecParameters_) avcodec_parameters_free(&parameters);
}

void RemuxInput::closeFile() {
    if (file_) std::fclose(file_);
    file_ = nullptr;
    fileOpen_ = false;
}

// With custom IO, avformat_close_input leaves pb alone, so the AVIO buffer and context are freed
// here. The buffer is taken from io_, since AVIO may have replaced the one first given.
void RemuxInput::closeDemuxer() {
    avformat_close_input(&format);
    if (io_) {
        av_freep(&io_->buffer);
        avio_context_free(&io_);
    }
    closeFile();
}

// Reads across file boundaries. A file is opened only when reading reaches it, after
// resolveThrough has fixed its name and start. The offset inside the file adds back the ID3 skip:
// a file starting at 1000 with skip 10, read at position 1500, seeks to 510. At the end of a file
// it moves to the next, and after the last file it returns EOF.
int RemuxInput::readCallback(void* user, std::uint8_t* buffer, int size) {
    auto& self = *static_cast<RemuxInput*>(user);
    try {
        for (;;) {
            if (self.stop_.load()) return AVERROR_EXIT;
            if (self.fileIndex_ >= self.files_.size()) return AVERROR_EOF;
            if (!self.fileOpen_) {
                self.resolveThrough(self.fileIndex_);
                self.file_ = std::fopen(self.files_[self.fileIndex_].c_str(), "rb");
                if (!self.file_) return AVERROR(EIO);
                self.fileOpen_ = true;
                const std::int64_t offset =
                    self.position_ - self.starts_[self.fileIndex_] + self.skips_[self.fileIndex_];
                if (fseeko(self.file_, offset, SEEK_SET) != 0) return AVERROR(EIO);
            }
            const std::size_t n = std::fread(buffer, 1, static_cast<std::size_t>(size), self.file_);
            self.position_ += static_cast<std::int64_t>(n);
            if (n > 0) return static_cast<int>(n);
            if (std::ferror(self.file_)) return AVERROR(EIO);
            self.closeFile();
            ++self.fileIndex_;
        }
    } catch (...) {
        return AVERROR(EIO);
    }
}

// Seeking forward resolves files one at a time only until the target is covered, so a seek does
// not wait for segments beyond it.
std::int64_t RemuxInput::seekCallback(void* user, std::int64_t offset, int whence) {
    auto& self = *static_cast<RemuxInput*>(user);
    whence &= ~AVSEEK_FORCE;
    // Streamed, unknown, as it would be while the run is still being
    // fetched: told, it would change what some demuxers read (the end of a
    // transport stream for its duration, a trailing tag). Nor is the end to
    // be found by seeking there, as FFmpeg tries next.
    if (self.streamed && ((whence & AVSEEK_SIZE) || whence == SEEK_END)) return AVERROR(ENOSYS);
    std::int64_t target = 0;
    try {
        if (whence & AVSEEK_SIZE) {
            // The size is needed here, so every file is resolved, which may await segments still
            // being fetched.
            self.resolveThrough(std::nullopt);
            return self.total_;
        }
        switch (whence) {
            case SEEK_END:
                self.resolveThrough(std::nullopt);
                target = self.total_ + offset;
                break;
            case SEEK_SET:
                target = offset;
                break;
            case SEEK_CUR:
                target = self.position_ + offset;
                break;
            default:
                return AVERROR(EINVAL);
        }
        while (target > self.total_ && self.resolved_ < self.files_.size())
            self.resolveThrough(self.resolved_);
    } catch (...) {
        return AVERROR(EIO);
    }
    // A target equal to total_ is allowed; reading there meets the end of the last file and then
    // EOF.
    if (target < 0 || target > self.total_) return AVERROR(EINVAL);
    self.position_ = target;
    self.fileIndex_ = 0;
    // The last file starting at or before the target is chosen, so an empty file at that position
    // is passed over.
    for (std::size_t i = 0; i < self.starts_.size(); ++i)
        if (self.starts_[i] <= target) self.fileIndex_ = i;
    // The open file is closed, so the next read reopens the file and seeks inside it.
    self.closeFile();
    return target;
}

// Resolves files through index, or all of them. starts_ and skips_ grow in file order, one entry
// per resolved file, so their size always equals resolved_.
void RemuxInput::resolveThrough(std::optional<std::size_t> index) {
    const std::size_t last = index ? std::min(*index + 1, files_.size()) : files_.size();
    while (resolved_ < last) {
        const std::size_t i = resolved_;
        if (board_ && fileSegment_[i]) {
            SegmentRecord& s = segments_[*fileSegment_[i]];
            // In board mode, a segment whose path is still empty is waited for until it is
            // committed. This throws if the board finishes or the stop flag is set.
            if (s.path.empty()) s = board_->await(s, stop_);
            files_[i] = fileIsInit_[i] ? s.init : s.path;
        }
        auto [skip, timestamp, found] = readId3(files_[i]);
        if (i == 0) {
            // Only the first file's ID3 timestamp is kept, as the run's.
            id3Found = found;
            id3Timestamp = timestamp;
        }
        std::error_code error;
        const auto size = static_cast<std::int64_t>(std::filesystem::file_size(files_[i], error));
        starts_.push_back(total_);
        skips_.push_back(skip);
        // A file whose size cannot be read still gets a start but adds no bytes. The ID3 prefix is
        // left out of the stream's length.
        if (!error) total_ += std::max<std::int64_t>(0, size - skip);
        ++resolved_;
    }
}

namespace {

bool isH26x(const AVCodecParameters& p) {
    return p.codec_type == AVMEDIA_TYPE_VIDEO &&
           (p.codec_id == AV_CODEC_ID_H264 || p.codec_id == AV_CODEC_ID_HEVC);
}

}  // namespace

void RemuxInput::open() {
    openDemuxer(false);
    if (borrowedSets.empty()) return;
    // A run that begins after its encoder's sets (a key frame that is no
    // instantaneous refresh, a segment cut between key frames) is read
    // again with those borrowed, as a reader of the whole stream has them.
    bool lacking = false;
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        const AVCodecParameters& p = *format->streams[i]->codecpar;
        lacking = lacking || (isH26x(p) && p.extradata_size == 0);
    }
    if (!lacking) return;
    closeDemuxer();
    // The first demuxer left the read position where it stopped. openDemuxer rebuilds the file
    // starts but not these two fields.
    position_ = 0;
    fileIndex_ = 0;
    openDemuxer(true);
}

void RemuxInput::openDemuxer(bool borrowSets) {
    if (!packet || !source_) throw std::bad_alloc();
    starts_.clear();
    skips_.clear();
    total_ = 0;
    resolved_ = 0;
    // The first file tells whether the run is packed audio with a timestamp.
    resolveThrough(0);
    auto* buffer = static_cast<unsigned char*>(av_malloc(kBufferSize));
    if (!buffer) throw std::bad_alloc();
    // Read-only context: no write callback, and this object as the opaque pointer handed back to
    // both callbacks.
    io_ = avio_alloc_context(buffer, kBufferSize, 0, this, &RemuxInput::readCallback, nullptr,
                             &RemuxInput::seekCallback);
    if (!io_) {
        av_free(buffer);
        throw std::bad_alloc();
    }
    format = avformat_alloc_context();
    if (!format) throw std::bad_alloc();
    format->pb = io_;
    format->flags |= AVFMT_FLAG_CUSTOM_IO;
    // An ISO file's header is read up to its first media data, as from a
    // pipe, rather than through every fragment of the run up front: its
    // fragments are read as the packets reach them.
    if (streamed) format->flags |= AVFMT_FLAG_IGNIDX;
    format->io_open = refuseOpen;
    format->interrupt_callback.callback = interrupted;
    format->interrupt_callback.opaque = const_cast<std::atomic<bool>*>(&stop_);
    // Probing is limited to kFormats; any other format fails to open.
    format->format_whitelist = av_strdup(kFormats);
    // avformat_open_input frees the context when it fails.
    if (int result = avformat_open_input(&format, nullptr, nullptr, nullptr); result < 0) {
        format = nullptr;
        checkAv(result);
    }
    if (borrowSets)
        for (unsigned i = 0; i < format->nb_streams; ++i) {
            AVCodecParameters& p = *format->streams[i]->codecpar;
            if (!isH26x(p) || p.extradata_size > 0) continue;
            // The decoder that finds the stream's picture size is configured with them.
            av_freep(&p.extradata);
            p.extradata =
                static_cast<std::uint8_t*>(av_malloc(borrowedSets.size() + AV_INPUT_BUFFER_PADDING_SIZE));
            if (!p.extradata) throw std::bad_alloc();
            std::memcpy(p.extradata, borrowedSets.data(), borrowedSets.size());
            std::memset(p.extradata + borrowedSets.size(), 0, AV_INPUT_BUFFER_PADDING_SIZE);
            p.extradata_size = static_cast<int>(borrowedSets.size());
        }
    checkAv(avformat_find_stream_info(format, nullptr));
    if (type == "subtitle") {
        // An ISO track of WebVTT samples is relabelled as a WebVTT subtitle stream. readPacket
        // then gives its cues one packet each.
        if (format->nb_streams == 1 && format->streams[0]->codecpar->codec_tag == MKTAG('w', 'v', 't', 't')) {
            isoWebVtt = true;
            AVCodecParameters* p = format->streams[0]->codecpar;
            p->codec_type = AVMEDIA_TYPE_SUBTITLE;
            p->codec_id = AV_CODEC_ID_WEBVTT;
            p->codec_tag = 0;
        }
        if (format->nb_streams != 1 || format->streams[0]->codecpar->codec_type != AVMEDIA_TYPE_SUBTITLE)
            throw std::runtime_error("Selected subtitle format cannot be remuxed");
    }
}

// Opens the next run. The run is the next segment, with its init file first when it has one,
// followed by every later segment that shares that init and time offset. A subtitle run takes a
// single segment. Returns false when no segment is left.
bool RemuxInput::nextRun() {
    if (nextSegment_ >= segments_.size()) return false;
    closeDemuxer();
    files_.clear();
    fileSegment_.clear();
    fileIsInit_.clear();
    starts_.clear();
    skips_.clear();
    resolved_ = 0;
    position_ = 0;
    total_ = 0;
    fileIndex_ = 0;
    // Cues left over from the previous run would carry its timestamps, so they are dropped.
    pendingCues_.clear();
    nextCue_ = 0;

    runFirst_ = nextSegment_;
    const SegmentRecord& s = segments_[nextSegment_++];
    runInit_ = !s.init.empty();
    auto add = [&](std::size_t index, bool init) {
        const SegmentRecord& segment = segments_[index];
        files_.push_back(init ? segment.init : segment.path);
        fileSegment_.push_back(index);
        fileIsInit_.push_back(init);
    };
    if (runInit_) add(runFirst_, true);
    add(runFirst_, false);
    if (type != "subtitle")
        while (nextSegment_ < segments_.size() && segments_[nextSegment_].init == s.init &&
               segments_[nextSegment_].timeOffset == s.timeOffset)
            add(nextSegment_++, false);
    open();
    isWebVtt = format->nb_streams == 1 && format->streams[0]->codecpar->codec_id == AV_CODEC_ID_WEBVTT;
    if (s.hls) {
        // HLS times are taken relative to periodBase and turned into microseconds. Only WebVTT
        // text carries a timestamp map to offset its cues.
        timestampBase = isWebVtt ? readTimestampMap(s.path) : 0;
        runStart = (s.start - periodBase) * 1000;
        runEnd = runStart + s.duration * 1000;
    } else {
        // DASH times come from the period start minus the segment's time offset.
        timestampBase = s.period * 1000 - s.timeOffset;
        windowStart = s.period * 1000 + outputOffset;
        runStart = 0;
        runEnd = s.duration * 1000;
    }
    // The first run's parameters become the reference that every later run is held against.
    if (codecParameters_.empty()) {
        for (unsigned i = 0; i < format->nb_streams; ++i) {
            AVCodecParameters* copy = avcodec_parameters_alloc();
            if (!copy) throw std::bad_alloc();
            codecParameters_.push_back(copy);
            checkAv(avcodec_parameters_copy(copy, format->streams[i]->codecpar));
        }
    } else {
        if (codecParameters_.size() != format->nb_streams)
            throw CodecChange("Media track layout changed during download", s,
                              fmt::format("{} streams to {}", codecParameters_.size(), format->nb_streams));
        for (unsigned i = 0; i < format->nb_streams; ++i) {
            if (sameCodecParameters(*codecParameters_[i], *format->streams[i]->codecpar)) continue;
            // Parameters that differ only in their ISO sets, at the same size and length size, are
            // carried into the packets instead of failing the run.
            if (auto sets = setsForInBand(*codecParameters_[i], *format->streams[i]->codecpar)) {
                carryInBand(static_cast<int>(i), std::move(*sets));
                continue;
            }
            throw CodecChange("Media codec parameters changed; lossless concatenation is unavailable", s,
                              describeChange(*codecParameters_[i], *format->streams[i]->codecpar));
        }
    }
    return true;
}

// Forgets cues that ended at or before this run's start. Returns false for a cue with the same
// start, stop and text as one already given, so a cue repeated across segments is written once.
bool RemuxInput::firstShowing(std::int64_t start, std::int64_t stop, const AVPacket& cue) {
    std::erase_if(cuesShown_, [&](const auto& shown) { return std::get<1>(shown) <= runStart; });
    std::string text(reinterpret_cast<const char*>(cue.data), static_cast<std::size_t>(cue.size));
    for (const auto& shown : cuesShown_)
        if (shown == std::tie(start, stop, text)) return false;
    cuesShown_.emplace_back(start, stop, std::move(text));
    return true;
}

int RemuxInput::readPacket() {
    for (;;) {
        while (nextCue_ < pendingCues_.size()) {
            auto& [text, id, settings] = pendingCues_[nextCue_++];
            // Cues with no text are dropped. An empty cue is what parseIsoWebVtt gives for a vttc
            // without payl.
            if (text.empty()) continue;
            av_packet_unref(packet);
            checkAv(av_new_packet(packet, static_cast<int>(text.size())));
            std::memcpy(packet->data, text.data(), text.size());
            // The cue takes the timing and flags of the sample it came from, which is held in
            // source_.
            checkAv(av_packet_copy_props(packet, source_));
            packet->stream_index = source_->stream_index;
            auto addSide = [&](AVPacketSideDataType kind, const std::string& value) {
                if (value.empty()) return;
                std::uint8_t* side = av_packet_new_side_data(packet, kind, value.size());
                if (!side) throw std::bad_alloc();
                std::memcpy(side, value.data(), value.size());
            };
            addSide(AV_PKT_DATA_WEBVTT_IDENTIFIER, id);
            addSide(AV_PKT_DATA_WEBVTT_SETTINGS, settings);
            return 0;
        }
        pendingCues_.clear();
        nextCue_ = 0;
        av_packet_unref(packet);
        const int result = av_read_frame(format, packet);
        if (result < 0) return result;
        if (!isoWebVtt) {
            // Carried sets are put in before the check, so the check sees the packet as it will be
            // written.
            putInBand(*packet);
            checkInBandParameters(*packet);
            noteDelivered(*packet);
            return result;
        }
        auto cues = parseIsoWebVtt(packet->data, static_cast<std::size_t>(packet->size));
        if (!cues) throw std::runtime_error("Invalid ISO WebVTT sample");
        av_packet_unref(source_);
        // The sample moves to source_ to lend its properties to its cues. A sample with no cues
        // sends the loop on to the next read.
        av_packet_move_ref(source_, packet);
        pendingCues_ = std::move(*cues);
    }
}

// Records, per segment and stream, the earliest and latest presentation time and the latest end of
// audio and video packets. Packets without a byte position or pts are skipped.
void RemuxInput::noteDelivered(const AVPacket& p) {
    if (segments_.empty() || p.pos < 0 || p.pts == AV_NOPTS_VALUE || p.stream_index < 0 ||
        p.stream_index >= static_cast<int>(format->nb_streams))
        return;
    const AVStream* stream = format->streams[p.stream_index];
    const AVMediaType kind = stream->codecpar->codec_type;
    if (kind != AVMEDIA_TYPE_AUDIO && kind != AVMEDIA_TYPE_VIDEO) return;
    const auto found = segmentAt(p.pos);
    if (!found) return;
    const std::size_t index = *found;
    // The first packet after a restart clears every segment's record and makes judgedFrom this
    // packet's segment.
    if (restartDelivered_) {
        restartDelivered_ = false;
        for (auto& d : delivered_) d.streams.clear();
        judgedFrom = index;
    }
    const AVRational micro{1, 1000000};
    // For example, pts 90000 in a 1/90000 time base is 1,000,000 µs, to which timestampBase is
    // added.
    const std::int64_t at = av_rescale_q(p.pts, stream->time_base, micro) + timestampBase;
    const std::int64_t length = p.duration > 0 ? av_rescale_q(p.duration, stream->time_base, micro) : 0;
    Delivered& d = delivered_[index].streams[p.stream_index];
    if (d.packets++ == 0) d.first = d.last = d.end = at;
    d.first = std::min(d.first, at);
    d.last = std::max(d.last, at);
    d.end = std::max(d.end, at + length);
}

std::optional<std::size_t> RemuxInput::segmentAt(std::int64_t pos) const {
    if (segments_.empty() || pos < 0) return std::nullopt;
    // The file whose bytes hold the position; an init segment's bytes count
    // for the first segment of the run.
    const auto file = std::upper_bound(starts_.begin(), starts_.end(), pos) - starts_.begin() - 1;
    if (file < 0) return std::nullopt;
    // With an init file, files 0 and 1 both map to the run's first segment. For example, starts
    // {0, 800, 5000}: position 900 gives runFirst_, and 5000 gives runFirst_ + 1.
    const std::size_t index =
        runFirst_ + static_cast<std::size_t>(runInit_ ? std::max<std::ptrdiff_t>(file - 1, 0) : file);
    if (index >= segments_.size()) return std::nullopt;
    return index;
}

namespace {

// Indexed by the 4-bit rate field read from an ADTS header below.
constexpr int kAdtsRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                              22050, 16000, 12000, 11025, 8000,  7350};
constexpr int kAdtsChannels[] = {0, 1, 2, 3, 4, 5, 6, 8};

std::vector<std::string> decoderConfig(const AVCodecParameters& p);

}  // namespace

// Throws CodecChange when a packet's own parameters cannot join the track. For H.264 and H.265,
// that is sequence-level sets absent from the track's configuration together with a new picture
// size. For ADTS AAC, it is any header that differs from the first one of its stream.
void RemuxInput::checkInBandParameters(const AVPacket& p) {
    if (segments_.empty() || !p.data || p.size <= 0 || p.stream_index < 0 ||
        p.stream_index >= static_cast<int>(codecParameters_.size()) ||
        p.stream_index >= static_cast<int>(format->nb_streams))
        return;
    const AVCodecParameters& track = *codecParameters_[static_cast<std::size_t>(p.stream_index)];
    const std::uint8_t* data = p.data;
    const auto size = static_cast<std::size_t>(p.size);
    std::string change;
    if (track.codec_id == AV_CODEC_ID_H264 || track.codec_id == AV_CODEC_ID_HEVC) {
        const bool h264 = track.codec_id == AV_CODEC_ID_H264;
        const std::uint8_t* config = track.extradata;
        const auto configSize = config ? static_cast<std::size_t>(track.extradata_size) : 0;
        // Without a configuration of its own the track has nothing to hold the packet's against.
        if (configSize == 0) return;
        int lengthSize = 0;
        // An ISO configuration gives its length size in the low 2 bits of byte 4 for H.264 and
        // byte 21 for H.265. Otherwise lengthSize stays 0 and the packet is read as a byte stream.
        if (config[0] == 1) {
            const std::size_t at = h264 ? 4 : 21;
            if (configSize <= at) return;
            lengthSize = (config[at] & 3) + 1;
        }
        const auto sets = inBandSequenceSets(track.codec_id, data, size, lengthSize);
        if (sets.empty()) return;
        const auto known = decoderConfig(track);
        if (std::all_of(sets.begin(), sets.end(), [&](const std::string& unit) {
                return std::find(known.begin(), known.end(), unit) != known.end();
            }))
            return;
        // The demuxer's parser has read the packet's picture size.
        const AVCodecParserContext* parser = av_stream_get_parser(format->streams[p.stream_index]);
        if (!parser || parser->width <= 0 || parser->height <= 0 ||
            (parser->width == track.width && parser->height == track.height))
            // Sets of another colour description, level, profile or id: the
            // packet carries them into the output, where a decoder meets
            // them as it would in the source.
            return;
        change = fmt::format("{}x{} to {}x{}", track.width, track.height, parser->width, parser->height);
    } else if (track.codec_id == AV_CODEC_ID_AAC) {
        // Only packets starting with an ADTS header are checked; other AAC packets pass.
        if (size < 7 || data[0] != 0xff || (data[1] & 0xf6) != 0xf0) return;
        const unsigned rate = data[2] >> 2 & 0x0f;
        const unsigned channels = (data[2] & 1u) << 2 | data[3] >> 6;
        // The top two bits of the third byte, the rate index and the channel field are packed into
        // one number. Each of the last two fits in 4 bits, so any difference in the three shows up
        // as a different number.
        const unsigned fields = (data[2] >> 6) << 8 | rate << 4 | channels;
        const auto [first, added] = adtsFields_.try_emplace(p.stream_index, fields);
        if (added || first->second == fields) return;
        const unsigned firstRate = first->second >> 4 & 0x0f;
        const unsigned firstChannels = first->second & 0x0f;
        // Rate indexes past the table print as 0 Hz.
        auto rateOf = [](unsigned index) { return index < std::size(kAdtsRates) ? kAdtsRates[index] : 0; };
        if (firstRate != rate)
            change = fmt::format("{} Hz to {} Hz", rateOf(firstRate), rateOf(rate));
        else if (firstChannels != channels)
            change = fmt::format("{} channels to {}", kAdtsChannels[firstChannels], kAdtsChannels[channels]);
        else
            change = "another aac configuration";
    } else {
        return;
    }
    const auto at = segmentAt(p.pos);
    // The segment holding the packet's bytes is named, or the run's first segment when its
    // position maps to none.
    throw CodecChange("Media codec parameters changed; lossless concatenation is unavailable",
                      segments_[at.value_or(runFirst_)], change);
}

// Gathers the sequence-level sets that come before the packet's first slice. For H.264 these are
// type 7 units; for H.265, types 32 and 33. Units are length-prefixed when lengthSize is above 0,
// and start-code separated otherwise.
std::vector<std::string> inBandSequenceSets(int codecId, const std::uint8_t* data, std::size_t size,
                                            int lengthSize) {
    const bool h264 = codecId == AV_CODEC_ID_H264;
    if (!h264 && codecId != AV_CODEC_ID_HEVC) return {};
    std::vector<std::string> sets;
    // Whether the unit from `from` to `to` ends the scan (a slice); keeps a sequence set.
    auto take = [&](std::size_t from, std::size_t to) {
        while (to > from && data[to - 1] == 0) --to;
        if (to <= from) return false;
        const unsigned type = h264 ? data[from] & 0x1f : data[from] >> 1 & 0x3f;
        if (h264 ? type == 7 : type == 32 || type == 33) {
            sets.emplace_back(reinterpret_cast<const char*>(data + from), to - from);
            return false;
        }
        return h264 ? type >= 1 && type <= 5 : type <= 31;
    };
    if (lengthSize > 0) {
        for (std::size_t at = 0; at + static_cast<std::size_t>(lengthSize) <= size;) {
            std::size_t length = 0;
            for (int i = 0; i < lengthSize; ++i) length = length << 8 | data[at++];
            // A length running past the packet ends the scan. The sets found before it are still
            // returned.
            if (length > size - at || take(at, at + length)) break;
            at += length;
        }
        return sets;
    }
    auto startCode = [&](std::size_t at) {
        return at + 3 <= size && data[at] == 0 && data[at + 1] == 0 && data[at + 2] == 1;
    };
    // A slice ends the scan where it begins: its bytes, most of the
    // packet, are not searched for the next start code. A unit whose first
    // two bytes are zero may be none (only zeros up to the next start code).
    auto slice = [&](std::size_t at) {
        if (at + 2 > size || (data[at] == 0 && data[at + 1] == 0)) return false;
        const unsigned type = h264 ? data[at] & 0x1f : data[at] >> 1 & 0x3f;
        return h264 ? type >= 1 && type <= 5 : type <= 31;
    };
    std::optional<std::size_t> from;
    for (std::size_t at = 0; at + 3 <= size; ++at) {
        // When the third byte is above 1, no start code can begin at at, at + 1 or at + 2, so
        // three positions are passed at once.
        if (data[at + 2] > 1) {
            at += 2;
            continue;
        }
        if (!startCode(at)) continue;
        if (from && take(*from, at)) return sets;
        if (slice(at + 3)) return sets;
        from = at + 3;
        // With the loop's ++, scanning resumes right after the start code.
        at += 2;
    }
    if (from) take(*from, size);
    return sets;
}

// Reads only the header of a WebVTT file, up to its first blank line. Returns the X-TIMESTAMP-MAP
// offset in microseconds, MPEGTS time minus LOCAL time, or 0 without a map.
std::int64_t readTimestampMap(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) break;
        if (!line.starts_with("X-TIMESTAMP-MAP=")) continue;
        auto value = [&](std::string_view label) -> std::optional<std::string> {
            auto at = line.find(label);
            if (at == std::string::npos) return std::nullopt;
            at += label.size();
            auto end = line.find(',', at);
            return line.substr(at, end == std::string::npos ? std::string::npos : end - at);
        };
        auto local = value("LOCAL:");
        auto mpegts = value("MPEGTS:");
        auto ticks = mpegts ? parseNonNegative(*mpegts) : std::nullopt;
        std::int64_t localUs = 0;
        // 8589934591 is 2^33 − 1, the largest value MPEGTS may hold. av_parse_time with its last
        // argument 1 reads LOCAL as a duration.
        if (!local || !ticks || mpegts->starts_with("-") || *ticks > 8589934591LL ||
            av_parse_time(&localUs, local->c_str(), 1) < 0)
            throw std::runtime_error("Invalid HLS subtitle timestamp map");
        // 90 kHz ticks in microseconds. For example, MPEGTS:900000 with LOCAL:00:00:00.000 gives
        // 10,000,000.
        return av_rescale_q(*ticks, AVRational{1, 90000}, AVRational{1, 1000000}) - localUs;
    }
    return 0;
}

// Returns the bytes of a leading ID3 tag, to be skipped, and the transport stream timestamp from
// its PRIV frame if one is found. A file without a tag gives {0, 0, false}.
std::tuple<std::int64_t, std::int64_t, bool> readId3(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::uint8_t header[10];
    if (!in.read(reinterpret_cast<char*>(header), 10) || std::memcmp(header, "ID3", 3) != 0)
        return {0, 0, false};
    const std::uint32_t size = synchsafe(header + 6);
    // The tag header is 10 bytes, plus 10 more when bit 0x10 of the flags byte says a footer
    // follows.
    const std::int64_t skip = std::int64_t(size) + 10 + ((header[5] & 0x10) ? 10 : 0);
    std::int64_t timestamp = 0;
    bool found = false;
    // The skip is kept even for a tag over 1 MiB, but such a tag's body is not searched.
    if (size <= 1048576) {
        std::vector<std::uint8_t> body(size);
        if (in.read(reinterpret_cast<char*>(body.data()), size)) {
            const int version = header[3];
            std::size_t at = 0;
            // Frames are walked until padding, which begins with a zero byte, or until a frame
            // would overflow the body.
            while (at + 10 <= body.size() && body[at] != 0) {
                const std::uint32_t frameSize =
                    version >= 4 ? synchsafe(&body[at + 4]) : bigEndian32(&body[at + 4]);
                if (frameSize > body.size() - at - 10) break;
                static constexpr char kOwner[] = "com.apple.streaming.transportStreamTimestamp";
                // The owner is compared together with its terminating NUL, 45 bytes; its 8-byte
                // big-endian value makes up the frame size of 53.
                if (std::memcmp(&body[at], "PRIV", 4) == 0 && frameSize == 53 &&
                    std::memcmp(&body[at + 10], kOwner, sizeof kOwner) == 0) {
                    std::uint64_t value = 0;
                    for (int i = 0; i < 8; ++i) value = value << 8 | body[at + 10 + sizeof kOwner + i];
                    if (value < (1ULL << 33)) {
                        timestamp = static_cast<std::int64_t>(value);
                        found = true;
                    }
                }
                at += 10 + frameSize;
            }
        }
    }
    return {skip, timestamp, found};
}

namespace {

// The units a decoder is configured from. H.264 and H.265 parameter sets, in
// byte-stream or ISO form, become their NAL units without the zero bytes a
// byte stream may pad after each (encoders differ in that padding from one
// segment to the next); any other configuration is one unit, likewise trimmed.
std::vector<std::string> decoderConfig(const AVCodecParameters& p) {
    const auto* data = p.extradata;
    const std::size_t size = p.extradata ? static_cast<std::size_t>(p.extradata_size) : 0;
    std::vector<std::string> units;
    auto add = [&](std::size_t from, std::size_t to) {
        while (to > from && data[to - 1] == 0) --to;
        if (to > from) units.emplace_back(reinterpret_cast<const char*>(data + from), to - from);
    };
    const bool h26x = p.codec_id == AV_CODEC_ID_H264 || p.codec_id == AV_CODEC_ID_HEVC;
    auto startCode = [&](std::size_t at) {
        return at + 3 <= size && data[at] == 0 && data[at + 1] == 0 && data[at + 2] == 1;
    };
    // The first start code may be three or four bytes long.
    if (h26x && (startCode(0) || (size >= 4 && data[0] == 0 && startCode(1)))) {
        std::size_t from = 0;
        for (std::size_t at = 0; at + 3 <= size; ++at)
            if (startCode(at)) {
                add(from, at);
                from = at + 3;
                at += 2;
            }
        add(from, size);
        return units;
    }
    // ISO form: lists of 16-bit-length-prefixed units after a fixed header.
    std::size_t at = 0;
    auto unit = [&]() {
        if (at + 2 > size) return false;
        const std::size_t length = std::size_t(data[at]) << 8 | data[at + 1];
        if (length > size - at - 2) return false;
        add(at + 2, at + 2 + length);
        at += 2 + length;
        return true;
    };
    bool parsed = false;
    if (p.codec_id == AV_CODEC_ID_H264 && size >= 7 && data[0] == 1) {
        // An ISO H.264 record has a 6-byte header whose byte 5 holds the sequence set count in its
        // low 5 bits. The picture set count is the byte that follows those sets.
        at = 6;
        parsed = true;
        for (int n = data[5] & 0x1f; n > 0 && parsed; --n) parsed = unit();
        if (parsed && at < size) {
            int pps = data[at++];
            for (; pps > 0 && parsed; --pps) parsed = unit();
        }
    } else if (p.codec_id == AV_CODEC_ID_HEVC && size >= 23 && data[0] == 1) {
        // An ISO H.265 record has a 23-byte header whose byte 22 counts the arrays. Each array
        // starts with a type byte and a 16-bit unit count.
        at = 23;
        parsed = true;
        for (int arrays = data[22]; arrays > 0 && parsed; --arrays) {
            if (at + 3 > size) {
                parsed = false;
                break;
            }
            int count = data[at + 1] << 8 | data[at + 2];
            at += 3;
            for (; count > 0 && parsed; --count) parsed = unit();
        }
    }
    // If any unit overruns, the whole configuration becomes a single trimmed unit, which still
    // compares as a whole.
    if (parsed) return units;
    units.clear();
    add(0, size);
    return units;
}

}  // namespace

namespace {

// The length size of an ISO H.264/H.265 configuration, 0 for another form.
int unitLengthSize(const AVCodecParameters& p) {
    const bool h264 = p.codec_id == AV_CODEC_ID_H264;
    if ((!h264 && p.codec_id != AV_CODEC_ID_HEVC) || !p.extradata || p.extradata[0] != 1) return 0;
    const int at = h264 ? 4 : 21;
    return p.extradata_size > at ? (p.extradata[at] & 3) + 1 : 0;
}

}  // namespace

// Builds b's sets in the length-prefixed form of the packets, for putting in band when a and b
// differ only in those sets. For example, with length size 4, a 25-byte unit becomes 00 00 00 19
// followed by its bytes.
std::optional<std::string> setsForInBand(const AVCodecParameters& a, const AVCodecParameters& b) {
    const int lengthSize = unitLengthSize(b);
    if (lengthSize == 0 || lengthSize != unitLengthSize(a) || a.codec_id != b.codec_id || a.width != b.width ||
        a.height != b.height)
        return std::nullopt;
    std::string sets;
    for (const auto& unit : decoderConfig(b)) {
        for (int k = lengthSize - 1; k >= 0; --k) sets += static_cast<char>(unit.size() >> (8 * k) & 0xff);
        sets += unit;
    }
    if (sets.empty()) return std::nullopt;
    return sets;
}

void RemuxInput::carryInBand(int stream, std::string sets) {
    inBand_[stream] = std::move(sets);
    // A packet of that stream already held gets the sets now, rather than on the next read.
    if ((pending || hasPacket) && packet && packet->stream_index == stream) putInBand(*packet);
}

void RemuxInput::putInBand(AVPacket& p) {
    const auto it = inBand_.find(p.stream_index);
    if (it == inBand_.end() || !p.data) return;
    // The sets go into the first packet of the stream only. If that packet already carries its own
    // sequence sets, they are dropped.
    const std::string sets = std::move(it->second);
    inBand_.erase(it);
    const AVCodecParameters& codec = *format->streams[p.stream_index]->codecpar;
    if (!inBandSequenceSets(codec.codec_id, p.data, static_cast<std::size_t>(p.size), unitLengthSize(codec))
             .empty())
        return;
    AVPacket* joined = av_packet_alloc();
    if (!joined) throw std::bad_alloc();
    if (av_new_packet(joined, static_cast<int>(sets.size()) + p.size) < 0 || av_packet_copy_props(joined, &p) < 0) {
        av_packet_free(&joined);
        throw std::bad_alloc();
    }
    std::memcpy(joined->data, sets.data(), sets.size());
    std::memcpy(joined->data + sets.size(), p.data, static_cast<std::size_t>(p.size));
    joined->stream_index = p.stream_index;
    joined->pos = p.pos;
    av_packet_unref(&p);
    av_packet_move_ref(&p, joined);
    av_packet_free(&joined);
}

bool sameCodecParameters(const AVCodecParameters& a, const AVCodecParameters& b) {
    if (a.codec_type != b.codec_type || a.codec_id != b.codec_id || a.width != b.width ||
        a.height != b.height || a.sample_rate != b.sample_rate ||
        av_channel_layout_compare(&a.ch_layout, &b.ch_layout) != 0)
        return false;
    // A byte stream's configuration is what its demuxer found in band:
    // its packets carry their own sets into the output.
    const bool inBand = (b.codec_id == AV_CODEC_ID_H264 || b.codec_id == AV_CODEC_ID_HEVC) &&
                        b.extradata_size > 0 && b.extradata[0] != 1;
    // Other configurations must match unit by unit, with the trailing zero padding ignored.
    return inBand || decoderConfig(a) == decoderConfig(b);
}

// Names the first difference found, in the same order that sameCodecParameters checks them.
std::string describeChange(const AVCodecParameters& a, const AVCodecParameters& b) {
    if (a.codec_type != b.codec_type || a.codec_id != b.codec_id)
        return fmt::format("codec {} to {}", avcodec_get_name(a.codec_id), avcodec_get_name(b.codec_id));
    if (a.width != b.width || a.height != b.height)
        return fmt::format("{}x{} to {}x{}", a.width, a.height, b.width, b.height);
    if (a.sample_rate != b.sample_rate) return fmt::format("{} Hz to {} Hz", a.sample_rate, b.sample_rate);
    if (av_channel_layout_compare(&a.ch_layout, &b.ch_layout) != 0)
        return fmt::format("{} channels to {}", a.ch_layout.nb_channels, b.ch_layout.nb_channels);
    return fmt::format("another {} configuration", avcodec_get_name(b.codec_id));
}

// Returns the byte-stream extradata of the segment's first H.264 or H.265 video stream.
std::optional<std::string> videoParameterSets(const std::string& path) {
    static const std::atomic<bool> never{false};
    RemuxInput input("", std::vector<std::string>{path}, never);
    input.open();
    for (unsigned i = 0; i < input.format->nb_streams; ++i) {
        const AVCodecParameters& p = *input.format->streams[i]->codecpar;
        if (!isH26x(p)) continue;
        // Those of an ISO configuration are the container's, not the stream's.
        if (p.extradata_size > 0 && p.extradata[0] == 1) return std::nullopt;
        return std::string(reinterpret_cast<const char*>(p.extradata),
                           static_cast<std::size_t>(std::max(p.extradata_size, 0)));
    }
    return std::nullopt;
}

std::string borrowedSetsPath(const std::string& workDir, const std::string& track) {
    // The file name takes the first 32 characters of the track's digest.
    return (std::filesystem::path(workDir) / ("parameter-sets-" + identityDigest(track).substr(0, 32)))
        .string();
}

void probeContainer(const std::string& path, const std::string& initPath, bool analyse) {
    static const std::atomic<bool> never{false};
    std::vector<std::string> files;
    // The init file comes first, so the probe sees the bytes in the same order that a run does.
    if (!initPath.empty()) files.push_back(initPath);
    files.push_back(path);
    RemuxInput input("", files, never);
    try {
        input.open();
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception&) {
        throw std::runtime_error("Media does not have a recognizable container");
    }
    // A probe score below 50 counts as no recognizable container, just like having no streams.
    if (input.format->nb_streams == 0 || input.format->probe_score < 50)
        throw std::runtime_error("Media does not have a recognizable container");
    // With analyse set, one packet must read without error; end of file also throws here.
    if (analyse) checkAv(input.readPacket());
}

}  // namespace quarn::media
