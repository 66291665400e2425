/*
 * Answers the read-only status methods by turning engine and task state into JSON. Each method
 * reads its arguments by position from the params array, and most find their task through task()
 * on parameter 0. Each builds a fresh result object or array. Counters and speeds go out as
 * decimal strings.
 */
#include <random>

#include <fmt/format.h>

#include "core/Engine.h"
#include "core/Task.h"
#include "core/Version.h"
#include "rpc/CoreMethods.h"
#include "rpc/Methods.h"

namespace quarn::rpc::methods {
namespace {

Json tellRange(const std::deque<std::shared_ptr<Task>>& queue, const Json& params) {
    // Offset and count default to 0 when the first two parameters are missing; parameter 2 names
    // the keys to return for each task.
    std::int64_t offset = integer(params, 0).value_or(0);
    std::int64_t count = integer(params, 1).value_or(0);
    return tellQueue(queue, offset, count, strings(params, 2));
}

}  // namespace

Json tellStatus(Engine& engine, const Json& params) {
    auto found = task(engine, params, 0);
    return status(*found, strings(params, 1));
}

Json getUris(Engine& engine, const Json& params) {
    auto files = task(engine, params, 0)->files();
    Json result = Json::array();
    // A task with no files yields an empty array; otherwise only the first file's URIs are listed,
    // each marked used or waiting.
    if (files.empty()) return result;
    for (const auto& uri : files.front().uris) {
        Json row = Json::object();
        row["uri"] = uri.uri;
        row["status"] = uri.used ? "used" : "waiting";
        result.push_back(std::move(row));
    }
    return result;
}

Json getFiles(Engine& engine, const Json& params) {
    Json out = status(*task(engine, params, 0), {"files"});
    auto files = out.find("files");
    // Yields JSON null when status() produced no "files" key, rather than failing on the missing
    // key.
    return files == out.end() ? Json() : *files;
}

Json getServers(Engine& engine, const Json& params) {
    Json result = Json::array();
    for (const auto& file : task(engine, params, 0)->files()) {
        Json servers = Json::array();
        for (const auto& uri : file.uris) {
            // Only URIs in use count as servers; currentUri falls back to the original URI when
            // empty, and downloadSpeed is always "0".
            if (!uri.used) continue;
            Json server = Json::object();
            server["uri"] = uri.uri;
            server["currentUri"] = uri.currentUri.empty() ? uri.uri : uri.currentUri;
            server["downloadSpeed"] = "0";
            servers.push_back(std::move(server));
        }
        Json row = Json::object();
        row["index"] = std::to_string(file.index);
        row["servers"] = std::move(servers);
        result.push_back(std::move(row));
    }
    return result;
}

Json tellActive(Engine& engine, const Json& params) {
    Json result = Json::array();
    for (const auto& active : engine.activeTasks()) result.push_back(status(*active, strings(params, 0)));
    return result;
}

Json tellWaiting(Engine& engine, const Json& params) { return tellRange(engine.waitingTasks(), params); }

Json tellStopped(Engine& engine, const Json& params) { return tellRange(engine.stoppedTasks(), params); }

Json getGlobalStat(Engine& engine) {
    GlobalStat stat = engine.globalStat();
    Json result = Json::object();
    // Each counter is sent as its decimal string, e.g. a download speed of 1500 becomes "1500".
    result["downloadSpeed"] = std::to_string(stat.downloadSpeed);
    result["uploadSpeed"] = std::to_string(stat.uploadSpeed);
    result["numActive"] = std::to_string(stat.numActive);
    result["numWaiting"] = std::to_string(stat.numWaiting);
    result["numStopped"] = std::to_string(stat.numStopped);
    result["numStoppedTotal"] = std::to_string(stat.numStoppedTotal);
    return result;
}

Json getVersion() {
    Json result = Json::object();
    result["version"] = kVersion;
    result["product"] = kProgramName;
    result["rpcVersion"] = "1.1.0";
    result["enabledFeatures"] = Json::array();
    for (auto feature : kEnabledFeatures) result["enabledFeatures"].push_back(feature);
    result["mediaFeatures"] =
        Json::array({"request-contexts", "stable-track-ids", "structured-errors", "captured-inputs"});
    return result;
}

Json getSessionInfo() {
    // Built once on the first call and then reused for the rest of the process, so every call
    // returns the same id; each of the four std::random_device values is printed as at least eight
    // lowercase hex digits.
    static const std::string sessionId = [] {
        std::random_device random;
        return fmt::format("{:08x}{:08x}{:08x}{:08x}", random(), random(), random(), random());
    }();
    Json result = Json::object();
    result["sessionId"] = sessionId;
    return result;
}

}  // namespace quarn::rpc::methods
