/*
 * Turns URIs and local documents into downloads of the right kind. createTasks routes each URI
 * through routeOf: the first eD2k link, magnet link or local file decides the kind, while HTTP,
 * HTTPS and SFTP URIs gather as mirrors of one HTTP or media download. A local file is read whole
 * by readWholeFile and classified by documentKind. It is then either prepared as a torrent, with a
 * copy stored under the state directory and resume data reattached for a chosen GID, or parsed as
 * Metalink, whose entries come back through createTasks. The eD2k and BitTorrent builders refuse a
 * second download of the same hash, and each builder takes its GID from assignGid.
 */
#include "core/TaskFactory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <libtorrent/hasher.hpp>
#include <libtorrent/read_resume_data.hpp>

#include "bt/BtTask.h"
#include "bt/TorrentInput.h"
#include "core/CallerPaths.h"
#include "core/Engine.h"
#include "core/Error.h"
#include "core/FileHelpers.h"
#include "core/Log.h"
#include "core/OptionTable.h"
#include "core/Path.h"
#include "core/SessionFile.h"
#include "core/Task.h"
#include "core/Text.h"
#include "core/Uri.h"
#include "ed2k/Ed2kTask.h"
#include "ed2k/Link.h"
#include "http/ConfigureHandle.h"
#include "http/HttpTask.h"
#include "http/Metalink.h"
#include "http/StateStore.h"
#include "media/MediaTask.h"

namespace quarn {

namespace {

// One download per file hash: a second link for a file that is queued or
// active would write the same parts twice.
TaskList createEd2kTask(Engine& engine, const std::string& text, const std::shared_ptr<Options>& options) {
    ed2k::Link link;
    try {
        // A malformed link becomes a BadInput error that carries the parser's message.
        link = ed2k::parseLink(text);
    } catch (const ed2k::ProtocolError& error) {
        fail(ErrorCode::BadInput, "Invalid ED2K link: {}", error.what());
    }
    // Any other kind of eD2k link is refused here.
    if (link.kind != ed2k::Link::Kind::File)
        fail(ErrorCode::BadInput, "Only ED2K file links can be downloaded");
    auto sameFile = [&](const std::shared_ptr<Task>& task) {
        // Only eD2k downloads are compared; other kinds never match.
        auto* other = dynamic_cast<const ed2k::Ed2kTask*>(task.get());
        return other && other->link.hash == link.hash;
    };
    const auto active = engine.activeTasks();
    const auto& waiting = engine.waitingTasks();
    if (std::any_of(active.begin(), active.end(), sameFile) ||
        std::any_of(waiting.begin(), waiting.end(), sameFile))
        fail(ErrorCode::DuplicateDownload, "The ED2K file {} is already being downloaded", toHex(link.hash));
    // The GID is assigned only after the checks, because assignGid erases a chosen "gid" from the
    // options.
    const Gid gid = assignGid(engine, *options);
    return {std::make_shared<ed2k::Ed2kTask>(engine, gid, options, std::move(link))};
}

// Resume data that a download of the same torrent wrote in an earlier run.
std::optional<lt::add_torrent_params> loadResumeData(const std::string& path, const lt::info_hash_t& hashes) {
    auto content = readWholeFile(path);
    // A missing or unreadable file means there is no resume data, and no warning is logged.
    if (!content) return std::nullopt;
    lt::error_code ec;
    lt::add_torrent_params resume =
        lt::read_resume_data({content->data(), static_cast<std::ptrdiff_t>(content->size())}, ec);
    if (ec) {
        log::warn("Ignoring resume data {}: {}", displayPath(path), ec.message());
        return std::nullopt;
    }
    // Data written for another torrent is never applied to this one.
    if (resume.info_hashes != hashes) {
        log::warn("Ignoring resume data {}: {}", displayPath(path), "info hash mismatch");
        return std::nullopt;
    }
    return resume;
}

// A playlist or MPD saved to disk: its segments are named relative to a
// server, so only its URL can be recorded.
bool looksLikeManifest(std::string_view content) {
    std::string_view head = content.substr(0, 4096);
    if (head.starts_with("\xEF\xBB\xBF")) head.remove_prefix(3);
    head = trim(head);
    if (head.starts_with("#EXTM3U")) return true;
    // An MPD tag counts only when no metalink tag is in the same head, so a Metalink that mentions
    // one stays a Metalink.
    return head.find("<MPD") != std::string_view::npos && head.find("<metalink") == std::string_view::npos;
}

// No XML document in any byte encoding a Metalink reader takes: its first
// character other than blanks is not '<'. UTF-16 is left to the parser.
bool cannotBeXml(std::string_view content) {
    if (content.starts_with("\xFE\xFF") || content.starts_with("\xFF\xFE")) return false;
    // A NUL in either of the first two bytes points to a two-byte encoding, which only the parser
    // can judge.
    if (content.find('\0') < 2) return false;
    if (content.starts_with("\xEF\xBB\xBF")) content.remove_prefix(3);
    const std::size_t first = content.find_first_not_of(" \t\r\n");
    // Empty or blank content cannot be XML either.
    return first == std::string_view::npos || content[first] != '<';
}

// The name of an XML document's first element, read past the XML
// declaration, comments, processing instructions and a DOCTYPE, which an
// HTML page may spell in any case. Nothing when the text does not get that
// far in UTF-8 or ASCII: the Metalink reader then has the last word.
std::optional<std::string_view> rootElementName(std::string_view content) {
    if (content.starts_with("\xEF\xBB\xBF")) content.remove_prefix(3);
    // Moves the view past the first `end`; returns false when `end` never appears, and the caller
    // then gives up.
    auto skipPast = [&](std::string_view end) {
        const std::size_t at = content.find(end);
        if (at == std::string_view::npos) return false;
        content.remove_prefix(at + end.size());
        return true;
    };
    for (;;) {
        const std::size_t first = content.find_first_not_of(" \t\r\n");
        // Anything other than blanks before the first tag means this is not XML that the sniffing
        // can read.
        if (first == std::string_view::npos || content[first] != '<') return std::nullopt;
        content.remove_prefix(first);
        // Covers the XML declaration as well as other processing instructions.
        if (content.starts_with("<?")) {
            if (!skipPast("?>")) return std::nullopt;
        } else if (content.starts_with("<!--")) {
            if (!skipPast("-->")) return std::nullopt;
        } else if (content.starts_with("<!")) {
            // A DOCTYPE's internal subset may hold '>' of its own declarations.
            const std::size_t open = content.find_first_of("[>");
            // When '[' comes before the first '>', the subset is skipped up to its ']' first.
            // Example: <!DOCTYPE d [<!ENTITY e "x">]> is skipped past ']' and then past the final
            // '>'.
            if (open != std::string_view::npos && content[open] == '[' && !skipPast("]")) return std::nullopt;
            if (!skipPast(">")) return std::nullopt;
        } else {
            // The name runs to the first blank, '/' or '>', or to the end when none follows.
            // Example: "<m:metalink xmlns=...>" gives "m:metalink".
            const std::string_view name = content.substr(1, content.find_first_of(" \t\r\n/>") - 1);
            // "<>", or a '<' followed by a blank, names nothing.
            if (name.empty()) return std::nullopt;
            return name;
        }
    }
}

bool sameDirectory(const std::string& a, const std::string& b) {
    std::error_code ec;
    // equivalent reports an error when either path is missing; that counts as different.
    bool same = std::filesystem::equivalent(toPath(a), toPath(b), ec);
    return !ec && same;
}

TaskList createMirrorTask(Engine& engine, const std::vector<std::string>& mirrors,
                          const std::shared_ptr<Options>& options) {
    http::checkTransferFiles(*options);
    // Read before assignGid, which erases the option.
    const bool chosenGid = !options->isEmpty("gid");
    const Gid gid = assignGid(engine, *options);
    auto first = parseUri(mirrors.front());
    // Only an HTTP or HTTPS first mirror can be a media presentation; an SFTP one always gives an
    // HTTP download.
    const bool web = first && (first->scheme == "http" || first->scheme == "https");
    if (web && media::isMediaUri(mirrors.front(), *options)) {
        if (mirrors.size() > 1) fail(ErrorCode::BadInput, "A media presentation has one source URI");
        return {std::make_shared<media::MediaTask>(engine, gid, options, mirrors.front())};
    }
    auto task = std::make_shared<http::HttpTask>(engine, gid, options, mirrors);
    // Called only for a GID drawn here, never for one the caller chose.
    if (!chosenGid) task->setNewGid();
    return {task};
}

}  // namespace

std::optional<std::string> readWholeFile(const std::string& path, std::int64_t maxSize) {
    // Without O_NONBLOCK opening a FIFO would wait for a writer.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat status {};
    // A device or a pipe could give endless bytes or none; only a regular
    // file of a sane size is taken whole.
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size > maxSize) {
        ::close(fd);
        return std::nullopt;
    }
    std::string content;
    // The size from fstat only sizes the buffer; the loop reads until end of file.
    content.reserve(static_cast<std::size_t>(status.st_size));
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A read interrupted by a signal is retried.
        if (n < 0 && errno == EINTR) continue;
        // The limit is checked again while reading, because the file may have grown after fstat:
        // the whole read then fails rather than returning a truncated text.
        if (n < 0 || static_cast<std::int64_t>(content.size()) + n > maxSize) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        content.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return content;
}

std::shared_ptr<Options> taskOptions(Engine& engine, const OptionPairs& pairs) {
    auto options = std::make_shared<Options>(engine.options());
    for (const auto& [name, value] : pairs) {
        const OptionDef* row = findOption(name);
        // Known options that are not per-task are dropped without a word; names the table does not
        // know are passed on to add.
        if (row && !row->has(OptionFlag::Task)) continue;
        options->add(name, value);
    }
    // Pairs come only from callers other than the user's own command line:
    // RPC calls and input or session file entries.
    if (!pairs.empty()) checkCallerPaths(*options, *engine.options());
    return options;
}

Gid assignGid(Engine& engine, Options& options) {
    std::string text = options.get("gid");
    if (text.empty()) {
        Gid gid = newGid();
        while (engine.findTask(gid)) gid = newGid();
        return gid;
    }
    auto gid = parseGid(text);
    // A chosen GID must parse and must be free; either failure is BadInput.
    if (!gid) fail(ErrorCode::BadInput, "Invalid GID {}", text);
    if (engine.findTask(*gid)) fail(ErrorCode::BadInput, "GID {} is already in use", text);
    // Erased once taken, so a later call on the same options draws a fresh GID instead.
    options.erase("gid");
    return *gid;
}

namespace {

// Where one URI of a download leads; the first that is not an HTTP, HTTPS or
// SFTP mirror decides the download's kind.
struct Route {
    // A Mirror route gathers with the others; every other kind ends the routing.
    enum Kind { Mirror, Ed2k, Magnet, File } kind;
    std::string value;
};

// "www.example.com/file.iso", "127.0.0.1:8080/a", "localhost:8080": an
// address without its scheme, which other downloaders take for HTTP.
bool looksLikeHostAddress(std::string_view text) {
    // Text with a scheme separator is never a bare host.
    if (text.find("://") != std::string_view::npos) return false;
    const auto slash = text.find('/');
    std::string_view host = text.substr(0, slash);
    bool port = false;
    // A port must be one to five digits: "localhost:8080" passes, but "localhost:" and "host:80a"
    // do not.
    if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
        const std::string_view digits = host.substr(colon + 1);
        if (digits.empty() || digits.size() > 5 ||
            !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return false;
        host = host.substr(0, colon);
        port = true;
    }
    // A path or a port is required: a bare "example.com" is not taken for a host.
    if (slash == std::string_view::npos && !port) return false;
    if (iequals(host, "localhost")) return true;
    const auto labels = split(host, '.', true);
    // A single label, as in "server/a", is not taken for a host.
    if (labels.size() < 2) return false;
    auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    for (const auto& label : labels) {
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        if (!std::all_of(label.begin(), label.end(),
                         [&](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; }))
            return false;
    }
    const std::string& last = labels.back();
    if (std::all_of(last.begin(), last.end(), isDigit))
        return labels.size() == 4 && std::all_of(labels.begin(), labels.end(), [&](const std::string& label) {
                   return label.size() <= 3 && std::all_of(label.begin(), label.end(), isDigit);
               });
    return last.size() >= 2 && std::all_of(last.begin(), last.end(), [](char c) {
               return std::isalpha(static_cast<unsigned char>(c));
           });
}

Route routeOf(std::string uri) {
    // The C interfaces below would read the text only up to the NUL.
    if (uri.find('\0') != std::string::npos)
        fail(ErrorCode::BadInput, "Invalid URI {}: it holds a NUL byte", redactUri(printable(uri)));
    // A Thunder link is unwrapped and then routed as the URI it holds.
    if (isThunderLink(uri)) {
        auto decoded = decodeThunderLink(uri);
        if (!decoded) fail(ErrorCode::BadInput, "Invalid Thunder link: {}", redactUri(uri));
        uri = std::move(*decoded);
    }
    // The order decides the kind: eD2k and magnet links come first, then any text that names an
    // existing path or looks like a local document, and only then the URI's scheme.
    if (ed2k::isLink(uri)) return {Route::Ed2k, std::move(uri)};
    if (bt::isMagnetLink(uri)) return {Route::Magnet, std::move(uri)};
    if (pathExists(uri) || namesLocalDocument(uri)) return {Route::File, std::move(uri)};
    auto parsed = parseUri(uri);
    if (parsed && (parsed->scheme == "http" || parsed->scheme == "https" || parsed->scheme == "sftp"))
        return {Route::Mirror, std::move(uri)};
    // A file URI is percent-decoded; one that names no existing path falls through to the errors
    // below.
    if (parsed && parsed->scheme == "file") {
        std::string path = percentDecode(parsed->path);
        if (pathExists(path)) return {Route::File, std::move(path)};
    }
    // The text goes into log lines: a CR or LF in it must not start a line of its own.
    if (looksLikeHostAddress(uri))
        fail(ErrorCode::BadInput, "Unsupported URI: {}; add http:// or https:// in front of the host name",
             printable(redactUri(uri)));
    fail(ErrorCode::BadInput, "Unsupported URI: {}", printable(redactUri(uri)));
}

}  // namespace

TaskList createTasks(Engine& engine, std::vector<std::string> uris, std::shared_ptr<Options> options) {
    if (uris.empty()) fail(ErrorCode::BadInput, "No URI to download");
    std::vector<std::string> mirrors;
    for (std::string& uri : uris) {
        // URIs are routed in order. The first that is not a mirror returns its own download at
        // once, dropping any mirrors gathered before it and leaving later URIs unrouted.
        Route route = routeOf(std::move(uri));
        switch (route.kind) {
            case Route::Ed2k:
                return createEd2kTask(engine, route.value, options);
            case Route::Magnet:
                return {createBtTask(engine, bt::parseMagnet(route.value), {}, options)};
            case Route::File:
                return createTasksFromFile(engine, route.value, options);
            case Route::Mirror:
                mirrors.push_back(std::move(route.value));
                break;
        }
    }
    // Reached only when every URI is an HTTP, HTTPS or SFTP mirror; together they make one
    // download.
    return createMirrorTask(engine, mirrors, options);
}

std::optional<std::string> localDocumentPath(const std::vector<std::string>& uris) {
    // Stops at the first URI that is not a mirror: a local file gives its path, and an eD2k or
    // magnet link gives nothing. routeOf throws on an unsupported URI.
    for (const std::string& uri : uris) {
        Route route = routeOf(uri);
        if (route.kind == Route::File) return std::move(route.value);
        if (route.kind != Route::Mirror) return std::nullopt;
    }
    return std::nullopt;
}

namespace {

std::optional<DocumentKind> kindByName(std::string_view path) {
    // The match ignores case: "A.TORRENT" is a torrent.
    const std::string name = toLower(path);
    if (name.ends_with(".torrent")) return DocumentKind::Torrent;
    if (name.ends_with(".meta4") || name.ends_with(".metalink")) return DocumentKind::Metalink;
    if (name.ends_with(".m3u8") || name.ends_with(".mpd")) return DocumentKind::Manifest;
    return std::nullopt;
}

// "name:" before any '/' as RFC 3986 spells a scheme.
bool hasScheme(std::string_view text) {
    auto isAsciiAlpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0 || !isAsciiAlpha(text[0])) return false;
    for (char c : text.substr(0, colon))
        if (!isAsciiAlpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
    return true;
}

}  // namespace

bool namesLocalDocument(std::string_view text) {
    return !text.empty() && !hasScheme(text) && kindByName(text).has_value();
}

DocumentKind documentKind(const std::string& path, std::string_view content) {
    // A file named for what it is gets that kind's own error when it is bad,
    // not another kind's.
    if (auto kind = kindByName(path)) return *kind;
    // Content is sniffed only for names without a known extension.
    if (bt::looksLikeTorrent(content)) return DocumentKind::Torrent;
    // Read as Metalink it would only fail with an XML syntax error.
    if (looksLikeManifest(content)) return DocumentKind::Manifest;
    // A Metalink's root element is "metalink" in whatever namespace: one of a
    // wrong namespace or version is a Metalink with an error of its own.
    const auto root = rootElementName(content);
    // Any prefix up to ':' is dropped: "m:metalink" and "metalink" both pass, while "html" fails.
    // When no root is found, the content goes to the Metalink parser.
    if (cannotBeXml(content) || (root && root->substr(root->find(':') + 1) != "metalink"))
        fail(ErrorCode::BadInput, "{} is neither a torrent nor a Metalink file", printable(path));
    return DocumentKind::Metalink;
}

void failLocalManifest(const std::string& path) {
    // Always throws, so the manifest cases in the switches here never fall through to the Metalink
    // case.
    fail(ErrorCode::BadInput,
         "{} is a local HLS or DASH manifest: local presentations are not read; give the presentation's URL",
         printable(displayPath(path)));
}

PreparedDocument prepareDocumentFile(const std::string& path, const std::string& torrentsDirectory) {
    std::string content = readDocumentFile(path);
    switch (documentKind(path, content)) {
        case DocumentKind::Torrent: {
            // A torrent is parsed and its copy stored now; a Metalink stays as text until its
            // tasks are made.
            auto prepared = prepareTorrent(content, {}, torrentsDirectory);
            // Messages name the torrent by the file it came from.
            prepared.shownSource = printable(displayPath(path));
            return prepared;
        }
        case DocumentKind::Manifest:
            failLocalManifest(path);
        case DocumentKind::Metalink:
            break;
    }
    return content;
}

TaskList createTasksFromDocument(Engine& engine, PreparedDocument document,
                                 std::shared_ptr<Options> options) {
    // The variant holds one of two kinds: a prepared torrent or Metalink text.
    if (auto* torrent = std::get_if<PreparedTorrent>(&document))
        return {createBtTask(engine, std::move(torrent->params), std::move(torrent->storedPath),
                             std::move(options), std::move(torrent->shownSource))};
    return createMetalinkTasks(engine, std::get<std::string>(document), std::move(options));
}

std::string readDocumentFile(const std::string& path, std::string_view option) {
    // Any failure is diagnosed afterwards, to choose the message.
    if (auto content = readWholeFile(path)) return std::move(*content);
    // A value the user gave an option is shown as it was typed.
    const std::string shown = printable(option.empty() ? displayPath(path) : path);
    struct stat status {};
    // A file that is too large is reported with the limit in MiB.
    if (::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && status.st_size > maxDocumentFileSize)
        fail(ErrorCode::CannotOpenFile,
             "Cannot read {}: it is larger than the {} MiB limit of a torrent or Metalink file", shown,
             maxDocumentFileSize >> 20);
    std::string reason =
        unreadableFileReason(path, maxDocumentFileSize).value_or("it changed while it was read");
    if (!option.empty()) reason = optionFileReason(option, path, std::move(reason));
    fail(ErrorCode::CannotOpenFile, "Cannot read {}: {}", shown, reason);
}

TaskList createTasksFromFile(Engine& engine, const std::string& path, std::shared_ptr<Options> options) {
    return createTasksFromDocument(
        engine, prepareDocumentFile(path, engine.stateStore().directory("bittorrent/torrents")), options);
}

PreparedTorrent prepareTorrent(const std::string& torrentBytes, std::vector<std::string> webSeeds,
                               const std::string& torrentsDirectory) {
    // The torrent is parsed before anything is stored.
    PreparedTorrent prepared{bt::loadTorrent(torrentBytes), {}, {}};
    for (auto& seed : webSeeds) prepared.params.url_seeds.push_back(std::move(seed));
    // The stored copy is named by the SHA-1 of the whole file, so identical torrent files share
    // one copy and an existing copy is not rewritten.
    lt::sha1_hash digest = lt::hasher(torrentBytes.data(), static_cast<int>(torrentBytes.size())).final();
    prepared.storedPath =
        joinPath(torrentsDirectory, toHex(std::string_view(digest.data(), digest.size())) + ".torrent");
    if (!pathExists(prepared.storedPath) && !writeFileAtomic(prepared.storedPath, torrentBytes))
        fail(ErrorCode::CannotCreateFile, "Cannot store torrent data in {}", prepared.storedPath);
    return prepared;
}

std::shared_ptr<Task> createTorrentTask(Engine& engine, std::string torrentBytes,
                                        std::vector<std::string> webSeeds, std::shared_ptr<Options> options,
                                        std::string shownSource) {
    auto prepared = prepareTorrent(torrentBytes, std::move(webSeeds),
                                   engine.stateStore().directory("bittorrent/torrents"));
    return createBtTask(engine, std::move(prepared.params), std::move(prepared.storedPath),
                        std::move(options), std::move(shownSource));
}

std::shared_ptr<Task> createBtTask(Engine& engine, lt::add_torrent_params params,
                                   std::string storedTorrentPath, std::shared_ptr<Options> options,
                                   std::string shownSource) {
    // Hashes are compared as text, against active and waiting downloads only.
    std::string hash = bt::infoHashText(params.info_hashes);
    auto same = [&](const std::shared_ptr<Task>& task) {
        auto* download = dynamic_cast<bt::BtTask*>(task.get());
        return download && download->infoHash() == hash;
    };
    const auto& waiting = engine.waitingTasks();
    auto active = engine.activeTasks();
    if (std::any_of(active.begin(), active.end(), same) || std::any_of(waiting.begin(), waiting.end(), same))
        fail(ErrorCode::DuplicateInfoHash, "Info hash {} is already being downloaded", hash);

    // Noted before assignGid erases the option; resume data is looked up only for a chosen GID.
    bool chosenGid = !options->isEmpty("gid");
    const Gid gid = assignGid(engine, *options);
    if (chosenGid) {
        std::string directory = engine.stateStore().directory("bittorrent/torrents");
        // Resume data saved under this GID is tried first.
        auto resume = loadResumeData(joinPath(directory, formatGid(gid) + ".fastresume"), params.info_hashes);
        if (!resume) {
            resume = loadResumeData(joinPath(directory, hash + ".fastresume"), params.info_hashes);
            // Data saved under the info hash is used only when its save path is the same directory
            // as this download's "dir"; a missing directory counts as different.
            if (resume && !sameDirectory(resume->save_path, options->get("dir"))) resume.reset();
        }
        if (resume) {
            // The torrent info just loaded is kept over any that the resume data carries, and the
            // web seeds from both are merged without duplicates.
            if (params.ti) resume->ti = params.ti;
            for (const auto& seed : params.url_seeds)
                if (std::find(resume->url_seeds.begin(), resume->url_seeds.end(), seed) ==
                    resume->url_seeds.end())
                    resume->url_seeds.push_back(seed);
            params = std::move(*resume);
        }
    }
    auto task =
        std::make_shared<bt::BtTask>(engine, gid, std::move(options), params, std::move(storedTorrentPath));
    task->setShownSource(std::move(shownSource));
    return task;
}

TaskList createMetalinkTasks(Engine& engine, const std::string& document, std::shared_ptr<Options> options) {
    std::vector<metalink::Entry> entries = metalink::parse(document);
    std::vector<bool> chosen(entries.size(), true);
    // With "select-file", only the listed one-based entries are made; parseSelectFile is given the
    // entry count.
    if (!options->isEmpty("select-file")) {
        chosen.assign(entries.size(), false);
        for (auto index : parseSelectFile(options->get("select-file"), static_cast<int>(entries.size())))
            chosen[static_cast<std::size_t>(index - 1)] = true;
    }
    TaskList result;
    // The hidden-name notice is logged once per document, not once per entry.
    bool toldDot = false;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!chosen[i]) continue;
        metalink::Entry& entry = entries[i];
        bool dotted = false;
        std::string name = remoteRelativePath(entry.name, &dotted);
        if (dotted && !toldDot) {
            log::notice("Metalink file name {} saved as {}: a document does not name hidden files",
                        printable(entry.name), name);
            toldDot = true;
        }
        entry.name = std::move(name);
        // Told as what the document says: no "out" was given by anyone.
        if (namesDirectory(entry.name))
            fail(ErrorCode::MetalinkError, "Metalink file name {} names a directory, not a file",
                 printable(entry.name));
        // "select-file" and "out" applied to the document as a whole, not to each entry.
        auto layer = inheritOptions(engine, *options, {"select-file", "out"});
        // Only the first download can take a chosen GID.
        if (!result.empty()) layer->erase("gid");
        layer->set("out", entry.name);
        // An entry without a checksum keeps whatever "checksum" the layer inherited.
        if (!entry.checksum.empty()) layer->set("checksum", entry.checksum);
        // Entry URIs go through createTasks again, so an entry may become any kind of download and
        // may fail as any URI can.
        for (auto& task : createTasks(engine, entry.urls, layer)) {
            if (auto* download = dynamic_cast<http::HttpTask*>(task.get())) {
                // Only HTTP downloads are given the size and piece hashes.
                download->setPieceHashes(entry.size, entry.pieces);
            }
            result.push_back(std::move(task));
        }
    }
    // What the downloads of this document bring in counts against one bound
    // of further downloads, however many documents it takes.
    auto fetched = std::make_shared<std::size_t>(result.size());
    // Every download of the document shares one counter, which starts at the number of downloads
    // it made.
    for (auto& task : result) task->followedDocuments = fetched;
    return result;
}

std::shared_ptr<Options> inheritOptions(Engine& engine, const Options& from,
                                        std::initializer_list<std::string_view> except) {
    // The values of `from` are copied onto a new layer over the engine's options, skipping the
    // names in `except`.
    auto layer = std::make_shared<Options>(engine.options());
    for (const auto& [name, value] : from.values())
        if (std::find(except.begin(), except.end(), name) == except.end()) layer->set(name, value);
    return layer;
}

}  // namespace quarn
