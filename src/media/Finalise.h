#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/OpenBeneath.h"
#include "core/WriterLock.h"
#include "media/RemuxInput.h"
#include "media/Store.h"

namespace quarn::media {

struct OutputOptions {
    std::string format;  // "media-format"
    bool wantVideo = true;
    bool wantAudio = true;
    bool wantSubtitles = true;
    bool rangeRequested = false;  // "media-start-time" or "media-end-time" above 0
    bool startRequested = false;  // "media-start-time" above 0
    // "media-end-time" above 0: the tracks end where the first of them
    // does. A range with only a start keeps everything to the end.
    bool endRequested = false;
    // Tracks whose presentation goes on past the last segment taken (an end
    // time before its end): what runs on from that segment is not recorded.
    std::set<std::string> goesOnPastEnd;
    bool allowOverwrite = false;
    bool autoRename = true;    // "auto-file-renaming": a name taken meanwhile gives way to the next free one
    bool parentheses = false;  // "auto-file-renaming-style" "parentheses"
    // The download directory ("dir", absolute): the output's directories below
    // it are reached without following a link (core/OpenBeneath.h). Empty:
    // the directory above the output, as named.
    std::string directory;
    // The output's name was not typed by the user (core/CallerPaths.h): a
    // link or another's hard link at it is taken.
    bool picked = true;
};

// Opens (with `create`, making what is missing) the directory `output` lies
// in, beneath `directory` as `OutputOptions::directory` says.
std::error_code openOutputDirectory(const std::string& directory, const std::string& output, bool create,
                                    Directory& opened);

// Whether a file stands at `staging` (a leaf in `dir`) that the download
// whose cache folder is `workDir` did not make there: someone else's, never
// to be written or removed.
bool stagingTakenByAnother(const Directory& dir, const std::string& staging, const std::string& workDir);

// Whether the file at the output `publication` names (a leaf in `dir`) may
// be the one it published: its size, and the file itself as the row
// recorded it. A row that recorded a content digest instead is left to
// `Finaliser::publishedEarlier` to read the file for.
bool mayHoldPublication(const Directory& dir, const Publication& publication);

// Turns the committed segments of one download into its output file and
// publishes it crash-safely: the staging file is flushed, its publication
// recorded, renamed without replacing (unless overwriting is allowed) and
// the directory flushed, so that a kill leaves no output or a whole one and
// the next run completes what was recorded. The staging file and the output
// are reached through their directory, opened once: a directory swapped for
// a link meanwhile redirects neither. Worker thread only.
class Finaliser {
public:
    // `workDir` is the download's cache folder, named by its GID.
    Finaliser(Store& store, std::string output, std::string workDir, OutputOptions options,
              const std::atomic<bool>& stop);

    std::string staging() const;
    // Remuxes into the staging file; its path. With a `board`, `segments`
    // are those planned, read as they are committed there, and what
    // `verifySegments` checks is left to the caller.
    std::string buildOutput(const std::vector<SegmentRecord>& segments, std::int64_t duration, bool live,
                            bool collection, SegmentBoard* board = nullptr);
    // Throws as `buildOutput` would before it remuxes: a cached file that is
    // not what was committed, a transport stream segment cut inside a packet.
    void verifySegments(const std::vector<SegmentRecord>& segments, bool live);
    // Builds (unless `alreadyBuilt`: the staging file `buildOutput` made is it),
    // records and publishes; the publication (its output the name it was
    // published under), left pending when a stop request arrived after it
    // was recorded.
    Publication finalise(std::int64_t duration, bool live, bool collection, bool alreadyBuilt = false);
    // Removes a staging file that will not be published.
    void discardStaging() noexcept;
    // The publication recorded of this download when its output holds it
    // (its rename happened), the staging file gone; else none, and nothing
    // is changed.
    std::optional<Publication> publishedEarlier();
    // Completes an interrupted publication; none when the run must finalise.
    std::optional<Publication> recoverFinalisation();
    // Removes the cache folder and the rows of a published download.
    void cleanUp();

    // Set by `buildOutput` when a track's codec parameters changed midway:
    // the output ends there, and this says what was left out.
    std::optional<std::string> incomplete;

    // Called after the publication row was written (tests kill the process here).
    std::function<void()> afterPublicationRow;

    // Digests of cached files taken from their bytes as they arrived in this
    // run, by path: such a file is not read again to be checked. Files an
    // earlier run left are.
    std::map<std::string, std::string> verified;

    // Live tracks whose playlist stopped moving without an end marker while
    // the others went on: the recording does not end where they do.
    std::set<std::string> stoppedTracks;

private:
    using PeriodKey = std::pair<std::int64_t, std::int64_t>;
    using Periods = std::map<PeriodKey, std::map<std::string, std::vector<SegmentRecord>>>;
    // The segments grouped by period (and HLS run) and track, and the
    // earliest HLS start; with `check`, the files verified first.
    Periods prepare(const std::vector<SegmentRecord>& segments, bool live, bool check, std::int64_t& hlsBase);
    const Directory& directory();
    // The staging file, open for writing and locked; throws when it cannot be made.
    int makeStaging();
    void publish(const Publication& publication);
    void publishFree(Publication& publication);
    // Whether the file `path` names in the directory holds what was published.
    bool matches(const Publication& publication, const std::string& path);
    void removeStaging(std::error_code& error);

    Store& store_;
    std::string output_;
    std::string workDir_;
    OutputOptions options_;
    const std::atomic<bool>& stop_;
    Directory directory_;
    // The staging file, held from its making until it is published.
    WriterLock stagingLock_;
};

}  // namespace quarn::media
