/*
 * Locates the media fixtures, building them on first use, and cuts a transport stream into a
 * playlist whose two segments split an audio PES packet. mediaFixtures runs its setup once per
 * process, and across processes a file lock serializes the build, so one process makes the
 * fixtures while the others wait.
 */
#include "support/MediaFixtures.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <mutex>
#include <stdexcept>

#include "support/TempDir.h"

namespace quarn::test {

namespace {

// Holds an exclusive lock on a file while it lives.
class FileLock {
public:
    explicit FileLock(const std::filesystem::path& path)
        : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
        // The flock is released when the destructor closes the descriptor.
        if (fd_ < 0 || ::flock(fd_, LOCK_EX) != 0) throw std::runtime_error("cannot lock " + path.string());
    }
    ~FileLock() { ::close(fd_); }

private:
    int fd_;
};

}  // namespace

const std::filesystem::path& mediaFixtures() {
    static std::once_flag once;
    static std::filesystem::path path;
    std::call_once(once, [] {
        // Without ffmpeg the path stays empty, and every later call returns it empty.
        if (std::system("command -v ffmpeg >/dev/null 2>&1") != 0) return;
        // Every test runs in a process of its own under ctest: the fixtures
        // are made once per version of the script, in the build tree, and
        // the first process makes them while the others wait.
        const std::filesystem::path script =
            std::filesystem::path(TOVRELL_SOURCE_DIR) / "tests/support/make_media_fixtures.sh";
        // The hash of the script's contents names the directory, so an edited script gets a fresh
        // one.
        const std::string version = std::to_string(std::hash<std::string>{}(readFile(script)));
        const auto root = std::filesystem::path(TOVRELL_BINARY).parent_path() / "media-fixtures";
        std::filesystem::create_directories(root);
        FileLock lock(root / "lock");
        const auto dir = root / version;
        // A directory without the .complete marker is removed and built again.
        if (!std::filesystem::exists(dir / ".complete")) {
            std::filesystem::remove_all(dir);
            const std::string command = "bash '" + script.string() + "' '" + dir.string() + "'";
            if (std::system(command.c_str()) != 0) throw std::runtime_error("make_media_fixtures.sh failed");
        }
        path = dir;
    });
    return path;
}

std::size_t insideAudioPes(const std::string& ts, std::size_t from) {
    // Starts at the first packet boundary at or after from: from 190 begins at 376.
    for (std::size_t at = (from + 187) / 188 * 188; at + 188 <= ts.size(); at += 188) {
        const auto* p = reinterpret_cast<const unsigned char*>(ts.data() + at);
        const unsigned control = p[3] >> 4 & 3;
        // The payload follows the 4-byte header, plus the adaptation field's length byte and body
        // when that field is present.
        const std::size_t body = 4 + (control & 2 ? 1 + p[4] : 0);
        if (p[0] != 0x47 || !(p[1] & 0x40) || !(control & 1) || body + 6 > 188) continue;
        // The PES length counts the bytes after its 6-byte header, so the PES runs on when length
        // + 6 exceeds what is left after body.
        const std::size_t length = std::size_t(p[body + 4]) << 8 | p[body + 5];
        if (p[body] == 0 && p[body + 1] == 0 && p[body + 2] == 1 && (p[body + 3] & 0xE0) == 0xC0 &&
            length + 6 > 188 - body)
            return at + 188;
    }
    return std::string::npos;
}

bool writeSpanningPlaylist(const std::filesystem::path& folder) {
    const std::string ts =
        readFile(mediaFixtures() / "rec_ts" / "v0.ts") + readFile(mediaFixtures() / "rec_ts" / "v1.ts");
    // The search starts halfway through the joined stream, so a.ts holds at least that half.
    const std::size_t cut = insideAudioPes(ts, ts.size() / 2);
    if (cut == std::string::npos) return false;
    std::filesystem::create_directories(folder);
    writeFile(folder / "a.ts", ts.substr(0, cut));
    writeFile(folder / "b.ts", ts.substr(cut));
    writeFile(folder / "all.m3u8",
              "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-PLAYLIST-TYPE:VOD\n"
              "#EXTINF:2.0,\na.ts\n#EXTINF:2.0,\nb.ts\n#EXT-X-ENDLIST\n");
    return true;
}

}  // namespace quarn::test
