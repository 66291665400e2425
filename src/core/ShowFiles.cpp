#include "core/ShowFiles.h"

#include <fmt/format.h>

#include <libtorrent/torrent_info.hpp>

#include "bt/TorrentInput.h"
#include "core/Error.h"
#include "core/FileHelpers.h"
#include "core/Options.h"
#include "core/TaskFactory.h"
#include "core/Text.h"
#include "core/Uri.h"
#include "ed2k/Link.h"
#include "http/Metalink.h"

namespace quarn {
namespace {

std::string sizeText(std::int64_t bytes) {
    return fmt::format("{} ({})", bytes, formatSize(bytes));
}

// Indexes count every file, pad files too, as "select-file" and
// "bt-file-priority" do; pad files are not shown.
std::string listTorrent(const std::string& label, const std::string& bytes) {
    const lt::add_torrent_params params = bt::loadTorrent(bytes);
    const lt::torrent_info& info = *params.ti;
    const lt::file_storage& files = info.files();
    std::string text = fmt::format("Torrent: {}\n", printable(label));
    text += fmt::format("Name: {}\n", printable(info.name()));
    text += fmt::format("Info hash: {}\n", bt::infoHashText(info.info_hashes()));
    text += fmt::format("Piece length: {}\n", sizeText(info.piece_length()));
    text += fmt::format("Piece count: {}\n", info.num_pieces());
    // What the files hold; padding is no file of the torrent's.
    std::int64_t total = 0;
    for (lt::file_index_t i : files.file_range())
        if (!files.pad_file_at(i)) total += files.file_size(i);
    text += fmt::format("Total length: {}\n", sizeText(total));
    text += fmt::format("{:>6} {:>16}  {}\n", "index", "size", "path");
    for (lt::file_index_t i : files.file_range()) {
        if (files.pad_file_at(i)) continue;
        text += fmt::format("{:>6} {:>16}  {}\n", static_cast<int>(i) + 1, files.file_size(i),
                            printable(files.file_path(i)));
    }
    return text;
}

std::string listMetalink(const std::string& label, const std::string& document) {
    const auto entries = metalink::parse(document);
    std::string text = fmt::format("Metalink: {}\n", printable(label));
    text += fmt::format("{:>6} {:>16} {:>8}  {}\n", "index", "size", "mirrors", "path");
    int index = 0;
    for (const auto& entry : entries) {
        text += fmt::format("{:>6} {:>16} {:>8}  {}\n", ++index,
                            entry.size < 0 ? std::string("unknown") : std::to_string(entry.size),
                            entry.urls.size(), printable(entry.name));
        // The mirrors in the order they are tried, under the path column.
        for (const auto& url : entry.urls) text += fmt::format("{:34}- {}\n", "", redactUri(printable(url)));
    }
    return text;
}

// The local file a URI names, as the task factory finds it; nothing for
// anything that would have to be fetched.
std::optional<std::string> localFile(const std::string& uri) {
    if (bt::isMagnetLink(uri) || ed2k::isLink(uri)) return std::nullopt;
    if (pathExists(uri) || namesLocalDocument(uri)) return uri;
    auto parsed = parseUri(uri);
    if (parsed && parsed->scheme == "file") {
        std::string path = percentDecode(parsed->path);
        if (pathExists(path)) return path;
    }
    return std::nullopt;
}

// `kind` is what the option naming the file says it is; a URI's file is
// judged as a download of it would be.
std::string listFile(const std::string& path, std::optional<DocumentKind> kind = std::nullopt) {
    auto content = readDocumentFile(path);
    switch (kind ? *kind : documentKind(path, content)) {
        case DocumentKind::Torrent:
            return listTorrent(path, content);
        case DocumentKind::Manifest:
            failLocalManifest(path);
        case DocumentKind::Metalink:
            break;
    }
    return listMetalink(path, content);
}

}  // namespace

std::string showFiles(const Options& options, const std::vector<std::string>& uris) {
    // With "torrent-file" the command-line URIs are its web seeds.
    if (!options.isEmpty("torrent-file")) return listFile(options.get("torrent-file"), DocumentKind::Torrent);
    std::vector<std::string> parts;
    if (!options.isEmpty("metalink-file"))
        parts.push_back(listFile(options.get("metalink-file"), DocumentKind::Metalink));
    for (const std::string& uri : uris) {
        auto path = localFile(uri);
        if (!path) {
            std::string what = bt::isMagnetLink(uri) ? std::string("a magnet link")
                               : ed2k::isLink(uri)   ? std::string("an eD2k link")
                                                     : redactUri(printable(uri));
            fail(ErrorCode::BadInput, "--show-files lists local torrent and Metalink files only, not {}",
                 what);
        }
        parts.push_back(listFile(*path));
    }
    if (parts.empty()) fail(ErrorCode::BadInput, "--show-files needs a torrent or Metalink file");
    return join(parts, "\n");
}

}  // namespace quarn
