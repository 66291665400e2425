/*
 * Queues the downloads that a finished download's torrent or Metalink file describes, as its
 * children. Torrents are decoded on the worker pool and added later from the completion callback.
 * Metalink documents are read at once, refused when they repeat a document in the chain or exceed
 * the depth or the shared count, then trimmed to the room left. adopt links parent and children by
 * GID, sets how far their URLs may reach, and hands them to the engine. installFollower sends
 * every finished HTTP task through followDownload.
 */
#include "core/Follower.h"

#include <openssl/evp.h>

#include <algorithm>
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
#include "core/Uri.h"
#include "core/WorkerPool.h"
#include "http/HttpTask.h"
#include "http/Metalink.h"

namespace quarn {

namespace {

// An empty digest on failure, and followerSameDocument never matches on an empty one.
std::string followerDigest(const std::string& content) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(content.data(), content.size(), digest, &length, EVP_sha256(), nullptr) != 1) return {};
    return toHex(std::string_view(reinterpret_cast<const char*>(digest), length));
}

// Each document is shown by its first URI, redacted, joined by " > ": two documents give "A > B".
std::string followerChainText(const std::vector<FollowedDocument>& chain) {
    std::string text;
    for (const auto& document : chain) {
        if (!text.empty()) text += " > ";
        text += document.uris.empty() ? std::string("(local document)") : redactUri(document.uris.front());
    }
    return text;
}

// Equal known digests, or any URI in common, make two documents the same.
bool followerSameDocument(const FollowedDocument& a, const FollowedDocument& b) {
    if (!a.digest.empty() && a.digest == b.digest) return true;
    return std::any_of(a.uris.begin(), a.uris.end(), [&](const std::string& uri) {
        return std::find(b.uris.begin(), b.uris.end(), uri) != b.uris.end();
    });
}

// Why the document `finished` fetched must not be followed: met before on
// the way to it (a loop), or one too many in its chain.
std::optional<Error> followerRefusal(const Task& finished, const FollowedDocument& document) {
    // The chain with the new document is built only for messages; the loop check runs over earlier
    // documents alone.
    std::vector<FollowedDocument> chain = finished.followChain;
    chain.push_back(document);
    for (const auto& earlier : finished.followChain) {
        if (followerSameDocument(earlier, document)) {
            return Error(ErrorCode::MetalinkError,
                         fmt::format("Metalink loop: {} was already followed ({})",
                                     followerChainText({document}), followerChainText(chain)));
        }
    }
    // With a depth of 5, a chain already holding 5 documents becomes 6 long and is refused.
    if (chain.size() > maxFollowDepth) {
        return Error(ErrorCode::MetalinkError, fmt::format("Metalink documents nested more than {} deep ({})",
                                                           maxFollowDepth, followerChainText(chain)));
    }
    // The shared count is absent for the document the user asked for, so only documents reached
    // through one are capped here.
    if (finished.followedDocuments && *finished.followedDocuments >= maxFollowedDocuments) {
        return Error(ErrorCode::MetalinkError,
                     fmt::format("Metalink documents name more than {} further documents ({})",
                                 maxFollowedDocuments, followerChainText(chain)));
    }
    return std::nullopt;
}

// What a document names may reach local addresses only when the document
// itself came from one.
void adopt(Task& finished, const TaskList& tasks) {
    // Only an HTTP download served from a non-public address lets its children reach local
    // addresses; every other source counts as remote.
    const auto* source = dynamic_cast<http::HttpTask*>(&finished);
    const auto from = source && !source->servedFromPublicAddress() ? http::UrlSource::LocalDocument
                                                                   : http::UrlSource::RemoteDocument;
    for (const auto& task : tasks) {
        if (auto* download = dynamic_cast<http::HttpTask*>(task.get())) download->setUrlSource(from);
        if (auto* torrent = dynamic_cast<bt::BtTask*>(task.get())) torrent->setUrlSource(from);
        // Links in both directions are set for every task before any task reaches the engine.
        task->following = finished.gid;
        finished.followedBy.push_back(task->gid);
    }
    for (const auto& task : tasks) finished.engine.addTask(task);
}

// A large torrent takes seconds to decode: that happens on the worker pool,
// and the engine is held open until the download is added.
void followTorrent(Task& finished, const std::string& path, bool removeAfter) {
    Engine& engine = finished.engine;
    // The new downloads take the finished one's options, but not its checksum, output name or GID.
    auto layer = inheritOptions(engine, *finished.options, {"checksum", "out", "gid"});
    std::string directory = engine.stateStore().directory("bittorrent/torrents");
    using Prepared = std::variant<PreparedTorrent, std::string>;
    // Paired with releaseHold, the completion callback's first step, which runs on every outcome.
    engine.holdOpen();
    engine.workerPool().submit(
        engine.workerPool().executor(),
        [path, directory, removeAfter]() -> Prepared {
            try {
                auto prepared = prepareTorrent(readDocumentFile(path), {}, directory);
                // With "mem", the file is removed only after it was decoded.
                if (removeAfter) removeFile(path);
                return prepared;
            } catch (const std::exception& e) {
                return std::string(e.what());
            }
        },
        [&engine, finished = finished.shared_from_this(), path, layer,
         source = finished.shownSource()](Prepared prepared) {
            engine.releaseHold();
            if (auto* message = std::get_if<std::string>(&prepared)) {
                log::error("Cannot follow {}: {}", displayPath(path), *message);
                return;
            }
            // A torrent decoded after shutdown began is dropped.
            if (engine.shuttingDown()) return;
            try {
                auto& torrent = std::get<PreparedTorrent>(prepared);
                adopt(*finished, {createBtTask(engine, std::move(torrent.params),
                                               std::move(torrent.storedPath), layer, source)});
            } catch (const std::exception& e) {
                log::error("Cannot follow {}: {}", displayPath(path), e.what());
            }
        });
}

}  // namespace

std::optional<Error> followDownload(Task& finished, const std::string& path, const std::string& contentType) {
    // A torrent is known by its extension or by the start of its content type, case ignored.
    bool torrent = iequals(pathText(toPath(path).extension()), ".torrent") ||
                   istartsWith(contentType, "application/x-bittorrent");
    if (!torrent && !metalink::isMetalink(path, contentType)) return std::nullopt;
    std::string mode = finished.options->get(torrent ? "follow-torrent" : "follow-metalink");
    // "false" turns following off; "mem" also removes the file once it is used.
    if (mode == "false") return std::nullopt;

    if (torrent) {
        followTorrent(finished, path, mode == "mem");
        // No error comes back for a torrent: its failures are only logged later.
        return std::nullopt;
    }
    Engine& engine = finished.engine;
    try {
        std::string content = readDocumentFile(path);
        // The document is known by the URIs it was fetched from and by the digest of its content.
        FollowedDocument document{finished.uris(), followerDigest(content)};
        if (auto refusal = followerRefusal(finished, document)) return refusal;
        auto layer = inheritOptions(engine, *finished.options, {"checksum", "out", "gid"});
        TaskList tasks = createMetalinkTasks(engine, content, layer);
        // Removed only once tasks were made; a throw before this leaves the file.
        if (mode == "mem") removeFile(path);
        // A document the user asked for brings in all its files (counted
        // from there on); one reached through it only what room is left.
        std::optional<Error> beyond;
        if (const auto fetched = finished.followedDocuments) {
            // The min guards against a count above the cap; with a count of 60 and 10 tasks, room
            // is 4, 4 tasks stay, the count becomes 64, and the error is kept.
            const std::size_t room = maxFollowedDocuments - std::min(*fetched, maxFollowedDocuments);
            if (tasks.size() > room) {
                tasks.resize(room);
                std::vector<FollowedDocument> chain = finished.followChain;
                chain.push_back(document);
                beyond = Error(ErrorCode::MetalinkError,
                               fmt::format("Metalink documents name more than {} further documents ({})",
                                           maxFollowedDocuments, followerChainText(chain)));
            }
            *fetched += tasks.size();
            // Children share the same counter, so the cap holds across the whole fan-out.
            for (const auto& task : tasks) task->followedDocuments = fetched;
        }
        for (const auto& task : tasks) {
            task->followChain = finished.followChain;
            task->followChain.push_back(document);
        }
        adopt(finished, tasks);
        // The kept tasks are adopted even when `beyond` then fails the finished download.
        return beyond;
    } catch (const Error& e) {
        // A document that leads nowhere fails its download, as a local one fails the run.
        return Error(e.code, fmt::format("Cannot follow {}: {}", displayPath(path), e.what()));
    }
}

void installFollower(Engine& engine) {
    engine.setFollower([](Task& task) -> std::optional<Error> {
        // Downloads of other kinds are never followed.
        if (auto* download = dynamic_cast<http::HttpTask*>(&task))
            return followDownload(task, download->path(), download->contentType());
        return std::nullopt;
    });
}

}  // namespace quarn
