/*
 * Adds two direct methods for media downloads; both find the task by GID and refuse any task that
 * is not a MediaTask. One asks a recording to finish, then restarts a paused or failed task so
 * that the finishing run can happen. The other retries a failed task, optionally changing its
 * per-task options first.
 */
#include "rpc/MediaMethods.h"

#include <fmt/format.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/CallerPaths.h"
#include "core/Engine.h"
#include "core/OptionTable.h"
#include "core/Options.h"
#include "media/MediaTask.h"
#include "rpc/Dispatcher.h"
#include "rpc/Methods.h"

namespace quarn::rpc {

namespace {

std::shared_ptr<media::MediaTask> mediaTask(Engine& engine, const Json& params) {
    auto found = std::dynamic_pointer_cast<media::MediaTask>(task(engine, params, 0));
    if (!found) fail(fmt::format("GID {} is not a media download", text(params, 0, "GID")));
    return found;
}

Json finishMedia(Engine& engine, Json& params) {
    auto found = mediaTask(engine, params);
    // The task's own refusal text becomes the error, and nothing is changed when it is non-empty.
    if (std::string refusal = found->finishRefusal(); !refusal.empty()) fail(refusal);
    found->finishRecording();
    // The next run starts with the finish request and finalises what was recorded.
    if (found->state == TaskState::paused) engine.unpauseTask(found);
    if (found->state == TaskState::error) engine.retryTask(found);
    return gid(found);
}

Json retryMedia(Engine& engine, Json& params) {
    auto found = mediaTask(engine, params);
    // Both the task state and the media record must say error.
    if (found->state != TaskState::error || found->mediaRecord().state != "error")
        fail("Only failed media tasks can be retried");
    // Every pair is checked before any is applied: a refusal changes nothing.
    std::vector<std::pair<std::string, std::string>> changes;
    Options changed(found->options);
    for (const auto& [name, value] : optionPairs(params, 1)) {
        const OptionDef* row = findOption(name);
        if (!row) fail("Unknown option " + name);
        // Options that are not per-task are skipped silently, not refused.
        if (!row->has(OptionFlag::Task)) continue;
        // The validated form of each value is the one stored, both in the copy checked here and on
        // the task.
        changes.emplace_back(name, validateOptionValue(*row, value));
        changed.set(name, changes.back().second);
    }
    checkCallerPaths(changed, *engine.options());
    for (const auto& [name, value] : changes) found->options->set(name, value);
    engine.retryTask(found);
    // Paths are refreshed after the retry so that changed path options are taken into account.
    engine.refreshPaths(*found);
    return gid(found);
}

}  // namespace

void registerMediaMethods(Dispatcher& dispatcher, Engine& engine) {
    dispatcher.add("quarn.finishMedia", [&engine](Json& params) { return finishMedia(engine, params); });
    dispatcher.add("quarn.retryMedia", [&engine](Json& params) { return retryMedia(engine, params); });
}

}  // namespace quarn::rpc
