#pragma once

#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Speedometer.h"
#include "core/Task.h"
#include "media/Failure.h"
#include "media/TaskRecord.h"
#include "media/Worker.h"

namespace quarn::media {

struct Control;

// By the option "media": "hls", "dash" and "collection" always; "auto" when
// the URI's path ends in ".m3u8" or ".mpd", letters in any case.
bool isMediaUri(const std::string& uri, const Options& options);
// A Content-Type of an HLS playlist or a DASH manifest, parameters ignored.
bool isManifestContentType(std::string_view value);
// The absolute, lexically normal form every media file operation uses.
std::filesystem::path longPath(std::string_view text);

// The first Ctrl-C of a run without the RPC service: every running live
// recording that has committed media publishes what it has instead of
// stopping in the shutdown that follows.
void finishLiveRecordings(Engine& engine);

// The download of one HLS or DASH presentation or collection. Lives on the
// event-loop thread; the recording itself runs on a worker thread of its own,
// which shares one Control with the task. The task polls the Control, mirrors
// its record and ends itself when the worker is done.
class MediaTask : public Task {
public:
    // `body` runs the session on the worker thread; empty means the program's own.
    MediaTask(Engine& engine, Gid gid, std::shared_ptr<Options> options, std::string url,
              SessionBody body = {});
    ~MediaTask() override;

    void start() override;
    void stop(bool force, std::function<void()> done) override;
    std::int64_t totalLength() const override { return record.totalLength; }
    std::int64_t completedLength() const override;
    std::int64_t downloadSpeed() const override;
    std::int64_t receivedLength() const override { return meter.total; }
    std::int32_t connections() const override;
    std::vector<FileEntry> files() const override;
    void status(Json& out, const std::vector<std::string>& keys) const override;
    std::vector<std::string> uris() const override { return {url}; }
    void discardState() override;

    // Asks a live recording to end and be finalised: false when this is no
    // such recording (on demand, published, failed without media, finished).
    // Without a running worker the request waits for the next run.
    bool finishRecording();
    // Why a finish would be refused, empty when it would be taken.
    std::string finishRefusal() const;
    // The user interrupted the run: a running live recording that has
    // committed media finishes, and the stop of the shutdown that follows
    // waits for it, unless forced. False for any other download.
    bool finishOnInterrupt();
    const TaskRecord& mediaRecord() const { return record; }

    // The output file name that "out", "filename-hint" or the URI gives.
    std::string outputName() const;
    // The output path: the one the run chose, else what the options give.
    std::string outputPath() const;
    // What the progress line shows between the GID and "CN:": the share of
    // the presentation's duration recorded (on demand) or the time recorded
    // against "media-record-time" (live); and the bytes still to come for the
    // ETA, -1 for none. No value: the plain lengths say it.
    struct ProgressFigures {
        std::string text;
        std::int64_t remaining = -1;
    };
    std::optional<ProgressFigures> progressFigures() const;
    // The output path as other downloads show theirs: under "dir" as given.
    std::string shownPath() const;
    // The tracks found, one line each, with what a user passes to choose them.
    std::vector<std::string> trackLines() const;
    // A later run under this GID goes on from what this one committed or
    // chose, instead of starting over.
    bool canGoOn() const;
    // Another process holds this recording's cache: this one touched nothing.
    bool heldElsewhere() const { return record.failureKind == media::heldElsewhere; }
    // The bytes per second this task's transfers may use, 0 unlimited.
    std::int64_t speedLimit() const;

    const std::string url;
    const std::string mediaDir;

private:
    void loadRecord();
    void startRun();
    void schedulePoll();
    void poll();
    void workerFinished();

    TaskRecord record;
    std::shared_ptr<Control> control;
    std::unique_ptr<Worker> worker;
    boost::asio::steady_timer pollTimer;
    std::function<void()> pendingStop;
    mutable Speedometer meter;
    std::int64_t lastBytes = 0;
    // Transfers shown on the progress line: the most at once over the last
    // second or two, taken from the Control every fifth poll.
    std::int32_t connectionsShown = 0;
    int pollsSinceConnections = 0;
    // Milliseconds of live media lost in gaps during this run.
    std::int64_t lostDuration = 0;
    bool pendingFinish = false;
    // Finishing on an interrupt: a stop that is not forced lets the run end.
    bool finishingOnStop = false;
    SessionBody body_;
};

}  // namespace quarn::media
