#include "support/Torrents.h"

#include <iterator>
#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/file_storage.hpp>
#include <stdexcept>

#include "support/TempDir.h"

namespace quarn::test {

std::string torrentFileContent(const std::string& path, std::int64_t length, const std::string& salt) {
    std::string content(static_cast<std::size_t>(length), '\0');
    const auto seed = static_cast<unsigned>(std::hash<std::string>{}(path + salt));
    // Without a salt, the bytes the tests have always had.
    const unsigned step = salt.empty() ? 31 : 31 + 2 * (seed % 97);
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * step + seed) & 0xff);
    return content;
}

std::string makeTorrent(const std::filesystem::path& dir, const TorrentLayout& layout) {
    lt::file_storage storage;
    for (const TorrentFile& file : layout.files) {
        std::filesystem::create_directories((dir / file.path).parent_path());
        writeFile(dir / file.path, torrentFileContent(file.path, file.length, layout.salt));
        storage.add_file(file.path, file.length);
    }
    lt::create_flags_t flags{};
    if (layout.version == TorrentVersion::V1) flags |= lt::create_torrent::v1_only;
    if (layout.version == TorrentVersion::V2) flags |= lt::create_torrent::v2_only;
    if (layout.padFiles) flags |= lt::create_torrent::canonical_files;
    lt::create_torrent torrent(storage, layout.pieceSize, flags);
    for (const auto& [url, tier] : layout.trackers) torrent.add_tracker(url, tier);
    for (const std::string& url : layout.webSeeds) torrent.add_url_seed(url);
    if (!layout.comment.empty()) torrent.set_comment(layout.comment.c_str());
    if (layout.creationDate >= 0) torrent.set_creation_date(static_cast<std::time_t>(layout.creationDate));
    lt::error_code ec;
    lt::set_piece_hashes(torrent, dir.string(), ec);
    if (ec) throw std::runtime_error("cannot hash the torrent's files: " + ec.message());
    std::string bytes;
    lt::bencode(std::back_inserter(bytes), torrent.generate());
    return bytes;
}

std::set<std::string> visibleFilesUnder(const std::filesystem::path& dir) {
    std::set<std::string> names;
    if (!std::filesystem::exists(dir)) return names;
    for (auto it = std::filesystem::recursive_directory_iterator(dir);
         it != std::filesystem::recursive_directory_iterator(); ++it) {
        if (it->path().filename().string().starts_with(".")) {
            if (it->is_directory()) it.disable_recursion_pending();
            continue;
        }
        if (!it->is_directory()) names.insert(it->path().lexically_relative(dir).string());
    }
    return names;
}

}  // namespace quarn::test
