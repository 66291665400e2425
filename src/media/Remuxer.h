#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "media/RemuxInput.h"

namespace quarn::media {

// The inputs of one period, one per selected track, each positioned on its
// first run with its period base set.
struct PeriodInputs {
    std::vector<std::unique_ptr<RemuxInput>> inputs;

    // Places the inputs of an HLS period on the output time line.
    // `recordingStart` (milliseconds) is shared by the periods of a recording.
    // A live recording ends where its first track ends, but for the
    // `stopped` tracks (their playlist stopped moving) while another went on.
    void computeWindow(std::int64_t periodBase, std::int64_t endLimit,
                       std::optional<std::int64_t>& recordingStart, bool firstPeriod, bool live,
                       const std::string& mediaFormat, bool trimToEnd,
                       const std::set<std::string>& stopped = {});
};

// What a track's segments failed to deliver of one of its streams
// (microseconds), judged segment by segment from what each delivered rather
// than from the durations listed for them, which may be rounded: a segment
// without the stream's media, or with far less of it than the segment spans
// and the stream's rate elsewhere implies. A stream may begin after the
// others and end before them by any length: only what it lacks between its
// first and last packets is missing. `heldUs` is the time the segments span.
struct Shortfall {
    std::int64_t heldUs = 0;
    std::int64_t missingUs = 0;
};
std::optional<Shortfall> streamShortfall(const std::vector<SegmentDelivery>& segments, int stream);

// Makes the input's next packet inside its window ready (`hasPacket`).
void readNextPacket(RemuxInput& input);

// Writes the periods of one output file without re-encoding, into a file
// its owner opened (`outputFd`, which stays the owner's): FFmpeg never opens
// a path of its own.
class Remuxer {
public:
    explicit Remuxer(int outputFd) : outputFd_(outputFd) {}
    ~Remuxer() { close(); }
    Remuxer(const Remuxer&) = delete;
    Remuxer& operator=(const Remuxer&) = delete;
    // `outputPath` only names the output to FFmpeg (its messages, a muxer's guesses).
    void writePeriod(PeriodInputs& inputs, const std::string& outputPath, const std::string& mediaFormat,
                     bool wantVideo, bool wantAudio, bool wantSubtitles, const std::atomic<bool>& stop);
    // Writes the trailer and flushes FFmpeg's buffer into the file.
    void finish();
    void close();

    AVFormatContext* output = nullptr;
    std::map<std::pair<int, int>, int> outputStreams;
    std::map<int, std::int64_t> packetCounts;
    std::map<int, std::int64_t> lastDts;
    // Per output stream, on the output's time line (microseconds): where
    // its first packet begins and where its packets end.
    std::map<int, std::pair<std::int64_t, std::int64_t>> spans;
    // The track each output stream was made for.
    std::map<int, std::string> streamTracks;
    // Where a track's codec parameters changed: the output ends there (the
    // first segment with the new parameters is named).
    std::optional<CodecChange> cut;
    // Whether the file's write-back starts as it is written, so that the
    // flush at the end has less to do.
    bool writeBackEarly = true;

private:
    static int writeCallback(void* opaque, std::uint8_t* data, int size);
    static std::int64_t seekCallback(void* opaque, std::int64_t offset, int whence);
    // Writes what is gathered in `pending_`; false (and `writeError_` set) on failure.
    bool writePending();

    std::vector<AVCodecParameters*> sources_;  // per output stream
    int outputFd_ = -1;
    std::int64_t position_ = 0;  // where FFmpeg writes next
    std::int64_t size_ = 0;      // the furthest it wrote
    int writeError_ = 0;         // the first errno a write met
    // FFmpeg hands over each packet on its own: consecutive writes are
    // gathered here and go to the file in large blocks, from `pendingAt_`.
    std::vector<std::uint8_t> pending_;
    std::int64_t pendingAt_ = 0;
};

// The FFmpeg container name of the option "media-format".
std::string containerName(const std::string& mediaFormat);

}  // namespace quarn::media
