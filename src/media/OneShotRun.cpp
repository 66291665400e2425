/*
 * Prints how each unfinished media recording of a one-shot run can go on, or removes the state of
 * one that cannot. Stopped, active and waiting tasks are gathered into one list, and tasks that
 * are not media recordings are skipped. A recording that cannot go on has its state discarded only
 * when all of these hold: this run's command line made it, it is not complete, no --gid option was
 * given, and no save-session file is set.
 */
#include "media/OneShotRun.h"

#include <algorithm>
#include <memory>

#include "core/CommandLine.h"
#include "core/Engine.h"
#include "core/Log.h"
#include "core/OptionTable.h"
#include "media/MediaTask.h"

namespace quarn::media {

namespace {

// True when a pair names an option flagged Secret and carries a value, so the printed command
// needs those values given again.
bool hidesSecrets(const OptionPairs& pairs) {
    return std::any_of(pairs.begin(), pairs.end(), [](const auto& pair) {
        const OptionDef* row = findOption(pair.first);
        return row && row->has(OptionFlag::Secret) && !pair.second.empty();
    });
}

}  // namespace

void endOneShotRun(Engine& engine, const OneShotRun& run) {
    std::vector<std::shared_ptr<Task>> tasks(engine.stoppedTasks().begin(), engine.stoppedTasks().end());
    auto active = engine.activeTasks();
    tasks.insert(tasks.end(), active.begin(), active.end());
    tasks.insert(tasks.end(), engine.waitingTasks().begin(), engine.waitingTasks().end());
    const bool gidGiven = std::any_of(run.options.begin(), run.options.end(),
                                      [](const auto& pair) { return pair.first == "gid"; });
    const bool sessionSaved = !engine.options()->isEmpty("save-session");

    for (const auto& task : tasks) {
        auto* recording = dynamic_cast<MediaTask*>(task.get());
        if (!recording) continue;
        const std::string gid = formatGid(task->gid);
        auto made = run.downloads.find(task->gid);
        if (!recording->canGoOn()) {
            // Nothing any command could reach would use it: failed, or
            // interrupted before its first commit.
            if (task->state != TaskState::complete && made != run.downloads.end() && !gidGiven &&
                !sessionSaved)
                recording->discardState();
            continue;
        }
        // This download was not made from the command line's URIs, so no command can be rebuilt
        // for it and only its GID is offered.
        if (made == run.downloads.end()) {
            log::notice(
                "{}: media: the recording goes on from what it has when its download runs again with "
                "--gid={}",
                gid, gid);
            continue;
        }
        // The lists of other downloads are left out: the command makes this one alone.
        OptionPairs options;
        for (const auto& pair : run.options)
            if (pair.first != "gid" && pair.first != "input-file" && pair.first != "metalink-file")
                options.push_back(pair);
        // The run's own gid pair was filtered out above, so this is the only gid the rebuilt
        // command carries.
        options.emplace_back("gid", gid);
        log::notice("{}: media: the recording goes on from what it has with: {}{}", gid,
                    formatCommand(run.program, options, made->second),
                    hidesSecrets(options) ? " (give the values shown as ... again)" : "");
    }
}

}  // namespace quarn::media
