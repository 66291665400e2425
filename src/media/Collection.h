#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "media/Aes128.h"
#include "media/MediaInput.h"
#include "media/Store.h"
#include "media/TaskRecord.h"

namespace quarn {
class Options;
}

// Collections: media downloads without a manifest, whose input plan lists
// the tracks and their segment URLs. Worker thread only.
namespace quarn::media {

class Transport;

// The track for one option value ("best", "none" or a track id) among the
// tracks whose type is in `types`; null for "none" or when nothing fits
// "best". Any other value that names no such track throws Failure
// (selection) "Requested media track is unavailable: " and the value.
const Track* selectTrack(const std::vector<Track>& tracks, const std::vector<std::string>& types,
                         const std::string& choice);

struct CollectionInspection {
    std::vector<Track> tracks;  // in plan order
    std::vector<std::string> types;
    std::int64_t durationMs = 0;
};

// Reads the head of every track when the plan has two or more tracks of one
// URL each and no subtitles. Nothing when the plan does not qualify or one
// track cannot be read (logged at debug level).
std::optional<CollectionInspection> inspectCollection(const InputPlan& plan, Transport& transport);

// The time a media file covers as its demuxer reads it, in milliseconds: the
// longest of its streams from the first packet's start to the last one's end.
std::int64_t demuxedDurationMs(const std::string& path, const std::string& type,
                               const std::atomic<bool>& stop);

// The AES-128 IV of the `index`-th URL of a track: its own IV from the plan,
// else its media sequence number counted from the track's first one.
AesBlock collectionIv(const InputTrack& track, std::size_t index);

// What the collection path needs from the media session.
class CollectionHost {
public:
    virtual ~CollectionHost() = default;
    virtual TaskRecord snapshot() = 0;
    // Stores the record and hands it to the task.
    virtual void saveTask(const TaskRecord& record) = 0;
    virtual void saveTracks(const std::vector<Track>& tracks) = 0;
    // Commits a segment to the cache index and updates the recorded totals.
    virtual void commitSegment(const SegmentRecord& segment) = 0;
    // The run ends paused for the user's track choice.
    virtual void awaitSelection() = 0;
    virtual void finalise() = 0;
};

// Probes the tracks of the plan, lists them, applies the track choice and
// then pauses for the user or downloads and commits every segment of the
// chosen tracks before finalising.
void probeCollection(const Options& options, Transport& transport, const std::atomic<bool>& stop,
                     CollectionHost& host);

}  // namespace quarn::media
