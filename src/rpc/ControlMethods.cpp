/*
 * Implements the RPC control methods. Most of them look up the task by the GID in params[0] and
 * check that its state allows the action. They then pass the work to Engine and reply with the GID
 * or "OK". Any refusal goes through fail with a message.
 */
#include "core/Engine.h"
#include "core/Options.h"
#include "core/Task.h"
#include "rpc/CoreMethods.h"
#include "rpc/Methods.h"

namespace quarn::rpc::methods {

Json remove(Engine& engine, const Json& params, bool force) {
    auto found = task(engine, params, 0);
    // Every state other than complete, error and removed may be removed; force is passed on
    // unchanged.
    if (found->state == TaskState::complete || found->state == TaskState::error ||
        found->state == TaskState::removed)
        fail("Active download not found for GID " + gid(found));
    engine.removeTask(found, force);
    return gid(found);
}

Json pause(Engine& engine, const Json& params, bool force) {
    auto found = task(engine, params, 0);
    // Only waiting or active downloads can be paused; paused, complete, error and removed ones are
    // refused.
    if (found->state != TaskState::waiting && found->state != TaskState::active)
        fail("GID " + gid(found) + " cannot be paused now");
    engine.pauseTask(found, force);
    return gid(found);
}

Json pauseAll(Engine& engine, bool force) {
    engine.pauseAll(force);
    return "OK";
}

Json unpause(Engine& engine, const Json& params) {
    auto found = task(engine, params, 0);
    if (found->state != TaskState::paused) fail("GID " + gid(found) + " cannot be unpaused now");
    engine.unpauseTask(found);
    return gid(found);
}

Json unpauseAll(Engine& engine) {
    engine.unpauseAll();
    return "OK";
}

Json changePosition(Engine& engine, const Json& params) {
    // `how` is checked before the GID is looked up, so a bad `how` is reported even for an unknown
    // GID. POS_SET, POS_CUR and POS_END map to origins 0, 1 and 2 for Engine::changePosition.
    const std::string how = text(params, 2, "how");
    int origin;
    if (how == "POS_SET") origin = 0;
    else if (how == "POS_CUR") origin = 1;
    else if (how == "POS_END") origin = 2;
    else fail("how must be POS_SET, POS_CUR or POS_END");
    auto found = task(engine, params, 0);
    // A missing offset counts as 0.
    std::int64_t offset = integer(params, 1).value_or(0);
    return engine.changePosition(found, offset, origin);
}

Json changeUri(Engine& engine, const Json& params) {
    auto found = task(engine, params, 0);
    auto fileIndex = static_cast<std::uint32_t>(integer(params, 1).value_or(0));
    auto remove = strings(params, 2);
    auto add = strings(params, 3);
    // A missing file index counts as 0 and a missing position as -1.
    auto position = static_cast<std::int32_t>(integer(params, 4).value_or(-1));
    if (!found->changeUris(static_cast<int>(fileIndex), remove, add, position))
        fail("The file index is invalid or the task has no URIs");
    // The reply gives the sizes of the lists as sent, not how many URIs changeUris actually
    // removed or added.
    return Json::array({remove.size(), add.size()});
}

Json purgeDownloadResult(Engine& engine) {
    engine.purgeResults();
    return "OK";
}

Json removeDownloadResult(Engine& engine, const Json& params) {
    auto found = task(engine, params, 0);
    if (!engine.removeResult(found->gid)) fail("Could not remove download result of GID " + gid(found));
    return "OK";
}

Json shutdown(Engine& engine, bool force) {
    engine.shutdown(force);
    return "OK";
}

Json saveSession(Engine& engine) {
    // An empty save-session option is refused before any attempt to save.
    if (engine.options()->get("save-session").empty()) fail("Filename is not given.");
    if (!engine.saveSession()) fail("Failed to save the session.");
    return "OK";
}

}  // namespace quarn::rpc::methods
