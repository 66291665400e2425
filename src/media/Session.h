#pragma once

#include <memory>
#include <string>

namespace quarn {
class Options;
}

namespace quarn::media {

struct Control;

// One run of an HLS or DASH recording on the media worker thread (the
// worker's `SessionBody`): opens the presentation, chooses its tracks, takes
// every segment of the chosen tracks into the cache and the store, and
// finalises the output once the presentation, its requested part or a live
// recording's finish request is reached. A stop leaves everything for the
// next run, which resumes from what was committed. Throws a Failure whose
// kind tells the task how the run failed; a live recording that cannot go on
// (or a finish with nothing recorded) ends "paused" with its message instead.
// What makes two recordings the same one: the source and what is chosen of
// it. The output format is left out: choosing another one after the format
// was refused must not throw the recorded segments away.
std::string presentationText(const std::string& url, const Options& options);

// A file in a download's cache folder while no run is in it: a folder
// without it, which no process holds locked, is a killed run's.
std::string runEndedMark(const std::string& mediaDir, const std::string& gid);

// Completes a run whose output the recording `recording` of the same
// source, killed before it removed its cache, already published there: the
// Control's record says so and that recording's cache and rows are removed.
// False, with nothing changed, when its output does not hold what it
// published or another process holds it.
bool completePublished(const Options& options, const std::string& recording, const std::string& mediaDir,
                       const std::shared_ptr<Control>& control);

void runSession(std::shared_ptr<Options> options, const std::string& url, const std::string& gid,
                const std::string& mediaDir, const std::shared_ptr<Control>& control);

}  // namespace quarn::media
