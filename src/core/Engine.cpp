/*
 * Keeps the process's downloads in order: a registry by GID, a queue of waiting and paused tasks,
 * the active list and the list of stopped results, with every step run on the event loop. A task
 * enters the queue through addTask; requestSchedule posts one schedule pass, which moves waiting
 * tasks into the active list while slots are free. A stop goes through stopTask and the task's
 * completion to onStopped, which requeues the task or ends it. A completion or failure reaches
 * finishTask in a posted handler. A tick every second saves state and checks stop conditions.
 * Shutdown finishes only when no task is active and no move job runs; it then saves the session
 * and stops the services and the loop.
 */
#include "core/Engine.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <exception>

#include "bt/Session.h"
#include "core/DownloadClaim.h"
#include "core/Log.h"
#include "core/OpenBeneath.h"
#include "core/OptionTable.h"
#include "core/Options.h"
#include "core/Path.h"
#include "core/Process.h"
#include "core/SessionFile.h"
#include "core/Uri.h"
#include "core/WorkerPool.h"
#include "ed2k/Network.h"
#include "http/Client.h"
#include "http/StateStore.h"

namespace quarn {

namespace {

// Where a second stop request meets a pending one, the stronger target wins,
// so that a forced shutdown never turns a pending removal back into a queued task.
int strength(TaskState target) {
    // Any target other than waiting or paused counts as a removal. For example, a pending removal
    // (2) met by a shutdown that asks for waiting (0) stays a removal.
    switch (target) {
        case TaskState::waiting:
            return 0;
        case TaskState::paused:
            return 1;
        default:
            return 2;
    }
}

// Erases only the first equal pointer and reports whether there was one; serves both the vector
// and the deques.
template <typename Container>
bool eraseTask(Container& container, const std::shared_ptr<Task>& task) {
    auto it = std::find(container.begin(), container.end(), task);
    if (it == container.end()) return false;
    container.erase(it);
    return true;
}

// Work done on a task's behalf (hooks, the follower, state saves) must not
// keep the task from ending: a failure there is logged and the ending goes on.
template <typename Fn>
void guarded(Fn&& fn) {
    // Only std::exception and its subclasses are caught; anything else still propagates.
    try {
        fn();
    } catch (const std::exception& e) {
        log::error("Unhandled error: {}", e.what());
    }
}

// A task that cannot start fails with the error's code, any other exception with code 1.
void launch(Task& task) {
    // Both startTask and replaceTask call this after the task is already marked active and listed,
    // so a failed start is reported through task.fail rather than leaving the task queued.
    try {
        task.start();
    } catch (const Error& e) {
        task.fail(e.code, e.what());
    } catch (const std::exception& e) {
        task.fail(ErrorCode::Failed, e.what());
    }
}

}  // namespace

// The three time points start equal, so the first state save and session save come one full
// interval after start-up, not at the first tick.
Engine::Engine(std::shared_ptr<Options> options)
    : options_(std::move(options)),
      tickTimer_(io_),
      startTime_(Clock::now()),
      lastSessionSave_(startTime_),
      lastStateSave_(startTime_) {
    protectOwnFiles(*options_);
}

// The engine's references to tasks are dropped before the services are reset, and the services go
// in the order ed2k, BitTorrent, HTTP.
Engine::~Engine() {
    active_.clear();
    waiting_.clear();
    results_.clear();
    tasks_.clear();
    ed2kNetwork_.reset();
    btSession_.reset();
    httpClient_.reset();
    // Completions still queued on the event loop hold files whose strands
    // live in the pool: the pool stops taking work here, and is destroyed
    // only after the event loop has discarded those completions. Queued jobs
    // may still store resume rows, so the store goes after them.
    if (workerPool_) workerPool_->join();
    stateStore_.reset();
}

// Each service getter builds its object on first call and keeps it; the engine is used from the
// loop thread only, so no lock guards this.
WorkerPool& Engine::workerPool() {
    if (!workerPool_) workerPool_ = std::make_unique<WorkerPool>(io_);
    return *workerPool_;
}

http::Client& Engine::httpClient() {
    if (!httpClient_) httpClient_ = std::make_unique<http::Client>(io_, *options_);
    return *httpClient_;
}

ed2k::Network& Engine::ed2kNetwork() {
    if (!ed2kNetwork_) ed2kNetwork_ = std::make_unique<ed2k::Network>(*this);
    return *ed2kNetwork_;
}

bt::Session& Engine::btSession() {
    if (!btSession_) btSession_ = std::make_unique<bt::Session>(*this);
    return *btSession_;
}

StateStore& Engine::stateStore() {
    // The state directory is read once, at the first call; a later change of the option does not
    // move an existing store.
    if (!stateStore_) stateStore_ = std::make_unique<StateStore>(options_->get("state-dir"));
    return *stateStore_;
}

int Engine::run() {
    // The first tick arms the repeating timer, so io_.run has work and does not return at once;
    // the posted schedule starts the queued tasks.
    tick();
    requestSchedule();
    for (;;) {
        // An exception escaping a handler is logged and the loop runs on; only a normal return of
        // io_.run, after stopServices or once the loop is out of work, ends it.
        try {
            io_.run();
            break;
        } catch (const std::exception& e) {
            log::error("Unhandled error: {}", e.what());
        }
    }
    return exitCode_;
}

// ---- registry and queue ----

Gid Engine::addTask(const std::shared_ptr<Task>& task, std::optional<std::size_t> position) {
    // Overwrites any registry entry under the same GID; the queues are not searched for it.
    tasks_[task->gid] = task;
    bool paused = task->options->getBool("pause");
    task->state = paused ? TaskState::paused : TaskState::waiting;
    // The option is consumed at adding: erasing it from the task's layer means the task's own
    // pause option is not seen again later.
    task->options->erase("pause");
    if (paused) task->loadState();
    // A position beyond the queue is clamped to its end: position 10 with 3 queued tasks inserts
    // at index 3.
    std::size_t index = position ? std::min(*position, waiting_.size()) : waiting_.size();
    waiting_.insert(waiting_.begin() + static_cast<std::ptrdiff_t>(index), task);
    refreshPaths(*task);
    requestSchedule();
    return task->gid;
}

std::shared_ptr<Task> Engine::findTask(Gid gid) const {
    auto it = tasks_.find(gid);
    return it == tasks_.end() ? nullptr : it->second;
}

std::shared_ptr<Task> Engine::findTask(std::string_view text) const {
    // Anything not a full GID must be 1 to 15 hex characters, matched as a prefix of each
    // formatted GID; two matches make the prefix ambiguous and return null, as does no match.
    if (auto gid = parseGid(text)) return findTask(*gid);
    if (text.empty() || text.size() > 15) return nullptr;
    if (text.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos) return nullptr;
    std::shared_ptr<Task> found;
    for (const auto& [gid, task] : tasks_) {
        if (formatGid(gid).compare(0, text.size(), text) != 0) continue;
        if (found) return nullptr;
        found = task;
    }
    return found;
}

void Engine::requestSchedule() {
    // Calls made before the loop runs the posted pass coalesce into that one pass. The flag is
    // cleared before schedule runs, so a request made during the pass posts another.
    if (schedulePending_) return;
    schedulePending_ = true;
    boost::asio::post(io_, [this] {
        schedulePending_ = false;
        schedule();
    });
}

void Engine::schedule() {
    // Counting the occupied slots again on each pass of the loop matters because a start can
    // change the active list. Paused tasks stay where they are and are stepped over; after an
    // erase, i already names the next task. With a maximum of 2, one occupying task and the queue
    // [paused A, B, C], A is skipped, B starts, and C waits.
    if (shuttingDown_) return;
    auto maximum = options_->getInt("max-concurrent-downloads");
    // Indexes, not iterators: starting a task may add tasks to the queue.
    std::size_t i = 0;
    while (i < waiting_.size()) {
        auto occupied = std::count_if(active_.begin(), active_.end(),
                                      [](const auto& task) { return task->occupiesSlot(); });
        if (occupied >= maximum) break;
        if (waiting_[i]->state != TaskState::waiting) {
            ++i;
            continue;
        }
        auto task = waiting_[i];
        waiting_.erase(waiting_.begin() + static_cast<std::ptrdiff_t>(i));
        startTask(task);
    }
    bool queued = std::any_of(waiting_.begin(), waiting_.end(),
                              [](const auto& task) { return task->state == TaskState::waiting; });
    // The run ends by itself only when nothing is queued, nothing is active, no hold is open and
    // the RPC service is off.
    if (queued || !active_.empty() || holds_ > 0) return;
    if (!options_->getBool("enable-rpc")) shutdown(false);
}

void Engine::releaseHold() {
    // Never drops below zero; the reschedule lets a run whose last hold just ended reach its
    // shutdown check.
    if (holds_ > 0) --holds_;
    requestSchedule();
}

void Engine::startTask(const std::shared_ptr<Task>& task) {
    // Stop flags left from an earlier run (a retried or requeued task) are cleared. The task joins
    // the active list before launch, so a start that fails at once still finds it there; paths are
    // read after start, which may set them.
    task->state = TaskState::active;
    task->stopping = false;
    task->ending_ = false;
    task->stopTarget_ = TaskState::waiting;
    active_.push_back(task);
    emit(Event::DownloadStart, *task);
    launch(*task);
    refreshPaths(*task);
}

void Engine::stopTask(const std::shared_ptr<Task>& task, bool force, TaskState target) {
    // A task whose run already ended leaves through finishTask; stopping it
    // as well would end it twice.
    if (task->ending_) return;
    // A second stop keeps the stronger of the two targets: a pending removal followed by a request
    // for waiting still ends in removal.
    if (task->stopping && strength(task->stopTarget_) > strength(target)) target = task->stopTarget_;
    task->stopping = true;
    task->stopTarget_ = target;
    // The task keeps this completion until it has stopped; a strong pointer
    // in it would keep the task alive by itself.
    task->stop(force, [this, weak = std::weak_ptr<Task>(task)] {
        // A task already destroyed leaves nothing to do.
        if (auto stopped = weak.lock()) onStopped(stopped);
    });
}

void Engine::onStopped(const std::shared_ptr<Task>& task) {
    // A completion for a task that is no longer stopping, such as one finishTask already reset, is
    // ignored.
    if (!task->stopping) return;
    task->stopping = false;
    // A task already ending, or already out of the active list, is not requeued or removed again;
    // pending moves and the shutdown check still run for it.
    bool ended = task->ending_ || std::find(active_.begin(), active_.end(), task) == active_.end();
    if (!ended) {
        guarded([&] { task->saveState(); });
        eraseTask(active_, task);
        TaskState target = task->stopTarget_;
        if (target != TaskState::waiting && target != TaskState::paused) {
            task->errorCode = ErrorCode::Removed;
            task->errorMessage = "Removed";
            finishTask(task, TaskState::removed);
        } else {
            task->state = target;
            // Goes to the front, so a task stopped back to waiting runs before tasks that had
            // queued behind it.
            waiting_.push_front(task);
            refreshPaths(*task);
            if (target == TaskState::paused) emit(Event::DownloadPause, *task);
        }
    }
    continueMoveAfterStop(task);
    maybeFinishShutdown();
    requestSchedule();
}

void Engine::pauseTask(const std::shared_ptr<Task>& task, bool force) {
    // A pending move will not start the task again when it ends.
    if (auto* move = pendingMove(*task)) move->resumeAfter = false;
    if (task->state == TaskState::active) {
        // An active task already stopping gets no new stop; its pending target stands.
        if (!task->stopping) stopTask(task, force, TaskState::paused);
    } else if (task->state == TaskState::waiting) {
        task->state = TaskState::paused;
        emit(Event::DownloadPause, *task);
    }
}

void Engine::unpauseTask(const std::shared_ptr<Task>& task) {
    // While a move is pending, only the wish to resume is recorded; the move's end acts on it.
    if (auto* move = pendingMove(*task)) {
        move->resumeAfter = true;
        return;
    }
    if (task->state != TaskState::paused) return;
    task->state = TaskState::waiting;
    requestSchedule();
}

void Engine::pauseAll(bool force) {
    for (auto& [gid, move] : moves_) move.resumeAfter = false;
    // Iterates a copy of the active list, so a stop that completes at once and edits active_ does
    // not disturb the loop.
    for (const auto& task : activeTasks()) pauseTask(task, force);
    for (std::size_t i = 0; i < waiting_.size(); ++i) {
        auto task = waiting_[i];
        if (task->state != TaskState::waiting) continue;
        task->state = TaskState::paused;
        emit(Event::DownloadPause, *task);
    }
}

void Engine::unpauseAll() {
    for (auto& [gid, move] : moves_) move.resumeAfter = true;
    for (const auto& task : waiting_)
        if (task->state == TaskState::paused && !pendingMove(*task)) task->state = TaskState::waiting;
    requestSchedule();
}

void Engine::removeTask(const std::shared_ptr<Task>& task, bool force) {
    // A task whose files are being moved is refused through fail.
    if (pendingMove(*task)) fail(ErrorCode::Failed, "Wait until the download has been moved");
    switch (task->state) {
        case TaskState::waiting:
        case TaskState::paused:
            eraseTask(waiting_, task);
            task->errorCode = ErrorCode::Removed;
            task->errorMessage = "Removed";
            finishTask(task, TaskState::removed);
            break;
        case TaskState::active:
            // A forced removal stops the task again even while it is already stopping; strength
            // then keeps the removal as the target.
            if (force || !task->stopping) stopTask(task, force, TaskState::removed);
            break;
        default:
            break;
    }
}

bool Engine::leaveActive(const std::shared_ptr<Task>& task) {
    return eraseTask(active_, task);
}

void Engine::finishTask(const std::shared_ptr<Task>& task, TaskState state) {
    // Letting go of the held file claims and reading the paths again, now that the state is no
    // longer unfinished, frees the task's files for other downloads and processes.
    task->state = state;
    task->stopping = false;
    task->heldFiles.release();
    refreshPaths(*task);
    leaveActive(task);
    results_.push_back(task);
    ++stoppedTotal_;
    if (state == TaskState::removed) guarded([&] { task->discardState(); });
    emit(state == TaskState::complete ? Event::DownloadComplete
         : state == TaskState::error  ? Event::DownloadError
                                      : Event::DownloadStop,
         *task);

    auto maximum =
        static_cast<std::size_t>(std::max<std::int64_t>(0, options_->getInt("max-download-result")));
    bool keepUnfinished = options_->getBool("keep-unfinished-download-result");
    for (auto it = results_.begin(); it != results_.end() && results_.size() > maximum;) {
        if (keepUnfinished && (*it)->state != TaskState::complete) {
            ++it;
            continue;
        }
        auto entry = tasks_.find((*it)->gid);
        // The registry entry goes only when it is still this task, so a task re-added or replaced
        // under the same GID is kept.
        if (entry != tasks_.end() && entry->second == *it) tasks_.erase(entry);
        it = results_.erase(it);
    }
    maybeFinishShutdown();
    requestSchedule();
}

bool Engine::removeResult(Gid gid) {
    auto it =
        std::find_if(results_.begin(), results_.end(), [&](const auto& task) { return task->gid == gid; });
    if (it == results_.end()) return false;
    auto task = *it;
    // Unlike purgeResults, the registry entry under this GID is erased without checking that it is
    // the same task.
    guarded([&] { task->discardState(); });
    tasks_.erase(gid);
    results_.erase(it);
    return true;
}

void Engine::purgeResults() {
    for (const auto& task : results_) {
        guarded([&] { task->discardState(); });
        auto entry = tasks_.find(task->gid);
        if (entry != tasks_.end() && entry->second == task) tasks_.erase(entry);
    }
    results_.clear();
}

void Engine::retryTask(const std::shared_ptr<Task>& task) {
    // Only a stopped result can be retried; it goes to the back of the queue with its error
    // cleared.
    if (!eraseTask(results_, task))
        fail(ErrorCode::Failed, "GID {} is not a stopped task", formatGid(task->gid));
    task->state = TaskState::waiting;
    task->errorCode = ErrorCode::None;
    task->errorMessage.clear();
    waiting_.push_back(task);
    refreshPaths(*task);
    requestSchedule();
}

std::size_t Engine::changePosition(const std::shared_ptr<Task>& task, std::int64_t offset, int how) {
    auto it = std::find(waiting_.begin(), waiting_.end(), task);
    if (it == waiting_.end())
        fail(ErrorCode::Failed, "GID {} is not in the waiting queue", formatGid(task->gid));
    auto current = static_cast<std::int64_t>(it - waiting_.begin());
    waiting_.erase(it);
    auto size = static_cast<std::int64_t>(waiting_.size());
    // Example: queue [A, B, C, D], B moved with how 1 and offset 5. After the erase the size is 3,
    // the offset clamps to 3, the base is 1, and 4 clamps to 3, so B goes to the end. The new
    // index is returned.
    std::int64_t base = how == 0 ? 0 : how == 1 ? current : size;
    // An offset from a client may be any 64-bit value; the sum must not overflow.
    std::int64_t index = std::clamp(base + std::clamp(offset, -size, size), std::int64_t{0}, size);
    waiting_.insert(waiting_.begin() + index, task);
    return static_cast<std::size_t>(index);
}

void Engine::replaceTask(const std::shared_ptr<Task>& current, const std::shared_ptr<Task>& replacement) {
    auto it = std::find(active_.begin(), active_.end(), current);
    // Only an active task may be replaced, and only by one with the same GID; otherwise nothing
    // changes.
    if (it == active_.end() || current->gid != replacement->gid) return;
    *it = replacement;
    tasks_[replacement->gid] = replacement;
    replacement->state = TaskState::active;
    replacement->following = current->following;
    replacement->followChain = current->followChain;
    replacement->belongsTo = current->belongsTo;
    current->state = TaskState::removed;
    current->heldFiles.release();
    launch(*replacement);
    // Path claims are keyed by GID, so this reading replaces the old task's claims with the
    // replacement's.
    refreshPaths(*replacement);
}

bool Engine::isPathInUse(const std::string& path, Gid except) const {
    const std::string key = absolutePathKey(path);
    auto owners = pathOwners_.find(key);
    if (owners == pathOwners_.end()) return false;
    // A task that lists a path twice counts twice and is also subtracted twice. Example: tasks 1
    // and 2 claim a path; asked with except 1, one owner remains, so the path is in use. An except
    // of 0 excludes nobody.
    int others = owners->second;
    if (auto own = pathClaims_.find(except); except != 0 && own != pathClaims_.end())
        others -= static_cast<int>(std::count(own->second.begin(), own->second.end(), key));
    return others > 0;
}

void Engine::refreshPaths(const Task& task) {
    auto registered = tasks_.find(task.gid);
    // A task replaced under its GID no longer speaks for it.
    if (registered != tasks_.end() && registered->second.get() != &task) return;
    std::vector<std::string> keys;
    const bool unfinished = task.state == TaskState::waiting || task.state == TaskState::active ||
                            task.state == TaskState::paused;
    // An unregistered or finished task collects no keys, which drops all of its claims below.
    if (registered != tasks_.end() && unfinished) {
        for (const auto& file : task.files())
            if (!file.path.empty()) keys.push_back(absolutePathKey(file.path));
    }
    // operator[] makes an entry here; when both lists are empty it is erased again, so no empty
    // entry stays behind.
    auto& claimed = pathClaims_[task.gid];
    if (claimed == keys) {
        if (keys.empty()) pathClaims_.erase(task.gid);
        return;
    }
    for (const auto& key : keys) ++pathOwners_[key];
    for (const auto& key : claimed) {
        auto owners = pathOwners_.find(key);
        if (owners != pathOwners_.end() && --owners->second <= 0) pathOwners_.erase(owners);
    }
    if (keys.empty()) {
        pathClaims_.erase(task.gid);
    } else {
        claimed = std::move(keys);
    }
}

GlobalStat Engine::globalStat() const {
    GlobalStat stat;
    for (const auto& task : active_) {
        // Speeds come from active tasks only; numStoppedTotal counts every finished task,
        // including results later trimmed away.
        stat.downloadSpeed += task->downloadSpeed();
        stat.uploadSpeed += task->uploadSpeed();
    }
    stat.numActive = static_cast<std::int64_t>(active_.size());
    stat.numWaiting = static_cast<std::int64_t>(waiting_.size());
    stat.numStopped = static_cast<std::int64_t>(results_.size());
    stat.numStoppedTotal = static_cast<std::int64_t>(stoppedTotal_);
    return stat;
}

void Engine::emit(Event event, const Task& task) {
    // Each hook runs guarded, so a throwing hook neither stops the hooks after it nor the caller.
    for (std::size_t i = 0; i < hooks_.size(); ++i) guarded([&] { hooks_[i](event, task); });
}

// ---- task endings ----

void Engine::onTaskComplete(Task& ended) {
    auto task = ended.shared_from_this();
    // A second completion, or one for a task no longer active, is ignored.
    if (task->ending_ || task->state != TaskState::active) return;
    task->ending_ = true;
    guarded([&] { task->saveState(); });
    std::optional<Error> refused;
    if (follower_) guarded([&] { refused = follower_(*task); });
    if (refused) {
        // ending_ is cleared first because onTaskFailed ignores a task already ending; otherwise
        // the refusal would be lost.
        task->ending_ = false;
        task->fail(refused->code, refused->what());
        return;
    }
    // Finishing is posted so the task's own call returns first. The active-list check skips a task
    // that a stop or replacement already took out in the meantime.
    boost::asio::post(io_, [this, task] {
        if (std::find(active_.begin(), active_.end(), task) != active_.end())
            finishTask(task, TaskState::complete);
    });
}

void Engine::onTaskFailed(Task& ended) {
    auto task = ended.shared_from_this();
    if (task->ending_ || task->state != TaskState::active) return;
    task->ending_ = true;
    guarded([&] { task->saveState(); });
    // A failed download is an error to the user: it must pass a console that
    // shows errors only, and say which download it was beyond its GID.
    const std::string source = task->shownSource();
    // A message that names its source already (a recording's failing resource) need not repeat it.
    if (source.empty() || task->errorMessage.find(source) != std::string::npos)
        log::error("Download {} failed: {}", formatGid(task->gid), task->errorMessage);
    else
        log::error("Download {} failed: {} ({})", formatGid(task->gid), task->errorMessage, source);
    // The last failure sets the exit status; a later success does not reset it.
    exitCode_ = toInt(task->errorCode);
    boost::asio::post(io_, [this, task] {
        if (std::find(active_.begin(), active_.end(), task) != active_.end())
            finishTask(task, TaskState::error);
    });
}

void Engine::optionsChanged(const std::vector<std::string>& names) {
    if (std::find(names.begin(), names.end(), "max-concurrent-downloads") != names.end()) requestSchedule();
    // Tasks without a directory or name of their own take the global one.
    if (std::find(names.begin(), names.end(), "dir") != names.end() ||
        std::find(names.begin(), names.end(), "out") != names.end()) {
        for (const auto& [gid, task] : tasks_) refreshPaths(*task);
    }
    for (const auto& name : names) {
        const OptionDef* row = findOption(name);
        if (!row || !row->has(OptionFlag::Live)) continue;
        // A live option reaches only the active tasks that set no value of their own, since theirs
        // overrides the global one.
        for (const auto& task : activeTasks())
            if (!task->options->contains(name)) task->optionChanged(name);
    }
    if (httpClient_) httpClient_->optionsChanged();
    if (btSession_) btSession_->optionsChanged(names);
    if (ed2kNetwork_) ed2kNetwork_->applyLimits();
}

// ---- tick and shutdown ----

void Engine::tick() {
    // Runs once a second through armTick. An interval option of 0 saves active tasks' state on
    // every tick; the stop option counts from start-up.
    log::flush();
    auto now = Clock::now();
    auto interval = [&](const char* name) { return std::chrono::seconds(options_->getInt(name)); };
    if (now - lastStateSave_ >= interval("state-save-interval")) {
        lastStateSave_ = now;
        for (const auto& task : activeTasks()) guarded([&] { task->saveState(); });
    }
    if (options_->getInt("save-session-interval") > 0 &&
        now - lastSessionSave_ >= interval("save-session-interval")) {
        lastSessionSave_ = now;
        saveSession();
    }
    if (options_->getInt("stop") > 0 && now - startTime_ >= interval("stop")) shutdown(false);
    auto pid = options_->getInt("stop-with-process");
    if (pid > 0 && !processAlive(pid)) {
        log::notice("Process {} ended; shutting down", pid);
        shutdown(false);
    }
    // A claims directory removed while downloads hold claims (a cleaner, logind at the user's
    // last logout) is made again with them, before a later run of the user looks there.
    if (workerPool_) boost::asio::post(workerPool_->executor(), [] { keepClaimsInPlace(); });
    armTick();
}

void Engine::armTick() {
    tickTimer_.expires_after(std::chrono::seconds(1));
    tickTimer_.async_wait([this](const boost::system::error_code& ec) {
        // A cancelled timer or a stopped loop ends the chain of ticks.
        if (ec || io_.stopped()) return;
        tick();
    });
}

bool Engine::saveSession() {
    auto path = options_->get("save-session");
    // With no session file configured there is nothing to write, which counts as success.
    if (path.empty()) return true;
    // Active, then waiting, then stopped tasks, with skipped entries appended as they were read.
    std::vector<std::shared_ptr<Task>> tasks(active_.begin(), active_.end());
    tasks.insert(tasks.end(), waiting_.begin(), waiting_.end());
    tasks.insert(tasks.end(), results_.begin(), results_.end());
    std::string text = formatSession(tasks);
    for (const auto& entry : skippedEntries_) text += entry;
    // A file named over RPC since start-up is judged where it is written.
    if (writeFileAtomic(path, text, !isUsersOwnFile("save-session", path))) return true;
    log::error("Could not write the session file {}", displayPath(path));
    return false;
}

void Engine::shutdown(bool force) {
    // Repeated calls are ignored unless a forced call follows a plain one. shutdown(false) then
    // shutdown(true) stops every active task again with force, including those already stopping.
    if (shuttingDown_ && (!force || forced_)) return;
    shuttingDown_ = true;
    if (force) forced_ = true;
    log::notice("Shutting down");
    if (active_.empty()) {
        // With nothing active, finishing is posted so the caller returns before the services stop.
        boost::asio::post(io_, [this] { maybeFinishShutdown(); });
        return;
    }
    for (const auto& task : activeTasks())
        if (!task->stopping || force) stopTask(task, force, TaskState::waiting);
}

void Engine::maybeFinishShutdown() {
    // A running file move finishes first, so the session file names the
    // directory where the files are.
    if (shuttingDown_ && !finished_ && active_.empty() && !moveJobRunning()) finishShutdown();
}

void Engine::finishShutdown() {
    // Runs at most once, whatever calls maybeFinishShutdown later.
    if (finished_) return;
    finished_ = true;
    saveSession();
    if (btSession_) btSession_->shutdown();
    if (ed2kNetwork_) {
        // The network ends its connections first and then lets the loop stop.
        ed2kNetwork_->stop([this] { stopServices(); });
        return;
    }
    stopServices();
}

void Engine::stopServices() {
    if (httpClient_) httpClient_->shutdown();
    tickTimer_.cancel();
    // Queued file jobs run to their end; their completions no longer run.
    if (workerPool_) workerPool_->join();
    // Stopping the loop makes run return with the exit status.
    io_.stop();
}

}  // namespace quarn
