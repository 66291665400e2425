/*
 * Keeps the in-memory index of a media download's committed segments and decides how each commit
 * reaches the store and the disk. commitSegment checks continuity against the latest segment of
 * its (period, track), then fills in the size and digests. It stores a live segment at once and
 * batches on-demand segments for save. indexSegment then updates the per-track durations, the
 * shared-file byte total and the latest segment. save queues the stored files for flush, which
 * forces them to disk in groups. resolveFile maps cached references to local files, and the
 * duration queries add up the per-period track totals.
 */
#include "media/CacheIndex.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "media/Digests.h"

namespace quarn::media {

namespace fs = std::filesystem;

namespace {
// On demand, committed segments are stored in batches of at most this many,
// or of what came within this time: a killed run costs no more than fetching
// them again, and the recording is not held up by a store write for each.
constexpr std::size_t kBatchSegments = 64;
constexpr std::int64_t kBatchMs = 1000;

// A monotonic clock, so changes to the wall clock cannot stretch or shorten a batch's age.
std::int64_t steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// One message serves both a skipped HLS number and a hole in a non-HLS time line.
const char* const kMissing = "Media segments are missing; refusing to save an incomplete presentation";
}  // namespace

void syncFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(), "Cannot open media file for synchronization");
    if (::fsync(fd) != 0) {
        // errno is copied before close, which could overwrite it.
        const int error = errno;
        ::close(fd);
        throw std::system_error(error, std::generic_category(), "Cannot synchronize media file");
    }
    ::close(fd);
}

// Every file's write-back is started, and waited for, before the first is
// flushed: the block allocations of them all then go to disk in one journal
// commit instead of one commit for each file.
void syncFiles(const std::vector<std::string>& paths) {
    // Every descriptor opened so far is kept here, so a failure at any step closes them all before
    // it throws.
    std::vector<int> fds;
    auto closeAll = [&] {
        for (int fd : fds) ::close(fd);
    };
    for (const auto& path : paths) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            const int error = errno;
            closeAll();
            throw std::system_error(error, std::generic_category(),
                                    "Cannot open media file for synchronization");
        }
        fds.push_back(fd);
        ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    }
    for (int fd : fds)
        ::sync_file_range(fd, 0, 0,
                          SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
    // The first fsync failure closes every descriptor and throws, and the files after it are not
    // fsynced.
    for (int fd : fds)
        if (::fsync(fd) != 0) {
            const int error = errno;
            closeAll();
            throw std::system_error(error, std::generic_category(), "Cannot synchronize media file");
        }
    closeAll();
}

CacheIndex::CacheIndex(std::string cacheDir, Store& store, bool live)
    : cacheDir_(std::move(cacheDir)), store_(store), live_(live) {}

bool CacheIndex::commitSegment(SegmentRecord segment) {
    // The highest-numbered segment committed so far for this track, which continuity is checked
    // against.
    const auto prevIt = latest_.find({segment.period, segment.track});
    // The same number already committed, as happens when a session recommits after resuming.
    const auto existingIt = segments_.find({segment.period, segment.track, segment.number});
    // Erasing consumes the allowance, so only the first commit after allowGap skips the continuity
    // checks.
    const bool afterGap = gaps_.erase({segment.period, segment.track}) > 0;
    // A track's first segment, or one after an allowed gap, is taken as it is.
    if (prevIt != latest_.end() && !afterGap) {
        const SegmentRecord& prev = prevIt->second;
        if (segment.hls) {
            // With prev number 10, start 0 and duration 6000: number 11 gets start 6000, number 12
            // throws, an uncommitted 9 returns false, and a recommitted 10 keeps its stored start.
            if (prev.number + 1 < segment.number) throw std::runtime_error(kMissing);
            if (existingIt == segments_.end()) {
                if (segment.number != prev.number + 1) return false;
                segment.start = prev.start + prev.duration;
            } else {
                segment.start = existingIt->second.start;
            }
        } else if (prev.start + prev.duration + 1 < segment.start) {
            throw std::runtime_error(kMissing);
        }
    }
    std::error_code error;
    const auto size = fs::file_size(segment.path, error);
    // A file whose size cannot be read counts as 0 bytes.
    segment.bytes = error ? 0 : static_cast<std::int64_t>(size);
    segment.digest = digestOf(segment.path);
    segment.initDigest = digestOf(segment.init);
    // Only live, a recommitted number must have the same content digest as the committed one.
    if (live_ && existingIt != segments_.end() && existingIt->second.digest != segment.digest)
        throw std::runtime_error("A committed live media segment changed while resuming");
    if (live_) {
        // A live segment that is lost cannot be fetched again: stored at once.
        store_.saveSegment(segment);
    } else {
        // A batch's age is measured from its first unsaved segment.
        if (unsaved_.empty()) unsavedSince_ = steadyMs();
        unsaved_.push_back(segment);
    }
    indexSegment(segment);
    // The age is checked only when a commit arrives, so a batch older than 1000 ms waits for the
    // next commit, or for an explicit save.
    if (unsaved_.size() >= kBatchSegments || (!unsaved_.empty() && steadyMs() - unsavedSince_ >= kBatchMs))
        save();
    return true;
}

void CacheIndex::save() {
    if (unsaved_.empty()) return;
    // If the store throws, the batch stays in `unsaved_` because the clear below is never reached.
    store_.saveSegments(unsaved_);
    for (const auto& s : unsaved_)
        for (const std::string* file : {&s.path, &s.init})
            if (!file->empty() && synced_.insert(*file).second) unflushed_.push_back(*file);
    unsaved_.clear();
}

void CacheIndex::flush() {
    // A few at a time: a long recording's files would not all open at once.
    constexpr std::size_t kAtOnce = 64;
    // In groups of 64: 150 files become groups of 64, 64 and 22.
    for (std::size_t from = 0; from < unflushed_.size(); from += kAtOnce) {
        const auto first = unflushed_.begin() + static_cast<std::ptrdiff_t>(from);
        syncFiles({first, first + static_cast<std::ptrdiff_t>(std::min(kAtOnce, unflushed_.size() - from))});
    }
    // Cleared only after every group succeeds, so a thrown error leaves the whole list for another
    // call.
    unflushed_.clear();
}

void CacheIndex::allowGap(std::int64_t period, const std::string& track) {
    gaps_.insert({period, track});
}

// A segment that replaces one with the same key first takes back that one's duration and file
// reference.
void CacheIndex::indexSegment(const SegmentRecord& segment) {
    const Key key{segment.period, segment.track, segment.number};
    if (auto old = segments_.find(key); old != segments_.end()) {
        trackDurations_[segment.period][segment.track] -= old->second.duration;
        if (auto ref = fileRefs_.find(old->second.path); ref != fileRefs_.end() && ref->second.count > 0)
            if (--ref->second.count == 0) totalBytes_ -= ref->second.bytes;
    }
    segments_[key] = segment;
    trackDurations_[segment.period][segment.track] += segment.duration;
    FileRef& ref = fileRefs_[segment.path];
    // Bytes are counted once for each distinct path: two segments cut from one 1000-byte file add
    // 1000 to the total, and the bytes come off only when the last reference goes.
    if (ref.count++ == 0) {
        ref.bytes = segment.bytes;
        totalBytes_ += segment.bytes;
    }
    auto [it, added] = latest_.try_emplace({segment.period, segment.track}, segment);
    // `>=` lets a recommitted highest number replace the stored latest with its new record.
    if (!added && segment.number >= it->second.number) it->second = segment;
}

std::string CacheIndex::digestOf(const std::string& path) {
    if (path.empty()) return {};
    if (auto it = digests_.find(path); it != digests_.end()) return it->second;
    // On demand the files are flushed only when the run ends without publishing.
    if (live_) {
        syncFile(path);
        synced_.insert(path);
    }
    // A digest passed in by knowDigest is used once and removed, and from then on the memo answers
    // for that path.
    if (auto known = known_.extract(path)) return digests_[path] = std::move(known.mapped());
    return digests_[path] = contentDigest(path);
}

std::string CacheIndex::resolveFile(const std::string& reference, std::int64_t first, std::int64_t last) {
    if (reference.empty()) return {};
    // Remote references go through the transport's resource fetch; this
    // index only answers for files already in the cache directory.
    std::error_code error;
    // Resolves "..", and symlinks in the parts that exist. The file must then sit directly in the
    // cache directory, not in a subdirectory, and be a regular file.
    const fs::path path = fs::weakly_canonical(reference, error);
    const fs::path dir = fs::weakly_canonical(cacheDir_);
    if (error || path.parent_path() != dir || !fs::is_regular_file(path))
        throw std::runtime_error("Manifest requested a file outside its media cache");
    const auto size = static_cast<std::int64_t>(fs::file_size(path));
    // A range whose length equals the file size uses the file itself. Any other range is checked
    // and copied out, so bytes 100 to 199 become a 100-byte file.
    if (last >= 0 && size != last - first + 1) {
        if (last < first || last >= size || first < 0)
            throw std::runtime_error("Cached media resource does not contain the required byte range");
        const fs::path target =
            dir / identityDigest(path.string() + ":" + std::to_string(first) + ":" + std::to_string(last));
        std::ifstream in(path, std::ios::binary);
        std::ofstream out(target, std::ios::binary | std::ios::trunc);
        in.seekg(first);
        std::vector<char> block(65536);
        for (std::int64_t left = last - first + 1; left > 0;) {
            const auto n = std::min<std::int64_t>(left, static_cast<std::int64_t>(block.size()));
            if (!in.read(block.data(), n) || !out.write(block.data(), n))
                throw std::runtime_error("Cannot materialize media byte range");
            left -= n;
        }
        out.close();
        // Closing flushes the stream, so this check also catches write errors from the final
        // flush.
        if (!out) throw std::runtime_error("Cannot materialize media byte range");
        return target.string();
    }
    return path.string();
}

namespace {
// A period's recorded time: its shortest track's.
std::int64_t shortestTrack(const std::map<std::string, std::int64_t>& tracks) {
    std::int64_t least = std::numeric_limits<std::int64_t>::max();
    for (const auto& [track, total] : tracks) least = std::min(least, total);
    return least;
}
}  // namespace

// Sums every period. The given period counts only the given track, or 0 if that track has no
// entry, and every other period counts its shortest track. With period 0 at video 10000 and audio
// 9000, and period 1 at video 4000 and audio 6000, the call for (1, "audio") returns 9000 + 6000 =
// 15000.
std::int64_t CacheIndex::recordedDurationThrough(std::int64_t period, const std::string& track) const {
    std::int64_t duration = 0;
    for (const auto& [at, tracks] : trackDurations_) {
        if (at == period) {
            const auto it = tracks.find(track);
            duration += it == tracks.end() ? 0 : it->second;
        } else if (!tracks.empty()) {
            duration += shortestTrack(tracks);
        }
    }
    return duration;
}

std::int64_t CacheIndex::recordedDuration(bool liveHls) const {
    std::int64_t duration = 0;
    for (const auto& [period, tracks] : trackDurations_) {
        if (tracks.empty()) continue;
        const std::int64_t a = shortestTrack(tracks);
        bool window = false;
        std::int64_t windowStart = std::numeric_limits<std::int64_t>::min();
        std::int64_t windowEnd = std::numeric_limits<std::int64_t>::max();
        // For live HLS, each non-subtitle track covers the span of length `total` that ends where
        // its latest segment ends, and the window is where those spans overlap. Video ending at
        // 60000 with 30000 recorded gives [30000, 60000]; audio ending at 58000 with 30000 gives
        // [28000, 58000]; the window counts 28000.
        if (liveHls)
            for (const auto& [track, total] : tracks) {
                auto it = latest_.find({period, track});
                // Tracks that have no committed segment yet are left out of the window.
                if (it == latest_.end() || it->second.type == "subtitle") continue;
                const std::int64_t end = it->second.start + it->second.duration;
                windowStart = std::max(windowStart, end - total);
                windowEnd = std::min(windowEnd, end);
                window = true;
            }
        if (a > 0 && window)
            duration += std::max<std::int64_t>(windowEnd - windowStart, 0);
        else
            duration += a;
    }
    return duration;
}

}  // namespace quarn::media
