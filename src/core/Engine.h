#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/Gid.h"
#include "core/Task.h"

namespace quarn {

class Options;
class StateStore;
class WorkerPool;
namespace http {
class Client;
}
namespace bt {
class Session;
}
namespace ed2k {
class Network;
}

struct GlobalStat {
    std::int64_t downloadSpeed = 0;
    std::int64_t uploadSpeed = 0;
    std::int64_t numActive = 0;
    std::int64_t numWaiting = 0;  // paused tasks included
    std::int64_t numStopped = 0;
    std::int64_t numStoppedTotal = 0;
};

// The one download engine of the process: the event loop, the task registry
// and queues, the hooks, the tick, shutdown and the long-lived services.
// Everything here runs on the event-loop thread and takes no lock.
class Engine {
public:
    explicit Engine(std::shared_ptr<Options> options);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    boost::asio::io_context& io() { return io_; }
    // The global option layer; task layers have it as their parent.
    const std::shared_ptr<Options>& options() const { return options_; }

    // Runs the event loop until the engine stops; returns the exit status.
    int run();

    Gid addTask(const std::shared_ptr<Task>& task, std::optional<std::size_t> position = std::nullopt);
    std::shared_ptr<Task> findTask(Gid gid) const;
    // A full GID text, or a unique prefix of the lowercase text.
    std::shared_ptr<Task> findTask(std::string_view text) const;
    void requestSchedule();
    void schedule();
    void startTask(const std::shared_ptr<Task>& task);
    void stopTask(const std::shared_ptr<Task>& task, bool force, TaskState target);
    void pauseTask(const std::shared_ptr<Task>& task, bool force);
    void unpauseTask(const std::shared_ptr<Task>& task);
    void pauseAll(bool force);
    void unpauseAll();
    void removeTask(const std::shared_ptr<Task>& task, bool force);
    void finishTask(const std::shared_ptr<Task>& task, TaskState state);
    bool removeResult(Gid gid);
    void purgeResults();
    void retryTask(const std::shared_ptr<Task>& task);
    // how: 0 from the front, 1 from the task's place, anything else from the end.
    std::size_t changePosition(const std::shared_ptr<Task>& task, std::int64_t offset, int how);
    void replaceTask(const std::shared_ptr<Task>& current, const std::shared_ptr<Task>& replacement);
    std::vector<std::shared_ptr<Task>> activeTasks() const { return {active_.begin(), active_.end()}; }
    // Waiting and paused tasks in queue order; stopped results oldest first.
    const std::deque<std::shared_ptr<Task>>& waitingTasks() const { return waiting_; }
    const std::deque<std::shared_ptr<Task>>& stoppedTasks() const { return results_; }
    // Whether an unfinished download other than `except` writes `path`: a
    // look-up in the index of paths in use, however the path is spelled.
    bool isPathInUse(const std::string& path, Gid except) const;
    // Reads the task's file paths into that index again. The engine calls it
    // where a task's state changes; a task calls it when its files change.
    void refreshPaths(const Task& task);
    GlobalStat globalStat() const;

    void addHook(EventHook hook) { hooks_.push_back(std::move(hook)); }
    // The follower may refuse what a finished download fetched: the download
    // then fails with that error instead of completing.
    using Follower = std::function<std::optional<Error>(Task&)>;
    void setFollower(Follower follower) { follower_ = std::move(follower); }
    // Work off the loop that will add a download: while one is held, a run
    // without the RPC service does not end for lack of downloads.
    void holdOpen() { ++holds_; }
    void releaseHold();
    void emit(Event event, const Task& task);

    void onTaskComplete(Task& task);
    void onTaskFailed(Task& task);
    void optionsChanged(const std::vector<std::string>& names);
    bool saveSession();
    // An input or session file entry that could not be added: kept in the
    // session file as it was read, so a damaged entry is not lost with it.
    void keepSkippedEntry(std::string text) { skippedEntries_.push_back(std::move(text)); }
    void shutdown(bool force);
    bool shuttingDown() const { return shuttingDown_; }
    int exitCode() const { return exitCode_; }

    // A move of an unfinished download's files to another directory.
    struct PendingMove {
        std::string dir;
        // Called once at the end: the empty text on success, else the reason.
        std::function<void(std::string)> done;
        bool resumeAfter = false;
        bool started = false;  // the file-move job has been queued
    };
    // Throws Error when the move cannot start; `done` is then never called.
    void moveTask(const std::shared_ptr<Task>& task, const std::string& dir,
                  std::function<void(std::string)> done);
    // Queues the file-move job of the task's pending move; the task is at rest.
    void performMove(const std::shared_ptr<Task>& task);

    // Long-lived services, each made on first use and kept until the Engine goes.
    WorkerPool& workerPool();
    StateStore& stateStore();
    http::Client& httpClient();
    // Throws Error BadInput when the options make no valid BitTorrent settings.
    bt::Session& btSession();
    ed2k::Network& ed2kNetwork();
    bool hasEd2kNetwork() const { return ed2kNetwork_ != nullptr; }

private:
    std::vector<std::string> skippedEntries_;
    using Clock = std::chrono::steady_clock;

    void tick();
    void armTick();
    void onStopped(const std::shared_ptr<Task>& task);
    void finishShutdown();
    void stopServices();
    bool leaveActive(const std::shared_ptr<Task>& task);
    void maybeFinishShutdown();
    // Moves (EngineMoves.cpp).
    PendingMove* pendingMove(const Task& task);
    void continueMoveAfterStop(const std::shared_ptr<Task>& task);
    void endMove(const std::shared_ptr<Task>& task, std::string result);
    bool moveJobRunning() const;

    // Declared first, destroyed last: completions the event loop discards on
    // destruction may still reach the pool's strands.
    std::unique_ptr<WorkerPool> workerPool_;
    boost::asio::io_context io_;
    std::shared_ptr<Options> options_;
    std::map<Gid, std::shared_ptr<Task>> tasks_;
    std::vector<std::shared_ptr<Task>> active_;
    std::deque<std::shared_ptr<Task>> waiting_;
    std::deque<std::shared_ptr<Task>> results_;
    std::uint64_t stoppedTotal_ = 0;
    std::vector<EventHook> hooks_;
    Follower follower_;
    std::map<Gid, PendingMove> moves_;
    // The paths of waiting, active and paused tasks (`absolutePathKey`): the
    // number of tasks writing each, and which each task claims.
    std::unordered_map<std::string, int> pathOwners_;
    std::unordered_map<Gid, std::vector<std::string>> pathClaims_;

    boost::asio::steady_timer tickTimer_;
    bool schedulePending_ = false;
    int holds_ = 0;
    bool shuttingDown_ = false;
    bool forced_ = false;
    bool finished_ = false;
    int exitCode_ = 0;
    Clock::time_point startTime_;
    Clock::time_point lastSessionSave_;
    Clock::time_point lastStateSave_;

    std::unique_ptr<StateStore> stateStore_;
    std::unique_ptr<http::Client> httpClient_;
    std::unique_ptr<bt::Session> btSession_;
    std::unique_ptr<ed2k::Network> ed2kNetwork_;
};

}  // namespace quarn
