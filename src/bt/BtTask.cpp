/*
 * Runs one BitTorrent download through the libtorrent session. It moves through the phases Idle,
 * Adding, Running, Stopping, Removing and back to Idle. Before a torrent with metadata is added,
 * the worker pool checks the files at its names against the claims recorded for it. This keeps the
 * download from writing into another's file. Once it is running, handleAlert and applyStatus drive
 * completion, errors and resume data. A stop pauses the torrent, waits for every pending resume
 * save and write, and then removes it. torrentRemoved then calls the stop callback, restarts,
 * completes or fails. stopDone_ is checked at each asynchronous step, and runs_ drops worker
 * results left over from an earlier run.
 */
#include "bt/BtTask.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/torrent_flags.hpp>
#include <libtorrent/write_resume_data.hpp>
#include <set>
#include <system_error>

#include "bt/BtTaskStatus.h"
#include "bt/LtCompat.h"
#include "bt/Session.h"
#include "bt/TorrentInput.h"
#include "core/Engine.h"
#include "core/Error.h"
#include "core/FileHelpers.h"
#include "core/Log.h"
#include "core/OpenBeneath.h"
#include "core/Options.h"
#include "core/Path.h"
#include "core/SessionFile.h"
#include "core/Speedometer.h"
#include "core/Text.h"
#include "http/StateStore.h"

namespace quarn::bt {

namespace {

// libtorrent takes -1 for "unlimited" and an int for every limit.
int limitValue(std::int64_t value) {
    // Zero and negative values mean unlimited. Larger values are capped at the int maximum: for
    // example, 5000000000 becomes 2147483647.
    if (value <= 0) return -1;
    return static_cast<int>(std::min<std::int64_t>(value, 2147483647));
}

ErrorCode errorCodeFor(const lt::error_code& ec) {
    if (ec == std::errc::no_space_on_device) return ErrorCode::DiskFull;
    // EDQUOT means a quota was exceeded. It is matched only in the system and generic categories,
    // where the number has that meaning.
    if (ec.value() == EDQUOT && (ec.category() == boost::system::system_category() ||
                                 ec.category() == boost::system::generic_category()))
        return ErrorCode::DiskFull;
    if (ec == std::errc::permission_denied) return ErrorCode::CannotOpenFile;
    return ErrorCode::FileIoError;
}

// While files or resume data are checked, the status counts are not final. applyStatus returns
// early during these states, and completedLength falls back to the resume data.
bool checking(lt::torrent_status::state_t state) {
    return state == lt::torrent_status::checking_files || state == lt::torrent_status::checking_resume_data;
}

void setFlag(lt::add_torrent_params& params, lt::torrent_flags_t flag, bool on) {
    if (on)
        params.flags |= flag;
    else
        params.flags &= ~flag;
}

// Priorities that cannot be built count every file as wanted.
std::vector<lt::download_priority_t> prioritiesOrAll(const Options& options, int fileCount) {
    // An empty result is read by every caller as "all files selected": they test for empty, or
    // index only within the vector's size.
    try {
        return filePriorities(options, fileCount);
    } catch (const Error&) {
        return {};
    }
}

}  // namespace

// params_ is a copy, and later resume data replaces it. metadata_ starts as the torrent's info
// when it was loaded with one.
BtTask::BtTask(Engine& engine, Gid gid, std::shared_ptr<Options> options,
               const lt::add_torrent_params& params, std::string torrentPath)
    : Task(engine, gid, std::move(options)),
      params_(params),
      torrentPath_(std::move(torrentPath)),
      metadata_(params.ti),
      // Resume data records a save path once the torrent was in a session.
      filesClaimed_(params.ti && !params.save_path.empty()) {}

BtTask::~BtTask() = default;

std::string BtTask::infoHash() const {
    return infoHashText(params_.info_hashes);
}

// Named by GID. discardState also removes one named by the info hash.
std::string BtTask::resumeFilePath() const {
    return joinPath(engine.stateStore().directory("bittorrent/torrents"), formatGid(gid) + ".fastresume");
}

std::string BtTask::saveDirectory() const {
    return pathText(std::filesystem::absolute(toPath(options->get("dir"))));
}

lt::torrent_handle& BtTask::handle() {
    // Goes through quarn::fail, so a caller reaching a stopped or still-adding torrent gets an
    // Error rather than an invalid handle.
    if (phase_ != Phase::Running || !torrentHandle_.is_valid())
        quarn::fail(ErrorCode::Failed, "The torrent of GID {} is not running", formatGid(gid));
    return torrentHandle_;
}

// ---- life cycle in the session ----

void BtTask::start() {
    // Only an idle task starts. A start during adding, running or stopping is ignored.
    if (phase_ != Phase::Idle) return;
    haveStatus_ = false;
    finished_ = false;
    checkingCompletion_ = false;
    changedPieces_.clear();
    fileProgress_.clear();
    // Worker results carry the run they were started in; completionChecked and readFileProgress
    // drop those whose run no longer matches.
    ++runs_;
    stopReason_ = OnRequest;
    hashCheckOnly_ = options->getBool("hash-check-only");
    // An explicit file selection makes the pause after metadata pointless, so
    // awaitingFileSelection turns false.
    if (!options->isEmpty("select-file")) options->erase("pause-metadata");
    // Made once and kept: resume writes and the claim records that follow them run one after
    // another on this strand.
    if (!resumeStrand_) resumeStrand_ = engine.workerPool().makeStrand();
    lt::add_torrent_params p = makeParams();
    // Peers could then only come to us, which few ever do; say so rather than wait in silence.
    bool dht = options->getBool("enable-dht") && engine.options()->getBool("enable-dht");
    // Local discovery only reaches this network, where the peers seldom are.
    if (!p.ti && p.trackers.empty() && p.peers.empty() && pendingPeers_.empty() && !dht)
        log::notice(
            "{}: no tracker and DHT is off: this magnet can only get peers that connect to us{}",
            formatGid(gid),
            options->getBool("bt-enable-lpd") ? " or that local discovery finds on this network" : "");
    // There are three ways in. A torrent with metadata whose files were never claimed checks every
    // name first. One that claimed them before checks that nothing replaced them. Magnets, seed
    // mode and hash-check-only go straight to the session.
    if (mayMeetOthersFiles(p)) {
        // Set before the worker runs, so that stop() leaves its callback waiting for the
        // completion instead of calling it at once.
        phase_ = Phase::Adding;
        checkExistingFiles(std::move(p));
        return;
    }
    if (p.ti && filesClaimed_ && !hashCheckOnly_ && !(p.flags & lt::torrent_flags::seed_mode)) {
        phase_ = Phase::Adding;
        checkLeftFiles(std::move(p));
        return;
    }
    addToSession(std::move(p));
}

void BtTask::checkLeftFiles(lt::add_torrent_params p) {
    const lt::file_storage& files = p.ti->files();
    std::vector<lt::file_index_t> wanted;
    for (lt::file_index_t i : files.file_range()) {
        // file_index_t is a strong type. It is turned into a vector index here. A file beyond the
        // end of file_priorities counts as wanted.
        const auto index = static_cast<std::size_t>(static_cast<int>(i));
        if (files.pad_file_at(i) || files.file_size(i) == 0) continue;
        if (index < p.file_priorities.size() && p.file_priorities[index] == lt::dont_download) continue;
        wanted.push_back(i);
    }
    auto self = std::static_pointer_cast<BtTask>(shared_from_this());
    // Taken before `p` moves into the completion.
    auto info = p.ti;
    std::string dir = p.save_path;
    std::vector<std::string> paths = absolutePaths(p);
    auto layers = pieceLayersOf(p);
    engine.workerPool().submit(
        engine.workerPool().executor(),
        [info = std::move(info), dir = std::move(dir), paths = std::move(paths), wanted = std::move(wanted),
         layers = std::move(layers), store = &engine.stateStore(), hash = infoHash()] {
            // The claims are keyed by info hash and save directory, so a download moved elsewhere
            // looks them up under its new directory.
            const auto recorded = store->torrentClaims(hash, dir);
            auto found = fileNotLeft(*info, recorded, dir, paths, wanted, layers);
            // Written from now on: a size or time recorded at the stop no longer holds.
            if (!found) store->recordTorrentClaims(hash, dir, recordsSettled(recorded, dir, false));
            // An empty string stands for "every wanted file is still the one this download left".
            return found ? paths[static_cast<std::size_t>(static_cast<int>(*found))] : std::string();
        },
        [self, p = std::move(p)](std::string other) mutable {
            // A stop that came while the worker ran ends the start here: nothing was added, so the
            // callback runs at once.
            if (self->stopDone_) {
                self->phase_ = Phase::Idle;
                auto done = std::exchange(self->stopDone_, nullptr);
                done();
                return;
            }
            if (!other.empty()) {
                self->phase_ = Phase::Idle;
                self->fail(ErrorCode::FileExists,
                           fmt::format("{} is not the file this download left there: another file took its "
                                       "place and is kept",
                                       displayPath(other)));
                return;
            }
            self->addToSession(std::move(p));
        });
}

void BtTask::addToSession(lt::add_torrent_params p) {
    // From here on a restart takes the checkLeftFiles path, not checkExistingFiles.
    if (p.ti) filesClaimed_ = true;
    // Made now when missing, as the first write would make it, so that it is known from the start.
    savedIn_ = {};
    // savedIn_ holds the device and inode of the save directory and goes into every MoveStep. If
    // the directory cannot be opened or read, savedIn_ stays empty.
    if (Directory saved; !openDirectoryBeneath(p.save_path, "", true, saved))
        if (struct stat st{}; ::fstat(saved.fd(), &st) == 0)
            savedIn_ = {static_cast<std::int64_t>(st.st_dev), static_cast<std::int64_t>(st.st_ino), 0};
    // libtorrent answers through the event loop, so the phase can follow the call.
    engine.btSession().addTorrent(std::static_pointer_cast<BtTask>(shared_from_this()), std::move(p));
    phase_ = Phase::Adding;
}

bool BtTask::mayMeetOthersFiles(const lt::add_torrent_params& p) const {
    return p.ti && !filesClaimed_ && !hashCheckOnly_ && !(p.flags & lt::torrent_flags::seed_mode);
}

// One path per file index, pad files included, so that the vector can be indexed by file index. A
// renamed file's new name takes the place of its path in the torrent.
std::vector<std::string> BtTask::absolutePaths(const lt::add_torrent_params& p) const {
    std::vector<std::string> paths;
    const lt::file_storage& files = p.ti->files();
    for (lt::file_index_t i : files.file_range()) {
        auto renamed = p.renamed_files.find(i);
        paths.push_back(
            joinPath(p.save_path, renamed != p.renamed_files.end() ? renamed->second : files.file_path(i)));
    }
    return paths;
}

void BtTask::checkExistingFiles(lt::add_torrent_params p) {
    const lt::file_storage& files = p.ti->files();
    std::vector<std::string> paths = absolutePaths(p);
    std::vector<lt::file_index_t> wanted;
    // Unlike checkLeftFiles, zero-length files stay in: a file of the same name can still be in
    // the way.
    for (lt::file_index_t i : files.file_range()) {
        const auto index = static_cast<std::size_t>(static_cast<int>(i));
        if (files.pad_file_at(i)) continue;
        if (index < p.file_priorities.size() && p.file_priorities[index] == lt::dont_download) continue;
        wanted.push_back(i);
    }
    auto self = std::static_pointer_cast<BtTask>(shared_from_this());
    auto info = p.ti;
    auto layers = pieceLayersOf(p);
    std::string dir = p.save_path;
    Renaming renaming{options->getBool("auto-file-renaming"),
                      isParenthesesStyle(options->get("auto-file-renaming-style")),
                      options->getBool("allow-overwrite")};
    StateStore* store = &engine.stateStore();
    engine.workerPool().submit(
        engine.workerPool().executor(),
        [info, dir = std::move(dir), paths = std::move(paths), wanted = std::move(wanted),
         layers = std::move(layers), renaming, store, hash = infoHash()] {
            // The claim lives on the heap so that book.hold can point at it and the completion can
            // move it into heldFiles after the worker returns.
            auto held = std::make_shared<DownloadClaim>();
            ClaimBook book;
            book.hold = held.get();
            book.mark = hash;
            book.recorded = store->torrentClaims(hash, dir);
            // These capture store, hash and dir by reference, so they are valid only while
            // claimFiles runs inside this call.
            book.record = [&](const std::vector<TorrentClaim>& claims) {
                store->recordTorrentClaims(hash, dir, claims);
            };
            book.forget = [&](const std::vector<std::int32_t>& files) {
                if (!files.empty()) store->forgetTorrentClaims(hash, dir, files);
            };
            return std::pair{claimFiles(*info, dir, paths, wanted, layers, renaming, book), held};
        },
        [self, p = std::move(p)](
            std::pair<std::vector<FileClaim>, std::shared_ptr<DownloadClaim>> claimed) mutable {
            self->filesClaimed(std::move(p), std::move(claimed.first), std::move(*claimed.second));
        });
}

namespace {

// NoneOfItsData, and any value not listed, fall through to the text after the switch.
std::string foreignText(ForeignReason reason) {
    switch (reason) {
        case ForeignReason::Larger:
            return "is larger than the torrent's file";
        case ForeignReason::NotRegular:
            return "is not a regular file";
        case ForeignReason::SymbolicLink:
            return "is a symbolic link";
        case ForeignReason::HardLinked:
            return "has another hard link";
        case ForeignReason::ProgramsOwn:
            return "is one of the program's own files";
        case ForeignReason::WrittenElsewhere:
            return "is written by another running download";
        case ForeignReason::SameDownloadElsewhere:
            return "is written by another run of this download";
        case ForeignReason::LockedByAnotherProgram:
            return "is locked by another program";
        case ForeignReason::NoneOfItsData:
            break;
    }
    return "holds none of the torrent's data";
}

}  // namespace

void BtTask::filesClaimed(lt::add_torrent_params p, std::vector<FileClaim> claims, DownloadClaim held) {
    // A stop while claiming: the claims are released on the worker, and only the files the claim
    // itself created lose their records.
    if (stopDone_) {
        phase_ = Phase::Idle;
        // Nothing was added, so nothing written: the names go back, and the next start claims again.
        std::vector<std::int32_t> made;
        for (const FileClaim& claim : claims)
            if (claim.created) made.push_back(static_cast<int>(claim.index));
        engine.workerPool().submit(
            engine.workerPool().executor(),
            [claims = std::move(claims), made = std::move(made), store = &engine.stateStore(),
             hash = infoHash(), dir = p.save_path] {
                releaseClaims(claims);
                if (!made.empty()) store->forgetTorrentClaims(hash, dir, made);
                return true;
            },
            [](bool) {});
        auto done = std::exchange(stopDone_, nullptr);
        done();
        return;
    }
    // A last claim with no claimed name means claiming stopped at that file. Its error, or the
    // reason the file was taken, gives the message.
    if (!claims.empty() && claims.back().claimed.empty()) {
        const FileClaim& last = claims.back();
        phase_ = Phase::Idle;
        // file_exists is left to the FileExists branches below. Other errors map as follows: out
        // of space to DiskFull, out of descriptors to FileIoError, anything else to
        // CannotCreateFile.
        if (last.error && last.error != std::errc::file_exists)
            fail(isOutOfSpace(last.error)         ? ErrorCode::DiskFull
                 : isOutOfDescriptors(last.error) ? ErrorCode::FileIoError
                                                  : ErrorCode::CannotCreateFile,
                 fmt::format("Cannot create {}: {}", displayPath(last.path), last.error.message()));
        else if (last.recorded && last.taken)
            fail(ErrorCode::FileExists,
                 fmt::format("{} {}", displayPath(last.path), foreignText(*last.taken)));
        else if (last.taken)
            fail(ErrorCode::FileExists,
                 fmt::format("{} already exists and {}", displayPath(last.path), foreignText(*last.taken)));
        else
            fail(ErrorCode::FileExists, fmt::format("{} already exists", displayPath(last.path)));
        return;
    }
    // Every claimed name must be either the requested path or lie beneath the save path. The first
    // one outside fails the start.
    for (const FileClaim& claim : claims) {
        if (claim.claimed == claim.path || relativeBeneath(p.save_path, claim.claimed)) continue;
        phase_ = Phase::Idle;
        fail(ErrorCode::FileExists, fmt::format("{} already exists", displayPath(claim.path)));
        return;
    }
    keepClaims(p, claims);
    // Held until markFinished releases it, or until the task goes away.
    heldFiles = std::move(held);
    addToSession(std::move(p));
}

// Each name moved aside is written in four places. p is for this add, params_ is for the resume
// data, givenNames_ is for the names shown and checked, and keptAside_ is for makeParams to apply
// again on every later start.
void BtTask::keepClaims(lt::add_torrent_params& p, const std::vector<FileClaim>& claims) {
    bool renamed = false;
    for (const FileClaim& claim : claims) {
        if (claim.replaced)
            log::notice("{}: {} {}; overwriting it", formatGid(gid), displayPath(claim.path),
                        foreignText(claim.taken.value_or(ForeignReason::NoneOfItsData)));
        if (claim.claimed == claim.path) continue;
        std::string relative = relativeBeneath(p.save_path, claim.claimed).value_or(claim.claimed);
        if (claim.recorded)
            log::info("{}: {} continues in {}", formatGid(gid), displayPath(claim.path),
                      displayPath(claim.claimed));
        else
            log::notice("{}: {} {} and is kept; downloading to {}", formatGid(gid), displayPath(claim.path),
                        foreignText(claim.taken.value_or(ForeignReason::NoneOfItsData)),
                        displayPath(claim.claimed));
        p.renamed_files[claim.index] = relative;
        params_.renamed_files[claim.index] = relative;
        givenNames_[claim.index] = relative;
        keptAside_[claim.index] = std::move(relative);
        renamed = true;
    }
    // The files at these names are now this download's, made or holding its data.
    filesClaimed_ = true;
    // The engine only re-reads the paths when at least one name changed.
    if (renamed) engine.refreshPaths(*this);
}

lt::add_torrent_params BtTask::makeParams() {
    // Loaded torrents, magnets, resume data and options all meet here on their way to libtorrent.
    dropRefusedUrls(params_, urlSource_, formatGid(gid));
    lt::add_torrent_params p = params_;
    heldFiles_ = false;
    p.save_path = saveDirectory();
    // Whatever the resume data held, the torrent is added running and outside libtorrent's
    // automatic queue. The task's own options set the remaining flags.
    p.flags &= ~(lt::torrent_flags::seed_mode | lt::torrent_flags::upload_mode | lt::torrent_flags::paused |
                 lt::torrent_flags::auto_managed | lt::torrent_flags::stop_when_ready);
    p.flags |= lt::torrent_flags::update_subscribe;
    // A torrent already in the session must be refused, not handed back:
    // two tasks on one handle would each remove the other's torrent.
    p.flags |= lt::torrent_flags::duplicate_is_error;
    setFlag(p, lt::torrent_flags::sequential_download, options->getBool("force-sequential"));
    setFlag(p, lt::torrent_flags::super_seeding, options->getBool("bt-super-seeding"));
    setFlag(p, lt::torrent_flags::disable_pex, !options->getBool("enable-peer-exchange"));
    setFlag(p, lt::torrent_flags::disable_dht, !options->getBool("enable-dht"));
    setFlag(p, lt::torrent_flags::disable_lsd, !options->getBool("bt-enable-lpd"));
    // With no piece state, libtorrent hashes every piece. Seed mode is only taken when the resume
    // data records no pieces at all.
    if (hashCheckOnly_) {
        p.have_pieces.clear();
        p.verified_pieces.clear();
        p.unfinished_pieces.clear();
    } else if (p.ti && p.have_pieces.empty() && options->getBool("bt-seed-unverified")) {
        p.flags |= lt::torrent_flags::seed_mode;
    }
    p.upload_limit = limitValue(options->getInt("max-upload-limit"));
    p.download_limit = limitValue(options->getInt("max-download-limit"));
    p.max_connections = limitValue(options->getInt("bt-max-peers"));
    p.max_uploads = limitValue(options->getInt("bt-max-uploads-per-torrent"));
    applyTrackerOptions(p, *options);
    dropRefusedUrls(p, urlSource_, formatGid(gid));
    applyIndexOut(p, *options, &hiddenNamesTold_);
    // Applied after applyIndexOut, so a name a claim moved aside wins over the index-out name for
    // the same file.
    for (const auto& [index, relative] : keptAside_) p.renamed_files[index] = relative;
    // The names the files get are the ones checked, shown and moved.
    givenNames_ = p.renamed_files;
    if (p.ti) {
        // Piece priorities from resume data are dropped. applyPriorities sets first and last
        // pieces again once the torrent runs.
        p.file_priorities = filePriorities(*options, p.ti->num_files(), &p.ti->files());
        p.piece_priorities.clear();
    } else {
        // Without metadata nothing may be written before the names are claimed. heldFiles_ makes
        // metadataReceived restart the torrent through the claim check.
        p.flags |= lt::torrent_flags::default_dont_download;
        heldFiles_ = true;
    }
    return p;
}

void BtTask::attach(const lt::torrent_handle& h) {
    torrentHandle_ = h;
    phase_ = Phase::Running;
    // A stop asked for while adding takes effect as soon as there is a handle.
    if (stopDone_) {
        beginStop(OnRequest);
        return;
    }
    if (metadata_ && options->getBool("bt-first-last-piece-first")) applyPriorities();
    // Peers given before the torrent had a handle are connected now.
    for (const auto& peer : pendingPeers_) torrentHandle_.connect_peer(peer);
    pendingPeers_.clear();
    log::info("{}: BitTorrent {} added", formatGid(gid), infoHash());
}

void BtTask::addFailed(const lt::error_code& ec) {
    phase_ = Phase::Idle;
    if (stopDone_) {
        auto done = std::exchange(stopDone_, nullptr);
        done();
        return;
    }
    // duplicate_is_error, set in makeParams, makes libtorrent refuse an info hash already in the
    // session. That refusal shows up here as DuplicateInfoHash.
    ErrorCode code = ec == lt::errors::duplicate_torrent ? ErrorCode::DuplicateInfoHash : ErrorCode::Failed;
    fail(code, "Cannot add the torrent: " + ec.message());
}

void BtTask::stop(bool force, std::function<void()> done) {
    (void)force;
    // When adding or already stopping, the callback waits in stopDone_. attach, addFailed,
    // torrentRemoved or a claim completion then calls it.
    stopDone_ = std::move(done);
    switch (phase_) {
        case Phase::Running:
            beginStop(OnRequest);
            break;
        case Phase::Idle: {
            auto call = std::exchange(stopDone_, nullptr);
            if (call) call();
            break;
        }
        default:
            break;
    }
}

void BtTask::beginStop(StopReason reason, ErrorCode code, std::string message) {
    // Only a running torrent begins a stop. The reason, code and message wait in members until
    // torrentRemoved acts on them.
    if (phase_ != Phase::Running) return;
    stopReason_ = reason;
    stopCode_ = code;
    stopMessage_ = std::move(message);
    phase_ = Phase::Stopping;
    torrentHandle_.pause();
    // The removal itself waits in maybeRemove for this save and any earlier ones to be answered
    // and written.
    requestResumeData(lt::torrent_handle::flush_disk_cache | lt::torrent_handle::save_info_dict);
}

void BtTask::requestResumeData(lt::resume_data_flags_t flags) {
    // Each request is answered by exactly one save_resume_data_alert or one
    // save_resume_data_failed_alert, and each of these lowers the count.
    ++pendingSaves_;
    torrentHandle_.save_resume_data(flags);
}

void BtTask::maybeRemove() {
    // Called after every answered save and every finished write. Only the last of these, during a
    // stop, removes the torrent.
    if (phase_ != Phase::Stopping || pendingSaves_ > 0 || pendingWrites_ > 0) return;
    phase_ = Phase::Removing;
    engine.btSession().removeTorrent(torrentHandle_);
}

void BtTask::torrentRemoved() {
    torrentHandle_ = lt::torrent_handle();
    phase_ = Phase::Idle;
    bool restart = std::exchange(restartAfterRemoval_, false);
    // A waiting stop callback wins over a restart and over completion or failure.
    if (stopDone_) {
        auto done = std::exchange(stopDone_, nullptr);
        done();
        return;
    }
    // Only a restart asked for by metadataReceived gets here. start can throw an Error while
    // building the params, so that is caught and becomes a failure.
    if (restart && stopReason_ == OnRequest) {
        try {
            start();
        } catch (const Error& e) {
            fail(e.code, e.what());
        }
        return;
    }
    if (stopReason_ == Completed)
        complete();
    else if (stopReason_ == Failed)
        fail(stopCode_, stopMessage_);
}

// ---- alerts and status ----

void BtTask::handleAlert(const lt::alert& alert) {
    if (const auto* saved = lt::alert_cast<lt::save_resume_data_alert>(&alert)) {
        pendingSaves_ = std::max(0, pendingSaves_ - 1);
        // The removal check follows the write to disk, in its completion, not this alert.
        writeResumeData(saved->params);
    } else if (const auto* failed = lt::alert_cast<lt::save_resume_data_failed_alert>(&alert)) {
        pendingSaves_ = std::max(0, pendingSaves_ - 1);
        // resume_data_not_modified answers a save made only if something changed, when nothing
        // did.
        if (failed->error != lt::errors::resume_data_not_modified)
            log::warn("{}: resume data not saved: {}", formatGid(gid), failed->error.message());
        maybeRemove();
    } else if (lt::alert_cast<lt::torrent_checked_alert>(&alert)) {
        // A hash-check-only run ends once the check is done. Otherwise the checked files are
        // recorded on the resume strand, in order with the resume writes.
        if (hashCheckOnly_) {
            beginStop(Completed);
        } else if (metadata_) {
            // The files it goes on in, checked, are its own now, restored copies too: its move takes them.
            engine.workerPool().submit(
                *resumeStrand_,
                [store = &engine.stateStore(), hash = infoHash(), dir = saveDirectory()] {
                    store->recordTorrentClaims(hash, dir,
                                               recordsAsFound(store->torrentClaims(hash, dir), dir, true));
                    return true;
                },
                [](bool) {});
        }
    } else if (const auto* fileError = lt::alert_cast<lt::file_error_alert>(&alert)) {
        // Any file or torrent error stops the torrent as failed. The error code goes through
        // errorCodeFor.
        beginStop(Failed, errorCodeFor(fileError->error),
                  displayPath(fileError->filename()) + ": " + fileError->error.message());
    } else if (lt::alert_cast<lt::metadata_received_alert>(&alert)) {
        metadataReceived();
    } else if (const auto* rejected = lt::alert_cast<lt::fastresume_rejected_alert>(&alert)) {
        log::info("{}: resume data rejected ({}); checking the files", formatGid(gid),
                  rejected->error.message());
    } else if (const auto* torrentError = lt::alert_cast<lt::torrent_error_alert>(&alert)) {
        beginStop(Failed, errorCodeFor(torrentError->error), torrentError->error.message());
    }
}

void BtTask::metadataReceived() {
    if (!torrentHandle_.is_valid()) return;
    auto info = torrentHandle_.torrent_file();
    if (!info) return;
    metadata_ = info;
    // params_ gets its own copy of the info, so resume data and magnet links carry the metadata
    // from now on.
    params_.ti = std::make_shared<lt::torrent_info>(*info);
    engine.refreshPaths(*this);
    log::notice("{}: metadata of {} received ({} files)", formatGid(gid), info->name(), info->num_files());
    // Paused until a file selection comes over RPC. The later start then adds the torrent with
    // metadata.
    if (awaitingFileSelection()) {
        engine.pauseTask(shared_from_this(), false);
        return;
    }
    // The torrent's names are claimed before anything is written to them:
    // the add that follows does that, and takes the priorities from the
    // metadata (a 2.0.8 torrent that wanted no file while its metadata came
    // has dropped the peers it got it from; the new add finds them again).
    if (heldFiles_ || (mayMeetOthersFiles(params_) && anyFileExists())) {
        restartAfterRemoval_ = true;
        beginStop(OnRequest);
        return;
    }
    // Nothing sits at the names, so the running torrent keeps going: its renames and priorities
    // are applied in place.
    filesClaimed_ = true;
    try {
        lt::add_torrent_params names;
        names.ti = params_.ti;
        applyIndexOut(names, *options, &hiddenNamesTold_);
        for (const auto& [index, path] : names.renamed_files) {
            torrentHandle_.rename_file(index, path);
            givenNames_[index] = path;
        }
        applyPriorities();
    } catch (const Error& e) {
        beginStop(Failed, e.code, e.what());
        return;
    }
    // Saves the info dict, so that a restart from resume data needs no metadata from peers.
    requestResumeData(lt::torrent_handle::save_info_dict);
}

bool BtTask::anyFileExists() const {
    const std::string dir = saveDirectory();
    for (const std::string& relative : relativePaths())
        if (pathExists(joinPath(dir, relative))) return true;
    return false;
}

bool BtTask::awaitingFileSelection() const {
    // Only a magnet pauses for selection. It also needs pause-metadata set, no select-file given
    // and RPC enabled.
    return torrentPath_.empty() && options->getBool("pause-metadata") && options->isEmpty("select-file") &&
           engine.options()->getBool("enable-rpc");
}

void BtTask::applyPriorities() {
    // With no metadata, the count is zero and the file pointer is null.
    int count = metadata_ ? metadata_->num_files() : 0;
    auto priorities = filePriorities(*options, count, metadata_ ? &metadata_->files() : nullptr);
    torrentHandle_.prioritize_files(priorities);
    if (!metadata_ || !options->getBool("bt-first-last-piece-first")) return;
    const lt::file_storage& files = metadata_->files();
    for (lt::file_index_t i : files.file_range()) {
        auto index = static_cast<std::size_t>(static_cast<int>(i));
        if (files.pad_file_at(i) || files.file_size(i) == 0) continue;
        if (index < priorities.size() && priorities[index] == lt::dont_download) continue;
        // map_file on the first and the last byte gives the pieces holding them. For example, a
        // file spanning pieces 3 to 7 puts 3 and 7 at top priority.
        auto first = files.map_file(i, 0, 1).piece;
        auto last = files.map_file(i, files.file_size(i) - 1, 1).piece;
        torrentHandle_.piece_priority(first, lt::top_priority);
        torrentHandle_.piece_priority(last, lt::top_priority);
    }
}

void BtTask::applyLimits() {
    torrentHandle_.set_upload_limit(limitValue(options->getInt("max-upload-limit")));
    torrentHandle_.set_download_limit(limitValue(options->getInt("max-download-limit")));
    torrentHandle_.set_max_connections(limitValue(options->getInt("bt-max-peers")));
    torrentHandle_.set_max_uploads(limitValue(options->getInt("bt-max-uploads-per-torrent")));
}

void BtTask::applyStatus(const lt::torrent_status& st) {
    // A status arriving after the pause must not change the counts the stop leaves.
    if (phase_ == Phase::Stopping || phase_ == Phase::Removing) return;
    // libtorrent counts a run's payload from the torrent's addition, so the
    // first status of a run may already hold some.
    received_ += std::max<std::int64_t>(
        0, st.total_payload_download - (haveStatus_ ? lastStatus_.total_payload_download : 0));
    if (haveStatus_) {
        auto now = steadyNow();
        // The meters only start from the second status of a run, so the payload already counted at
        // the first status makes no spike.
        downloadMeter_.add(
            std::max<std::int64_t>(0, st.total_payload_download - lastStatus_.total_payload_download), now);
        uploadMeter_.add(
            std::max<std::int64_t>(0, st.total_payload_upload - lastStatus_.total_payload_upload), now);
    }
    lastStatus_ = st;
    haveStatus_ = true;
    if (phase_ != Phase::Running) return;
    // files() asks for this. Only one read is outstanding at a time, and it works from this
    // status's pieces.
    if (fileProgressWanted_ && !fileProgressReading_ && metadata_) {
        fileProgressWanted_ = false;
        readFileProgress(st.pieces);
    }
    if (checking(st.state)) return;
    if (!done(st)) {
        // Leaving done clears finished_, so a later completion is checked and announced again.
        finished_ = false;
    } else if (!finished_ && !checkingCompletion_) {
        // If something was downloaded this run, the files on disk are verified before announcing.
        // If nothing was, the download is marked finished quietly, as on a start that was already
        // complete.
        if (st.total_payload_download > 0 && metadata_)
            checkCompletion();
        else
            markFinished(st.total_payload_download > 0);
    }
    checkSeedLimits();
}

bool BtTask::done(const lt::torrent_status& st) const {
    // A torrent that wants nothing, has no metadata, or waits for a file selection is never done.
    return st.has_metadata && st.total_wanted > 0 && (st.is_finished || st.is_seeding) &&
           !awaitingFileSelection();
}

void BtTask::markFinished(bool announce) {
    finished_ = true;
    // Seeding only reads them: another run of the same download may seed beside it.
    heldFiles.release();
    if (announce) {
        // The announce is logged and sent as BtDownloadComplete to the engine's listeners.
        log::notice("Download complete: {}", outputText());
        engine.emit(Event::BtDownloadComplete, *this);
    }
    // Saved so that the finished state is kept in the resume data.
    requestResumeData(lt::torrent_handle::save_info_dict);
}

std::string BtTask::outputText() const {
    // Without metadata, the info hash stands for the output.
    if (!metadata_) return infoHashText(lastStatus_.info_hashes);
    const lt::file_storage& files = metadata_->files();
    auto paths = relativePaths();
    // The names on disk, not the torrent's: a hidden name lost its dot, a file may have been renamed.
    std::vector<std::string> real;
    for (lt::file_index_t i : files.file_range())
        if (!files.pad_file_at(i)) real.push_back(paths[static_cast<std::size_t>(static_cast<int>(i))]);
    if (real.empty()) return displayPath(joinPath(saveDirectory(), metadata_->name()));
    if (real.size() == 1) return displayPath(joinPath(saveDirectory(), real.front()));
    // Files under one common top folder show that folder. For example, "a/x" and "a/y" give dir/a,
    // while "a/x" and "b/y" give the save directory.
    const std::string top = pathText(*toPath(real.front()).begin());
    for (const std::string& path : real)
        if (pathText(*toPath(path).begin()) != top) return displayPath(saveDirectory());
    return displayPath(joinPath(saveDirectory(), top));
}

void BtTask::checkCompletion() {
    // Further done statuses do not start a second check while this one runs.
    checkingCompletion_ = true;
    const lt::file_storage& files = metadata_->files();
    auto priorities = prioritiesOrAll(*options, files.num_files());
    std::vector<lt::file_index_t> wanted;
    std::vector<std::string> paths;
    const std::string dir = saveDirectory();
    for (const std::string& relative : relativePaths()) paths.push_back(joinPath(dir, relative));
    for (lt::file_index_t i : files.file_range()) {
        const auto index = static_cast<std::size_t>(static_cast<int>(i));
        if (files.pad_file_at(i)) continue;
        if (index < priorities.size() && priorities[index] == lt::dont_download) continue;
        wanted.push_back(i);
    }
    auto self = std::static_pointer_cast<BtTask>(shared_from_this());
    engine.workerPool().submit(
        engine.workerPool().executor(),
        [info = metadata_, dir, paths = std::move(paths), wanted = std::move(wanted),
         layers = pieceLayersOf(params_)] { return filesFailingCheck(*info, dir, paths, wanted, layers); },
        [self, run = runs_](std::vector<lt::file_index_t> failing) {
            self->completionChecked(run, failing);
        });
}

void BtTask::completionChecked(std::uint32_t run, const std::vector<lt::file_index_t>& failing) {
    // A result from an earlier run is dropped. Within the run, the flag is cleared even if the
    // torrent has stopped since.
    if (run != runs_) return;
    checkingCompletion_ = false;
    if (phase_ != Phase::Running) return;
    if (failing.empty()) {
        // A status that came meanwhile may have taken the download out of done.
        if (!finished_ && haveStatus_ && done(lastStatus_)) {
            markFinished(true);
            checkSeedLimits();
        }
        return;
    }
    std::vector<std::string> names;
    const std::string dir = saveDirectory();
    const lt::file_storage& files = metadata_->files();
    auto paths = relativePaths();
    for (lt::file_index_t file : failing)
        names.push_back(displayPath(joinPath(dir, paths[static_cast<std::size_t>(static_cast<int>(file))])));
    // libtorrent trusts the pieces it verified; the resume data forgets those
    // of the changed files, so that the next run fetches them again.
    for (lt::file_index_t file : failing) {
        // A zero-length file has no last byte to map and no pieces of its own.
        if (files.file_size(file) == 0) continue;
        const int first = static_cast<int>(files.map_file(file, 0, 1).piece);
        const int last = static_cast<int>(files.map_file(file, files.file_size(file) - 1, 1).piece);
        // For example, a file spanning pieces 4 to 6 adds 4, 5 and 6. writeResumeData clears them
        // from every resume save until the next start clears the list.
        for (int piece = first; piece <= last; ++piece) changedPieces_.emplace_back(piece);
    }
    beginStop(Failed, ErrorCode::FileIoError,
              fmt::format("{} changed on disk after its pieces were verified", join(names, ", ")));
}

// Worked out on the worker pool from the pieces of the status libtorrent
// already posted: asking libtorrent would make the caller wait on its thread.
void BtTask::readFileProgress(const lt::bitfield& pieces) {
    // Cleared by the completion, whether or not the run still matches, so the next request can
    // read again.
    fileProgressReading_ = true;
    auto self = std::static_pointer_cast<BtTask>(shared_from_this());
    engine.workerPool().submit(
        engine.workerPool().executor(),
        [info = metadata_, pieces] { return fileProgress(info->files(), pieces); },
        [self, run = runs_](std::vector<std::int64_t> progress) {
            self->fileProgressReading_ = false;
            // Progress from a stale run, or an empty result, leaves the last progress in place.
            if (run == self->runs_ && !progress.empty()) self->fileProgress_ = std::move(progress);
        });
}

void BtTask::checkSeedLimits() {
    // Only a finished, running download that is not a hash check can reach a seed limit.
    if (phase_ != Phase::Running || !finished_ || hashCheckOnly_) return;
    bool reached = false;
    // seed-time is in minutes and finished_duration is in seconds: for example, 1.5 stops after 90
    // seconds of seeding.
    if (!options->isEmpty("seed-time") &&
        static_cast<double>(lastStatus_.finished_duration.count()) >= options->getDouble("seed-time") * 60)
        reached = true;
    double ratio = options->getDouble("seed-ratio");
    // A ratio of 0 or less turns the ratio limit off. For example, a ratio of 1.0 on 700 MB wanted
    // stops once 700 MB has been uploaded in all runs.
    if (ratio > 0 && lastStatus_.total_wanted > 0 &&
        static_cast<double>(lastStatus_.all_time_upload) >=
            ratio * static_cast<double>(lastStatus_.total_wanted))
        reached = true;
    if (reached) beginStop(Completed);
}

// ---- resume data ----

void BtTask::writeResumeData(lt::add_torrent_params p) {
    auto kept = params_.ti;
    params_ = std::move(p);
    // A save without save_info_dict carries no metadata, so the metadata held before is kept.
    if (!params_.ti) params_.ti = kept;
    for (lt::piece_index_t piece : changedPieces_) {
        // The bitfields can be shorter than the piece index, so each bit is cleared only within
        // range.
        if (piece < params_.have_pieces.end_index()) params_.have_pieces.clear_bit(piece);
        if (piece < params_.verified_pieces.end_index()) params_.verified_pieces.clear_bit(piece);
        params_.unfinished_pieces.erase(piece);
    }
    // The buffer is made on this thread from params_. Only the disk write and the claim records go
    // to the strand.
    std::vector<char> buffer = lt::write_resume_data_buf(params_);
    ++pendingWrites_;
    auto self = std::static_pointer_cast<BtTask>(shared_from_this());
    std::string path = resumeFilePath();
    // Where the file system keeps no birth time, the size and time each
    // file has now tell it from a new file on its inode number in the next run.
    std::function<void()> noteFiles;
    // When stopping, the files are recorded as settled. While running, they are recorded as found.
    // Without metadata, nothing is recorded.
    if (metadata_ && phase_ == Phase::Stopping)
        // Paused or stopped: what each file is now is how the download leaves it.
        noteFiles = [store = &engine.stateStore(), hash = infoHash(), dir = saveDirectory()] {
            store->recordTorrentClaims(hash, dir, recordsSettled(store->torrentClaims(hash, dir), dir, true));
        };
    else if (metadata_)
        noteFiles = [store = &engine.stateStore(), hash = infoHash(), dir = saveDirectory()] {
            store->recordTorrentClaims(hash, dir,
                                       recordsAsFound(store->torrentClaims(hash, dir), dir, false));
        };
    engine.workerPool().submit(
        *resumeStrand_,
        [path, buffer = std::move(buffer), noteFiles = std::move(noteFiles)] {
            const bool written = writeFileAtomic(path, {buffer.data(), buffer.size()});
            if (noteFiles) noteFiles();
            return written;
        },
        [self, path](bool written) {
            // Lowered whether or not the write succeeded. A failed write is only logged and does
            // not keep the stop from going on.
            self->pendingWrites_ = std::max(0, self->pendingWrites_ - 1);
            if (!written)
                log::warn("{}: cannot write the resume data {}", formatGid(self->gid),
                          quarn::displayPath(path));
            self->maybeRemove();
        });
}

void BtTask::saveState() {
    if (phase_ != Phase::Running) return;
    // compat::saveIfChanged asks for a save only when something changed. An unchanged torrent
    // answers with the failed alert that handleAlert passes over.
    requestResumeData(compat::saveIfChanged);
}

void BtTask::discardState() {
    std::string directory = engine.stateStore().directory("bittorrent/torrents");
    // Both names are removed: the GID name used now and the info-hash name.
    removeFile(resumeFilePath());
    std::string hash = infoHash();
    if (!hash.empty()) removeFile(joinPath(directory, hash + ".fastresume"));
    // The files it leaves stay known as its own: added again, it goes on in
    // them. A record stands for its very file, so one deleted and replaced
    // by a file of someone else's is not taken for it.
    if (!torrentPath_.empty() && samePath(pathText(toPath(torrentPath_).parent_path()), directory))
        removeFile(torrentPath_);
}

void BtTask::optionChanged(const std::string& name) {
    if (phase_ != Phase::Running) return;
    // Options that do not touch the running torrent are passed over. An Error from applying one is
    // logged, not passed to the caller.
    try {
        if (name == "seed-time" || name == "seed-ratio") {
            checkSeedLimits();
        } else if (name == "select-file" || name == "bt-file-priority" ||
                   name == "bt-first-last-piece-first") {
            applyPriorities();
        } else if (name == "bt-max-peers" || name == "max-upload-limit" || name == "max-download-limit" ||
                   name == "bt-max-uploads-per-torrent") {
            applyLimits();
        } else if (name == "bt-super-seeding") {
            // The mask limits set_flags to the one flag, so other flags on the handle stay as they
            // are.
            torrentHandle_.set_flags(
                options->getBool(name) ? lt::torrent_flags::super_seeding : lt::torrent_flags_t{},
                lt::torrent_flags::super_seeding);
        } else if (name == "force-sequential") {
            torrentHandle_.set_flags(
                options->getBool(name) ? lt::torrent_flags::sequential_download : lt::torrent_flags_t{},
                lt::torrent_flags::sequential_download);
        }
    } catch (const Error& e) {
        log::warn("{}: option {} not applied: {}", formatGid(gid), name, e.what());
    }
}

// ---- files and moves ----

std::vector<std::string> BtTask::relativePaths() const {
    std::vector<std::string> paths;
    // Indexed by file index, pad files included. Names given here come first, then renames from
    // resume data, then the torrent's own paths.
    if (!metadata_) return paths;
    const lt::file_storage& files = metadata_->files();
    for (lt::file_index_t i : files.file_range()) {
        if (auto given = givenNames_.find(i); given != givenNames_.end()) {
            paths.push_back(given->second);
            continue;
        }
        auto renamed = params_.renamed_files.find(i);
        paths.push_back(renamed != params_.renamed_files.end() ? renamed->second : files.file_path(i));
    }
    return paths;
}

std::optional<MovePlan> BtTask::planMove(const std::string& dir) {
    MovePlan moves;
    // Without metadata, the plan is empty (nothing to move), not absent.
    if (!metadata_) return moves;
    std::string from = saveDirectory();
    std::string to = pathText(std::filesystem::absolute(toPath(dir)));
    // The files the download claimed, by what they are, in this directory
    // or one it was moved from (the names stay the same beneath each).
    const auto claims = engine.stateStore().torrentClaims(infoHash(), from);
    auto add = [&](const std::string& relative) {
        std::string old = joinPath(from, relative);
        // A file not yet on disk is left out of the plan.
        if (!pathExists(old)) return;
        MoveStep step{old, joinPath(to, relative), {}, savedIn_};
        const std::string name = pathText(toPath(relative).lexically_normal());
        const auto found = leftFileAt(old);
        for (const TorrentClaim& claim : claims) {
            // Matched by normalized name. Records with neither a device nor an inode stand for no
            // file and are passed over.
            if (claim.name != name || (claim.device == 0 && claim.inode == 0)) continue;
            step.own.push_back({claim.device, claim.inode, claim.born});
            // The file put back as a copy of the one the download left (cp -a while it was stopped).
            if (fitOfLeft(leftFileOf(claim), found) == LeftFit::Copy) step.own.push_back(found->identity);
        }
        moves.push_back(std::move(step));
    };
    const lt::file_storage& files = metadata_->files();
    auto paths = relativePaths();
    for (lt::file_index_t i : files.file_range())
        if (!files.pad_file_at(i)) add(paths[static_cast<std::size_t>(static_cast<int>(i))]);
    auto best = params_.info_hashes.get_best();
    // The parts file is named after the best info hash, and it moves with the files.
    add("." + toHex(std::string_view(best.data(), best.size())) + ".parts");
    return moves;
}

void BtTask::finishMove(const std::string& dir) {
    // Read before Task::finishMove changes the directory option, so the records can be looked up
    // under the old directory.
    const std::string from = saveDirectory();
    Task::finishMove(dir);
    // Known again only as the next run finds it: a name looked up now may already lead elsewhere.
    savedIn_ = {};
    if (!metadata_) return;
    // Moved onto another file system, the files are new ones: the records
    // follow them, so that they are known as the download's own there.
    engine.workerPool().submit(
        engine.workerPool().executor(),
        [store = &engine.stateStore(), hash = infoHash(), from, to = saveDirectory()] {
            // The claims found under the old directory are recorded under the new one, as the
            // files are found there now.
            store->recordTorrentClaims(hash, to, recordsAsFound(store->torrentClaims(hash, from), to, true));
            return true;
        },
        [](bool) {});
}

std::vector<Task::FileEntry> BtTask::files() const {
    // A mutable request: the next status reads the file progress on the worker pool.
    fileProgressWanted_ = true;
    std::string dir = options->get("dir");
    std::vector<FileEntry> rows;
    // Without metadata there is one row, named from the magnet's name or else the info hash.
    if (!metadata_) {
        FileEntry row;
        row.index = 1;
        std::string name = params_.name.empty() ? infoHash() : sanitizeFileName(params_.name);
        row.path = joinPath(dir, name);
        rows.push_back(std::move(row));
        return rows;
    }
    const lt::file_storage& files = metadata_->files();
    auto priorities = prioritiesOrAll(*options, files.num_files());
    auto paths = relativePaths();
    for (lt::file_index_t i : files.file_range()) {
        if (files.pad_file_at(i)) continue;
        auto index = static_cast<std::size_t>(static_cast<int>(i));
        FileEntry row;
        // Indexes start at 1 and follow the torrent's file index. Pad files get no row, so the
        // numbers can skip.
        row.index = static_cast<std::int32_t>(index + 1);
        row.path = joinPath(dir, pathText(toPath(paths[index])));
        row.length = files.file_size(i);
        // Priorities that cannot be built count every file as selected.
        row.selected = priorities.empty() || priorities[index] != lt::dont_download;
        // The progress read is a tick old; a finished download's chosen files are whole.
        if (finished_ && row.selected)
            row.completedLength = row.length;
        else if (index < fileProgress_.size())
            row.completedLength = fileProgress_[index];
        rows.push_back(std::move(row));
    }
    return rows;
}

std::vector<std::string> BtTask::uris() const {
    // A loaded torrent shows its file path. A magnet shows a link made from the params.
    return {torrentPath_.empty() ? magnetLink(params_) : torrentPath_};
}

std::string BtTask::shownSource() const {
    return shownSource_.empty() ? Task::shownSource() : shownSource_;
}

// ---- slot values ----

std::int64_t BtTask::selectedLength() const {
    // Without metadata, the file sizes are unknown and the length is 0.
    if (!metadata_) return 0;
    const lt::file_storage& files = metadata_->files();
    auto priorities = prioritiesOrAll(*options, files.num_files());
    std::int64_t total = 0;
    for (lt::file_index_t i : files.file_range()) {
        auto index = static_cast<std::size_t>(static_cast<int>(i));
        if (files.pad_file_at(i)) continue;
        if (!priorities.empty() && priorities[index] == lt::dont_download) continue;
        total += files.file_size(i);
    }
    return total;
}

std::int64_t BtTask::verifiedLength() const {
    if (!metadata_ || params_.have_pieces.empty()) return 0;
    // Pieces held times the piece length, capped at the selected length. For example, 10 pieces of
    // 256 KiB give 2.5 MiB if that much is selected.
    std::int64_t have = params_.have_pieces.count();
    return std::min(have * metadata_->piece_length(), selectedLength());
}

std::int64_t BtTask::totalLength() const {
    // While the torrent is in the session, libtorrent's wanted total is used. Otherwise the length
    // is worked out from the options.
    if (haveStatus_ && phase_ != Phase::Idle) return lastStatus_.total_wanted;
    return selectedLength();
}

std::int64_t BtTask::completedLength() const {
    // During a check, or while idle, the pieces in the resume data stand in for libtorrent's
    // count.
    if (phase_ != Phase::Idle && haveStatus_ && !checking(lastStatus_.state))
        return lastStatus_.total_wanted_done;
    return verifiedLength();
}

std::int64_t BtTask::downloadSpeed() const {
    if (!haveStatus_ || phase_ != Phase::Running) return 0;
    return downloadMeter_.rate(steadyNow());
}

std::int64_t BtTask::uploadSpeed() const {
    if (!haveStatus_ || phase_ != Phase::Running) return 0;
    return uploadMeter_.rate(steadyNow());
}

std::int64_t BtTask::uploadLength() const {
    // Before the first status, the upload total comes from the resume data.
    return haveStatus_ ? lastStatus_.all_time_upload : params_.total_uploaded;
}

std::int32_t BtTask::connections() const {
    return phase_ == Phase::Running && haveStatus_ ? lastStatus_.num_peers : 0;
}

bool BtTask::occupiesSlot() const {
    // A finished download frees its slot only when detach-share-only is set.
    return !(finished_ && options->getBool("detach-share-only"));
}

}  // namespace quarn::bt
