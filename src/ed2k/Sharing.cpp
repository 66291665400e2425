// What an eD2k download offers to other peers: its verified parts while it
// downloads, the whole file once complete, until a seeding limit is reached.

#include <chrono>

#include "core/Engine.h"
#include "core/Log.h"
#include "core/Options.h"
#include "core/Path.h"
#include "ed2k/Ed2kTask.h"
#include "ed2k/Network.h"
#include "ed2k/PeerMessages.h"
#include "ed2k/ServerSession.h"

namespace quarn::ed2k {

namespace {

// After this many packings in a row that did not shrink a block, compression is skipped except on
// every kCompressionRetryTurn-th compressed read.
constexpr std::int32_t kUselessCompressionLimit = 4;
constexpr std::int32_t kCompressionRetryTurn = 32;

}  // namespace

// Only while downloading or sharing, and only with at least one verified part; offerFiles uses
// this to choose what to offer.
bool Ed2kTask::canShare() const {
    if (phase != Phase::Downloading && phase != Phase::Sharing) return false;
    for (bool part : parts.verified)
        if (part) return true;
    return false;
}

std::vector<bool> Ed2kTask::partStatus() const {
    // A complete file yields an empty vector instead of the per-part flags.
    if (parts.isComplete()) return {};
    return parts.verified;
}

void Ed2kTask::readBlock(std::int64_t begin, std::int64_t end, bool compress,
                         std::function<void(std::optional<Block>)> done) {
    // Calls done(nullopt) at once, before any worker job, for no file, the wrong phase, an empty
    // range or one past the file size.
    if (!file || (phase != Phase::Downloading && phase != Phase::Sharing) || begin < 0 || end <= begin ||
        end > static_cast<std::int64_t>(link.size)) {
        done(std::nullopt);
        return;
    }
    bool tryPacking = false;
    if (compress) {
        if (uselessCompressions < kUselessCompressionLimit)
            tryPacking = true;
        else
            tryPacking = ++compressionTurn % kCompressionRetryTurn == 0;
    }
    auto self = std::static_pointer_cast<Ed2kTask>(shared_from_this());
    engine.workerPool().submit(
        *strand,
        [source = file, begin, end, tryPacking] {
            std::optional<Block> block;
            std::string buffer(static_cast<std::size_t>(end - begin), '\0');
            std::size_t filled = 0;
            while (filled < buffer.size()) {
                std::size_t got = 0;
                // A read error or zero bytes read (end of file) ends the job with no block.
                if (source->read(static_cast<std::uint64_t>(begin) + filled, buffer.data() + filled,
                                 buffer.size() - filled, got) ||
                    got == 0)
                    return block;
                filled += got;
            }
            block.emplace();
            // packed is kept only if smaller than the data; an empty packed means the data goes
            // unpacked.
            if (tryPacking && !compressIfSmaller(block->packed, buffer)) block->packed.clear();
            block->data = std::move(buffer);
            return block;
        },
        [self, tryPacking, done = std::move(done)](std::optional<Block> block) {
            // Counted after the worker finishes: a packing that helped resets the run of useless
            // ones.
            if (block && tryPacking) {
                if (block->packed.empty())
                    ++self->uselessCompressions;
                else
                    self->uselessCompressions = 0;
            }
            done(std::move(block));
        });
}

void Ed2kTask::addUploaded(std::int64_t bytes) {
    uploaded += bytes;
    uploadMeter.add(bytes, steadyNow());
}

void Ed2kTask::startSharing() {
    if (sources_) sources_->dropAll();
    phase = Phase::Sharing;
    sharingSince = steadyNow();
    network().session().markFilesChanged();
    // fileJobs counts worker jobs on the file; after the flush, closeWhenIdle is called.
    ++fileJobs;
    auto self = std::static_pointer_cast<Ed2kTask>(shared_from_this());
    engine.workerPool().submit(
        *strand,
        [target = file] {
            if (target && target->isOpen()) (void)target->flush();
            return 0;
        },
        [self](int) {
            --self->fileJobs;
            self->closeWhenIdle();
        });
    // Reported once, and only when every byte of the file is complete.
    if (!completeReported && parts.completedBytes() == static_cast<std::int64_t>(link.size)) {
        completeReported = true;
        log::notice("Download complete: {}", displayPath(path));
        engine.emit(Event::BtDownloadComplete, *this);
    }
    saveState();
    tick();
}

void Ed2kTask::checkSharingEnd() {
    if (phase != Phase::Sharing) return;
    bool reached = false;
    if (!options->isEmpty("seed-time")) {
        // Time shared in earlier runs plus the time since sharingSince, with nanoseconds turned
        // into seconds.
        const std::int64_t seconds = sharingSeconds + (steadyNow() - sharingSince) / 1'000'000'000;
        // seed-time is in minutes.
        reached = static_cast<double>(seconds) >= options->getDouble("seed-time") * 60.0;
    }
    if (!reached) {
        const double ratio = options->getDouble("seed-ratio");
        // A ratio of zero or less sets no limit. For example, ratio 1.5 on a 100 MB file ends
        // sharing at 150 MB uploaded.
        if (ratio > 0 && link.size > 0)
            reached = static_cast<double>(uploaded) >= ratio * static_cast<double>(link.size);
    }
    if (!reached) return;
    log::notice("{}: sharing of {} finished", formatGid(gid), link.name);
    finish(EndKind::Completed, ErrorCode::None, {});
}

}  // namespace quarn::ed2k
