#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace quarn::test {

enum class TorrentVersion { V1, V2, Hybrid };

struct TorrentFile {
    // A multi-file torrent's paths all begin with its name: "name/dir/a.bin".
    std::string path;
    std::int64_t length = 0;
};

struct TorrentLayout {
    std::vector<TorrentFile> files;
    TorrentVersion version = TorrentVersion::Hybrid;
    // v1 only: pad files that align every file to a piece (v2 and hybrid always align).
    bool padFiles = false;
    int pieceSize = 16384;
    std::vector<std::pair<std::string, int>> trackers;  // URL and tier
    std::vector<std::string> webSeeds;
    std::string comment;
    // Seconds since 1970; 0 leaves the date out, -1 takes the present time.
    std::int64_t creationDate = -1;
    // Set apart the content of torrents whose files have the same paths and lengths.
    std::string salt;
};

// The bytes the files of a test torrent hold; different per path and salt.
std::string torrentFileContent(const std::string& path, std::int64_t length, const std::string& salt = {});
// Writes the files under `dir`, hashes them with libtorrent and returns the
// bencoded torrent.
std::string makeTorrent(const std::filesystem::path& dir, const TorrentLayout& layout);

// The files below `dir` whose names are not hidden (libtorrent's part file
// is), relative to it; none when `dir` is missing.
std::set<std::string> visibleFilesUnder(const std::filesystem::path& dir);

}  // namespace quarn::test
