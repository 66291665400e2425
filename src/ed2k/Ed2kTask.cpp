#include "ed2k/Ed2kTask.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <chrono>
#include <set>

#include "core/CallerPaths.h"
#include "core/Engine.h"
#include "core/FileHelpers.h"
#include "core/FileMark.h"
#include "core/Log.h"
#include "core/Options.h"
#include "core/Path.h"
#include "core/Text.h"
#include "core/WriterLock.h"
#include "ed2k/Client.h"
#include "ed2k/Connection.h"
#include "ed2k/Md4.h"
#include "ed2k/Network.h"
#include "ed2k/ServerSession.h"
#include "ed2k/StateStore.h"
#include "ed2k/UploadQueue.h"
#include "ed2k/kad/Kad.h"

namespace quarn::ed2k {

namespace {

// Received data not yet on disk above this stops the peers' reads; they go
// on once the writes bring it under half. The disk drains it in milliseconds.
constexpr std::int64_t kMaxUnwritten = 8 * 1024 * 1024;

// Whole seconds of the file's last write; 0 when it cannot be read. The same
// function makes the saved value and the one it is compared with.
std::int64_t modifiedSeconds(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0;
    return static_cast<std::int64_t>(info.st_mtime);
}

bool validHashSet(const Link& link, const std::vector<std::string>& hashes) {
    const std::size_t count = ed2k::partCount(static_cast<std::int64_t>(link.size));
    return count != 0 && hashes.size() == count && fileHashFromParts(hashes) == link.hash;
}

// The hash set a saved link text carries, when it is this file's: it hashes
// to the file hash, whoever saved it.
std::optional<std::vector<std::string>> savedHashSet(const Link& link, const std::string& text) {
    if (text.empty()) return std::nullopt;
    try {
        Link saved = parseLink(text);
        if (saved.hash == link.hash && validHashSet(link, saved.partHashes)) return saved.partHashes;
    } catch (const ProtocolError&) {
    }
    return std::nullopt;
}

// What a file made for this download is marked with, where no birth time
// tells it (core/FileMark.h).
std::string markOf(Gid gid) {
    return "ed2k/" + formatGid(gid);
}

bool carriesMark(const std::string& path, const std::string& mark) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    const bool carries = fileCarriesMark(fd, mark);
    ::close(fd);
    return carries;
}

// Of the rows other runs saved for this file, the one that left the file
// now at `path`: a rerun of the same command has a GID of its own and knows
// its file only from there. Only a record that proves the file is the one
// left counts: as it was left once every write was done, or, from a run
// that ended while it wrote, the same file by its birth time or, without
// birth times, by the mark that run made it with: a new file may have taken
// a deleted one's inode number.
std::optional<StateStore::Download> leftByEarlierRun(std::vector<StateStore::Download>& others,
                                                     const std::string& path) {
    const auto found = leftFileAt(path);
    if (!found) return std::nullopt;
    for (auto& other : others) {
        if (other.path.empty() || !samePath(other.path, path) || !other.left.identity.known()) continue;
        const LeftFit fit = fitOfLeft(other.left, found);
        bool proven = continuesIn(fit);
        if (proven && !other.left.settled)
            proven = other.left.identity.born != 0 && found->identity.born != 0
                         ? fit == LeftFit::Same
                         : carriesMark(path, markOf(other.gid));
        if (proven) return std::move(other);
    }
    return std::nullopt;
}

}  // namespace

Ed2kTask::Ed2kTask(Engine& engine, Gid gid, std::shared_ptr<Options> options, Link&& fileLink)
    : Task(engine, gid, std::move(options)),
      link(std::move(fileLink)),
      parts(static_cast<std::int64_t>(link.size)),
      writeRoom_(std::make_shared<boost::asio::steady_timer>(engine.io())),
      tickTimer(engine.io()) {
    writeRoom_->expires_at(boost::asio::steady_timer::time_point::max());
    if (validHashSet(link, link.partHashes))
        hashSet = link.partHashes;
    else
        link.partHashes.clear();
}

Ed2kTask::~Ed2kTask() {
    writeRoom_->cancel();
}

Network& Ed2kTask::network() {
    return engine.ed2kNetwork();
}

std::string Ed2kTask::prefix() const {
    return formatGid(gid);
}

std::string Ed2kTask::defaultPath() const {
    std::string name = options->get("out");
    if (name.empty()) {
        // A link's name is its publisher's: it makes no hidden file in the download directory.
        bool dotted = false;
        name = remoteRelativePath(sanitizeFileName(link.name), &dotted);
        if (dotted && !toldDot_) {
            log::notice("{}: the link's file name {} saved as {}", prefix(), printable(link.name), name);
            toldDot_ = true;
        }
    }
    if (name.empty()) name = toHex(link.hash);
    return joinPath(options->get("dir"), name);
}

// --- lifecycle ---------------------------------------------------------------

void Ed2kTask::start() {
    if (phase != Phase::Idle) return;
    Network& net = network();
    if (Download* other = net.findTask(link.hash); other && other != this) {
        fail(ErrorCode::DuplicateDownload,
             fmt::format("The ED2K file {} is already being downloaded", toHex(link.hash)));
        return;
    }
    net.addSources(options->get("ed2k-server"), options->get("ed2k-server-list"),
                   options->get("ed2k-node-list"));
    if (!strand) strand = engine.workerPool().makeStrand();
    if (!sources_) sources_ = std::make_unique<Sources>(net, *this, parts, prefix());
    endKind = EndKind::Stopped;
    completeReported = false;
    corruptParts = 0;
    limiter_.setRate(options->getInt("max-download-limit"));
    openFile();
}

void Ed2kTask::openFile() {
    phase = Phase::Opening;
    fileOpened = false;
    parts = PartMap(static_cast<std::int64_t>(link.size));
    pendingParts.clear();
    computedHashesKept = false;

    StateStore& store = network().store();
    auto row = store.loadDownload(gid);
    std::vector<StateStore::Download> others;
    if (!row || hashSet.empty())
        others = store.loadDownloadsOf(link.hash, static_cast<std::int64_t>(link.size), gid);
    path = row && !row->path.empty() ? row->path : defaultPath();
    // A hash set hashes to the file hash, whichever run saved it: with it a
    // check tells the parts already there, also those of an earlier run.
    if (hashSet.empty()) {
        std::optional<std::vector<std::string>> saved;
        if (row) saved = savedHashSet(link, row->link);
        for (std::size_t i = 0; !saved && i < others.size(); ++i) saved = savedHashSet(link, others[i].link);
        if (saved) {
            hashSet = *saved;
            link.partHashes = std::move(*saved);
        }
    }
    // After a restart only the saved row knows the file left there.
    if (leftPath.empty() && row && !row->path.empty() && row->left.identity.known()) {
        left = row->left;
        leftPath = row->path;
    }
    // Someone else's file at the name is neither resumed nor overwritten: the
    // download takes the next free name, as the other kinds do. So is a file
    // that took the place of the one this download left there.
    std::string why = takenReason(path);
    if (why.empty() && !leftPath.empty() && samePath(leftPath, path)) {
        const LeftFit fit = fitOfLeft(left, leftFileAt(path));
        if (fit != LeftFit::Gone && !continuesIn(fit)) why = "is not the file this download left there";
    }
    if (!why.empty()) {
        auto free = freeName();
        if (!free) {
            phase = Phase::Idle;
            fail(ErrorCode::FileExists, fmt::format("{} {}", displayPath(path), why));
            return;
        }
        log::notice("{}: {} {}; downloading to {}", prefix(), displayPath(path), why, displayPath(*free));
        path = *free;
        sharingSeconds = 0;
        unclaimedFile = false;
        openPath(true, false, true, nullptr);
        return;
    }
    if (!row && !engine.isPathInUse(path, gid)) {
        row = leftByEarlierRun(others, path);
        if (row) {
            row->path = path;
            left = row->left;
            leftPath = row->path;
        }
    }
    bool truncate = true;
    bool check = false;
    bool createNew = false;
    unclaimedFile = false;
    const bool exists = pathExists(path);
    const auto size = static_cast<std::int64_t>(link.size);
    if (row && row->fileHash == link.hash && exists && quarn::fileSize(path) == size &&
        row->modifiedTime == modifiedSeconds(path)) {
        for (std::size_t i = 0; i < row->parts.size() && i < parts.verified.size(); ++i)
            if (row->parts[i]) parts.setVerified(i);
        for (const auto& [begin, end] : row->ranges)
            if (auto filled = parts.markWritten(begin, end)) pendingParts.push_back(*filled);
        sharingSeconds = row->sharingTime;
        truncate = false;
    } else if (exists) {
        sharingSeconds = 0;
        const std::int64_t existing = quarn::fileSize(path);
        if (row && row->path == path) {
            truncate = false;
            check = existing == size;
        } else if (existing == size) {
            // Perhaps a copy of this file from elsewhere: the check tells, and
            // nothing is written to it unless some part of it is this file's.
            truncate = false;
            check = true;
            unclaimedFile = !options->getBool("continue") && !options->getBool("allow-overwrite");
        } else if (options->getBool("continue")) {
            if (existing > size) {
                phase = Phase::Idle;
                fail(ErrorCode::CannotResume,
                     fmt::format("{} is larger than the ED2K file", displayPath(path)));
                return;
            }
            truncate = false;
            check = true;
        } else if (options->getBool("allow-overwrite")) {
            truncate = true;
        } else if (auto free = freeName()) {
            path = *free;
            truncate = true;
            createNew = true;
        } else {
            phase = Phase::Idle;
            fail(ErrorCode::FileExists, fmt::format("{} already exists", displayPath(path)));
            return;
        }
    } else {
        sharingSeconds = 0;
        createNew = true;
    }
    openPath(truncate, check, createNew, nullptr);
}

std::optional<std::string> Ed2kTask::freeName() const {
    if (!options->getBool("auto-file-renaming")) return std::nullopt;
    return nextFreeName(path, isParenthesesStyle(options->get("auto-file-renaming-style")),
                        [this](const std::string& p) { return !takenReason(p).empty(); });
}

std::string Ed2kTask::takenReason(const std::string& at) const {
    if (std::string why = writtenElsewhereReason(at); !why.empty()) return why;
    if (!isPickedName(*options, *engine.options())) return {};
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) return {};
    if (S_ISLNK(st.st_mode)) return "is a link to another file";
    if (!S_ISDIR(st.st_mode) && st.st_nlink > 1) return "has other hard links";
    return {};
}

// `replaced`: a file given up for this path, closed before the open.
void Ed2kTask::openPath(bool truncate, bool check, bool createNew, std::shared_ptr<File> replaced) {
    engine.refreshPaths(*this);
    openingFile = std::make_shared<File>();
    openingFile->guard(options->get("dir"), isPickedName(*options, *engine.options()));
    auto self = std::static_pointer_cast<Ed2kTask>(shared_from_this());
    auto opening = openingFile;
    const auto size = static_cast<std::int64_t>(link.size);
    const Allocation allocation = allocationFor(options->get("file-allocation"));
    engine.workerPool().submit(
        *strand,
        [opening, replaced = std::move(replaced), target = path, truncate, createNew, size, allocation,
         mark = markOf(gid)] {
            if (replaced) replaced->close();
            // A name found free may be taken by another program before the
            // open: a new file is made only while the name is still free.
            std::error_code error = createNew ? opening->create(target) : opening->open(target, truncate);
            // Needed only where no birth time tells the file (it costs a
            // metadata write); where it cannot be kept the records alone tell.
            if (!error && createNew && opening->identity().known() && opening->identity().born == 0) {
                if (const int fd = opening->duplicate(); fd >= 0) {
                    (void)setFileMark(fd, mark);
                    ::close(fd);
                }
            }
            if (!error) error = opening->allocate(size, allocation);
            return error;
        },
        [self, opening, check, createNew](std::error_code error) {
            self->file = opening;
            self->onOpened(error, check, createNew);
        });
}

void Ed2kTask::onOpened(std::error_code error, bool check, bool createNew) {
    openingFile.reset();
    if (phase != Phase::Opening) {
        closeWhenIdle();
        return;
    }
    if (createNew && error == std::errc::file_exists) {
        moveAside(fmt::format("{} appeared meanwhile", displayPath(path)));
        return;
    }
    // Became someone else's since it was looked at.
    if (error == std::errc::file_exists) {
        std::string why = error == PathRefusal::WrittenElsewhere ? writtenElsewhereReason(path) : "";
        if (why.empty())
            why = error == PathRefusal::WrittenElsewhere ? "is locked by another process"
                                                         : "is a link to another file";
        moveAside(fmt::format("{} {}", displayPath(path), why));
        return;
    }
    if (error) {
        finish(EndKind::Failed, isOutOfSpace(error) ? ErrorCode::DiskFull : ErrorCode::CannotCreateFile,
               fmt::format("Cannot open {}: {}", displayPath(path), error.message()));
        return;
    }
    fileOpened = true;
    // Past a pause too: another run must not take the file the download goes on in.
    if (const FileIdentity identity = file->identity(); identity.known()) {
        DownloadClaim claim;
        (void)claim.add(identity);
        heldFiles = std::move(claim);
    }
    log::info("{}: ED2K {} -> {}", prefix(), link.name, quarn::displayPath(path));
    if (check) {
        checkAll();
        return;
    }
    auto filled = std::move(pendingParts);
    pendingParts.clear();
    beginTransfer();
    for (std::size_t part : filled) verifyFilled(part);
}

// The file at `path` is not this download's: the download goes on under the
// next free name, or fails when renaming is off. The file is left as it was.
void Ed2kTask::moveAside(const std::string& why) {
    fileOpened = false;
    auto next = freeName();
    if (!next) {
        finish(EndKind::Failed, ErrorCode::FileExists,
               fmt::format("{} already exists: {}", displayPath(path), why));
        return;
    }
    log::notice("{}: {}; downloading to {}", prefix(), why, quarn::displayPath(*next));
    phase = Phase::Opening;
    path = *next;
    unclaimedFile = false;
    parts = PartMap(static_cast<std::int64_t>(link.size));
    pendingParts.clear();
    computedHashesKept = false;
    computedHashes.clear();
    auto replaced = std::move(file);
    file.reset();
    openPath(true, false, true, std::move(replaced));
}

void Ed2kTask::beginTransfer() {
    if (!registered) {
        network().registerTask(*this);
        registered = true;
    }
    if (parts.isComplete()) {
        completeReported = true;
        startSharing();
        return;
    }
    phase = Phase::Downloading;
    // A run killed before its first periodic save still leaves the record of
    // its file for the next run of the same command.
    saveState();
    for (const Endpoint& source : link.sources)
        addSource(source, 0, Endpoint{}, static_cast<int>(SourceOrigin::Link));
    // Only a peer that finds us by itself could still help; say so rather than wait in silence.
    const Kad& kad = network().kad();
    if (link.sources.empty() && network().session().servers().empty() && kad.table().contactCount() == 0 &&
        kad.table().listRouters().empty())
        log::notice("{}: no eD2k server, source or Kad: nothing to ask for sources", prefix());
    tick();
}

void Ed2kTask::tick() {
    if (phase == Phase::Downloading) {
        // A peer that stalled inside a block leaves its data here no longer than a tick.
        flushWrites(0, static_cast<std::int64_t>(link.size));
        sources_->upkeep(steadyNow());
    } else if (phase == Phase::Sharing) {
        checkSharingEnd();
        if (phase != Phase::Sharing) return;
    } else {
        return;
    }
    tickTimer.expires_after(std::chrono::seconds(1));
    auto self = std::static_pointer_cast<Ed2kTask>(shared_from_this());
    tickTimer.async_wait([self](const boost::system::error_code& error) {
        if (!error) self->tick();
    });
}

void Ed2kTask::stop(bool force, std::function<void()> done) {
    (void)force;
    stopDone = std::move(done);
    if (phase == Phase::Idle) {
        auto call = std::move(stopDone);
        stopDone = nullptr;
        if (call) call();
        return;
    }
    finish(EndKind::Stopped, ErrorCode::None, {});
}

void Ed2kTask::finish(EndKind kind, ErrorCode code, std::string message) {
    if (phase == Phase::Idle) {
        if (kind == EndKind::Failed) fail(code, std::move(message));
        return;
    }
    if (phase == Phase::Stopping) return;
    endKind = kind;
    endCode = code;
    endMessage = std::move(message);
    const Phase was = phase;
    if (was == Phase::Sharing) sharingSeconds += (steadyNow() - sharingSince) / kSecond;
    phase = Phase::Stopping;
    tickTimer.cancel();
    // Gathered data counts as written in the part map, which is saved: it goes to the disk first.
    flushWrites(0, static_cast<std::int64_t>(link.size));
    writeRoom_->cancel();
    if (sources_) sources_->dropAll();
    if (registered) {
        network().unregisterTask(*this);
        registered = false;
    }
    // While the open job runs, its completion closes the file; once it has run
    // (an open that failed ends here from inside that completion), nothing else would.
    if (was == Phase::Opening && openingFile) {
        openingFile->cancelled = true;
        return;
    }
    closeWhenIdle();
}

void Ed2kTask::closeWhenIdle() {
    if (phase != Phase::Stopping || fileJobs > 0 || hashJobs > 0) return;
    auto closing = std::move(file);
    file.reset();
    ++fileJobs;
    auto self = std::static_pointer_cast<Ed2kTask>(shared_from_this());
    engine.workerPool().submit(
        *strand,
        [closing, at = path] {
            std::optional<LeftFile> left;
            if (closing && closing->isOpen()) {
                (void)closing->flush();
                closing->close();
                // Every write done: the file as the download leaves it.
                left = leftFileAt(at);
                if (left && left->identity != closing->identity()) left.reset();
            }
            return left;
        },
        [self, at = path](std::optional<LeftFile> left) {
            --self->fileJobs;
            if (left) {
                self->left = *left;
                self->left.settled = true;
                self->leftPath = at;
            }
            self->phase = Phase::Idle;
            self->saveState();
            if (self->stopDone) {
                auto call = std::move(self->stopDone);
                self->stopDone = nullptr;
                call();
                return;
            }
            if (self->endKind == EndKind::Completed)
                self->complete();
            else if (self->endKind == EndKind::Failed)
                self->fail(self->endCode, self->endMessage);
        });
}

// --- state -------------------------------------------------------------------

void Ed2kTask::saveState() {
    if (!fileOpened) return;
    if (phase != Phase::Idle && phase != Phase::Downloading && phase != Phase::Sharing) return;
    if (!engine.hasEd2kNetwork()) return;
    StateStore::Download row;
    row.gid = gid;
    row.fileHash = link.hash;
    row.fileSize = static_cast<std::int64_t>(link.size);
    row.link = formatFileLink(link);
    row.path = path;
    row.modifiedTime = modifiedSeconds(path);
    row.complete = parts.isComplete();
    row.sharingTime = sharingTime(steadyNow());
    if (phase == Phase::Idle) {
        if (!leftPath.empty() && samePath(leftPath, path)) row.left = left;
    } else if (file) {
        // Still written: what the file is, not yet how it is left (a run
        // killed now goes on in it, not in another file put at the name).
        row.left.identity = file->identity();
    }
    row.parts = parts.verified;
    RangeSet durable = parts.written;
    for (const auto& [block, writes] : unwrittenBlocks)
        durable.remove(block, std::min(block + kBlockSize, parts.partRange(parts.partIndex(block)).second));
    for (const auto& [begin, end] : durable.ranges) {
        for (std::int64_t from = begin; from < end;) {
            const std::size_t part = parts.partIndex(from);
            const std::int64_t to = std::min(end, parts.partRange(part).second);
            if (!parts.verified[part]) row.ranges.emplace_back(from, to);
            from = to;
        }
    }
    network().store().saveDownload(row);
}

void Ed2kTask::loadState() {
    std::optional<StateStore::Download> row;
    if (engine.hasEd2kNetwork()) {
        row = network().store().loadDownload(gid);
    } else {
        StateStore store(StateStore::defaultPath(engine.stateStore()));
        row = store.loadDownload(gid);
    }
    if (!row || row->fileHash != link.hash || !pathExists(row->path)) return;
    path = row->path;
    sharingSeconds = row->sharingTime;
    for (std::size_t i = 0; i < row->parts.size() && i < parts.verified.size(); ++i)
        if (row->parts[i]) parts.setVerified(i);
    for (const auto& [begin, end] : row->ranges) (void)parts.markWritten(begin, end);
}

void Ed2kTask::discardState() {
    if (engine.hasEd2kNetwork()) network().store().removeDownload(gid);
}

// --- readout -----------------------------------------------------------------

std::int64_t Ed2kTask::downloadSpeed() const {
    return phase == Phase::Downloading ? downloadMeter.rate(steadyNow()) : 0;
}

std::int64_t Ed2kTask::uploadSpeed() const {
    return phase == Phase::Downloading || phase == Phase::Sharing ? uploadMeter.rate(steadyNow()) : 0;
}

// Every connected peer once, whether it sends to us or takes from us, as a
// torrent counts its peers: a seeder's uploads are connections too.
std::int32_t Ed2kTask::connections() const {
    std::set<const Client*> peers;
    if (sources_)
        for (const auto& peer : sources_->peers())
            if (peer->hasConnection()) peers.insert(peer.get());
    if (engine.hasEd2kNetwork()) {
        const Download* self = this;
        for (const auto& slot : engine.ed2kNetwork().uploadQueue().active())
            if (slot.client && slot.client->uploadTask == self && slot.client->hasConnection())
                peers.insert(slot.client.get());
    }
    return static_cast<std::int32_t>(peers.size());
}

std::vector<Task::FileEntry> Ed2kTask::files() const {
    FileEntry entry;
    entry.index = 1;
    entry.path = path.empty() ? defaultPath() : path;
    entry.length = totalLength();
    entry.completedLength = completedLength();
    entry.selected = true;
    entry.uris.push_back(UriEntry{formatFileLink(link), phase != Phase::Idle, {}});
    return {entry};
}

const std::vector<std::shared_ptr<Client>>& Ed2kTask::peerList() const {
    static const std::vector<std::shared_ptr<Client>> none;
    return sources_ ? sources_->peers() : none;
}

std::vector<std::string> Ed2kTask::uris() const {
    return {formatFileLink(link)};
}

std::int64_t Ed2kTask::sharingTime(std::int64_t now) const {
    return sharingSeconds + (phase == Phase::Sharing ? (now - sharingSince) / kSecond : 0);
}

void Ed2kTask::status(Json& out, const std::vector<std::string>& keys) const {
    Task::status(out, keys);
    if (wantsKey(keys, "seeder")) out["seeder"] = phase == Phase::Sharing ? "true" : "false";
    if (wantsKey(keys, "pieceLength")) out["pieceLength"] = std::to_string(kPartSize);
    if (wantsKey(keys, "numPieces")) out["numPieces"] = std::to_string(parts.verified.size());
    if (wantsKey(keys, "bitfield")) {
        std::string bytes((parts.verified.size() + 7) / 8, '\0');
        for (std::size_t i = 0; i < parts.verified.size(); ++i)
            if (parts.verified[i]) bytes[i / 8] = static_cast<char>(bytes[i / 8] | (0x80 >> (i % 8)));
        out["bitfield"] = toHex(bytes);
    }
    if (phase == Phase::Checking && wantsKey(keys, "verifyIntegrityPending"))
        out["verifyIntegrityPending"] = "true";
    if (!wantsKey(keys, "ed2k")) return;
    Json ed2k = Json::object();
    ed2k["ed2kLink"] = formatFileLink(link);
    ed2k["hash"] = toHex(link.hash);
    ed2k["name"] = link.name;
    ed2k["length"] = std::to_string(link.size);
    ed2k["completedLength"] = std::to_string(completedLength());
    ed2k["partHashCount"] = std::to_string(hashSet.size());
    if (!link.aichRoot.empty()) ed2k["aichRoot"] = toHex(link.aichRoot);
    std::size_t queued = 0, accepted = 0, dead = 0, lowId = 0, waiting = 0;
    const std::size_t peerTotal = sources_ ? sources_->peers().size() : 0;
    if (sources_) {
        for (const auto& peer : sources_->peers()) {
            if (peer->state == Client::State::Queued) ++queued;
            if (peer->state == Client::State::Downloading) ++accepted;
            if (peer->state == Client::State::NoFile || peer->failures > 0) ++dead;
            if (peer->isLowId()) ++lowId;
            if (peer->state == Client::State::Connecting && peer->isLowId()) ++waiting;
        }
    }
    ed2k["peerCount"] = std::to_string(peerTotal);
    ed2k["queuedPeerCount"] = std::to_string(queued);
    ed2k["acceptedPeerCount"] = std::to_string(accepted);
    ed2k["deadPeerCount"] = std::to_string(dead);
    ed2k["lowIdPeerCount"] = std::to_string(lowId);
    ed2k["callbackWaitingPeerCount"] = std::to_string(waiting);
    ed2k["sharingTime"] = std::to_string(sharingTime(steadyNow()));
    ed2k["corruptPartCount"] = std::to_string(corruptParts);
    if (engine.hasEd2kNetwork()) engine.ed2kNetwork().status(ed2k);
    out["ed2k"] = std::move(ed2k);
}

void Ed2kTask::optionChanged(const std::string& name) {
    if (name == "seed-time" || name == "seed-ratio") checkSharingEnd();
    if (name == "max-download-limit") limiter_.setRate(options->getInt("max-download-limit"));
}

bool Ed2kTask::occupiesSlot() const {
    return !(phase == Phase::Sharing && options->getBool("detach-share-only"));
}

// --- sources and the write path -------------------------------------------------

void Ed2kTask::addSource(const Endpoint& endpoint, std::uint32_t clientId, const Endpoint& server,
                         int origin) {
    if (sources_) sources_->addSource(endpoint, clientId, server, static_cast<SourceOrigin>(origin));
}

void Ed2kTask::schedulePeers() {
    if (sources_) sources_->schedulePeers();
}

bool Ed2kTask::wantsPartsOf(const std::vector<bool>& peerParts) const {
    return phase == Phase::Downloading && parts.wantsFrom(peerParts);
}

std::vector<Download::Block> Ed2kTask::pickBlocks(const Client& client, const std::vector<bool>& peerParts,
                                                  std::size_t maxBlocks) {
    if (phase != Phase::Downloading || !sources_) return {};
    return sources_->pickBlocks(client, peerParts, maxBlocks, options->getBool("ed2k-preview-priority"),
                                steadyNow());
}

bool Ed2kTask::isReservedBy(const Client& client, std::int64_t begin, std::int64_t end) const {
    return sources_ && sources_->isReservedBy(client, begin, end);
}

void Ed2kTask::releaseBlock(const Client& client, const Download::Block& block) {
    if (sources_) sources_->releaseBlock(client, block);
}

void Ed2kTask::releaseBlocks(const Client& client) {
    if (sources_) sources_->releaseBlocks(client);
}

void Ed2kTask::receiveData(const Client& from, std::int64_t offset, std::string_view data) {
    if (phase != Phase::Downloading || data.empty() || offset < 0) return;
    const auto size = static_cast<std::int64_t>(link.size);
    const std::int64_t end = std::min(size, offset + static_cast<std::int64_t>(data.size()));
    if (offset >= end) return;
    downloadMeter.add(end - offset, steadyNow());
    const auto filled = parts.markWritten(offset, end);
    sources_->noteWritten(from, offset, end);
    for (std::int64_t at = offset; at < end;) {
        const auto [partBegin, partEnd] = parts.partRange(parts.partIndex(at));
        const std::int64_t block = partBegin + (at - partBegin) / kBlockSize * kBlockSize;
        const std::int64_t blockEnd = std::min(block + kBlockSize, partEnd);
        const std::int64_t to = std::min(end, blockEnd);
        auto pending = pendingWrites.find(block);
        if (pending != pendingWrites.end() &&
            pending->second.offset + static_cast<std::int64_t>(pending->second.data.size()) != at) {
            flushWrite(block);
            pending = pendingWrites.end();
        }
        if (pending == pendingWrites.end()) {
            pending = pendingWrites.emplace(block, PendingWrite{at, {}}).first;
            ++unwrittenBlocks[block];
            pending->second.data.reserve(static_cast<std::size_t>(blockEnd - at));
        }
        pending->second.data.append(
            data.substr(static_cast<std::size_t>(at - offset), static_cast<std::size_t>(to - at)));
        unwrittenBytes += to - at;
        if (to == blockEnd) flushWrite(block);
        at = to;
    }
    // Gathered blocks of many peers alone may pass the cap: the writes must
    // then be under way, or nothing would ever release the peers.
    if (unwrittenBytes > kMaxUnwritten) flushWrites(0, size);
    if (filled) {
        const auto [begin, finish] = parts.partRange(*filled);
        flushWrites(begin, finish);
        verifyFilled(*filled);
    }
}

bool Ed2kTask::writesBacklogged() const {
    return unwrittenBytes > kMaxUnwritten;
}

void Ed2kTask::flushWrites(std::int64_t begin, std::int64_t end) {
    while (true) {
        auto next = pendingWrites.lower_bound(begin);
        if (next == pendingWrites.end() || next->first >= end) return;
        flushWrite(next->first);
    }
}

void Ed2kTask::flushWrite(std::int64_t block) {
    auto pending = pendingWrites.find(block);
    if (pending == pendingWrites.end()) return;
    const std::int64_t offset = pending->second.offset;
    std::string bytes = std::move(pending->second.data);
    pendingWrites.erase(pending);
    const auto length = static_cast<std::int64_t>(bytes.size());
    ++fileJobs;
    auto self = std::static_pointer_cast<Ed2kTask>(shared_from_this());
    engine.workerPool().submit(
        *strand,
        [target = file, offset, bytes = std::move(bytes)] {
            if (!target || !target->isOpen()) return std::make_error_code(std::errc::bad_file_descriptor);
            return target->write(static_cast<std::uint64_t>(offset), bytes.data(), bytes.size());
        },
        [self, block, length](std::error_code error) { self->onWritten(block, length, error); });
}

void Ed2kTask::onWritten(std::int64_t block, std::int64_t length, std::error_code error) {
    --fileJobs;
    unwrittenBytes -= length;
    if (auto count = unwrittenBlocks.find(block); count != unwrittenBlocks.end() && --count->second <= 0)
        unwrittenBlocks.erase(count);
    if (unwrittenBytes <= kMaxUnwritten / 2) writeRoom_->cancel();
    if (!error || phase == Phase::Stopping) {
        closeWhenIdle();
        return;
    }
    finish(EndKind::Failed, isOutOfSpace(error) ? ErrorCode::DiskFull : ErrorCode::FileIoError,
           fmt::format("Cannot write {}: {}", displayPath(path), error.message()));
}

}  // namespace quarn::ed2k
