/*
 * Implements the RPC methods that add downloads. Each one reads its options, builds tasks from a
 * list of URIs, a base64 torrent or a base64 metalink, and hands them to enterAll. enterAll enters
 * the tasks into the engine and returns their GIDs. addUri and addTorrent reply with the first GID
 * only, while addMetalink replies with the whole array.
 */
#include "core/Engine.h"
#include "core/Task.h"
#include "core/TaskFactory.h"
#include "core/Text.h"
#include "rpc/CoreMethods.h"
#include "rpc/Methods.h"

namespace quarn::rpc::methods {
namespace {

// The position is read only after the downloads were made, so a bad one
// drops them all instead of entering some.
Json enterAll(Engine& engine, const TaskList& tasks, const Json& params, std::size_t positionIndex) {
    auto at = position(params, positionIndex);
    Json gids = Json::array();
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        // Tasks take consecutive places from the given position: position 3 with three tasks gives
        // 3, 4 and 5. With no position, each call gets nullopt.
        engine.addTask(tasks[i], at ? std::optional<std::size_t>(static_cast<std::size_t>(*at) + i) : std::nullopt);
        gids.push_back(gid(tasks[i]));
    }
    return gids;
}

std::string decoded(const Json& params, std::size_t index, const char* name) {
    // Failure names the parameter, for example "torrent must be base64".
    auto bytes = base64Decode(text(params, index, name));
    if (!bytes) fail(std::string(name) + " must be base64");
    return std::move(*bytes);
}

}  // namespace

Json addUri(Engine& engine, const Json& params) {
    auto options = taskOptions(engine, optionPairs(params, 1));
    TaskList tasks = createTasks(engine, strings(params, 0), std::move(options));
    // An empty list is refused here, so front() below always has an element.
    if (tasks.empty()) fail("No URI to download");
    return enterAll(engine, tasks, params, 2).front();
}

Json addTorrent(Engine& engine, const Json& params) {
    std::string torrent = decoded(params, 0, "torrent");
    auto webSeeds = strings(params, 1);
    auto options = taskOptions(engine, optionPairs(params, 2));
    // A torrent always yields exactly one task, so front() returns its GID.
    TaskList tasks{createTorrentTask(engine, std::move(torrent), std::move(webSeeds), std::move(options))};
    return enterAll(engine, tasks, params, 3).front();
}

Json addMetalink(Engine& engine, const Json& params) {
    std::string document = decoded(params, 0, "metalink");
    auto options = taskOptions(engine, optionPairs(params, 1));
    return enterAll(engine, createMetalinkTasks(engine, document, std::move(options)), params, 2);
}

}  // namespace quarn::rpc::methods
