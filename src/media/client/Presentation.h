#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "media/client/ClientFetch.h"

// The program's own HLS and DASH client. A Presentation is a plain object on
// the media worker thread: it reads the manifest and playlists through a
// Fetcher, offers groups (adaptation sets, HLS renditions) with their
// qualities, and hands out each selected group's segments one at a time.
// Segments themselves are fetched by the caller.
namespace quarn::media::client {

struct Quality {
    std::string mime, codecs, id, playlistUrl;
    int width = 0, height = 0;
    std::int64_t bandwidth = 0;
    int fpsNum = 0, fpsDen = 0;
    int sampleRate = 0, channels = 0;
    bool unusable = false;
    std::string audioGroup;  // HLS variants: the GROUP-ID of the audio renditions that go with it
    std::string failure;     // why the quality's playlist could not be read; empty when it was
};

struct Group {
    int index = 0;
    std::int64_t numericId = 0;  // DASH AdaptationSet@id (its position when absent); HLS the index
    std::string language;
    bool selectable = true;
    bool protectedContent = false;  // DRM or sample encryption the program cannot undo
    std::string rendition;          // HLS renditions: "audio", "subtitle" or "video"; empty otherwise
    std::string renditionGroup;     // HLS renditions: their GROUP-ID
    std::vector<Quality> qualities;
};

struct Location {
    std::string mediaUrl;
    std::int64_t first = 0, last = -1;  // last -1: to the end
    std::string initUrl;                // empty: no separate initialisation
    std::int64_t initFirst = 0, initLast = -1;
    std::string keyUrl;  // empty: clear
    std::array<std::uint8_t, 16> iv{};
    int encryption = 0;  // 0 clear, 1 AES-128 whole segment, 2 sample encryption or an unusable key format
    std::int64_t discontinuity = 0;
};

struct Segment {
    Location where;
    std::int64_t number = 0;                // HLS media sequence number, DASH $Number$
    std::int64_t start = 0, timescale = 1;  // start / timescale seconds; DASH: media time, offset included
    std::int64_t durationMs = 0;
    // False for a live segment that just left the playlist, offered because
    // it was never taken: the server may still have it.
    bool listed = true;
};

enum class Next {
    Segment,   // `out` holds the group's next segment
    NotReady,  // nothing yet: refresh and ask again after minWaitMs()
    End,       // the group has no more segments (see stalled())
    Dropped,   // segments left the live window unseen (droppedFromWindow()); ask again
};

struct OpenOptions {
    const Clock* clock = nullptr;  // the system clock when null
    // Resuming a live recording: start at the oldest segment still offered
    // instead of near the live edge.
    bool liveFromOldest = false;
};

class Presentation {
public:
    // Fetches the manifest (and, for HLS, the media playlists of a master)
    // and reads it. Throws ManifestError, or what the Fetcher throws.
    static std::unique_ptr<Presentation> open(Fetcher& fetcher, const std::string& url,
                                              OpenOptions options = {});
    virtual ~Presentation() = default;

    virtual bool hls() const = 0;
    virtual bool dynamic() const = 0;
    virtual std::int64_t durationMs() const = 0;  // 0 for live

    virtual std::size_t periodCount() const { return 1; }
    virtual std::size_t period() const { return 0; }
    virtual std::int64_t periodStartMs() const { return 0; }
    bool lastPeriod() const { return period() + 1 >= periodCount(); }
    // Moves to the next period; groups() describes it and nothing is selected.
    virtual void nextPeriod() {}

    const std::vector<Group>& groups() const { return groups_; }
    // Throws ManifestError when the group or quality does not exist or the
    // quality is unusable.
    virtual void select(int group, int quality) = 0;
    virtual void deselect(int group) = 0;
    virtual std::pair<std::int64_t, std::int64_t> presentationTimeOffset(int group) const = 0;

    // The initialisation data of a selected group at its current position.
    // HLS without EXT-X-MAP: the first segment itself (initIsMedia()).
    virtual std::optional<Location> initSegment(int group) = 0;
    virtual bool initIsMedia(int group) const = 0;

    virtual void seek(int group, double seconds) = 0;
    // On demand, HLS: the segments listed before the one next() gives,
    // nearest first, gaps left out. A reader of the whole stream read them
    // before it, with the parameter sets they carry.
    virtual std::vector<Segment> earlierSegments(int) { return {}; }
    // DASH live resume: every selected group continues with the segment that
    // starts at `ms` (period start included). False when that lies before
    // what the server still offers.
    virtual bool startLiveAt(std::int64_t ms) = 0;
    // HLS live resume: continue after segment `number` when the first listed
    // entry not below it is `number` or `number + 1`.
    virtual bool continueAfter(int group, std::int64_t number) = 0;

    // The group's next segment; does not move on.
    virtual Next next(int group, Segment& out) = 0;
    // The segment next() gave was taken: move on.
    virtual void advance(int group) = 0;
    // The segment next() gave was given up (the server never had it): move
    // on without counting it as a sign that the source is alive.
    virtual void skip(int group) { advance(group); }
    // The segment next() gave was not on the server (live 404): it is asked
    // for again after the next reload, or counted as dropped once it left the
    // window or failed repeatedly.
    virtual void missing(int group) = 0;
    // No more segments wanted from the group.
    virtual void done(int group) = 0;
    // An on-demand group's segments from the one next() gives to its end, as
    // next() and advance() would give them one by one; none when live or
    // not selected.
    virtual std::optional<std::vector<Segment>> planned(int group) = 0;
    // Up to `n` segments after the one next() gives, as far as they are known
    // (and, live, out) now; never more than `n` are made.
    std::vector<Location> upcoming(int group, std::size_t n) { return ahead(group, n, false); }
    // The same starting with the one next() gives: what a prefetch starts.
    virtual std::vector<Location> ahead(int group, std::size_t n, bool includeNext) = 0;

    // Live: reloads what is due (playlists, the MPD).
    virtual void refresh() = 0;
    // Milliseconds until something may change (a reload or a segment coming
    // into the window); 0 when there is no reason to wait.
    virtual std::int64_t minWaitMs() = 0;
    virtual std::int64_t droppedFromWindow(int group) const = 0;
    // A live playlist or manifest stopped moving without an end marker.
    bool stalled() const { return !stalledGroups_.empty(); }
    // The group's End came from its live playlist (or the manifest) that
    // stopped moving without an end marker.
    bool stalled(int group) const { return stalledGroups_.count(group) > 0; }

protected:
    void markStalled(int group) { stalledGroups_.insert(group); }

    std::vector<Group> groups_;

private:
    std::set<int> stalledGroups_;
};

}  // namespace quarn::media::client
