#include "core/Engine.h"
#include "core/FileHelpers.h"
#include "core/Log.h"
#include "core/OpenBeneath.h"
#include "core/Options.h"
#include "core/Path.h"
#include "core/WorkerPool.h"

namespace quarn {

void Engine::moveTask(const std::shared_ptr<Task>& task, const std::string& dir,
                      std::function<void(std::string)> done) {
    if (pendingMove(*task)) fail(ErrorCode::Failed, "This download is already being moved");
    if (!task->planMove(dir)) fail(ErrorCode::Failed, "This download cannot be moved");
    // Each file's new directory is judged by what is there now, as an open
    // would; files not yet begun are judged too, for they are made there later.
    const std::string from = absolutePathKey(task->options->get("dir"));
    const std::string to = absolutePathKey(dir);
    for (const auto& file : task->files()) {
        const auto relative = toPath(absolutePathKey(file.path)).lexically_relative(toPath(from));
        if (file.path.empty() || relative.empty() || *relative.begin() == "..") continue;
        if (auto ec = checkPlacementBeneath(to, pathText(relative)))
            fail(ErrorCode::Failed, "Cannot move to {}: {}", displayPath(joinPath(to, pathText(relative))),
                 ec.message());
    }
    // A task whose run has ended but not yet left the active list would never
    // report its stop, and the move would wait for ever.
    bool unfinished = task->state == TaskState::paused || task->state == TaskState::waiting ||
                      (task->state == TaskState::active && !task->ending_);
    if (!unfinished) fail(ErrorCode::Failed, "Only unfinished downloads can be moved");
    PendingMove& move = moves_[task->gid] = PendingMove{dir, std::move(done)};
    switch (task->state) {
        case TaskState::paused:
            performMove(task);
            break;
        case TaskState::active:
            move.resumeAfter = true;
            // A stop under way continues the move when it completes.
            if (!task->stopping) stopTask(task, true, TaskState::paused);
            break;
        default:
            move.resumeAfter = true;
            task->state = TaskState::paused;  // keeps its queue place; no event
            performMove(task);
            break;
    }
}

void Engine::performMove(const std::shared_ptr<Task>& task) {
    PendingMove& move = moves_.at(task->gid);
    move.started = true;
    auto plan = task->planMove(move.dir).value_or(MovePlan{});
    auto oldDirectory = task->options->get("dir");
    auto& pool = workerPool();
    pool.submit(
        pool.makeStrand(),
        [plan = std::move(plan), oldDirectory = std::move(oldDirectory), newDirectory = move.dir] {
            return moveFiles(plan, oldDirectory, newDirectory);
        },
        [this, task](std::string result) { endMove(task, std::move(result)); });
}

Engine::PendingMove* Engine::pendingMove(const Task& task) {
    auto it = moves_.find(task.gid);
    return it == moves_.end() ? nullptr : &it->second;
}

void Engine::continueMoveAfterStop(const std::shared_ptr<Task>& task) {
    auto it = moves_.find(task->gid);
    if (it == moves_.end() || it->second.started) return;
    if (task->state == TaskState::paused && !shuttingDown_) {
        performMove(task);
        return;
    }
    auto done = std::move(it->second.done);
    moves_.erase(it);
    done("The download stopped before it could be moved");
}

void Engine::endMove(const std::shared_ptr<Task>& task, std::string result) {
    auto node = moves_.extract(task->gid);
    PendingMove& move = node.mapped();
    if (result.empty()) {
        task->finishMove(move.dir);
        refreshPaths(*task);
        log::notice("{}: moved to {}", formatGid(task->gid), move.dir);
    }
    if (move.resumeAfter) unpauseTask(task);
    move.done(std::move(result));
    maybeFinishShutdown();
}

bool Engine::moveJobRunning() const {
    for (const auto& [gid, move] : moves_)
        if (move.started) return true;
    return false;
}

}  // namespace quarn
