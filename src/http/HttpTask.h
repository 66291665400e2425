#pragma once

#include <curl/curl.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/Digest.h"
#include "core/LeftFile.h"
#include "core/OpenBeneath.h"
#include "core/RangeSet.h"
#include "core/Speedometer.h"
#include "core/Task.h"
#include "core/WriterLock.h"
#include "http/InOrderDigest.h"
#include "http/MirrorSet.h"
#include "http/PieceSizer.h"
#include "http/RateLimiter.h"
#include "http/RemoteVersion.h"
#include "http/RetryNotice.h"
#include "http/SegmentScheduler.h"
#include "http/StateStore.h"

namespace quarn {
class Output;
}

namespace quarn::http {

class Worker;

// Seconds-to-nanoseconds back-off between tries of a connection position.
std::int64_t retryDelay(int attempt, std::int64_t retryWait);
ErrorCode errorCodeFor(CURLcode result);
std::string normalizeEtag(const std::string& text);
std::string strongLastModified(const std::string& lastModified, const std::string& date);
bool isAddressLiteral(const std::string& url);
// The extension a Content-Type suggests for a name without one; empty when none.
std::string extensionForType(std::string_view contentType);

// One file downloaded over HTTP, HTTPS or SFTP from one or more mirrors with
// several connections, resumed across runs, verified and published under its
// final name. Event-loop thread only; file work runs on the worker pool and
// posts back.
class HttpTask : public Task {
public:
    enum class Phase { Idle = 0, Probing, Opening, Downloading, Restarting, Finishing, Stopping, Done };

    using FamilyState = http::FamilyState;
    using Mirror = http::Mirror;

    struct Slot {
        std::shared_ptr<Worker> worker;
        int tries = 0;
        std::int64_t notBefore = 0;
        // The next request opens a connection of its own: the kept-alive one
        // this position used last failed before its answer.
        bool freshConnection = false;
        // The last try brought bytes not held before: the next one goes at once.
        bool progressed = false;
        std::int64_t opened = 0;  // when its last connection was made
    };

    struct PendingWrite {
        std::int64_t offset;
        std::string data;
    };

    HttpTask(Engine& engine, Gid gid, std::shared_ptr<Options> options, std::vector<std::string> uris);
    ~HttpTask() override;

    void setPieceHashes(std::int64_t statedLength, PieceHashes hashes);
    // The GID was drawn for this task just now: no resume row can exist for it
    // until the task stores one, so none is looked for.
    void setNewGid() { rowMayExist_ = false; }
    // The URIs came from a document (a Metalink) served from where `source` says.
    void setUrlSource(UrlSource source);

    void start() override;
    void stop(bool force, std::function<void()> done) override;
    std::int64_t totalLength() const override;
    std::int64_t completedLength() const override;
    std::int64_t downloadSpeed() const override;
    std::int64_t receivedLength() const override { return speedometer_.total; }
    std::int32_t connections() const override;
    std::vector<FileEntry> files() const override;
    void status(Json& out, const std::vector<std::string>& keys) const override;
    std::vector<std::string> uris() const override;
    void saveState() override;
    void loadState() override;
    void discardState() override;
    void optionChanged(const std::string& name) override;
    std::optional<MovePlan> planMove(const std::string& dir) override;
    void finishMove(const std::string& dir) override;
    bool changeUris(int fileIndex, std::vector<std::string>& remove, std::vector<std::string>& add,
                    int position) override;

    Phase phase() const { return phase_; }
    const std::string& path() const { return path_; }
    // The Content-Type of the first accepted response.
    const std::string& contentType() const { return contentType_; }
    // A response came from a public address: what was downloaded is a remote document.
    bool servedFromPublicAddress() const { return servedFromPublic_; }

private:
    friend class Worker;
    using Range = std::pair<std::int64_t, std::int64_t>;

    // Lifecycle.
    void reset();
    std::optional<std::string> suffixFor(const std::string& path) const;
    // This download's own resume row when its file is still there: sets the
    // path, suffix, ownership and length.
    std::optional<ResumeRecord> takeOwnRow();
    // Records the file as the pause or stop leaves it, every write done.
    void settleLeftFile();
    // Whether the file at the path is the one the download left there;
    // another one is set aside, and the download picks its name again.
    void checkLeftFile();
    void abort(ErrorCode code, std::string message);
    void cancelTick();
    // Stops every running connection; their buffers go to the output.
    void stopAll();
    void quiesce();
    void restartWhenQuiet();
    void restart();
    // Whether this run keeps a resume row for its file.
    bool keepsRow() const;
    ResumeRecord resumeRecord(std::vector<Range> ranges) const;
    // The first save, once the first bytes are written.
    void saveEarly();
    void storeResume(std::vector<Range> ranges);
    void removeResume();

    // Connections and the data path.
    int connectionLimit() const;
    int connectionCount() const;
    bool hashesAsWritten() const;
    void verifyDevice();
    void schedule();
    std::optional<std::size_t> pickMirror(const std::vector<int>& skip = {}) const;
    SegmentScheduler::Newcomer newcomer(const Mirror& mirror) const;
    void wakeForPace(std::int64_t now);
    int chooseFamily(Mirror& mirror, int hint) const;
    void request(int connection, std::size_t slot, std::size_t mirror, std::int64_t begin, std::int64_t end,
                 int hint);
    std::size_t onData(Worker& worker, const char* data, std::size_t length);
    // Hands received body bytes to the scheduler and the output; the count taken.
    std::size_t takeBody(Worker& worker, const char* data, std::size_t length, std::int64_t now);
    // Inflates an encoded body into `takeBody`, at most `budget` bytes of it;
    // false when the transfer must end (corrupt data sets the worker's `problem`).
    bool decodeBody(Worker& worker, std::string_view in, std::int64_t now, std::int64_t budget);
    void onDone(Worker& worker, CURLcode result);
    void stopWorker(int connection);
    // `keepShare` leaves the scheduler's assignment for the connection's next request.
    void releaseWorker(Worker& worker, bool keepShare = false);
    // A request that ended where it was asked to: the same connection number
    // asks for the next piece of its share over the kept-alive connection.
    bool continueShare(Worker& worker);
    // The first request asks for a closed range when several connections will
    // share the file, so that no split ever cuts it.
    bool closedFirstRequest(const Mirror& mirror) const;
    void tick();
    void armTick();
    void updateFamilySpeeds();
    bool limitersAllow(std::int64_t now);
    // Lets paused transfers go on while the unwritten data and the limiters allow.
    void resumePaused();
    // The running connections, those after the one resumed last first.
    std::vector<std::shared_ptr<Worker>> workersInTurn() const;

    // Output, verification and publishing.
    bool decidePath(Worker& worker);
    // `newFile`: the path held nothing before.
    void openOutput(bool truncate, bool newFile = false);
    // Counts ranges already in the file as received, written and durable.
    void markOnDisk(const std::vector<std::pair<std::int64_t, std::int64_t>>& ranges);
    // `rowStored`: the row was stored just before the file was opened.
    void onOutputOpened(std::error_code error, bool rowStored, bool newFile);
    // A new name that something took after it was chosen gives way to the next free one.
    void takeNextFreeName();
    void flush(Worker& worker);
    void write(long long offset, std::string data);
    void onWritten(std::int64_t offset, std::int64_t length, std::error_code error);
    void tryFinish();
    void verifyAndComplete();
    void onChecksum(std::optional<std::string> error);
    void verifyPieces(std::string failure);
    void onPiecesChecked(std::optional<std::vector<std::size_t>> bad, std::string failure);
    void repairPieces(const std::vector<std::size_t>& bad);
    // "check-integrity": a file already at the download's name is checked
    // against the checksum and the piece hashes before anything is fetched.
    // False when there is nothing to check.
    bool checkPresentFile();
    void onPresentChecked(const std::string& path, std::optional<std::string> checksumFailure,
                          std::optional<std::vector<std::size_t>> bad);
    // The checked file is this download's: it gets the parts that failed.
    bool repairPresentFile(Worker& worker);
    void finish();
    bool publish();
    std::string relocate(const std::string& dir) const;

    // Responses, failures and retries.
    void onResponse(Worker& worker);
    void onRangesIgnored(Worker& worker);
    bool dropMirror(Worker& worker, const std::string& reason);
    void onRemoteChanged(const std::string& reason);
    // An answer that contradicts the file the first good answer established
    // (another length, no content) and shows no new version: a failed try.
    void onContradiction(Worker& worker, const std::string& message, bool interim = false);
    // An answer with neither a body nor a Location to follow.
    void onAnswerWithoutFile(Worker& worker);
    // The speed the download has kept over "timeout" seconds is below
    // "lowest-speed-limit": it ends.
    bool tooSlow(std::int64_t now);
    // The answer carries a Content-Encoding that is not the file's own.
    bool isDecodedBody(Worker& worker) const;
    // An encoded answer that cannot be the file: asked again without ranges, or the mirror dropped.
    void onUnwantedEncoding(Worker& worker);
    void handOverToMedia();
    void onFailure(Worker& worker, CURLcode result);
    bool fallBackFamily(Worker& worker, Mirror& mirror, CURLcode result);
    // The request went over a kept-alive connection and failed before any answer.
    static bool reusedBeforeAnswer(Worker& worker, const Mirror& mirror, CURLcode result);
    // "continue" found `path` + `suffix` (an earlier run's partial file when
    // the suffix is not empty): take it over, start it over or fail.
    bool continueFile(Worker& worker, const std::string& path, const std::string& suffix);
    void retry(std::size_t slot, ErrorCode code, std::string message, std::int64_t delay);
    std::pair<std::string, std::string> validators(const Mirror& mirror) const;
    // Which version an answer carries, by the validators of the download
    // (one mirror) or of the answer's own mirror (several).
    RemoteVersion::Verdict judgeAnswer(const Worker& worker);
    // Drops the answer's mirror when it names another version than it did
    // while others agree on the length; false otherwise.
    bool dropChangedMirror(Worker& worker);
    // A resume row's validators: the download's, and those of its mirrors.
    void takeValidators(const ResumeRecord& row);
    void rememberMirrors(const ResumeRecord& row);
    // `row` with the validators the mirror `mirrorId` gave when it was kept.
    void judgeByMirror(ResumeRecord& row, int mirrorId) const;
    // A whole-file digest checks the finished file, and a failed check can
    // have this download fetch it again.
    bool digestChecks() const;
    void scheduleSoon();
    void onOverload(std::size_t slot, Mirror& mirror, int status, std::optional<std::int64_t> retryAfter,
                    bool usedResolved);
    // Connections to `mirror` that deliver data; -1: to every mirror.
    // A failed request of `mirror` made at `created`, while `serving` of its
    // connections deliver.
    void countAgainst(Mirror& mirror, std::int64_t created, int serving);
    int servingConnections(int mirror) const;
    // A failure of the kind a server that caps connections per client meets
    // the ones beyond its cap with.
    // `mirror` refused a new connection while `serving` others deliver: it is
    // used with that many connections for a while, and nothing counts as failed.
    void onRefused(std::size_t slot, Mirror& mirror, int serving, CURLcode result, int status,
                   const std::string& text, std::optional<std::int64_t> retryAfter);
    // With no connection running, ends the download when no mirror and no
    // connection position may open one any more: it never waits for nothing.
    void endIfNothingCanRun();
    void endWhenNothingRuns();

    // Drops the mirror of a failed or finished connection that disagrees on
    // the length; false when no other mirror agrees with it.
    bool dropDisagreeing(int mirror, std::size_t slot, const std::string& reason);
    std::vector<std::shared_ptr<Worker>> runningWorkers() const;
    bool isRunning(const Worker& worker) const;
    std::string displayPath() const { return path_ + suffix_; }
    std::string gidText() const;

    MirrorSet mirrors_;
    std::vector<Slot> slots_;
    std::map<int, std::shared_ptr<Worker>> workers_;
    int nextConnection_ = 0;
    SegmentScheduler scheduler_;
    RangeSet completed_;
    // The ranges known to be on stable storage: what a resume row may claim.
    RangeSet durable_;
    std::shared_ptr<Output> output_;
    // Where the output's last open found it: the rename that publishes it
    // happens there, whatever was swapped for a link on the way since.
    Directory outputDirectory_;
    // Held from the first open until the file is published or given up, so
    // that no other process takes it over while it is checked and renamed.
    WriterLock writerLock_;
    std::vector<PendingWrite> pendingWrites_;
    std::string path_;
    // The file the output's last open found at the path, for the resume row.
    FileIdentity fileIdentity_;
    // The mark set on that file where it has no birth time (core/FileMark.h),
    // which tells it after a kill from a new file on its inode number; empty
    // when none was set.
    std::string mark_;
    // The output's open in progress marks the file it makes or empties.
    bool marking_ = false;
    // That file's size and time as a pause or stop left it, every write
    // done; unsettled again once the output opens.
    LeftFile left_;
    // A name where the download found another file than it left: someone
    // else's, kept, and named around.
    std::string leftAside_;
    // `etag_` as the server sent it; `lastModified_` only when strong (it
    // names the file in If-Range and resume rows); `shownLastModified_` as
    // sent, of any age, compared with later answers.
    std::string etag_, lastModified_, shownLastModified_, contentType_;
    std::int64_t remoteTime_ = -1;
    bool ownsFile_ = false;
    bool servedFromPublic_ = false;
    std::string suffix_;
    bool rangesSupported_ = true;
    bool unstable_ = false;
    bool overran_ = false;
    int restarts_ = 0;
    RemoteVersion version_;
    std::int64_t statedLength_ = -1;
    std::string hashType_;
    std::int64_t pieceLength_ = 0;
    std::vector<std::string> pieceDigests_;
    std::vector<std::uint64_t> contributors_;
    int repairRounds_ = 0;
    // The file "check-integrity" found failing, and its pieces that passed.
    struct PresentFile {
        std::string path;
        std::vector<std::pair<std::int64_t, std::int64_t>> good;
    };
    bool presentChecked_ = false;
    std::optional<PresentFile> presentFile_;
    int connectionTarget_ = 1;
    int lastResumed_ = -1;  // the connection the tick resumed last
    // SFTP connections we closed before their first data, by mirror id and
    // when: the server counts them as starting until its process for them ends.
    std::vector<std::pair<int, std::int64_t>> closedStartingSftp_;
    bool throttled_ = false;
    std::int64_t throttleTime_;
    Phase phase_ = Phase::Idle;
    ErrorCode lastErrorCode_ = ErrorCode::NetworkProblem;
    std::string lastErrorMessage_;
    RetryNotices retryNotices_;
    int writesInFlight_ = 0;
    std::int64_t bufferedBytes_ = 0;
    // Of those, the bytes handed to the writer (pending or in flight).
    std::int64_t handedBytes_ = 0;
    // A transfer was paused because too much data waited for the disk.
    bool pausedForSpace_ = false;
    // Resume saves waiting for their data to become durable.
    int syncsInFlight_ = 0;
    mutable Speedometer speedometer_;
    std::int64_t receivedTotal_ = 0;
    RateLimiter limiter_;
    boost::asio::steady_timer tickTimer_;
    bool tickArmed_ = false;
    bool schedulePosted_ = false;  // a schedule pass is posted to the event loop
    // Wakes a schedule pass once a connection's pace can be told between ticks.
    boost::asio::steady_timer paceTimer_;
    bool paceArmed_ = false;
    bool savedEarly_ = false;  // the first bytes written were saved at once
    PieceSizer pieces_;
    std::int64_t lastTick_ = 0;
    // Since when the download has stayed below "lowest-speed-limit".
    std::int64_t slowSince_ = 0;
    std::function<void()> stopDone_;
    bool closing_ = false;
    bool completedRun_ = false;
    // Raised whenever the resume row is deleted, so that a save still waiting
    // for its flush, or queued with the file's open, does not bring the row back.
    std::shared_ptr<std::atomic<std::uint64_t>> resumeEpoch_ =
        std::make_shared<std::atomic<std::uint64_t>>(0);
    bool rowMayExist_ = true;
    // The file is written unstretched and in order from its first byte, with
    // no row: its length tells what it holds.
    bool rowless_ = false;
    // The output is a character device the user named (/dev/null): written as
    // it is, with no row, suffix, allocation or rename.
    bool device_ = false;
    // A device gives nothing back to read: its checksums are taken on the way.
    std::unique_ptr<InOrderDigest> deviceDigest_;
    // The end of the bytes handed to the file so far while it has no row.
    std::int64_t handedEnd_ = 0;
};

}  // namespace quarn::http
