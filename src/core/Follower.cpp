#include "core/Follower.h"

#include "core/Engine.h"
#include "core/Error.h"
#include "core/FileHelpers.h"
#include "core/Log.h"
#include "core/Options.h"
#include "core/Path.h"
#include "core/Task.h"
#include "core/TaskFactory.h"
#include "core/Text.h"
#include "http/HttpTask.h"
#include "http/Metalink.h"

namespace quarn {

void followDownload(Task& finished, const std::string& path, const std::string& contentType) {
    bool torrent = iequals(pathText(toPath(path).extension()), ".torrent") ||
                   istartsWith(contentType, "application/x-bittorrent");
    if (!torrent && !metalink::isMetalink(path, contentType)) return;
    std::string mode = finished.options->get(torrent ? "follow-torrent" : "follow-metalink");
    if (mode == "false") return;

    Engine& engine = finished.engine;
    try {
        std::string content = readDocumentFile(path);
        auto layer = inheritOptions(engine, *finished.options, {"checksum", "out", "gid"});
        TaskList tasks = torrent ? TaskList{createTorrentTask(engine, std::move(content), {}, layer)}
                                 : createMetalinkTasks(engine, content, layer);
        // What a document names may reach local addresses only when the
        // document itself came from one.
        const auto* source = dynamic_cast<http::HttpTask*>(&finished);
        const auto from = source && !source->servedFromPublicAddress() ? http::UrlSource::LocalDocument
                                                                       : http::UrlSource::RemoteDocument;
        for (const auto& task : tasks) {
            if (auto* download = dynamic_cast<http::HttpTask*>(task.get())) download->setUrlSource(from);
            task->following = finished.gid;
            finished.followedBy.push_back(task->gid);
        }
        if (mode == "mem") removeFile(path);
        for (const auto& task : tasks) engine.addTask(task);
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
