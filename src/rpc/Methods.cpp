/*
 * Implements the core quarn.* JSON-RPC methods and registers them, together with the BitTorrent,
 * media and eD2k sets, on a Dispatcher. The shared readers read parameters by index from the array
 * and throw through fail, which the Dispatcher turns into an error answer. Most methods run
 * directly on the event loop. Adding from a local file, adding a torrent, probing and moving are
 * answer-later methods that reply through Dispatcher::Reply, with heavy parsing done on the worker
 * pool by replyOffLoop. addUri and addTorrent are registered in both forms: a lone call goes off
 * the loop, while a batch entry runs directly.
 */
#include "rpc/Methods.h"

#include <fmt/format.h>

#include <algorithm>
#include <random>
#include <variant>

#include "core/CallerPaths.h"
#include "core/Engine.h"
#include "core/Error.h"
#include "core/Gid.h"
#include "core/OptionTable.h"
#include "core/Path.h"
#include "core/StartupOptions.h"
#include "core/Task.h"
#include "core/TaskFactory.h"
#include "core/Text.h"
#include "core/Uri.h"
#include "core/Version.h"
#include "core/WorkerPool.h"
#include "http/HeaderParsers.h"
#include "http/Probe.h"
#include "http/StateStore.h"
#include "rpc/BtMethods.h"
#include "rpc/Dispatcher.h"
#include "rpc/Ed2kMethods.h"
#include "rpc/MediaMethods.h"

namespace quarn::rpc {
namespace {

// Null for a non-array or an index past the end, so every reader treats missing trailing
// parameters as absent.
const Json* element(const Json& params, std::size_t index) {
    if (!params.is_array() || index >= params.size()) return nullptr;
    return &params[index];
}

// A JSON null counts the same as a missing parameter, which lets a caller skip a middle argument.
bool absent(const Json* value) {
    return value == nullptr || value->is_null();
}

// Only a single leading minus is handled here, so "-5" gives -5; the rest is parseNonNegative's
// rule.
std::optional<std::int64_t> parseInteger(const std::string& text) {
    if (auto value = parseNonNegative(text)) return value;
    if (text.starts_with('-'))
        if (auto value = parseNonNegative(std::string_view(text).substr(1))) return -*value;
    return std::nullopt;
}

// The hook commands name programs this process starts; a remote caller must
// not choose them.
void refuseStartupOnly(const std::string& name) {
    if (isStartupOnlyOption(name))
        fail(fmt::format("Option {} can only be set on the command line or in the configuration file", name));
}

// ---- adding ----

// Enters the downloads in order, the i-th at position + i; reading the
// position last means a bad one drops what the factory made.
void enter(Engine& engine, const TaskList& tasks, const Json& params, std::size_t index,
           Json* gids = nullptr) {
    // Example: position 3 with three tasks enters them at 3, 4 and 5. Without a position, each
    // goes in with no index and the engine places it.
    auto start = position(params, index);
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        std::optional<std::size_t> at;
        if (start) at = static_cast<std::size_t>(*start) + i;
        engine.addTask(tasks[i], at);
        if (gids) gids->push_back(gid(tasks[i]));
    }
}

Json addUri(Engine& engine, Json& params) {
    // Options are built before the URIs become tasks, so a bad option fails before anything is
    // created.
    auto options = taskOptions(engine, optionPairs(params, 1));
    auto tasks = createTasks(engine, strings(params, 0), options);
    if (tasks.empty()) fail("No URI to download");
    enter(engine, tasks, params, 2);
    // Only the first task's GID is answered, even when the URIs produced several tasks.
    return gid(tasks.front());
}

// Runs `prepare` on the worker pool and then `finish` with its result on the
// loop, whose answer is the reply; a failure of either is the reply's error.
template <typename Prepare, typename Finish>
void replyOffLoop(Engine& engine, Dispatcher::Reply reply, Prepare prepare, Finish finish) {
    using Prepared = std::variant<std::invoke_result_t<Prepare&>, std::string>;
    engine.workerPool().submit(
        engine.workerPool().executor(),
        [prepare = std::move(prepare)]() mutable -> Prepared {
            try {
                return prepare();
            } catch (const std::exception& e) {
                return std::string(e.what());
            }
        },
        [finish = std::move(finish), reply = std::move(reply)](Prepared prepared) mutable {
            // This completion gets the prepared value; a prepare failure skips finish entirely.
            if (auto* message = std::get_if<std::string>(&prepared)) {
                reply.error(*message);
                return;
            }
            try {
                // finish creates and enters tasks, so a throw from it is still answered as an
                // error.
                reply.result(finish(std::move(std::get<0>(prepared))));
            } catch (const std::exception& e) {
                reply.error(e.what());
            }
        });
}

// A local torrent or Metalink file is read, and a torrent decoded, on the
// worker pool: a large one would hold every other client meanwhile.
void addUriOffLoop(Engine& engine, Json& params, Dispatcher::Reply reply) {
    auto path = localDocumentPath(strings(params, 0));
    // Anything that is not a local document is added at once through the direct addUri.
    if (!path) {
        reply.result(addUri(engine, params));
        return;
    }
    // Options and the storage directory are taken on the loop before submitting, so a bad option
    // throws at once and respond answers it.
    auto options = taskOptions(engine, optionPairs(params, 1));
    std::string directory = engine.stateStore().directory("bittorrent/torrents");
    replyOffLoop(
        engine, std::move(reply), [path = *path, directory] { return prepareDocumentFile(path, directory); },
        [&engine, params, options](PreparedDocument document) mutable -> Json {
            auto tasks = createTasksFromDocument(engine, std::move(document), options);
            if (tasks.empty()) fail("No URI to download");
            enter(engine, tasks, params, 2);
            return gid(tasks.front());
        });
}

Json addTorrent(Engine& engine, Json& params) {
    // The layout is torrent, URIs, options, position; the first three are read before the task is
    // made, and the position after.
    auto torrent = base64Bytes(params, 0, "torrent");
    auto uris = strings(params, 1);
    auto options = taskOptions(engine, optionPairs(params, 2));
    auto task = createTorrentTask(engine, std::move(torrent), std::move(uris), options);
    enter(engine, {task}, params, 3);
    return gid(task);
}

// The same, with the torrent decoded and stored on the worker pool: a large
// torrent would hold every other client for as long as that takes.
void addTorrentOffLoop(Engine& engine, Json& params, Dispatcher::Reply reply) {
    auto torrent = base64Bytes(params, 0, "torrent");
    auto uris = strings(params, 1);
    auto options = taskOptions(engine, optionPairs(params, 2));
    params[0] = nullptr;  // the completion keeps the parameters for the position only
    std::string directory = engine.stateStore().directory("bittorrent/torrents");
    replyOffLoop(
        engine, std::move(reply),
        [torrent = std::move(torrent), uris = std::move(uris), directory]() mutable {
            return prepareTorrent(torrent, std::move(uris), directory);
        },
        [&engine, params, options](PreparedTorrent torrent) mutable -> Json {
            auto task =
                createBtTask(engine, std::move(torrent.params), std::move(torrent.storedPath), options);
            enter(engine, {task}, params, 3);
            return gid(task);
        });
}

Json addMetalink(Engine& engine, Json& params) {
    auto document = base64Bytes(params, 0, "metalink");
    auto options = taskOptions(engine, optionPairs(params, 1));
    // Every task from the document is entered, and the answer lists all their GIDs in order.
    auto tasks = createMetalinkTasks(engine, document, options);
    Json gids = Json::array();
    enter(engine, tasks, params, 2, &gids);
    return gids;
}

// Answers when the server has replied; a failed probe still answers a
// result object, with its message in "error".
void probe(Engine& engine, Json& params, Dispatcher::Reply reply) {
    auto uri = text(params, 0, "uri");
    // A link that fails to decode becomes empty text, which the scheme check below refuses.
    if (isThunderLink(uri)) uri = decodeThunderLink(uri).value_or("");
    auto parsed = parseUri(uri);
    if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https"))
        fail("quarn.probe takes an HTTP or HTTPS URI");
    auto options = taskOptions(engine, optionPairs(params, 1));
    // The reply moves into the probe's completion, which always answers a result, never an error.
    http::probe(engine.httpClient(), *options, uri, [reply = std::move(reply)](http::ProbeResult probed) {
        // Status, length and the resumable flag are sent as strings.
        Json answer{{"status", std::to_string(probed.status)},
                    {"finalUrl", probed.finalUrl},
                    {"contentType", probed.contentType},
                    {"resumable", probed.resumable ? "true" : "false"}};
        if (!probed.filename.empty()) answer["filename"] = probed.filename;
        if (probed.totalLength >= 0) answer["totalLength"] = std::to_string(probed.totalLength);
        if (!probed.error.empty()) answer["error"] = probed.error;
        reply.result(std::move(answer));
    });
}

// ---- status ----

Json tellStatus(Engine& engine, Json& params) {
    auto found = task(engine, params, 0);
    return status(*found, strings(params, 1));
}

Json getUris(Engine& engine, Json& params) {
    // Only the first file's URIs are listed; a task with no files gives an empty list.
    auto files = task(engine, params, 0)->files();
    Json list = Json::array();
    if (files.empty()) return list;
    for (const auto& row : files.front().uris)
        list.push_back(Json{{"uri", row.uri}, {"status", row.used ? "used" : "waiting"}});
    return list;
}

Json getFiles(Engine& engine, Json& params) {
    auto found = task(engine, params, 0);
    Json out = Json::object();
    // The task fills only the keys asked for, so the answer is its "files" value, or null when it
    // gives none.
    found->status(out, {"files"});
    auto it = out.find("files");
    return it == out.end() ? Json() : *it;
}

Json getServers(Engine& engine, Json& params) {
    Json list = Json::array();
    for (const auto& file : task(engine, params, 0)->files()) {
        Json servers = Json::array();
        for (const auto& row : file.uris) {
            // Only URIs in use are listed, with the current URI falling back to the original; the
            // speed is always "0".
            if (!row.used) continue;
            servers.push_back(Json{{"uri", row.uri},
                                   {"currentUri", row.currentUri.empty() ? row.uri : row.currentUri},
                                   {"downloadSpeed", "0"}});
        }
        list.push_back(Json{{"index", std::to_string(file.index)}, {"servers", std::move(servers)}});
    }
    return list;
}

Json tellActive(Engine& engine, Json& params) {
    Json list = Json::array();
    for (const auto& active : engine.activeTasks()) list.push_back(status(*active, strings(params, 0)));
    return list;
}

Json tellWindow(const std::deque<std::shared_ptr<Task>>& queue, Json& params) {
    // Absent offset and count both default to 0, and a count of 0 answers an empty list.
    auto offset = integer(params, 0).value_or(0);
    auto count = integer(params, 1).value_or(0);
    return tellQueue(queue, offset, count, strings(params, 2));
}

Json getGlobalStat(Engine& engine) {
    GlobalStat stat = engine.globalStat();
    return Json{{"downloadSpeed", std::to_string(stat.downloadSpeed)},
                {"uploadSpeed", std::to_string(stat.uploadSpeed)},
                {"numActive", std::to_string(stat.numActive)},
                {"numWaiting", std::to_string(stat.numWaiting)},
                {"numStopped", std::to_string(stat.numStopped)},
                {"numStoppedTotal", std::to_string(stat.numStoppedTotal)}};
}

Json getVersion() {
    Json features = Json::array();
    for (std::string_view feature : enabledFeatures()) features.push_back(feature);
    return Json{{"version", kVersion},
                {"product", kProgramName},
                {"rpcVersion", "1.1.0"},
                {"enabledFeatures", std::move(features)},
                {"mediaFeatures", Json::array({"request-contexts", "stable-track-ids", "structured-errors",
                                               "captured-inputs"})}};
}

Json getSessionInfo() {
    // Made once per process, on the first call, and then the same for every caller: four random
    // 32-bit draws printed as 32 hex digits.
    static const std::string identifier = [] {
        std::random_device random;
        std::uniform_int_distribution<std::uint32_t> draw;
        std::uint32_t parts[4];
        for (auto& part : parts) part = draw(random);
        return fmt::format("{:08x}{:08x}{:08x}{:08x}", parts[0], parts[1], parts[2], parts[3]);
    }();
    return Json{{"sessionId", identifier}};
}

Json resolveFilename(Json& params) {
    auto url = text(params, 0, "url");
    std::string disposition;
    // The second parameter is the raw header as an array of byte values; a second parameter of any
    // other kind is ignored.
    if (const Json* bytes = element(params, 1); bytes && bytes->is_array()) {
        for (const Json& byte : *bytes) {
            // A number above the signed range reads as negative here.
            auto value = byte.is_number_integer() ? byte.get<std::int64_t>() : -1;
            if (value < 0 || value > 255) fail("Content-Disposition must be an array of bytes");
            disposition.push_back(static_cast<char>(value));
        }
    }
    auto name =
        disposition.empty() ? std::string() : sanitizeFileName(http::parseContentDisposition(disposition));
    // Example: with no header and a URL without a usable name, the answer is "index.html".
    if (name.empty()) name = fileNameFromUri(url);
    if (name.empty()) name = "index.html";
    return name;
}

// ---- options ----

Json changeOption(Engine& engine, Json& params) {
    auto found = task(engine, params, 0);
    const auto pairs = optionPairs(params, 1);
    // Every name and path is checked before any is applied: such a refusal
    // changes nothing. Other values are validated as they are applied.
    Options paths(found->options);
    for (const auto& [name, value] : pairs) {
        const OptionDef* row = findOption(name);
        if (!row) fail("Unknown option " + name);
        refuseStartupOnly(name);
        // refuseStartupOnly and checkListFile can refuse here, before any value is applied.
        checkListFile(name, value);
        // Only per-task path options go into the copy that is checked against the global options.
        if (row->has(OptionFlag::Task) && row->type == OptionType::Path) paths.set(name, value);
    }
    checkCallerPaths(paths, *engine.options());
    for (const auto& [name, value] : pairs) {
        const OptionDef* row = findOption(name);
        // Known options that are not per-task pass the checks but are skipped here without error.
        if (!row->has(OptionFlag::Task)) continue;
        found->options->set(name, value);
        // Only active tasks are notified, and only for options marked Live.
        if (found->state == TaskState::active && row->has(OptionFlag::Live)) found->optionChanged(name);
    }
    // A new "dir" or "out" moves where a download that has not begun will write.
    engine.refreshPaths(*found);
    return "OK";
}

Json changeGlobalOption(Engine& engine, Json& params) {
    Options& global = *engine.options();
    const auto pairs = optionPairs(params, 0);
    // The paths are checked before any value is applied: such a refusal changes nothing.
    Options paths(engine.options());
    for (const auto& [name, value] : pairs) {
        const OptionDef* row = findOption(name);
        // Unknown names and startup-only paths are left out of the path check; the loop below
        // handles or refuses them.
        if (row && row->type == OptionType::Path && !isStartupOnlyOption(name) &&
            (row->has(OptionFlag::Task) || row->has(OptionFlag::Global)))
            paths.set(name, value);
    }
    checkCallerPaths(paths, global);
    std::vector<std::string> changed;
    for (const auto& [name, value] : pairs) {
        refuseStartupOnly(name);
        const OptionDef* row = findOption(name);
        if (!row) {
            // Translates a deprecated name, accepts a retired one, refuses the rest.
            global.set(name, value);
            continue;
        }
        // Options with neither the Task nor the Global flag are skipped silently.
        if (!row->has(OptionFlag::Task) && !row->has(OptionFlag::Global)) continue;
        checkListFile(name, value);
        global.set(name, value);
        changed.push_back(name);
    }
    // Only known names reach the engine's change list; unknown names set through Options are not
    // reported.
    engine.optionsChanged(changed);
    return "OK";
}

// ---- control ----

Json remove(Engine& engine, Json& params, bool force) {
    auto found = task(engine, params, 0);
    // Finished, failed and removed downloads count as not found.
    if (found->state == TaskState::complete || found->state == TaskState::error ||
        found->state == TaskState::removed)
        fail("Active download not found for GID " + gid(found));
    engine.removeTask(found, force);
    return gid(found);
}

Json pause(Engine& engine, Json& params, bool force) {
    auto found = task(engine, params, 0);
    // Only waiting or active downloads can be paused.
    if (found->state != TaskState::waiting && found->state != TaskState::active)
        fail(fmt::format("GID {} cannot be paused now", gid(found)));
    engine.pauseTask(found, force);
    return gid(found);
}

Json unpause(Engine& engine, Json& params) {
    auto found = task(engine, params, 0);
    if (found->state != TaskState::paused) fail(fmt::format("GID {} cannot be unpaused now", gid(found)));
    engine.unpauseTask(found);
    return gid(found);
}

Json changePosition(Engine& engine, Json& params) {
    static constexpr std::string_view origins[] = {"POS_SET", "POS_CUR", "POS_END"};
    // how is checked before the GID, so a bad how fails even for an unknown task.
    auto how = text(params, 2, "how");
    auto origin = std::find(std::begin(origins), std::end(origins), how);
    if (origin == std::end(origins)) fail("how must be POS_SET, POS_CUR or POS_END");
    auto found = task(engine, params, 0);
    auto offset = integer(params, 1).value_or(0);
    // The origin's index in the array, 0, 1 or 2, is what the engine receives.
    return engine.changePosition(found, offset, static_cast<int>(origin - std::begin(origins)));
}

Json changeUri(Engine& engine, Json& params) {
    auto found = task(engine, params, 0);
    auto fileIndex = static_cast<std::uint32_t>(integer(params, 1).value_or(0));
    auto removals = strings(params, 2);
    auto additions = strings(params, 3);
    // A mirror is what the add methods take as one; anything else would be
    // fetched as nonsense or break the entry in the session file.
    for (const auto& uri : additions) {
        // A URI holding a NUL byte is refused without being parsed.
        auto parsed = uri.find('\0') == std::string::npos ? parseUri(uri) : std::nullopt;
        if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https" && parsed->scheme != "sftp"))
            throw Error(ErrorCode::BadInput,
                        fmt::format("Invalid URI to add: {}", redactUri(printable(uri))));
    }
    // An absent position gives -1, which comes through both casts unchanged.
    auto insertAt = static_cast<std::int32_t>(static_cast<std::uint32_t>(integer(params, 4).value_or(-1)));
    if (!found->changeUris(static_cast<int>(fileIndex), removals, additions, insertAt))
        fail("The file index is invalid or the task has no URIs");
    // The counts are the lengths of the given lists, not how many URIs actually changed.
    return Json::array({removals.size(), additions.size()});
}

// Answers once the files have moved; a refusal to start is thrown at once.
void moveDownload(Engine& engine, Json& params, Dispatcher::Reply reply) {
    auto found = task(engine, params, 0);
    auto dir = text(params, 1, "dir");
    if (dir.empty()) fail("dir must not be empty");
    // The target is checked against the global options before the move starts, so a refusal is
    // thrown at once.
    checkCallerDirectory(dir, *engine.options());
    engine.moveTask(found, dir, [reply = std::move(reply)](std::string message) {
        // The engine reports success as an empty message.
        if (message.empty())
            reply.result("OK");
        else
            reply.error(std::move(message));
    });
}

Json removeDownloadResult(Engine& engine, Json& params) {
    auto found = task(engine, params, 0);
    if (!engine.removeResult(found->gid)) fail("Could not remove download result of GID " + gid(found));
    return "OK";
}

Json saveSession(Engine& engine) {
    // A session can be saved only when save-session names a file.
    if (engine.options()->get("save-session").empty()) fail("Filename is not given.");
    if (!engine.saveSession()) fail("Failed to save the session.");
    return "OK";
}

}  // namespace

void fail(const std::string& message) {
    throw Error(ErrorCode::Failed, message);
}

std::string text(const Json& params, std::size_t index, std::string_view name) {
    const Json* value = element(params, index);
    // A missing, null or non-string value fails, with the parameter's name in the message.
    if (!value || !value->is_string()) fail(fmt::format("{} must be a string", name));
    return value->get<std::string>();
}

std::string base64Bytes(const Json& params, std::size_t index, std::string_view name) {
    auto bytes = base64Decode(text(params, index, name));
    if (!bytes) fail(fmt::format("{} must be base64", name));
    return std::move(*bytes);
}

std::optional<std::int64_t> integer(const Json& params, std::size_t index) {
    const Json* value = element(params, index);
    if (absent(value)) return std::nullopt;
    // Unsigned values are cast to signed, and strings are read as decimal text, so "12" and 12
    // read the same.
    if (value->is_number_unsigned()) return static_cast<std::int64_t>(value->get<std::uint64_t>());
    if (value->is_number_integer()) return value->get<std::int64_t>();
    if (value->is_string())
        if (auto number = parseInteger(value->get_ref<const std::string&>())) return number;
    // Booleans, floating-point numbers, objects and unparsable text all fail.
    fail("expected an integer");
}

std::optional<std::int64_t> position(const Json& params, std::size_t index) {
    auto value = integer(params, index);
    // A negative position fails the call; it is not clamped.
    if (value && *value < 0) fail("position must not be negative");
    return value;
}

std::vector<std::string> strings(const Json& params, std::size_t index) {
    const Json* value = element(params, index);
    std::vector<std::string> list;
    // Absent or null gives an empty list, and any non-string entry fails the whole list.
    if (absent(value)) return list;
    if (!value->is_array()) fail("expected an array of strings");
    for (const Json& entry : *value) {
        if (!entry.is_string()) fail("expected an array of strings");
        list.push_back(entry.get<std::string>());
    }
    return list;
}

OptionPairs optionPairs(const Json& params, std::size_t index) {
    const Json* value = element(params, index);
    OptionPairs pairs;
    if (absent(value)) return pairs;
    if (!value->is_object()) fail("options must be an object");
    for (const auto& [name, member] : value->items()) {
        // Example: {"split": 5, "check": true, "header": ["A: 1", "B: 2"]} gives split=5,
        // check=true and two header pairs. Null and object members, and non-string array entries,
        // are dropped.
        if (member.is_string()) {
            pairs.emplace_back(name, member.get<std::string>());
        } else if (member.is_boolean()) {
            pairs.emplace_back(name, member.get<bool>() ? "true" : "false");
        } else if (member.is_number()) {
            pairs.emplace_back(name, toJsonText(member));
        } else if (member.is_array()) {
            for (const Json& entry : member)
                if (entry.is_string()) pairs.emplace_back(name, entry.get<std::string>());
        }
    }
    // Control characters are checked only after all pairs are collected, so one bad value fails
    // the call before any caller applies anything.
    for (const auto& [name, text] : pairs) refuseControlCharacters(name, text);
    return pairs;
}

std::shared_ptr<Task> task(Engine& engine, const Json& params, std::size_t index) {
    auto name = text(params, index, "GID");
    // The GID goes to the engine as text, and an unknown one fails with that same text.
    auto found = engine.findTask(name);
    if (!found) fail(fmt::format("GID {} is not found", name));
    return found;
}

std::string gid(const std::shared_ptr<Task>& task) {
    return formatGid(task->gid);
}

Json status(const Task& task, const std::vector<std::string>& keys) {
    Json out = Json::object();
    task.status(out, keys);
    return out;
}

Json tellQueue(const std::deque<std::shared_ptr<Task>>& queue, std::int64_t offset, std::int64_t count,
               const std::vector<std::string>& keys) {
    Json list = Json::array();
    auto size = static_cast<std::int64_t>(queue.size());
    if (count <= 0 || size == 0) return list;
    // Positive offsets read forward: size 5, offset 3 and count 10 give items 3 and 4.
    if (offset >= 0) {
        if (offset >= size) return list;
        std::int64_t end = count >= size - offset ? size : offset + count;
        for (std::int64_t i = offset; i < end; ++i)
            list.push_back(status(*queue[static_cast<std::size_t>(i)], keys));
        return list;
    }
    // Negative offsets count from the end and read backward: size 5, offset -2 and count 2 give
    // item 3, then item 2. Offset -5 starts at item 0, and -6 gives nothing.
    if (offset < -size) return list;
    for (std::int64_t i = size + offset; i >= 0 && count > 0; --i, --count)
        list.push_back(status(*queue[static_cast<std::size_t>(i)], keys));
    return list;
}

std::map<std::string, std::string> optionValues(const Options& options, bool taskRowsOnly) {
    std::map<std::string, std::string> values;
    for (const OptionDef& row : optionTable()) {
        // Secret rows never appear, and options with empty values are left out; the std::map
        // orders the names alphabetically.
        if (row.has(OptionFlag::Secret)) continue;
        if (taskRowsOnly && !row.has(OptionFlag::Task)) continue;
        auto value = options.get(row.name);
        if (!value.empty()) values.emplace(row.name, std::move(value));
    }
    return values;
}

Json optionObject(const std::map<std::string, std::string>& values) {
    Json object = Json::object();
    for (const auto& [name, value] : values) object[name] = value;
    return object;
}

void registerMethods(Dispatcher& dispatcher, Engine& engine) {
    // Adapters that bind a plain function to the engine. engine and dispatcher are captured by
    // reference, so both must outlive every call of the registered methods.
    auto method = [&](std::string name, Json (*body)(Engine&, Json&)) {
        dispatcher.add(std::move(name), [&engine, body](Json& params) { return body(engine, params); });
    };
    auto forced = [&](std::string name, Json (*body)(Engine&, Json&, bool), bool force) {
        dispatcher.add(std::move(name),
                       [&engine, body, force](Json& params) { return body(engine, params, force); });
    };

    // probe has only the answer-later form, so in a batch or a multicall it fails with "must be
    // called alone".
    dispatcher.addAsync("quarn.probe", [&engine](Json& params, Dispatcher::Reply reply) {
        probe(engine, params, std::move(reply));
    });
    method("quarn.addUri", addUri);  // inside a batch or a multicall
    dispatcher.addAsync("quarn.addUri", [&engine](Json& params, Dispatcher::Reply reply) {
        addUriOffLoop(engine, params, std::move(reply));
    });
    method("quarn.addTorrent", addTorrent);  // inside a batch or a multicall
    dispatcher.addAsync("quarn.addTorrent", [&engine](Json& params, Dispatcher::Reply reply) {
        addTorrentOffLoop(engine, params, std::move(reply));
    });
    // addMetalink has only the direct form, so it decodes on the loop even when called alone.
    method("quarn.addMetalink", addMetalink);

    forced("quarn.remove", remove, false);
    forced("quarn.forceRemove", remove, true);
    forced("quarn.pause", pause, false);
    forced("quarn.forcePause", pause, true);
    // Both of these loops register two names over one body, which differ only in the captured
    // force flag.
    for (bool force : {false, true})
        dispatcher.add(force ? "quarn.forcePauseAll" : "quarn.pauseAll", [&engine, force](Json&) -> Json {
            engine.pauseAll(force);
            return "OK";
        });
    method("quarn.unpause", unpause);
    dispatcher.add("quarn.unpauseAll", [&engine](Json&) -> Json {
        engine.unpauseAll();
        return "OK";
    });

    method("quarn.tellStatus", tellStatus);
    method("quarn.getUris", getUris);
    method("quarn.getFiles", getFiles);
    method("quarn.getServers", getServers);
    method("quarn.tellActive", tellActive);
    dispatcher.add("quarn.tellWaiting",
                   [&engine](Json& params) { return tellWindow(engine.waitingTasks(), params); });
    dispatcher.add("quarn.tellStopped",
                   [&engine](Json& params) { return tellWindow(engine.stoppedTasks(), params); });

    method("quarn.changePosition", changePosition);
    method("quarn.changeUri", changeUri);

    dispatcher.addAsync("quarn.moveDownload", [&engine](Json& params, Dispatcher::Reply reply) {
        moveDownload(engine, params, std::move(reply));
    });

    dispatcher.add("quarn.getOption", [&engine](Json& params) {
        return optionObject(optionValues(*task(engine, params, 0)->options, true));
    });
    method("quarn.changeOption", changeOption);
    dispatcher.add("quarn.getGlobalOption",
                   [&engine](Json&) { return optionObject(optionValues(*engine.options(), false)); });
    method("quarn.changeGlobalOption", changeGlobalOption);
    dispatcher.add("quarn.getGlobalStat", [&engine](Json&) { return getGlobalStat(engine); });
    dispatcher.add("quarn.purgeDownloadResult", [&engine](Json&) -> Json {
        engine.purgeResults();
        return "OK";
    });
    method("quarn.removeDownloadResult", removeDownloadResult);
    dispatcher.add("quarn.getVersion", [](Json&) { return getVersion(); });
    dispatcher.add("quarn.getSessionInfo", [](Json&) { return getSessionInfo(); });
    for (bool force : {false, true})
        dispatcher.add(force ? "quarn.forceShutdown" : "quarn.shutdown", [&engine, force](Json&) -> Json {
            engine.shutdown(force);
            return "OK";
        });
    dispatcher.add("quarn.saveSession", [&engine](Json&) { return saveSession(engine); });
    dispatcher.add("quarn.resolveFilename", [](Json& params) { return resolveFilename(params); });

    // These sets are added after the core methods, so a repeated name keeps the core registration,
    // because the first match wins.
    registerBtMethods(dispatcher, engine);
    registerMediaMethods(dispatcher, engine);
    registerEd2kMethods(dispatcher, engine);

    // system.multicall is handled inside invoke, not in the tables, so it is appended by hand.
    dispatcher.add("system.listMethods", [&dispatcher](Json&) {
        Json names = Json::array();
        for (auto& name : dispatcher.methodNames()) names.push_back(std::move(name));
        names.push_back("system.multicall");
        return names;
    });
    dispatcher.add("system.listNotifications", [](Json&) {
        Json names = Json::array();
        for (auto& name : notificationNames()) names.push_back(std::move(name));
        return names;
    });
}

}  // namespace quarn::rpc
