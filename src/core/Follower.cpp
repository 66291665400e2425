#include "core/Follower.h"

#include <variant>

#include "bt/BtTask.h"
#include "core/Engine.h"
#include "core/Error.h"
#include "core/FileHelpers.h"
#include "core/Log.h"
#include "core/Options.h"
#include "core/Path.h"
#include "core/Task.h"
#include "core/TaskFactory.h"
#include "core/Text.h"
#include "core/WorkerPool.h"
#include "http/HttpTask.h"
#include "http/Metalink.h"

namespace quarn {

namespace {

// What a document names may reach local addresses only when the document
// itself came from one.
void adopt(Task& finished, const TaskList& tasks) {
    const auto* source = dynamic_cast<http::HttpTask*>(&finished);
    const auto from = source && !source->servedFromPublicAddress() ? http::UrlSource::LocalDocument
                                                                   : http::UrlSource::RemoteDocument;
    for (const auto& task : tasks) {
        if (auto* download = dynamic_cast<http::HttpTask*>(task.get())) download->setUrlSource(from);
        if (auto* torrent = dynamic_cast<bt::BtTask*>(task.get())) torrent->setUrlSource(from);
        task->following = finished.gid;
        finished.followedBy.push_back(task->gid);
    }
    for (const auto& task : tasks) finished.engine.addTask(task);
}

// A large torrent takes seconds to decode: that happens on the worker pool,
// and the engine is held open until the download is added.
void followTorrent(Task& finished, const std::string& path, bool removeAfter) {
    Engine& engine = finished.engine;
    auto layer = inheritOptions(engine, *finished.options, {"checksum", "out", "gid"});
    std::string directory = engine.stateStore().directory("bittorrent/torrents");
    using Prepared = std::variant<PreparedTorrent, std::string>;
    engine.holdOpen();
    engine.workerPool().submit(
        engine.workerPool().executor(),
        [path, directory, removeAfter]() -> Prepared {
            try {
                auto prepared = prepareTorrent(readDocumentFile(path), {}, directory);
                if (removeAfter) removeFile(path);
                return prepared;
            } catch (const std::exception& e) {
                return std::string(e.what());
            }
        },
        [&engine, finished = finished.shared_from_this(), path, layer](Prepared prepared) {
            engine.releaseHold();
            if (auto* message = std::get_if<std::string>(&prepared)) {
                log::error("Cannot follow {}: {}", path, *message);
                return;
            }
            if (engine.shuttingDown()) return;
            try {
                auto& torrent = std::get<PreparedTorrent>(prepared);
                adopt(*finished, {createBtTask(engine, std::move(torrent.params),
                                               std::move(torrent.storedPath), layer)});
            } catch (const std::exception& e) {
                log::error("Cannot follow {}: {}", path, e.what());
            }
        });
}

}  // namespace

void followDownload(Task& finished, const std::string& path, const std::string& contentType) {
    bool torrent = iequals(pathText(toPath(path).extension()), ".torrent") ||
                   istartsWith(contentType, "application/x-bittorrent");
    if (!torrent && !metalink::isMetalink(path, contentType)) return;
    std::string mode = finished.options->get(torrent ? "follow-torrent" : "follow-metalink");
    if (mode == "false") return;

    if (torrent) {
        followTorrent(finished, path, mode == "mem");
        return;
    }
    Engine& engine = finished.engine;
    try {
        std::string content = readDocumentFile(path);
        auto layer = inheritOptions(engine, *finished.options, {"checksum", "out", "gid"});
        TaskList tasks = createMetalinkTasks(engine, content, layer);
        if (mode == "mem") removeFile(path);
        adopt(finished, tasks);
    } catch (const Error& e) {
        log::error("Cannot follow {}: {}", path, e.what());
    }
}

void installFollower(Engine& engine) {
    engine.setFollower([](Task& task) {
        if (auto* download = dynamic_cast<http::HttpTask*>(&task)) {
            followDownload(task, download->path(), download->contentType());
        }
    });
}

}  // namespace quarn
