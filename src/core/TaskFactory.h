#pragma once

#include <cstdint>
#include <initializer_list>
#include <libtorrent/add_torrent_params.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/Gid.h"
#include "core/Options.h"

namespace quarn {

class Engine;
class Task;

using TaskList = std::vector<std::shared_ptr<Task>>;

// Makes the tasks that URIs, links and files describe; the caller adds them
// to the Engine. Every failure is an Error, thrown before any task is made.

// A task's own option layer over the global one; options that the table does
// not allow per download are left out.
std::shared_ptr<Options> taskOptions(Engine& engine, const OptionPairs& pairs);
// The task's chosen "gid" (then erased from its layer), else a new unused one.
Gid assignGid(Engine& engine, Options& options);
// HTTP, HTTPS and SFTP URIs become the mirrors of one download; the first
// magnet, eD2k link or local torrent or Metalink file makes its own kind instead.
TaskList createTasks(Engine& engine, std::vector<std::string> uris, std::shared_ptr<Options> options);
TaskList createTasksFromFile(Engine& engine, const std::string& path, std::shared_ptr<Options> options);
std::shared_ptr<Task> createTorrentTask(Engine& engine, std::string torrentBytes,
                                        std::vector<std::string> webSeeds, std::shared_ptr<Options> options,
                                        std::string shownSource = {});
// The part of createTorrentTask that needs no engine, for a worker thread:
// decodes the torrent, adds the web seeds and keeps a copy of the bytes in
// `torrentsDirectory`. Throws Error.
struct PreparedTorrent {
    lt::add_torrent_params params;
    std::string storedPath;
    // The torrent file or URL the user gave, as messages show it; empty: none.
    std::string shownSource;
};
PreparedTorrent prepareTorrent(const std::string& torrentBytes, std::vector<std::string> webSeeds,
                               const std::string& torrentsDirectory);
// Refuses a torrent already active or queued; a chosen "gid" (a download
// restored from the session file) picks up the resume data of earlier runs.
std::shared_ptr<Task> createBtTask(Engine& engine, lt::add_torrent_params params,
                                   std::string storedTorrentPath, std::shared_ptr<Options> options,
                                   std::string shownSource = {});
// The local torrent or Metalink file that createTasks would read for these
// URIs, if any; throws the Error createTasks would throw for a bad URI.
std::optional<std::string> localDocumentPath(const std::vector<std::string>& uris);
// What a local file given as a URI is: judged by its name (".torrent",
// ".meta4", ".metalink", ".m3u8", ".mpd", in any case) and, for other names,
// by its first bytes; whatever is neither a torrent nor a manifest is read as
// Metalink, unless it cannot be XML at all or its first element is not
// "metalink", as in an HTML page (an Error BadInput says so).
enum class DocumentKind { Torrent, Metalink, Manifest };
// Text without a URI scheme that ends in one of those names: a local file the
// user means, even when it does not exist, so a typo is reported as such.
bool namesLocalDocument(std::string_view text);
DocumentKind documentKind(const std::string& path, std::string_view content);
// The Error of a local HLS or DASH manifest, which cannot be recorded from disk.
[[noreturn]] void failLocalManifest(const std::string& path);
// A local document read, and a torrent decoded and stored, on a worker thread;
// a Metalink document stays text for createMetalinkTasks. Throws Error.
using PreparedDocument = std::variant<PreparedTorrent, std::string>;
PreparedDocument prepareDocumentFile(const std::string& path, const std::string& torrentsDirectory);
TaskList createTasksFromDocument(Engine& engine, PreparedDocument document, std::shared_ptr<Options> options);
TaskList createMetalinkTasks(Engine& engine, const std::string& document, std::shared_ptr<Options> options);
// A new layer over the global one holding the values of `from`'s own layer,
// except the names listed, for the downloads that one download leads to.
std::shared_ptr<Options> inheritOptions(Engine& engine, const Options& from,
                                        std::initializer_list<std::string_view> except);

// Size caps of the files a user names: torrents and Metalink documents,
// input and session files, configuration files.
constexpr std::int64_t maxDocumentFileSize = 64 << 20;
constexpr std::int64_t maxConfigFileSize = 1 << 20;

// The whole content of a regular file of at most `maxSize` bytes, or no
// value when it cannot be read, is no regular file or is larger.
std::optional<std::string> readWholeFile(const std::string& path, std::int64_t maxSize = maxDocumentFileSize);
// The whole of a torrent or Metalink file a user names; the Error says why it
// cannot be had, a file over the size cap among them.
std::string readDocumentFile(const std::string& path, std::string_view option = {});

}  // namespace quarn
