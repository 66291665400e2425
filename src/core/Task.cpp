/*
 * Holds the parts every download shares: the status report built from the virtual getters,
 * recording a moved directory, and the two ways a run ends. complete and fail store the outcome on
 * the task and then hand it to the Engine, which alone changes the state.
 */
#include "core/Task.h"

#include <algorithm>

#include "core/Engine.h"
#include "core/Options.h"
#include "core/Uri.h"

namespace quarn {

std::string_view stateName(TaskState state) {
    switch (state) {
        case TaskState::waiting:
            return "waiting";
        case TaskState::active:
            return "active";
        case TaskState::paused:
            return "paused";
        case TaskState::complete:
            return "complete";
        case TaskState::error:
            return "error";
        case TaskState::removed:
            return "removed";
    }
    // Reached only for a value outside the enumeration, such as one cast from an integer.
    return "error";
}

bool wantsKey(const std::vector<std::string>& keys, std::string_view name) {
    // An empty key list asks for every member.
    return keys.empty() || std::find(keys.begin(), keys.end(), name) != keys.end();
}

Task::Task(Engine& engine, Gid gid, std::shared_ptr<Options> options)
    : engine(engine), gid(gid), options(std::move(options)) {}

Task::~Task() = default;

std::string Task::shownSource() const {
    auto sources = uris();
    return sources.empty() ? std::string() : redactUri(sources.front());
}

void Task::status(Json& out, const std::vector<std::string>& keys) const {
    // Writes a member only when it is asked for; the value is still computed, except for the file
    // list below.
    auto put = [&](const char* name, auto&& value) {
        if (wantsKey(keys, name)) out[name] = value;
    };
    bool active = state == TaskState::active;
    put("gid", formatGid(gid));
    put("status", std::string(stateName(state)));
    put("totalLength", std::to_string(totalLength()));
    put("completedLength", std::to_string(completedLength()));
    put("uploadLength", std::to_string(uploadLength()));
    // A task that is not running reports zero speeds and connections, whatever its meters last
    // held.
    put("downloadSpeed", active ? std::to_string(downloadSpeed()) : "0");
    put("uploadSpeed", active ? std::to_string(uploadSpeed()) : "0");
    put("connections", active ? std::to_string(connections()) : "0");
    put("dir", options->get("dir"));
    // The error fields appear only once a run has ended; after complete() the code is None and the
    // message is empty.
    if (state == TaskState::complete || state == TaskState::error || state == TaskState::removed) {
        put("errorCode", std::to_string(toInt(errorCode)));
        put("errorMessage", errorMessage);
    }
    if (!followedBy.empty()) {
        Json list = Json::array();
        for (Gid g : followedBy) list.push_back(formatGid(g));
        put("followedBy", list);
    }
    if (following != 0) put("following", formatGid(following));
    if (belongsTo != 0) put("belongsTo", formatGid(belongsTo));
    // Returns before files() is called when the file list is not asked for.
    if (!wantsKey(keys, "files")) return;
    Json list = Json::array();
    for (const FileEntry& file : files()) {
        Json uriList = Json::array();
        for (const UriEntry& uri : file.uris)
            uriList.push_back(Json{{"uri", uri.uri}, {"status", uri.used ? "used" : "waiting"}});
        list.push_back(Json{{"index", std::to_string(file.index)},
                            {"path", file.path},
                            {"length", std::to_string(file.length)},
                            {"completedLength", std::to_string(file.completedLength)},
                            {"selected", file.selected ? "true" : "false"},
                            {"uris", std::move(uriList)}});
    }
    out["files"] = std::move(list);
}

void Task::finishMove(const std::string& dir) {
    // The new directory goes into the task's own options, so status reports it as "dir".
    options->set("dir", dir);
}

// A run ends once: a second ending, or one from a task that is not running,
// would otherwise overwrite the recorded outcome.
void Task::complete() {
    if (ending_ || state != TaskState::active) return;
    errorCode = ErrorCode::None;
    errorMessage.clear();
    // The outcome is stored before the Engine is told, so its handling already sees the cleared
    // error.
    engine.onTaskComplete(*this);
}

void Task::fail(ErrorCode code, std::string message) {
    if (ending_ || state != TaskState::active) return;
    errorCode = code;
    errorMessage = std::move(message);
    // The code and message are stored first, for the Engine's failure handling and for later
    // status reports.
    engine.onTaskFailed(*this);
}

}  // namespace quarn
