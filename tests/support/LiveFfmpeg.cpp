/*
 * Runs ffmpeg to republish a media fixture's playlist as a live HLS or DASH stream into "live"
 * under an nginx root. The constructor builds the command line from LiveSettings and starts it as
 * a child process that logs next to that root. ready waits for a later segment file, kill signals
 * ffmpeg's process group and waits for it to end, and url names the playlist or manifest that
 * nginx serves.
 */
#include "support/LiveFfmpeg.h"

#include <csignal>
#include <filesystem>
#include <vector>

#include "support/MediaFixtures.h"
#include "support/Nginx.h"
#include "support/WaitFor.h"

namespace quarn::test {

namespace fs = std::filesystem;

LiveFfmpeg::LiveFfmpeg(const Nginx& nginx, LiveSettings settings)
    : nginx_(nginx), settings_(std::move(settings)) {
    const fs::path dir = nginx_.root() / "live";
    fs::create_directories(dir);
    std::vector<std::string> args{"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
    // A readRate above 1 reads the input that many times faster than real time; otherwise -re
    // paces it at real time.
    if (settings_.readRate > 1)
        args.insert(args.end(), {"-readrate", std::to_string(settings_.readRate)});
    else
        args.push_back("-re");
    args.insert(args.end(), {"-i", (mediaFixtures() / settings_.fixture / "all.m3u8").string()});
    // A seconds value of 0 or less publishes the whole input.
    if (settings_.seconds > 0) args.insert(args.end(), {"-t", std::to_string(settings_.seconds)});
    // Streams are copied, not re-encoded; video only unless audio is set.
    args.insert(args.end(), {"-c", "copy", "-map", "0:v"});
    if (settings_.audio) args.insert(args.end(), {"-map", "0:a"});
    const std::string window = std::to_string(settings_.window);
    if (settings_.format == LiveFormat::hls) {
        // Segments leaving the list are deleted, and each gets a date-time tag; extra flags are
        // joined with "+".
        std::string flags = "delete_segments+program_date_time";
        if (!settings_.hlsFlags.empty()) flags += "+" + settings_.hlsFlags;
        args.insert(args.end(),
                    {"-f", "hls", "-hls_time", settings_.segmentTime, "-hls_list_size", window, "-hls_flags",
                     flags, "-hls_segment_filename", (dir / "s%d.ts").string(), (dir / "v.m3u8").string()});
    } else {
        args.insert(args.end(),
                    {"-tag:v", "avc1", "-tag:a", "mp4a", "-f", "dash", "-seg_duration", "2", "-window_size",
                     window, "-use_template", "1", "-use_timeline", "1", "-adaptation_sets",
                     settings_.audio ? "id=0,streams=v id=1,streams=a" : "id=0,streams=v"});
        if (!settings_.timeUrl.empty()) args.insert(args.end(), {"-utc_timing_url", settings_.timeUrl});
        args.push_back((dir / "m.mpd").string());
    }
    ffmpeg_ = std::make_unique<ChildProcess>(args, (nginx_.root().parent_path() / "ffmpeg.log").string());
}

bool LiveFfmpeg::ready() const {
    // HLS segments are numbered from 0 by "s%d", so s2.ts is the third; waits at most 30 s.
    const fs::path third =
        nginx_.root() / "live" / (settings_.format == LiveFormat::hls ? "s2.ts" : "chunk-stream0-00002.m4s");
    return waitFor([&] { return fs::exists(third); }, std::chrono::seconds(30));
}

void LiveFfmpeg::kill() {
    // The whole group is killed, then the wait is bounded at 30 s.
    signalGroup(ffmpeg_->pid(), SIGKILL);
    waitFor([&] { return !ffmpeg_->running(); }, std::chrono::seconds(30));
}

std::string LiveFfmpeg::url() const {
    return nginx_.url(settings_.format == LiveFormat::hls ? "/live/v.m3u8" : "/live/m.mpd");
}

}  // namespace quarn::test
