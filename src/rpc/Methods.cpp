#include "rpc/Methods.h"

#include <algorithm>

#include "core/Engine.h"
#include "core/Error.h"
#include "core/Gid.h"
#include "core/OptionTable.h"
#include "core/Task.h"
#include "core/Text.h"
#include "rpc/CoreMethods.h"
#include "rpc/Dispatcher.h"

namespace quarn::rpc {
namespace {

const Json* element(const Json& params, std::size_t index) {
    return params.is_array() && index < params.size() ? &params[index] : nullptr;
}

}  // namespace

void fail(const std::string& message) { throw Error(ErrorCode::Failed, message); }

std::string text(const Json& params, std::size_t index, std::string_view name) {
    const Json* value = element(params, index);
    if (!value || !value->is_string()) fail(std::string(name) + " must be a string");
    return value->get<std::string>();
}

std::optional<std::int64_t> integer(const Json& params, std::size_t index) {
    const Json* value = element(params, index);
    if (!value || value->is_null()) return std::nullopt;
    if (value->is_number_unsigned()) return static_cast<std::int64_t>(value->get<std::uint64_t>());
    if (value->is_number_integer()) return value->get<std::int64_t>();
    if (value->is_string()) {
        const auto& digits = value->get_ref<const std::string&>();
        if (auto number = parseNonNegative(digits)) return number;
        if (digits.starts_with('-'))
            if (auto number = parseNonNegative(std::string_view(digits).substr(1))) return -*number;
    }
    fail("expected an integer");
}

std::vector<std::string> strings(const Json& params, std::size_t index) {
    const Json* value = element(params, index);
    if (!value || value->is_null()) return {};
    if (!value->is_array()) fail("expected an array of strings");
    std::vector<std::string> result;
    for (const Json& item : *value) {
        if (!item.is_string()) fail("expected an array of strings");
        result.push_back(item.get<std::string>());
    }
    return result;
}

OptionPairs optionPairs(const Json& params, std::size_t index) {
    const Json* value = element(params, index);
    if (!value || value->is_null()) return {};
    if (!value->is_object()) fail("options must be an object");
    OptionPairs pairs;
    for (const auto& [name, member] : value->items()) {
        if (member.is_string()) {
            pairs.emplace_back(name, member.get<std::string>());
        } else if (member.is_boolean()) {
            pairs.emplace_back(name, member.get<bool>() ? "true" : "false");
        } else if (member.is_number()) {
            pairs.emplace_back(name, toJsonText(member));
        } else if (member.is_array()) {
            for (const Json& item : member)
                if (item.is_string()) pairs.emplace_back(name, item.get<std::string>());
        }
    }
    return pairs;
}

std::shared_ptr<Task> task(Engine& engine, const Json& params, std::size_t index) {
    std::string name = text(params, index, "GID");
    auto found = engine.findTask(std::string_view(name));
    if (!found) fail("GID " + name + " is not found");
    return found;
}

std::string gid(const std::shared_ptr<Task>& task) { return formatGid(task->gid); }

Json status(const Task& task, const std::vector<std::string>& keys) {
    Json out = Json::object();
    task.status(out, keys);
    return out;
}

std::optional<std::int64_t> position(const Json& params, std::size_t index) {
    auto value = integer(params, index);
    if (value && *value < 0) fail("position must not be negative");
    return value;
}

Json tellQueue(const std::deque<std::shared_ptr<Task>>& queue, std::int64_t offset, std::int64_t count,
               const std::vector<std::string>& keys) {
    Json result = Json::array();
    const auto size = static_cast<std::int64_t>(queue.size());
    if (count <= 0 || size == 0) return result;
    if (offset >= 0) {
        // Written so that a count near the largest value cannot overflow.
        const std::int64_t end = offset >= size ? offset : offset + std::min(count, size - offset);
        for (std::int64_t i = offset; i < end; ++i) result.push_back(status(*queue[i], keys));
        return result;
    }
    if (offset < -size) return result;
    for (std::int64_t i = size + offset; i >= 0 && count > 0; --i, --count) result.push_back(status(*queue[i], keys));
    return result;
}

std::map<std::string, std::string> optionValues(const Options& options, bool taskRowsOnly) {
    std::map<std::string, std::string> values;
    for (const OptionDef& row : optionTable()) {
        if (row.has(OptionFlag::Secret) || (taskRowsOnly && !row.has(OptionFlag::Task))) continue;
        std::string value = options.get(row.name);
        if (!value.empty()) values.emplace(row.name, std::move(value));
    }
    return values;
}

Json optionObject(const std::map<std::string, std::string>& values) {
    Json object = Json::object();
    for (const auto& [name, value] : values) object[name] = value;
    return object;
}

void registerMethods(Dispatcher& d, Engine& engine) {
    using namespace methods;
    Engine& e = engine;
    auto withEngine = [&d, &e](std::string name, Json (*body)(Engine&, const Json&)) {
        d.add(std::move(name), [&e, body](Json& params) { return body(e, params); });
    };
    auto withForce = [&d, &e](std::string name, Json (*body)(Engine&, const Json&, bool), bool force) {
        d.add(std::move(name), [&e, body, force](Json& params) { return body(e, params, force); });
    };

    // "quarn.probe" registers first once the HTTP client is part of the program.
    withEngine("quarn.addUri", addUri);
    withEngine("quarn.addTorrent", addTorrent);
    withEngine("quarn.addMetalink", addMetalink);

    withForce("quarn.remove", remove, false);
    withForce("quarn.forceRemove", remove, true);
    withForce("quarn.pause", pause, false);
    withForce("quarn.forcePause", pause, true);
    d.add("quarn.pauseAll", [&e](Json&) { return pauseAll(e, false); });
    d.add("quarn.forcePauseAll", [&e](Json&) { return pauseAll(e, true); });
    withEngine("quarn.unpause", unpause);
    d.add("quarn.unpauseAll", [&e](Json&) { return unpauseAll(e); });

    withEngine("quarn.tellStatus", tellStatus);
    withEngine("quarn.getUris", getUris);
    withEngine("quarn.getFiles", getFiles);
    withEngine("quarn.getServers", getServers);
    withEngine("quarn.tellActive", tellActive);
    withEngine("quarn.tellWaiting", tellWaiting);
    withEngine("quarn.tellStopped", tellStopped);

    withEngine("quarn.changePosition", changePosition);
    withEngine("quarn.changeUri", changeUri);

    // "quarn.moveDownload" registers here once the engine moves downloads.

    withEngine("quarn.getOption", getOption);
    withEngine("quarn.changeOption", changeOption);
    d.add("quarn.getGlobalOption", [&e](Json&) { return getGlobalOption(e); });
    withEngine("quarn.changeGlobalOption", changeGlobalOption);
    d.add("quarn.getGlobalStat", [&e](Json&) { return getGlobalStat(e); });
    d.add("quarn.purgeDownloadResult", [&e](Json&) { return purgeDownloadResult(e); });
    withEngine("quarn.removeDownloadResult", removeDownloadResult);
    d.add("quarn.getVersion", [](Json&) { return getVersion(); });
    d.add("quarn.getSessionInfo", [](Json&) { return getSessionInfo(); });
    d.add("quarn.shutdown", [&e](Json&) { return shutdown(e, false); });
    d.add("quarn.forceShutdown", [&e](Json&) { return shutdown(e, true); });
    d.add("quarn.saveSession", [&e](Json&) { return saveSession(e); });
    // "quarn.resolveFilename" registers here once the HTTP header parsers are
    // part of the program.

    // The BitTorrent, media and eD2k method sets (registerBtMethods,
    // registerMediaMethods, registerEd2kMethods) are called here, in that
    // order, once those subsystems are part of the program.

    d.add("system.listMethods", [&d](Json&) -> Json {
        Json names = d.methodNames();
        names.push_back("system.multicall");
        return names;
    });
    d.add("system.listNotifications", [](Json&) -> Json { return notificationNames(); });
}

}  // namespace quarn::rpc
