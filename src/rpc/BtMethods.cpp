#include "rpc/BtMethods.h"

#include <fmt/format.h>

#include "bt/BtTask.h"
#include "bt/Session.h"
#include "bt/TorrentInput.h"
#include "core/Engine.h"
#include "core/WorkerPool.h"
#include "rpc/Dispatcher.h"
#include "rpc/Methods.h"

namespace quarn::rpc {

namespace {

// The download must be a torrent; the message shows the GID as the client
// wrote it, which may be a prefix.
std::shared_ptr<bt::BtTask> btTask(Engine& engine, const Json& params) {
    auto found = std::dynamic_pointer_cast<bt::BtTask>(task(engine, params, 0));
    if (!found) fail(fmt::format("GID {} is not a BitTorrent download", text(params, 0, "GID")));
    return found;
}

const Json& list(const Json& params, std::size_t index, std::string_view name) {
    if (!params.is_array() || index >= params.size() || !params[index].is_array())
        fail(fmt::format("{} must be an array", name));
    return params[index];
}

// Peers of a download that is not running are no error: there are none.
Json getPeers(Engine& engine, Json& params) {
    auto found = task(engine, params, 0);
    auto torrent = std::dynamic_pointer_cast<bt::BtTask>(found);
    if (!torrent || torrent->state != TaskState::active) return Json::array();
    try {
        return torrent->peers();
    } catch (const Error&) {
        return Json::array();
    }
}

Json getBtTrackers(Engine& engine, Json& params) {
    return btTask(engine, params)->trackers();
}

Json forceBtRecheck(Engine& engine, Json& params) {
    auto torrent = btTask(engine, params);
    torrent->forceRecheck();
    return formatGid(torrent->gid);
}

Json replaceBtTrackers(Engine& engine, Json& params) {
    auto torrent = btTask(engine, params);
    std::vector<bt::TrackerEntry> entries;
    // Every element is checked before anything changes.
    for (const Json& element : list(params, 1, "trackers")) {
        auto url = element.is_object() ? element.find("url") : element.end();
        auto tier = element.is_object() ? element.find("tier") : element.end();
        if (url == element.end() || tier == element.end() || !url->is_string() || !tier->is_number_integer())
            fail("Each tracker needs a string url and an integer tier");
        entries.push_back({url->get<std::string>(), static_cast<std::int32_t>(tier->get<std::int64_t>())});
    }
    torrent->replaceTrackers(entries);
    return formatGid(torrent->gid);
}

Json replaceBtWebSeeds(Engine& engine, Json& params) {
    auto torrent = btTask(engine, params);
    torrent->replaceWebSeeds(strings(params, 1));
    return formatGid(torrent->gid);
}

Json addBtPeers(Engine& engine, Json& params) {
    auto torrent = btTask(engine, params);
    auto [added, failed] = torrent->addPeers(strings(params, 1));
    return Json{{"added", added}, {"failed", failed}};
}

}  // namespace

void registerBtMethods(Dispatcher& dispatcher, Engine& engine) {
    auto method = [&](std::string name, Json (*body)(Engine&, Json&)) {
        dispatcher.add(std::move(name), [&engine, body](Json& params) { return body(engine, params); });
    };
    method("quarn.getPeers", getPeers);
    method("quarn.getBtTrackers", getBtTrackers);
    method("quarn.forceBtRecheck", forceBtRecheck);
    method("quarn.replaceBtTrackers", replaceBtTrackers);
    method("quarn.replaceBtWebSeeds", replaceBtWebSeeds);
    method("quarn.addBtPeers", addBtPeers);
    dispatcher.add("quarn.getBtSessionStatus", [&engine](Json&) { return engine.btSession().status(); });
    // Touches no download and no engine state: only describes the bytes sent.
    // Alone it decodes, and writes its reply, on the worker pool, so that a
    // large torrent holds no other client; inside a batch or a multicall it
    // decodes in place.
    dispatcher.add("quarn.inspectTorrent", [](Json& params) {
        return bt::describeTorrent(bt::loadTorrent(base64Bytes(params, 0, "torrent")));
    });
    dispatcher.addAsync("quarn.inspectTorrent", [&engine](Json& params, Dispatcher::Reply reply) {
        engine.workerPool().submit(
            engine.workerPool().executor(),
            [torrent = base64Bytes(params, 0, "torrent")]() -> std::pair<bool, std::string> {
                try {
                    Json description = bt::describeTorrent(bt::loadTorrent(torrent));
                    sanitizeJson(description);
                    return {true, toJsonText(description)};
                } catch (const std::exception& e) {
                    return {false, e.what()};
                }
            },
            [reply = std::move(reply)](std::pair<bool, std::string> answer) {
                if (answer.first)
                    reply.resultText(std::move(answer.second));
                else
                    reply.error(std::move(answer.second));
            });
    });
}

}  // namespace quarn::rpc
