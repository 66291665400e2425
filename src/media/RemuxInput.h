#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "media/Store.h"

struct AVFormatContext;
struct AVIOContext;
struct AVPacket;
struct AVCodecParameters;

namespace quarn::media {

// What one segment of a track delivered of one of its streams, on the
// track's clock (microseconds): the packets read from the segment's bytes.
struct Delivered {
    std::int64_t packets = 0;
    std::int64_t first = 0;  // the earliest packet's time
    std::int64_t last = 0;   // the latest packet's time
    std::int64_t end = 0;    // where the latest-ending packet of known length ends
};
struct SegmentDelivery {
    std::int64_t listedUs = 0;         // what the playlist or manifest announced
    bool follows = false;              // it continues the segment before it, without a gap
    std::map<int, Delivered> streams;  // by the input's audio and video stream index
};

// The segments a run commits, for a remux that reads them while the rest
// are still being fetched. Posted on the worker thread, awaited on the
// remux's own.
class SegmentBoard {
public:
    void post(const SegmentRecord& segment);
    // Nothing more will be posted: a segment still awaited will not come.
    void finish();
    // The committed record of the segment with `planned`'s track and
    // number; throws when it will not come or `stop` is set.
    SegmentRecord await(const SegmentRecord& planned, const std::atomic<bool>& stop);
    // The record a reader was or would be given for that segment.
    std::optional<SegmentRecord> find(const std::string& track, std::int64_t number);
    // Whether a segment was posted again with other files: a reader may
    // have read the first.
    bool reposted();

private:
    std::mutex mutex_;
    std::condition_variable posted_;
    std::map<std::pair<std::string, std::int64_t>, SegmentRecord> committed_;
    bool finished_ = false;
    bool reposted_ = false;
};

// A demuxer over a list of cached files read as one seekable stream through
// FFmpeg's custom I/O: an init segment and its media segments, or a run of
// consecutive segments, without concatenating them on disk. The demuxer may
// open nothing by name and only containers of a fixed list are accepted: the
// bytes come from remote servers. Worker thread only.
class RemuxInput {
public:
    // Reads `segments` run by run (`nextRun`). With a `board`, `segments`
    // are those planned, each file awaited there when the reader reaches
    // it: what is read does not depend on how far the fetch has come, as
    // the size of a run is never told to the demuxer.
    RemuxInput(std::string type, std::vector<SegmentRecord> segments, const std::atomic<bool>& stop,
               SegmentBoard* board = nullptr);
    // Reads `files` as one stream (`open`).
    RemuxInput(std::string type, const std::vector<std::string>& files, const std::atomic<bool>& stop);
    ~RemuxInput();
    RemuxInput(const RemuxInput&) = delete;
    RemuxInput& operator=(const RemuxInput&) = delete;

    void open();
    // Opens the next run of segments; false when none is left.
    bool nextRun();
    // The next packet in `packet` (ISO WebVTT samples come out as one packet
    // per cue); an FFmpeg result.
    int readPacket();
    // Puts `sets` (units as the packets hold theirs) ahead of the stream's
    // next packet, or of the one read already, unless that packet carries
    // parameter sets of its own.
    void carryInBand(int stream, std::string sets);

    AVFormatContext* format = nullptr;
    AVPacket* packet = nullptr;
    std::vector<int> streamMap;
    bool isWebVtt = false;
    bool isoWebVtt = false;
    bool id3Found = false;
    std::int64_t id3Timestamp = 0;  // 90 kHz
    std::string type;

    // Placement on the output time line (microseconds; the period base in
    // milliseconds), set and used by the remuxer.
    std::int64_t outputOffset = 0;
    std::int64_t periodBase = 0;
    std::int64_t timestampBase = 0;
    std::int64_t runStart = 0;
    std::int64_t runEnd = 0;
    std::int64_t windowStart = 0;
    std::int64_t windowEnd = std::numeric_limits<std::int64_t>::max();
    bool firstPeriod = false;
    bool matroskaLive = false;
    // The recording begins at a start time the user chose: pictures that
    // lead into the first key frame refer to pictures before the cut.
    bool cutAtStart = false;
    // Per video stream: the time of its first picture kept after a start
    // cut, a key frame, and whether a picture past the window's end came in
    // decode order, which ends the stream.
    std::map<int, std::int64_t> firstKey;
    std::set<int> pastEnd;
    // Parameter sets in byte-stream form for H.264/H.265 video whose run
    // carries none: those of the presentation before a start cut. Set
    // before `nextRun`.
    std::string borrowedSets;
    // Read as a stream that is still coming: the demuxer is never told the
    // size of a run, nor reads its fragments ahead. Set before `nextRun`;
    // an input read from a board must be.
    bool streamed = false;
    // The remuxer's current packet in `packet`; `pending` keeps one that
    // was read ahead from being replaced by the next read.
    bool hasPacket = false;
    bool pending = false;

    const std::vector<SegmentRecord>& segments() const { return segments_; }
    // What each of `segments()` delivered so far, from `judgedFrom` on: a
    // seek may skip the bytes of the segments before.
    const std::vector<SegmentDelivery>& delivered() const { return delivered_; }
    std::size_t judgedFrom = 0;
    // Counts a packet just read (times still in its stream's time base)
    // for the segment whose bytes held it.
    void noteDelivered(const AVPacket& p);
    // The packets noted from here on are the first after a seek.
    void restartDelivered() { restartDelivered_ = true; }
    // Whether a subtitle cue from `start` to `stop` (microseconds) with the
    // packet's text was not written before: segments may repeat a cue that
    // runs on into them. Cues that ended before the current run are forgotten.
    bool firstShowing(std::int64_t start, std::int64_t stop, const AVPacket& cue);

private:
    void openDemuxer(bool borrowSets);
    static int readCallback(void* user, std::uint8_t* buffer, int size);
    static std::int64_t seekCallback(void* user, std::int64_t offset, int whence);
    void closeDemuxer();
    void closeFile();

    AVIOContext* io_ = nullptr;
    AVPacket* source_ = nullptr;
    std::vector<std::tuple<std::string, std::string, std::string>> pendingCues_;  // text, id, settings
    std::size_t nextCue_ = 0;
    std::vector<std::tuple<std::int64_t, std::int64_t, std::string>> cuesShown_;  // start, stop, text
    // The open run's files, and for each the index in segments() it
    // belongs to (none for a plain list of files) and whether it is that
    // segment's init segment. A file's start and skip are known from the
    // first `resolved_` on: files are taken in order as the reader reaches them.
    std::vector<std::string> files_;
    std::vector<std::optional<std::size_t>> fileSegment_;
    std::vector<bool> fileIsInit_;
    std::size_t resolved_ = 0;
    std::vector<std::int64_t> starts_;
    std::vector<std::int64_t> skips_;
    SegmentBoard* board_ = nullptr;
    // Takes the open run's files up to `index` (all of them with none).
    void resolveThrough(std::optional<std::size_t> index);
    std::FILE* file_ = nullptr;
    std::size_t fileIndex_ = 0;
    bool fileOpen_ = false;
    std::int64_t position_ = 0;
    std::int64_t total_ = 0;
    const std::atomic<bool>& stop_;
    std::vector<SegmentRecord> segments_;
    std::size_t nextSegment_ = 0;
    std::size_t runFirst_ = 0;  // the first of segments() in the open run
    bool runInit_ = false;      // the run's first file is an init segment
    std::vector<SegmentDelivery> delivered_;
    bool restartDelivered_ = false;
    std::vector<AVCodecParameters*> codecParameters_;
    // Per stream: the first ADTS header's profile, sampling rate and channel
    // fields, which every later frame of the track repeats.
    std::map<int, unsigned> adtsFields_;
    std::map<int, std::string> inBand_;  // by stream: see carryInBand
    void putInBand(AVPacket& p);

    // The index in segments() of the one whose bytes hold position `pos` of the open run.
    std::optional<std::size_t> segmentAt(std::int64_t pos) const;
    // Throws CodecChange, naming the segment that holds it, when the packet
    // carries codec parameters other than the track's in band: an encoder
    // may change them without a discontinuity between its segments.
    void checkInBandParameters(const AVPacket& p);
};

// Throws "Media remux failed: " and FFmpeg's text for a negative result.
int checkAv(int result);
// The X-TIMESTAMP-MAP of a WebVTT segment: MPEGTS in microseconds minus
// LOCAL; 0 when the header has none.
std::int64_t readTimestampMap(const std::string& path);
// An ID3 tag at the start of a packed-audio segment: (bytes to skip, PRIV
// transport-stream timestamp in 90 kHz, whether one was found).
std::tuple<std::int64_t, std::int64_t, bool> readId3(const std::string& path);
// Whether what decoding depends on is the same: codec, picture size, sample
// rate, channel layout and the codec configuration (H.264/H.265 parameter
// sets compared unit by unit, padding after them ignored; those of a byte
// stream, which its packets carry, not at all).
bool sameCodecParameters(const AVCodecParameters& a, const AVCodecParameters& b);
// The parameter sets an H.264 or H.265 packet carries in band (sequence,
// and for H.265 video, parameter sets; picture ones are left out), in
// byte-stream form, or with `lengthSize`-byte lengths when it is nonzero.
// Each without the zero bytes after it; the scan ends at the first slice.
std::vector<std::string> inBandSequenceSets(int codecId, const std::uint8_t* data, std::size_t size,
                                            int lengthSize);
// When the ISO configuration `b` of a later run differs from the track's,
// `a`, only in its H.264/H.265 parameter sets (same codec and picture size,
// same unit length size): those sets as the run's packets would hold them,
// to be carried in band. Nothing otherwise.
std::optional<std::string> setsForInBand(const AVCodecParameters& a, const AVCodecParameters& b);
// How `b` differs from `a` in words ("1280x720 to 640x360").
std::string describeChange(const AVCodecParameters& a, const AVCodecParameters& b);

// A track's codec parameters or streams change from one run of its segments
// to the next: what came before can be written, what follows cannot be
// joined to it without re-encoding.
class CodecChange : public std::runtime_error {
public:
    CodecChange(const std::string& message, SegmentRecord segment, std::string change)
        : std::runtime_error(message), segment(std::move(segment)), change(std::move(change)) {}

    SegmentRecord segment;  // the first segment with the new parameters
    std::string change;
};
// The parameter sets the H.264/H.265 video of a cached segment carries in
// band, in byte-stream form: empty when it carries none; none when it has
// no such video or its container holds them.
std::optional<std::string> videoParameterSets(const std::string& path);
// Where the parameter sets a track borrows are kept in a download's cache folder.
std::string borrowedSetsPath(const std::string& workDir, const std::string& track);
// Throws unless the file (after `initPath` when given) holds a container FFmpeg
// recognises and, with `analyse`, yields a first packet.
void probeContainer(const std::string& path, const std::string& initPath, bool analyse);

}  // namespace quarn::media
