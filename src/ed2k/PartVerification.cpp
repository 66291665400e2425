// How an eD2k download checks its parts against the MD4 hash set: parts
// wholly written while downloading, every part of an existing file, and the
// acceptance of a hash set.

#include <algorithm>

#include "core/Engine.h"
#include "core/Log.h"
#include "core/Path.h"
#include "core/Text.h"
#include "ed2k/Ed2kTask.h"
#include "ed2k/Md4.h"
#include "ed2k/Network.h"
#include "ed2k/ServerSession.h"

namespace quarn::ed2k {

namespace {

// Small enough to stay in the core's cache between the read and the hash.
constexpr std::size_t kReadChunk = 256 * 1024;
// Parts of one check hashed at once: as many as the worker pool has threads,
// so that other downloads' file jobs still get their turn.
constexpr std::size_t kCheckWindow = 4;

struct Digest {
    std::string hash;
    std::error_code error;
};

// One read buffer per worker thread, kept for the life of the thread: hashing
// a part allocates nothing and touches no fresh pages.
char* readBuffer() {
    thread_local std::unique_ptr<char[]> buffer(new char[kReadChunk]);
    return buffer.get();
}

Digest digestRange(const std::shared_ptr<File>& source, std::int64_t begin, std::int64_t end) {
    Digest result;
    if (!source || !source->isOpen()) {
        result.error = std::make_error_code(std::errc::bad_file_descriptor);
        return result;
    }
    char* buffer = readBuffer();
    Md4 hash;
    for (auto at = static_cast<std::uint64_t>(begin); at < static_cast<std::uint64_t>(end);) {
        std::size_t got = 0;
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kReadChunk, end - at));
        result.error = source->read(at, buffer, want, got);
        if (result.error) return result;
        if (got == 0) {
            result.error = std::make_error_code(std::errc::io_error);
            return result;
        }
        hash.update(std::string_view(buffer, got));
        at += got;
    }
    result.hash = hash.finish();
    return result;
}

}  // namespace

bool Ed2kTask::needsHashSet() const {
    return ed2k::partCount(static_cast<std::int64_t>(link.size)) != 0 && hashSet.empty();
}

// The hash runs on the pool, beside the write strand, so that a part being
// hashed never holds up the writes behind it. A marker job on the strand goes
// first: once it has run, every write queued before it is on disk.
void Ed2kTask::digestPart(std::size_t part, std::function<void(std::string)> done) {
    const auto [begin, end] = parts.partRange(part);
    ++hashJobs;
    auto self = std::static_pointer_cast<Ed2kTask>(shared_from_this());
    auto finishDigest = [self, done = std::move(done)](Digest result) {
        --self->hashJobs;
        if (self->phase == Phase::Stopping) {
            self->closeWhenIdle();
            return;
        }
        if (result.error) {
            self->finish(EndKind::Failed, ErrorCode::FileIoError,
                         fmt::format("Cannot read {}: {}", self->path, result.error.message()));
            return;
        }
        done(std::move(result.hash));
    };
    engine.workerPool().submit(
        *strand, [] { return 0; },
        [self, source = file, begin, end, finishDigest = std::move(finishDigest)](int) mutable {
            if (self->phase == Phase::Stopping) {
                finishDigest(Digest{});
                return;
            }
            auto& pool = self->engine.workerPool();
            pool.submit(
                pool.executor(), [source, begin, end] { return digestRange(source, begin, end); },
                std::move(finishDigest));
        });
}

void Ed2kTask::hashPart(std::size_t part, std::function<void(bool)> done) {
    std::string expected = hashSet.empty() ? link.hash : hashSet[part];
    digestPart(part, [expected = std::move(expected), done = std::move(done)](std::string hash) {
        done(hash == expected);
    });
}

void Ed2kTask::verifyFilled(std::size_t part) {
    if (needsHashSet()) {
        if (std::find(pendingParts.begin(), pendingParts.end(), part) == pendingParts.end())
            pendingParts.push_back(part);
        return;
    }
    auto self = std::static_pointer_cast<Ed2kTask>(shared_from_this());
    hashPart(part, [self, part](bool ok) { self->onPartChecked(part, ok); });
}

void Ed2kTask::onPartChecked(std::size_t part, bool ok) {
    if (phase != Phase::Downloading || parts.verified[part]) return;
    if (ok) {
        parts.setVerified(part);
        log::debug("{}: ED2K part {} verified", prefix(), part);
        sources_->partVerified(part);
        network().session().markFilesChanged();
        if (parts.isComplete()) startSharing();
        return;
    }
    ++corruptParts;
    log::warn("{}: ED2K part {} of {} is corrupt; downloading it again", prefix(), part, link.name);
    parts.clearVerified(part);
    sources_->partFailed(part);
}

void Ed2kTask::checkAll() {
    phase = Phase::Checking;
    const std::size_t count = parts.verified.size();
    const bool collect = needsHashSet();
    if (collect) computedHashes.assign(count, std::string());
    checkNext = 0;
    while (checkNext < std::min(count, kCheckWindow)) checkNextPart(collect);
}

// `collect`: no hash set is known, so the part hashes are kept to build one.
void Ed2kTask::checkNextPart(bool collect) {
    const std::size_t i = checkNext++;
    auto self = std::static_pointer_cast<Ed2kTask>(shared_from_this());
    auto next = [self, collect] {
        if (self->phase != Phase::Checking) return;
        if (self->checkNext < self->parts.verified.size()) {
            self->checkNextPart(collect);
        } else if (self->hashJobs == 0) {
            if (collect)
                self->endCheckWithoutHashSet();
            else
                self->reportChecked();
        }
    };
    if (collect) {
        digestPart(i, [self, i, next](std::string hash) {
            self->computedHashes[i] = std::move(hash);
            next();
        });
        return;
    }
    hashPart(i, [self, i, next](bool ok) {
        if (ok) self->parts.setVerified(i);
        next();
    });
}

void Ed2kTask::endCheckWithoutHashSet() {
    std::vector<std::string> list = computedHashes;
    if (list.size() < ed2k::partCount(static_cast<std::int64_t>(link.size))) list.push_back(md4({}));
    if (acceptHashSet(list)) {
        for (std::size_t i = 0; i < parts.verified.size(); ++i) parts.setVerified(i);
    } else {
        computedHashesKept = true;
    }
    reportChecked();
}

void Ed2kTask::reportChecked() {
    const auto verifiedCount = std::count(parts.verified.begin(), parts.verified.end(), true);
    log::info("{}: {} of {} ED2K parts of {} verified", prefix(), verifiedCount, parts.verified.size(),
              quarn::displayPath(path));
    if (unclaimedFile && verifiedCount == 0) {
        moveAside(fmt::format("{} holds none of the ED2K file's data and is kept", displayPath(path)));
        return;
    }
    beginTransfer();
}

bool Ed2kTask::acceptHashSet(const std::vector<std::string>& hashes) {
    const std::size_t count = ed2k::partCount(static_cast<std::int64_t>(link.size));
    if (count == 0 || !hashSet.empty()) return true;
    if (hashes.size() != count || fileHashFromParts(hashes) != link.hash) return false;
    hashSet = hashes;
    link.partHashes = hashes;
    log::debug("{}: ED2K hash set of {} accepted", prefix(), link.name);
    // Kept at once: a later run checks with it what a killed one left.
    saveState();
    auto waiting = std::move(pendingParts);
    pendingParts.clear();
    for (std::size_t part : waiting) verifyFilled(part);
    if (computedHashesKept) {
        computedHashesKept = false;
        for (std::size_t j = 0; j < parts.verified.size() && j < computedHashes.size(); ++j) {
            const auto [begin, end] = parts.partRange(j);
            if (!parts.verified[j] && parts.written.coveredWithin(begin, end) == 0 &&
                computedHashes[j] == hashSet[j])
                parts.setVerified(j);
        }
        computedHashes.clear();
        if (parts.isComplete() && phase == Phase::Downloading) startSharing();
    }
    return true;
}

}  // namespace quarn::ed2k
