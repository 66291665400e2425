/*
 * Publishes a growing live HLS playlist under "/live/" of an nginx root: the constructor lists
 * four segments at once, then a thread lists one more each interval up to the clamped count,
 * rewriting the whole playlist each time. Segment files are copied from the media fixtures the
 * first time they are listed. For "rec_live_split" a fixed master playlist points at video and
 * audio playlists built from the fixture's own durations.
 */
#include "support/LivePlaylist.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "support/MediaFixtures.h"
#include "support/Nginx.h"
#include "support/TempDir.h"

namespace quarn::test {

namespace fs = std::filesystem;

namespace {

// Segments each fixture holds, 20 for any other name; the count is clamped to it, so no listed
// segment lies past the fixture's end.
int livePlaylistSegments(const std::string& fixture) {
    if (fixture == "rec_live_small") return 10;
    if (fixture == "rec_live_split") return 30;
    return fixture == "rec_live_long" ? 40 : 20;
}

}  // namespace

LivePlaylist::LivePlaylist(const Nginx& nginx, std::chrono::milliseconds interval, int count, bool endList,
                           int window)
    : LivePlaylist(nginx, LivePlaylistSettings{interval, count, endList, window}) {}

LivePlaylist::LivePlaylist(const Nginx& nginx, LivePlaylistSettings settings)
    : nginx_(nginx),
      window_(settings.window),
      fixture_(settings.fixture),
      missing_(settings.missing),
      changeAt_(settings.changeAt),
      changedFixture_(settings.changedFixture),
      restarted_(settings.restarted),
      audioStopsAt_(settings.audioStopsAt),
      videoStopsAt_(settings.videoStopsAt) {
    const auto interval = settings.interval;
    const bool endList = settings.endList;
    int count = std::min(settings.count, livePlaylistSegments(fixture_));
    // Restarted, the changed fixture is numbered from changeAt, so it allows its own count plus
    // changeAt; otherwise it bounds the count alone. Example: "rec_live_small" (10) at changeAt 6
    // gives 16 restarted, 10 not.
    if (changeAt_ >= 0)
        count = std::min(count, livePlaylistSegments(changedFixture_) + (restarted_ ? changeAt_ : 0));
    fs::create_directories(nginx_.root() / "live");
    if (fixture_ == "rec_live_split")
        std::ofstream(nginx_.root() / "live" / "index.m3u8")
            << "#EXTM3U\n#EXT-X-VERSION:3\n"
               "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",NAME=\"main\",DEFAULT=YES,AUTOSELECT=YES,"
               "URI=\"audio.m3u8\"\n"
               "#EXT-X-STREAM-INF:BANDWIDTH=1000000,RESOLUTION=640x360,AUDIO=\"aud\"\nvideo.m3u8\n";
    // With a count of four or fewer this is also the last publish, so the end marker goes here.
    publish(std::min(4, count), endList && count <= 4);
    thread_ = std::thread([this, interval, count, endList, startsWhenAsked = settings.startsWhenAsked] {
        const auto asked = [this] {
            for (const auto& request : nginx_.requests())
                if (request.uri == "/live/index.m3u8") return true;
            return false;
        };
        const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        // Waits in 20 ms steps for the master playlist to be requested, for at most 120 s.
        while (startsWhenAsked && !stop_ && std::chrono::steady_clock::now() < bound && !asked())
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Step n adds segment n-1; the 20 ms slices let the destructor's stop_ end a wait quickly.
        for (int n = 5; n <= count && !stop_; ++n) {
            const auto next = std::chrono::steady_clock::now() + interval;
            while (!stop_ && std::chrono::steady_clock::now() < next)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (!stop_) publish(n, endList && n == count);
        }
    });
}

LivePlaylist::~LivePlaylist() {
    stop_ = true;
    // The thread uses this object, so it must end before the members are destroyed.
    thread_.join();
}

std::string LivePlaylist::url() const {
    return nginx_.url("/live/index.m3u8");
}

// Lists segments [max(0, count - window), count); the playlist is replaced whole.
void LivePlaylist::publish(int count, bool last) {
    // A rendition past its stop is no longer rewritten, so it stays live without an end marker.
    if (fixture_ == "rec_live_split") {
        // Stopped: left as it was, neither rewritten nor ended.
        if (videoStopsAt_ < 0 || count <= videoStopsAt_) publishRendition("v", "video.m3u8", count, last);
        if (audioStopsAt_ < 0 || count <= audioStopsAt_) publishRendition("a", "audio.m3u8", count, last);
        return;
    }
    // Example: window 10 and count 14 give first 4, listing v4.ts to v13.ts under
    // EXT-X-MEDIA-SEQUENCE:4.
    const int first = std::max(0, count - window_);
    std::string text =
        "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:" + std::to_string(first) +
        "\n";
    for (int n = first; n < count; ++n) {
        const bool changed = changeAt_ >= 0 && n >= changeAt_;
        // The changed encoding's segments are served under names of their own.
        const std::string name = (changed ? "c" : "v") + std::to_string(n) + ".ts";
        // Restarted at changeAt 6, segment 8 is c8.ts, copied from the changed fixture's v2.ts.
        const std::string source = "v" + std::to_string(changed && restarted_ ? n - changeAt_ : n) + ".ts";
        // A segment in missing_ is listed but never copied, so nginx answers 404 for it.
        if (!missing_.count(n) && !fs::exists(nginx_.root() / "live" / name))
            fs::copy_file(mediaFixtures() / (changed ? changedFixture_ : fixture_) / source,
                          nginx_.root() / "live" / name);
        // The marker appears only while segment changeAt is still in the window.
        if (restarted_ && n == changeAt_) text += "#EXT-X-DISCONTINUITY\n";
        text += "#EXTINF:2.000000,\n" + name + "\n";
    }
    if (last) text += "#EXT-X-ENDLIST\n";
    // The rename replaces the playlist in one step, so nginx never serves it half-written.
    const auto temporary = nginx_.root() / "live" / "index.tmp";
    std::ofstream(temporary) << text;
    fs::rename(temporary, nginx_.root() / "live" / "index.m3u8");
}

void LivePlaylist::publishRendition(const std::string& prefix, const std::string& playlist, int count,
                                    bool last) {
    // The fixture's own durations: the audio's segments are not all 2 s.
    std::vector<std::string> durations;
    // The nth EXTINF line gives segment n its duration, and the listing stops at the fixture's
    // end.
    std::istringstream lines(readFile(mediaFixtures() / fixture_ / (prefix + ".m3u8")));
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("#EXTINF:")) durations.push_back(line);
    const int first = std::max(0, count - window_);
    std::string text =
        "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:" + std::to_string(first) +
        "\n";
    for (int n = first; n < count && n < static_cast<int>(durations.size()); ++n) {
        const std::string name = prefix + std::to_string(n) + ".ts";
        if (!fs::exists(nginx_.root() / "live" / name))
            fs::copy_file(mediaFixtures() / fixture_ / name, nginx_.root() / "live" / name);
        text += durations[static_cast<std::size_t>(n)] + "\n" + name + "\n";
    }
    if (last) text += "#EXT-X-ENDLIST\n";
    const auto temporary = nginx_.root() / "live" / (playlist + ".tmp");
    std::ofstream(temporary) << text;
    fs::rename(temporary, nginx_.root() / "live" / playlist);
}

}  // namespace quarn::test
