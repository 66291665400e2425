#pragma once

// One download named by an ed2k file link: its output file, part map and hash
// set, the peers it fetches from, and the sharing of what it has verified.
// Event-loop thread only; file work runs in order on the task's own strand.

#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "core/File.h"
#include "core/LeftFile.h"
#include "core/Speedometer.h"
#include "core/Task.h"
#include "core/WorkerPool.h"
#include "ed2k/Download.h"
#include "ed2k/Link.h"
#include "ed2k/PartMap.h"
#include "ed2k/Sources.h"
#include "http/RateLimiter.h"

namespace quarn::ed2k {

class Network;
class StateStore;

class Ed2kTask : public Task, public Download {
public:
    enum class Phase : std::int32_t {
        Idle = 0,
        Opening = 1,
        Checking = 2,
        Downloading = 3,
        Sharing = 4,
        Stopping = 5
    };
    enum class EndKind : std::int32_t { Stopped = 0, Completed = 1, Failed = 2 };

    // Data read for an upload; `packed` is its zlib form when that is shorter.
    struct Block {
        std::string data;
        std::string packed;
    };

    Ed2kTask(Engine& engine, Gid gid, std::shared_ptr<Options> options, Link&& link);
    ~Ed2kTask() override;

    // Task
    void start() override;
    void stop(bool force, std::function<void()> done) override;
    std::int64_t totalLength() const override { return static_cast<std::int64_t>(link.size); }
    std::int64_t completedLength() const override { return parts.completedBytes(); }
    std::int64_t downloadSpeed() const override;
    std::int64_t receivedLength() const override { return downloadMeter.total; }
    std::int64_t uploadSpeed() const override;
    std::int64_t uploadLength() const override { return uploaded; }
    std::int32_t connections() const override;
    bool hasAllData() const override { return parts.isComplete(); }
    bool seeding() const override { return phase == Phase::Sharing; }
    std::vector<FileEntry> files() const override;
    void status(Json& out, const std::vector<std::string>& keys) const override;
    std::vector<std::string> uris() const override;
    void saveState() override;
    void loadState() override;
    void discardState() override;
    void optionChanged(const std::string& name) override;
    bool occupiesSlot() const override;

    // Download
    const std::string& fileHash() const override { return link.hash; }
    std::uint64_t fileSize() const override { return link.size; }
    const std::string& fileName() const override { return link.name; }
    bool isDownloading() const override { return phase == Phase::Downloading; }
    bool canShare() const override;
    void addSource(const Endpoint& endpoint, std::uint32_t clientId, const Endpoint& server,
                   int origin) override;
    std::size_t partCount() const override { return parts.verified.size(); }
    std::size_t peerCount() const override { return sources_ ? sources_->peers().size() : 0; }
    std::vector<bool> partStatus() const override;
    bool needsHashSet() const override;
    bool acceptHashSet(const std::vector<std::string>& partHashes) override;
    bool wantsPartsOf(const std::vector<bool>& peerParts) const override;
    std::vector<Download::Block> pickBlocks(const Client& client, const std::vector<bool>& peerParts,
                                            std::size_t maxBlocks) override;
    bool isReservedBy(const Client& client, std::int64_t begin, std::int64_t end) const override;
    void receiveData(const Client& from, std::int64_t offset, std::string_view data) override;
    bool writesBacklogged() const override;
    std::shared_ptr<boost::asio::steady_timer> writeRoom() override { return writeRoom_; }
    RateLimiter* downloadLimiter() override { return &limiter_; }
    void releaseBlock(const Client& client, const Download::Block& block) override;
    void releaseBlocks(const Client& client) override;
    void schedulePeers() override;

    // Sharing
    void readBlock(std::int64_t begin, std::int64_t end, bool compress,
                   std::function<void(std::optional<Block>)> done);
    void addUploaded(std::int64_t bytes);

    // Part verification
    void verifyFilled(std::size_t part);
    void checkAll();
    void hashPart(std::size_t part, std::function<void(bool)> done);
    void digestPart(std::size_t part, std::function<void(std::string)> done);

    Phase currentPhase() const { return phase; }
    const std::vector<std::string>& partHashes() const { return hashSet; }
    const std::vector<std::shared_ptr<Client>>& peerList() const;
    std::int32_t corruptPartCount() const { return corruptParts; }
    const std::string& outputPath() const { return path; }
    std::string defaultPath() const;

    Link link;

private:
    void openFile();
    // `createNew`: the path held nothing when it was chosen.
    void openPath(bool truncate, bool check, bool createNew, std::shared_ptr<File> replaced);
    void onOpened(std::error_code error, bool check, bool createNew);
    std::optional<std::string> freeName() const;
    // Why the file at `at` is not this download's to write (a link, other
    // hard links at a picked name, another process writing it); empty when it may be.
    std::string takenReason(const std::string& at) const;
    void moveAside(const std::string& why);
    void beginTransfer();
    void tick();
    void finish(EndKind kind, ErrorCode code, std::string message);
    void closeWhenIdle();
    void onPartChecked(std::size_t part, bool ok);
    void checkNextPart(bool collect);
    void endCheckWithoutHashSet();
    void reportChecked();
    void startSharing();
    void flushWrite(std::int64_t block);
    void flushWrites(std::int64_t begin, std::int64_t end);
    void onWritten(std::int64_t block, std::int64_t length, std::error_code error);
    void checkSharingEnd();
    std::int64_t sharingTime(std::int64_t now) const;
    Network& network();
    std::string prefix() const;

    std::string path;
    PartMap parts;
    std::vector<std::string> hashSet;
    // Made on the first start, when the network exists.
    std::unique_ptr<Sources> sources_;
    Phase phase = Phase::Idle;
    EndKind endKind = EndKind::Stopped;
    ErrorCode endCode = ErrorCode::None;
    std::string endMessage;
    std::shared_ptr<File> file;
    std::shared_ptr<File> openingFile;
    // The leading dot of the link's name was reported dropped.
    mutable bool toldDot_ = false;
    std::optional<WorkerPool::Strand> strand;
    std::int32_t fileJobs = 0;
    // Received data gathered per block, keyed by the block's start, so that a
    // block goes to the disk in one write rather than one per packet.
    struct PendingWrite {
        std::int64_t offset = 0;
        std::string data;
    };
    std::map<std::int64_t, PendingWrite> pendingWrites;
    // Received bytes not yet on disk: gathered or in a write job.
    std::int64_t unwrittenBytes = 0;
    // Blocks with data gathered or in a write job, and how many such writes
    // each has: the saved state claims none of their bytes, which the part
    // map counts as written already.
    std::map<std::int64_t, std::int32_t> unwrittenBlocks;
    std::shared_ptr<boost::asio::steady_timer> writeRoom_;
    // "max-download-limit" of this download.
    RateLimiter limiter_;
    std::int32_t hashJobs = 0;
    // The next part a check hashes; a check keeps only a few parts in flight.
    std::size_t checkNext = 0;
    std::vector<std::size_t> pendingParts;
    bool computedHashesKept = false;
    std::vector<std::string> computedHashes;
    std::function<void()> stopDone;
    boost::asio::steady_timer tickTimer;
    mutable Speedometer downloadMeter;
    mutable Speedometer uploadMeter;
    std::int64_t uploaded = 0;
    std::int32_t uselessCompressions = 0;
    std::int32_t compressionTurn = 0;
    std::int64_t sharingSeconds = 0;
    std::int64_t sharingSince = 0;
    bool registered = false;
    bool fileOpened = false;
    // The file was at the path before, and nothing says it holds this
    // download's data: unless the check finds a part of it, it is not written.
    bool unclaimedFile = false;
    bool completeReported = false;
    std::int32_t corruptParts = 0;
    // The file the download left at `leftPath` when it last stopped, every
    // write done: going on, it writes no other file found there.
    LeftFile left;
    std::string leftPath;
};

}  // namespace quarn::ed2k
