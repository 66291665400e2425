#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "media/Store.h"

namespace quarn::media {

struct OutputOptions {
    std::string format;  // "media-format"
    bool wantVideo = true;
    bool wantAudio = true;
    bool wantSubtitles = true;
    bool rangeRequested = false;  // "media-start-time" or "media-end-time" above 0
    bool allowOverwrite = false;
    bool autoRename = true;    // "auto-file-renaming": a name taken meanwhile gives way to the next free one
    bool parentheses = false;  // "auto-file-renaming-style" "parentheses"
};

// Turns the committed segments of one download into its output file and
// publishes it crash-safely: the staging file is flushed, its publication
// recorded, renamed without replacing (unless overwriting is allowed) and
// the directory flushed, so that a kill leaves no output or a whole one and
// the next run completes what was recorded. Worker thread only.
class Finaliser {
public:
    // `workDir` is the download's cache folder, named by its GID.
    Finaliser(Store& store, std::string output, std::string workDir, OutputOptions options,
              const std::atomic<bool>& stop);

    std::string staging() const;
    // Remuxes into the staging file; its path.
    std::string buildOutput(const std::vector<SegmentRecord>& segments, std::int64_t duration, bool live,
                            bool collection);
    // Builds, records and publishes; the publication (its output the name it
    // was published under), left pending when a stop request arrived after
    // it was recorded.
    Publication finalise(std::int64_t duration, bool live, bool collection);
    // Completes an interrupted publication; none when the run must finalise.
    std::optional<Publication> recoverFinalisation();
    // Removes the cache folder and the rows of a published download.
    void cleanUp();

    // Set by `buildOutput` when a track's codec parameters changed midway:
    // the output ends there, and this says what was left out.
    std::optional<std::string> incomplete;

    // Called after the publication row was written (tests kill the process here).
    std::function<void()> afterPublicationRow;

private:
    void publishFree(Publication& publication);

    Store& store_;
    std::string output_;
    std::string workDir_;
    OutputOptions options_;
    const std::atomic<bool>& stop_;
};

// Renames `staging` onto `output` and flushes both the file and the directory.
void publish(const std::string& staging, const std::string& output, bool allowOverwrite);
bool fileMatches(const Publication& publication, const std::string& path,
                 const std::atomic<bool>* stop = nullptr);

}  // namespace quarn::media
