#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "media/Store.h"

namespace quarn::media {

// The committed segments of one media download, indexed for the intake and
// for the recorded totals. Worker thread only; rebuilt from the store at
// every session start (`indexSegment` for each stored row).
class CacheIndex {
public:
    CacheIndex(std::string cacheDir, Store& store, bool live);

    // Checks continuity, completes sizes and digests, stores and indexes.
    // Returns false when an older, never committed HLS number was skipped.
    // Live, the segment's files are flushed to disk and it is stored at once.
    // On demand it is stored with the next batch (`save`), and its files stay
    // in the page cache: a run that publishes removes them unread by the disk,
    // one that ends otherwise flushes them (`flush`). A killed process loses
    // nothing of them; after a power loss the next run finds a damaged file
    // by its digest and fetches it again.
    bool commitSegment(SegmentRecord segment);
    // Stores the committed segments not stored yet in one transaction.
    void save();
    // Flushes to disk the files of the segments stored on demand in this run.
    void flush();
    // The digests taken in this run, by path.
    const std::map<std::string, std::string>& digests() const { return digests_; }
    // Committed segments that are not stored yet.
    bool unsaved() const { return !unsaved_.empty(); }
    void indexSegment(const SegmentRecord& segment);
    // Memoised content digest of a file after flushing it; "" for "".
    std::string digestOf(const std::string& path);
    // The content digest of a file, known from whoever wrote it, taken by the
    // next digestOf of that path in place of reading the file again (the file
    // is still flushed first).
    void knowDigest(const std::string& path, std::string digest) { known_[path] = std::move(digest); }
    // The local file for a cached reference and byte range (`last` -1: to
    // the end), cutting the range into a file of its own when needed.
    std::string resolveFile(const std::string& reference, std::int64_t first, std::int64_t last);
    // Recorded duration in milliseconds over all periods.
    std::int64_t recordedDuration(bool liveHls) const;
    // The same, not counting gaps, were every track of `period` as far as `track`.
    std::int64_t recordedDurationThrough(std::int64_t period, const std::string& track) const;
    std::int64_t totalBytes() const { return totalBytes_; }
    // The next commit of the track follows a live segment the server no
    // longer had: it continues after the hole instead of being refused.
    void allowGap(std::int64_t period, const std::string& track);
    // A chosen track takes part in the recorded duration before its first segment.
    void addTrack(std::int64_t period, const std::string& track) { trackDurations_[period][track] += 0; }
    // A presentation found live after the index was loaded.
    void setLive(bool live) { live_ = live; }

    using Key = std::tuple<std::int64_t, std::string, std::int64_t>;
    const std::map<Key, SegmentRecord>& segments() const { return segments_; }
    // The committed segment with the highest number of each (period, track).
    const std::map<std::pair<std::int64_t, std::string>, SegmentRecord>& latest() const { return latest_; }

private:
    struct FileRef {
        std::uint32_t count = 0;
        std::int64_t bytes = 0;
    };
    std::string cacheDir_;
    Store& store_;
    bool live_;
    std::map<Key, SegmentRecord> segments_;
    std::map<std::int64_t, std::map<std::string, std::int64_t>> trackDurations_;
    std::map<std::pair<std::int64_t, std::string>, SegmentRecord> latest_;
    std::map<std::string, FileRef> fileRefs_;
    std::map<std::string, std::string> digests_;
    std::map<std::string, std::string> known_;
    std::int64_t totalBytes_ = 0;
    std::set<std::pair<std::int64_t, std::string>> gaps_;
    std::vector<SegmentRecord> unsaved_;
    std::int64_t unsavedSince_ = 0;
    std::set<std::string> synced_;  // flushed, or to be by `flush`
    std::vector<std::string> unflushed_;
};

// Forces a file's data to disk. Throws std::system_error.
void syncFile(const std::string& path);
// The same for several files at once.
void syncFiles(const std::vector<std::string>& paths);

}  // namespace quarn::media
