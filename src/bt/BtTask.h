#pragma once

#include <cstdint>
#include <functional>
#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/alert.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bt/ExistingFiles.h"
#include "core/Speedometer.h"
#include "core/Task.h"
#include "core/WorkerPool.h"
#include "http/AddressGuard.h"

namespace quarn::bt {

// One tracker of "quarn.replaceBtTrackers"; the tier is clamped only when
// handed to libtorrent, the stored list keeps it as given.
struct TrackerEntry {
    std::string url;
    std::int32_t tier = 0;
};

// One torrent, downloaded and then seeded. Between runs the torrent lives
// only as its add parameters, refreshed from every resume data libtorrent
// produces and kept in a ".fastresume" file; each start adds it to the
// session and each stop takes it out again. Lives on the event-loop thread.
class BtTask : public Task {
public:
    enum class Phase : std::int32_t { Idle = 0, Adding = 1, Running = 2, Stopping = 3, Removing = 4 };

    BtTask(Engine& engine, Gid gid, std::shared_ptr<Options> options, const lt::add_torrent_params& params,
           std::string torrentPath);
    ~BtTask() override;

    void start() override;
    void stop(bool force, std::function<void()> done) override;
    std::int64_t totalLength() const override;
    std::int64_t completedLength() const override;
    std::int64_t downloadSpeed() const override;
    std::int64_t receivedLength() const override { return received_; }
    std::int64_t uploadSpeed() const override;
    std::int64_t uploadLength() const override;
    std::int32_t connections() const override;
    bool hasAllData() const override { return finished_; }
    bool seeding() const override { return finished_ && phase_ == Phase::Running; }
    std::vector<FileEntry> files() const override;
    std::vector<std::string> uris() const override;
    std::string shownSource() const override;
    void status(Json& out, const std::vector<std::string>& keys) const override;
    void saveState() override;
    void discardState() override;
    void optionChanged(const std::string& name) override;
    std::optional<MovePlan> planMove(const std::string& dir) override;
    void finishMove(const std::string& dir) override;
    bool occupiesSlot() const override;

    // Called by the session, on the event-loop thread.
    void attach(const lt::torrent_handle& handle);
    void addFailed(const lt::error_code& ec);
    void applyStatus(const lt::torrent_status& st);
    void torrentRemoved();
    void handleAlert(const lt::alert& alert);

    std::string infoHash() const;
    std::string resumeFilePath() const;
    std::string saveDirectory() const;
    // The running torrent; throws Error when it is not running.
    lt::torrent_handle& handle();

    // Reports and operations of the BitTorrent RPC methods; all but addPeers
    // need the running torrent and throw Error otherwise.
    Json peers();
    Json trackers();
    void replaceTrackers(const std::vector<TrackerEntry>& entries);
    void replaceWebSeeds(const std::vector<std::string>& urls);
    // Counts of the valid and the refused entries; never throws.
    std::pair<std::int32_t, std::int32_t> addPeers(const std::vector<std::string>& texts);
    void forceRecheck();

    // Where the torrent came from: the web seeds and trackers a remote
    // document names may not reach local addresses.
    void setUrlSource(http::UrlSource source) { urlSource_ = source; }
    // The torrent file or URL the user gave, as messages show it; the torrent
    // itself is read from its copy in the state directory.
    void setShownSource(std::string text) { shownSource_ = std::move(text); }

    Phase phase() const { return phase_; }
    bool finished() const { return finished_; }
    const lt::add_torrent_params& params() const { return params_; }
    const std::string& torrentPath() const { return torrentPath_; }

private:
    enum StopReason : std::int32_t { OnRequest = 0, Completed = 1, Failed = 2 };

    lt::add_torrent_params makeParams();
    // Files of another program at the torrent's names are never written: on
    // the worker pool each name is claimed by creating it, and a file found
    // there that is not the torrent's makes the add take another name.
    bool mayMeetOthersFiles(const lt::add_torrent_params& p) const;
    void checkExistingFiles(lt::add_torrent_params p);
    // Going on in files it claimed before: each must still be the file the
    // download left at its name; the torrent fails, naming the first that is not.
    void checkLeftFiles(lt::add_torrent_params p);
    void filesClaimed(lt::add_torrent_params p, std::vector<FileClaim> claims, DownloadClaim held);
    void keepClaims(lt::add_torrent_params& p, const std::vector<FileClaim>& claims);
    std::vector<std::string> absolutePaths(const lt::add_torrent_params& p) const;
    void addToSession(lt::add_torrent_params p);
    bool anyFileExists() const;
    void beginStop(StopReason reason, ErrorCode code = ErrorCode::None, std::string message = {});
    void maybeRemove();
    void metadataReceived();
    bool awaitingFileSelection() const;
    void applyPriorities();
    void applyLimits();
    void checkSeedLimits();
    bool done(const lt::torrent_status& st) const;
    // Data that came in is reported done only once the files on disk hold it:
    // another program may have written over them meanwhile.
    void checkCompletion();
    void completionChecked(std::uint32_t run, const std::vector<lt::file_index_t>& failing);
    void markFinished(bool announce);
    // The path shown for the download: its one file, or its top directory.
    std::string outputText() const;
    void readFileProgress(const lt::bitfield& pieces);
    void requestResumeData(lt::resume_data_flags_t flags);
    void writeResumeData(lt::add_torrent_params p);
    std::int64_t selectedLength() const;
    std::int64_t verifiedLength() const;
    std::vector<std::string> relativePaths() const;
    bool live() const;
    std::string stateText() const;
    std::string fileSelectionState() const;
    Json bittorrentStatus() const;

    lt::add_torrent_params params_;
    http::UrlSource urlSource_ = http::UrlSource::User;
    std::string shownSource_;
    std::string torrentPath_;
    std::shared_ptr<const lt::torrent_info> metadata_;
    lt::torrent_handle torrentHandle_;
    lt::torrent_status lastStatus_;
    bool haveStatus_ = false;
    mutable Speedometer downloadMeter_;
    std::int64_t received_ = 0;  // payload bytes received in this process, over all runs
    mutable Speedometer uploadMeter_;
    Phase phase_ = Phase::Idle;
    StopReason stopReason_ = OnRequest;
    ErrorCode stopCode_ = ErrorCode::None;
    std::string stopMessage_;
    std::function<void()> stopDone_;
    std::int32_t pendingSaves_ = 0;
    std::int32_t pendingWrites_ = 0;
    bool finished_ = false;
    bool checkingCompletion_ = false;
    // A completion check found files changed: the pieces they hold are not to
    // be trusted; those of the files that verified still are.
    std::vector<lt::piece_index_t> changedPieces_;
    bool hashCheckOnly_ = false;
    // A magnet is added wanting no file until its metadata has come, so that
    // nothing is written before its names are claimed; it is re-added then.
    bool heldFiles_ = false;
    bool restartAfterRemoval_ = false;
    // The files at the torrent's paths are this download's own: libtorrent
    // has had the metadata, in this run or one whose resume data we hold.
    bool filesClaimed_ = false;
    // The save directory as it was when this run gave the torrent to libtorrent:
    // its files that no claim recorded are the download's only beneath it.
    FileIdentity savedIn_;
    // The torrent's hidden names were said once: a re-add says nothing new.
    bool hiddenNamesTold_ = false;
    // The names libtorrent was last given for the files ("index-out", hidden
    // names without their dot, files kept aside), as they are on disk.
    std::map<lt::file_index_t, std::string> givenNames_;
    // Files renamed because another program's file holds their name; kept
    // over "index-out" on every later add.
    std::map<lt::file_index_t, std::string> keptAside_;
    mutable bool fileProgressWanted_ = false;
    std::vector<std::int64_t> fileProgress_;
    bool fileProgressReading_ = false;
    // Counts starts, so that a progress read of an earlier run is dropped.
    std::uint32_t runs_ = 0;
    std::vector<lt::tcp::endpoint> pendingPeers_;
    std::optional<WorkerPool::Strand> resumeStrand_;
};

}  // namespace quarn::bt
