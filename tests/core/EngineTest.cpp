/*
 * Tests the download engine through a fixture that pairs a real Engine with FakeTask downloads
 * whose starts, stops, saves and endings the tests drive by hand. Each test adds tasks, runs ready
 * handlers with drain() or lets run() drive the loop, then checks task states, queue order,
 * counters on the fake and the events seen by a recording hook. A stop normally ends at once;
 * setting stopsAtOnce to false leaves it pending until finishStop(), which lets the tests step
 * between the two halves of a pause, removal or shutdown. The last tests destroy an engine with
 * work in flight and rely on sanitizers rather than assertions.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <thread>

#include "core/Engine.h"
#include "core/Options.h"
#include "core/WorkerPool.h"
#include "support/FakeTask.h"

namespace quarn {
namespace {

using test::FakeTask;

// One hook call, as (event, gid); the defaulted equality lets std::count and whole-vector
// EXPECT_EQ compare recordings.
struct Seen {
    Event event;
    Gid gid;
    bool operator==(const Seen&) const = default;
};

// Shared fixture: each test gets a fresh options set, an engine built on it, and a hook that
// records every event in order.
class EngineTest : public ::testing::Test {
protected:
    // enable-rpc is switched on for every test; the tests that expect run() to end on its own
    // switch it back off.
    EngineTest() {
        global->set("enable-rpc", "true");
        engine.addHook([this](Event event, const Task& task) { events.push_back({event, task.gid}); });
    }

    // Builds a fake task with the given per-task options and queues it, at the end unless a
    // position is given.
    std::shared_ptr<FakeTask> add(const OptionPairs& options = {}, std::optional<std::size_t> position = {}) {
        auto task = FakeTask::make(engine, options);
        engine.addTask(task, position);
        return task;
    }

    // Runs every handler that is ready, as the event loop would.
    void drain() {
        // poll() returns how many handlers it ran, so the loop repeats until a pass runs none;
        // handlers posted by earlier handlers are picked up on a later pass.
        while (engine.io().poll() > 0) {
        }
    }

    // The waiting queue as gids, in queue order, for whole-sequence comparisons.
    std::vector<Gid> queue() const {
        std::vector<Gid> gids;
        for (const auto& task : engine.waitingTasks()) gids.push_back(task->gid);
        return gids;
    }

    // How many times the hook saw exactly this event for this task.
    int count(Event event, Gid gid) const {
        return static_cast<int>(std::count(events.begin(), events.end(), Seen{event, gid}));
    }

    // Declared before the engine, because members are built in declaration order and the engine is
    // constructed from it.
    std::shared_ptr<Options> global = std::make_shared<Options>();
    Engine engine{global};
    // Keeps drain() from finding the loop stopped for lack of work; only the
    // engine's own stop stops it.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> busy{engine.io().get_executor()};
    // Filled by the hook added in the constructor.
    std::vector<Seen> events;
};

// With a limit of one slot, the paused task at the front stays queued and is stepped over, so only
// the first runnable task starts. Both paused and second stay in the queue in their order, and the
// only event is first's start.
TEST_F(EngineTest, StartsWaitingTasksUpToTheLimitSteppingOverPausedOnes) {
    global->set("max-concurrent-downloads", "1");
    auto paused = add({{"pause", "true"}});
    auto first = add();
    auto second = add();
    drain();
    EXPECT_EQ(paused->state, TaskState::paused);
    EXPECT_EQ(first->state, TaskState::active);
    EXPECT_EQ(first->starts, 1);
    EXPECT_EQ(second->state, TaskState::waiting);
    EXPECT_EQ(queue(), (std::vector<Gid>{paused->gid, second->gid}));
    EXPECT_EQ(events, (std::vector<Seen>{{Event::DownloadStart, first->gid}}));

    // Finishing the running task frees its slot, and the next drain starts second.
    first->complete();
    drain();
    EXPECT_EQ(second->state, TaskState::active);
}

// A task with slot false is started and runs beside another active task even with a limit of one.
TEST_F(EngineTest, TaskOutsideTheSlotsDoesNotCountAgainstTheLimit) {
    global->set("max-concurrent-downloads", "1");
    auto seeding = FakeTask::make(engine);
    seeding->slot = false;
    engine.addTask(seeding);
    auto next = add();
    drain();
    EXPECT_EQ(seeding->state, TaskState::active);
    EXPECT_EQ(next->state, TaskState::active);
}

// Position 0 puts b in front; 99 is past the end and is expected to append, giving b, a, c.
TEST_F(EngineTest, AddTaskPositionsAndPauseOption) {
    auto a = add();
    auto b = add({}, 0);
    auto c = add({}, 99);
    EXPECT_EQ(queue(), (std::vector<Gid>{b->gid, a->gid, c->gid}));

    // The pause option is taken out of the task's own options once applied, and only the paused
    // task is loaded (loads 1 against 0 for a).
    auto paused = add({{"pause", "true"}});
    EXPECT_EQ(paused->state, TaskState::paused);
    EXPECT_EQ(paused->loads, 1);
    EXPECT_FALSE(paused->options->contains("pause"));
    EXPECT_EQ(a->loads, 0);

    // A global pause pauses new tasks the same way as a per-task one.
    global->set("pause", "true");
    auto byGlobal = add();
    EXPECT_EQ(byGlobal->state, TaskState::paused);
}

// Three gids, two sharing the prefix "ab", to check full-text lookup, unique prefixes and
// ambiguity.
TEST_F(EngineTest, FindsTasksByGidTextAndUniquePrefix) {
    auto one = std::make_shared<FakeTask>(engine, 0xab00000000000001, std::make_shared<Options>(global));
    auto two = std::make_shared<FakeTask>(engine, 0xab00000000000002, std::make_shared<Options>(global));
    auto other = std::make_shared<FakeTask>(engine, 0xcd00000000000003, std::make_shared<Options>(global));
    for (const auto& task : {one, two, other}) engine.addTask(task);

    // Full 16-digit gids match in either case, but a short prefix matches only in lower case ("CD"
    // fails). A prefix shared by two tasks ("ab", "a", or the 15-digit "ab0000000000000") finds
    // nothing, as do the empty string, non-hex text and text longer than 16 digits.
    struct Case {
        const char* text;
        std::shared_ptr<FakeTask> found;
    } cases[] = {
        {"ab00000000000001", one},
        {"AB00000000000002", two},
        {"cd", other},
        {"c", other},
        {"ab", nullptr},
        {"a", nullptr},
        {"CD", nullptr},
        {"", nullptr},
        {"zz", nullptr},
        {"ab0000000000000", nullptr},
        {"ab000000000000099", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(engine.findTask(std::string_view(c.text)), c.found);
    }
    // Lookup by numeric gid needs an exact match; 42 belongs to no task.
    EXPECT_EQ(engine.findTask(Gid{0xcd00000000000003}), other);
    EXPECT_EQ(engine.findTask(Gid{42}), nullptr);
}

// With the stop left pending, pauseTask only marks the task as stopping and it stays active until
// finishStop().
TEST_F(EngineTest, PausingAndResumingAnActiveTask) {
    auto task = add();
    drain();
    task->stopsAtOnce = false;
    engine.pauseTask(task, false);
    EXPECT_TRUE(task->stopping);
    EXPECT_EQ(task->state, TaskState::active);

    // Once the stop ends, the task is paused, saved once, back in the waiting queue and reported
    // once with DownloadPause; the drain that follows must not restart it (starts stays 1).
    task->finishStop();
    EXPECT_EQ(task->state, TaskState::paused);
    EXPECT_FALSE(task->stopping);
    EXPECT_EQ(task->saves, 1);
    EXPECT_EQ(queue(), std::vector<Gid>{task->gid});
    EXPECT_EQ(count(Event::DownloadPause, task->gid), 1);
    drain();
    EXPECT_EQ(task->starts, 1);

    // Unpausing makes it startable again, so the next drain starts it a second time.
    engine.unpauseTask(task);
    drain();
    EXPECT_EQ(task->state, TaskState::active);
    EXPECT_EQ(task->starts, 2);
}

// pauseAll pauses the running task and the waiting one, reports each once, and puts the running
// task back in the queue ahead of the one that was waiting.
TEST_F(EngineTest, PauseAllAndUnpauseAll) {
    global->set("max-concurrent-downloads", "1");
    auto running = add();
    auto queued = add();
    drain();
    engine.pauseAll(false);
    EXPECT_EQ(running->state, TaskState::paused);
    EXPECT_EQ(queued->state, TaskState::paused);
    EXPECT_EQ(count(Event::DownloadPause, running->gid), 1);
    EXPECT_EQ(count(Event::DownloadPause, queued->gid), 1);
    EXPECT_EQ(queue(), (std::vector<Gid>{running->gid, queued->gid}));

    // After unpauseAll only one task fits in the single slot, so the one at the front starts and
    // the other keeps waiting.
    engine.unpauseAll();
    drain();
    EXPECT_EQ(running->state, TaskState::active);
    EXPECT_EQ(queued->state, TaskState::waiting);
}

// A running task, a waiting one and a paused one, with the running task's stop left pending.
TEST_F(EngineTest, RemovingWaitingPausedAndActiveTasks) {
    global->set("max-concurrent-downloads", "1");
    auto running = add();
    auto queued = add();
    auto paused = add({{"pause", "true"}});
    drain();
    running->stopsAtOnce = false;

    // Tasks that are not running are removed at once: state removed, code Removed with message
    // "Removed", discarded once and reported with DownloadStop.
    for (const auto& task : {queued, paused}) {
        engine.removeTask(task, false);
        EXPECT_EQ(task->state, TaskState::removed);
        EXPECT_EQ(task->errorCode, ErrorCode::Removed);
        EXPECT_EQ(task->errorMessage, "Removed");
        EXPECT_EQ(task->discards, 1);
        EXPECT_EQ(count(Event::DownloadStop, task->gid), 1);
    }
    EXPECT_TRUE(queue().empty());

    // A running task stays active until its stop ends, then is removed and discarded like the
    // others. All three count as stopped, both in the current and the running total.
    engine.removeTask(running, false);
    EXPECT_EQ(running->state, TaskState::active);
    running->finishStop();
    EXPECT_EQ(running->state, TaskState::removed);
    EXPECT_EQ(running->discards, 1);
    EXPECT_EQ(engine.globalStat().numStopped, 3);
    EXPECT_EQ(engine.globalStat().numStoppedTotal, 3);
    EXPECT_TRUE(engine.activeTasks().empty());
}

// A second pause while the first is pending, and a non-forced removal, each start no new stop
// (stops stays 1). A forced removal stops again with force. The task ends removed with no pause
// event, so the removal replaces the pending pause.
TEST_F(EngineTest, PausingATaskBeingRemovedChangesNothingAndForcedRemovalRestops) {
    auto task = add();
    drain();
    task->stopsAtOnce = false;
    engine.pauseTask(task, false);
    engine.pauseTask(task, true);
    EXPECT_EQ(task->stops, 1);
    engine.removeTask(task, false);
    EXPECT_EQ(task->stops, 1);
    engine.removeTask(task, true);
    EXPECT_EQ(task->stops, 2);
    EXPECT_TRUE(task->lastForce);
    task->finishStop();
    EXPECT_EQ(task->state, TaskState::removed);
    EXPECT_EQ(count(Event::DownloadPause, task->gid), 0);
}

// Each ending saves the task (saves 1 on failure). The exit code follows the failed task even
// though a success came after it (3 here), and both tasks end up among the stopped results.
TEST_F(EngineTest, EndingsMoveTasksToResultsAndTheLastFailureIsTheExitCode) {
    auto failing = add();
    auto succeeding = add();
    drain();
    failing->fail(ErrorCode::NotFound, "gone");
    EXPECT_EQ(failing->saves, 1);
    drain();
    succeeding->complete();
    drain();
    EXPECT_EQ(failing->state, TaskState::error);
    EXPECT_EQ(succeeding->state, TaskState::complete);
    EXPECT_EQ(count(Event::DownloadError, failing->gid), 1);
    EXPECT_EQ(count(Event::DownloadComplete, succeeding->gid), 1);
    EXPECT_EQ(engine.exitCode(), 3);
    EXPECT_EQ(engine.stoppedTasks().size(), 2u);
}

// An Error thrown at start keeps its own code. Any other exception fails the task with code Failed
// and the exception's text as message.
TEST_F(EngineTest, StartFailuresFailTheTask) {
    auto byError = FakeTask::make(engine);
    byError->onStart = [](FakeTask&) { fail(ErrorCode::CannotCreateFile, "no room"); };
    auto byOther = FakeTask::make(engine);
    byOther->onStart = [](FakeTask&) { throw std::runtime_error("boom"); };
    engine.addTask(byError);
    engine.addTask(byOther);
    drain();
    EXPECT_EQ(byError->state, TaskState::error);
    EXPECT_EQ(byError->errorCode, ErrorCode::CannotCreateFile);
    EXPECT_EQ(byOther->state, TaskState::error);
    EXPECT_EQ(byOther->errorCode, ErrorCode::Failed);
    EXPECT_EQ(byOther->errorMessage, "boom");
}

// With max-download-result 0, a finished result is dropped at once, but a failed one is kept while
// keep-unfinished-download-result is on.
TEST_F(EngineTest, ResultTrimmingKeepsUnfinishedResults) {
    global->set("max-download-result", "0");
    auto done = add();
    auto failed = add();
    drain();
    done->complete();
    failed->fail(ErrorCode::Failed, "x");
    drain();
    EXPECT_EQ(engine.findTask(done->gid), nullptr);
    EXPECT_EQ(engine.findTask(failed->gid), failed);

    // With that setting off, the next trimming (after another completion) drops the kept failure
    // as well, leaving no results.
    global->set("keep-unfinished-download-result", "false");
    auto another = add();
    drain();
    another->complete();
    drain();
    EXPECT_EQ(engine.findTask(failed->gid), nullptr);
    EXPECT_TRUE(engine.stoppedTasks().empty());
}

// a fails, b and c complete, giving three results.
TEST_F(EngineTest, ResultsCanBeRemovedPurgedAndRetried) {
    auto a = add();
    auto b = add();
    auto c = add();
    drain();
    a->fail(ErrorCode::NetworkProblem, "x");
    b->complete();
    c->complete();
    drain();

    // Removing a result works once and discards the task; a second removal of the same gid returns
    // false.
    EXPECT_TRUE(engine.removeResult(b->gid));
    EXPECT_FALSE(engine.removeResult(b->gid));
    EXPECT_EQ(b->discards, 1);
    EXPECT_EQ(engine.findTask(b->gid), nullptr);

    // Retrying puts a at the back of the waiting queue, behind the paused task, and clears its
    // error from the status.
    auto queued = add({{"pause", "true"}});
    engine.retryTask(a);
    EXPECT_EQ(queue(), (std::vector<Gid>{queued->gid, a->gid}));
    Json status;
    a->status(status, {});
    EXPECT_FALSE(status.contains("errorCode"));
    // Retrying a task that is no longer a stopped result throws Failed with the gid in the
    // message.
    try {
        engine.retryTask(a);
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.code, ErrorCode::Failed);
        EXPECT_EQ(std::string(e.what()), fmt::format("GID {} is not a stopped task", formatGid(a->gid)));
    }

    // Purging drops and discards the remaining results, but the total of stopped tasks stays at 3.
    engine.purgeResults();
    EXPECT_EQ(engine.findTask(c->gid), nullptr);
    EXPECT_EQ(c->discards, 1);
    EXPECT_EQ(engine.globalStat().numStoppedTotal, 3);
}

// The running task holds the one slot, so the queue is the four paused tasks q0 to q3, and each
// case moves one on from the previous case's order. Traced: q3 to index 1 gives q0 q3 q1 q2; q0
// forward by 2 gives q3 q1 q0 q2; q2 back by 100 clamps to 0; q1 with how 2 and offset 0 goes to
// index 3; q0 at offset 100 clamps to 3; q2 with how 5 and offset -1 lands at 2.
TEST_F(EngineTest, ChangePosition) {
    global->set("max-concurrent-downloads", "1");
    auto running = add();
    drain();
    std::vector<std::shared_ptr<FakeTask>> q;
    for (int i = 0; i < 4; ++i) q.push_back(add({{"pause", "true"}}));
    struct Case {
        const char* name;
        int moved;
        std::int64_t offset;
        int how;
        std::size_t index;
    } cases[] = {
        {"from the front", 3, 1, 0, 1},         {"relative back", 0, 2, 1, 2},
        {"relative far before", 2, -100, 1, 0}, {"from the end", 1, 0, 2, 3},
        {"beyond the end", 0, 100, 0, 3},       {"end minus one", 2, -1, 5, 2},
    };
    // Besides the returned index, the order of every other task must be unchanged.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto before = queue();
        auto moved = q[c.moved];
        EXPECT_EQ(engine.changePosition(moved, c.offset, c.how), c.index);
        auto after = queue();
        EXPECT_EQ(after[c.index], moved->gid);
        std::erase(before, moved->gid);
        std::erase(after, moved->gid);
        EXPECT_EQ(before, after);
    }
    // An active task is not in the queue, so moving it throws with its gid in the message.
    try {
        engine.changePosition(running, 0, 0);
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()),
                  fmt::format("GID {} is not in the waiting queue", formatGid(running->gid)));
    }
}

// Only a task that takes max-download-limit from the global options is told it changed; a task
// with its own value is not, and "dir" reaches neither task.
TEST_F(EngineTest, LiveOptionChangesReachTasksWithoutTheirOwnValue) {
    auto inherits = add();
    auto ownValue = add({{"max-download-limit", "1K"}});
    drain();
    engine.optionsChanged({"max-download-limit", "dir"});
    EXPECT_EQ(inherits->changedOptions, std::vector<std::string>{"max-download-limit"});
    EXPECT_TRUE(ownValue->changedOptions.empty());
}

// The lookup normalizes "./" segments, never counts the asking task against itself, and a removed
// task releases its path.
TEST_F(EngineTest, PathInUseLooksAtUnfinishedTasksOnly) {
    auto task = FakeTask::make(engine);
    task->fileList = {{1, "/data/a.bin", 1, 0, true, {}}};
    engine.addTask(task);
    EXPECT_TRUE(engine.isPathInUse("/data/./a.bin", 0));
    EXPECT_FALSE(engine.isPathInUse("/data/a.bin", task->gid));
    engine.removeTask(task, false);
    EXPECT_FALSE(engine.isPathInUse("/data/a.bin", 0));
}

// Every way a download begins, ends, comes back or changes its file moves it
// into or out of the index of paths in use; a path left claimed refuses a free
// name to the next download, one released early lets two write one file.
TEST_F(EngineTest, PathsInUseFollowEveryTransition) {
    // Each case adds a fresh task claiming path, applies act, then checks whether the path is
    // still claimed.
    const std::string path = "/data/a.bin";
    struct Case {
        const char* name;
        std::function<void(const std::shared_ptr<FakeTask>&)> act;
        bool inUse;
    };
    // One selected file entry for the given name.
    auto holding = [&](std::string file) { return std::vector<Task::FileEntry>{{1, file, 1, 0, true, {}}}; };
    // A path stays claimed while the task is waiting, running, paused, being retried or
    // mid-removal. It is released on completion, failure or removal, after a rename, or when a
    // replacement writes elsewhere. The last case checks that a late report from a replaced task
    // cannot release the path its replacement now holds.
    const Case cases[] = {
        {"waiting", [](auto&) {}, true},
        {"started", [this](auto&) { drain(); }, true},
        {"paused while waiting", [this](auto& task) { engine.pauseTask(task, false); }, true},
        {"paused while active",
         [this](auto& task) {
             drain();
             engine.pauseTask(task, false);
             drain();
         },
         true},
        {"complete",
         [this](auto& task) {
             drain();
             task->complete();
             drain();
         },
         false},
        {"failed",
         [this](auto& task) {
             drain();
             task->fail(ErrorCode::NetworkProblem, "x");
             drain();
         },
         false},
        {"failed and retried",
         [this](auto& task) {
             drain();
             task->fail(ErrorCode::NetworkProblem, "x");
             drain();
             engine.retryTask(task);
         },
         true},
        {"removed while waiting", [this](auto& task) { engine.removeTask(task, false); }, false},
        {"removed while active",
         [this](auto& task) {
             drain();
             engine.removeTask(task, false);
             drain();
         },
         false},
        {"removal still stopping",
         [this](auto& task) {
             drain();
             task->stopsAtOnce = false;
             engine.removeTask(task, false);
             drain();
         },
         true},
        {"file renamed while active",
         [&](auto& task) {
             drain();
             task->fileList = holding("/data/a.1.bin");
             engine.refreshPaths(*task);
         },
         false},
        {"replaced by a task writing elsewhere",
         [&](auto& task) {
             drain();
             auto media = std::make_shared<FakeTask>(engine, task->gid, task->options);
             media->fileList = holding("/data/b.bin");
             engine.replaceTask(task, media);
         },
         false},
        {"replaced, and the old task reports late",
         [&](auto& task) {
             drain();
             auto media = std::make_shared<FakeTask>(engine, task->gid, task->options);
             media->fileList = holding(path);
             engine.replaceTask(task, media);
             task->fileList.clear();
             engine.refreshPaths(*task);
         },
         true},
    };
    // Each case starts from a task that claims path and ends with all tasks removed, so no claim
    // carries into the next case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto task = FakeTask::make(engine);
        task->fileList = holding(path);
        engine.addTask(task);
        c.act(task);
        EXPECT_EQ(engine.isPathInUse(path, 0), c.inUse);
        EXPECT_FALSE(engine.isPathInUse(path, task->gid)) << "a download never stands in its own way";
        // Another download that comes for the same file is refused only while the first holds it.
        auto other = FakeTask::make(engine);
        // Written differently but the same file after normalization, so it conflicts with path.
        other->fileList = holding("/data/./x/../a.bin");
        engine.addTask(other);
        // Asked from the first task's side, other's claim always shows as in use.
        EXPECT_TRUE(engine.isPathInUse(path, task->gid));
        EXPECT_EQ(engine.isPathInUse(path, other->gid), c.inUse);
        engine.removeTask(other, true);
        drain();
        // The "removal still stopping" case leaves a stop pending; it must end before the cleanup
        // can release the claim.
        if (task->pendingDone) task->finishStop();
        for (const auto& t : engine.activeTasks()) engine.removeTask(t, true);
        // The queue is copied first because each removal takes a task out of the queue being
        // walked.
        for (const auto& t : std::deque(engine.waitingTasks())) engine.removeTask(t, true);
        drain();
        EXPECT_FALSE(engine.isPathInUse(path, 0)) << "every claim is released once all tasks have ended";
    }
}

// A relative file name is compared as an absolute path under the current directory, so "./a.bin"
// matches but "b/a.bin" does not.
TEST_F(EngineTest, PathsInUseCompareAbsoluteFileNames) {
    auto task = FakeTask::make(engine);
    task->fileList = {{1, "a.bin", 1, 0, true, {}}};
    engine.addTask(task);
    EXPECT_TRUE(engine.isPathInUse((std::filesystem::current_path() / "a.bin").string(), 0));
    EXPECT_TRUE(engine.isPathInUse("./a.bin", 0));
    EXPECT_FALSE(engine.isPathInUse("b/a.bin", 0));
}

// The replacement takes over the gid and the following link, and starts at once (starts 1). The
// old task is marked removed without being saved or discarded, and no event beyond the first start
// is reported.
TEST_F(EngineTest, ReplaceTaskKeepsLinksAndStartsTheReplacement) {
    auto http = add();
    drain();
    http->following = 7;
    auto media = std::make_shared<FakeTask>(engine, http->gid, http->options);
    engine.replaceTask(http, media);
    EXPECT_EQ(engine.findTask(http->gid), media);
    EXPECT_EQ(media->state, TaskState::active);
    EXPECT_EQ(media->starts, 1);
    EXPECT_EQ(media->following, 7u);
    EXPECT_EQ(http->state, TaskState::removed);
    EXPECT_EQ(http->saves + http->discards, 0);
    EXPECT_EQ(events.size(), 1u);  // the first start only
}

// ---- shutdown ----

TEST_F(EngineTest, OrderlyShutdownRequeuesActiveTasksAtTheFront) {
    // A paused task sits in the queue, then a and b start; both stops are left pending.
    auto queued = add({{"pause", "true"}});
    auto a = add();
    auto b = add();
    drain();
    a->stopsAtOnce = b->stopsAtOnce = false;
    // An orderly shutdown stops each active task without force. The loop keeps running while any
    // stop is pending, and repeating the request does not stop b again.
    engine.shutdown(false);
    EXPECT_EQ(a->stops, 1);
    EXPECT_FALSE(a->lastForce);
    a->finishStop();
    EXPECT_FALSE(engine.io().stopped());
    engine.shutdown(false);
    EXPECT_EQ(b->stops, 1);

    // A forced shutdown stops b again with force; a second forced request adds nothing.
    engine.shutdown(true);
    EXPECT_EQ(b->stops, 2);
    EXPECT_TRUE(b->lastForce);
    engine.shutdown(true);
    EXPECT_EQ(b->stops, 2);

    // When the last stop ends the loop stops, and both interrupted tasks are back in the waiting
    // queue, ahead of the paused task.
    b->finishStop();
    EXPECT_TRUE(engine.io().stopped());
    EXPECT_EQ(a->state, TaskState::waiting);
    EXPECT_EQ(b->state, TaskState::waiting);
    EXPECT_EQ(queue().back(), queued->gid);
    EXPECT_EQ(queue().size(), 3u);
}

TEST_F(EngineTest, ARunWithNothingLeftToDoEndsWithTheLastFailure) {
    // With rpc off, run() returns once no task can make progress. One task fails at start, one
    // completes from a posted handler, and the paused one never runs; the returned code is the
    // failure's.
    global->set("enable-rpc", "false");
    auto failing = FakeTask::make(engine);
    failing->onStart = [](FakeTask& task) { task.fail(ErrorCode::NotFound, "missing"); };
    auto completing = FakeTask::make(engine);
    completing->onStart = [](FakeTask& task) {
        boost::asio::post(task.engine.io(), [&task] { task.complete(); });
    };
    auto paused = FakeTask::make(engine, {{"pause", "true"}});
    engine.addTask(failing);
    engine.addTask(completing);
    engine.addTask(paused);
    EXPECT_EQ(engine.run(), 3);
    EXPECT_EQ(completing->state, TaskState::complete);
    EXPECT_EQ(paused->state, TaskState::paused);
}

// A handler that throws does not end the run: the next handler still runs and its shutdown makes
// run() return 0.
TEST_F(EngineTest, AnEscapingExceptionDoesNotEndTheRun) {
    bool laterRan = false;
    boost::asio::post(engine.io(), [] { throw std::runtime_error("handler broke"); });
    boost::asio::post(engine.io(), [&] {
        laterRan = true;
        engine.shutdown(false);
    });
    EXPECT_EQ(engine.run(), 0);
    EXPECT_TRUE(laterRan);
}

// With rpc off and no tasks, run() ends at once with 0.
TEST_F(EngineTest, ShutdownWithNothingActiveStopsTheLoop) {
    global->set("enable-rpc", "false");
    EXPECT_EQ(engine.run(), 0);
}

TEST_F(EngineTest, ShutdownLetsQueuedFileJobsEndButRunsNoCompletion) {
    // The worker job spins until gate opens, which happens only after the shutdown is requested.
    std::atomic<bool> gate{false};
    std::atomic<bool> jobRan{false};
    bool completionRan = false;
    // The job finishes only once the shutdown is queued, so its completion
    // would come after it.
    engine.workerPool().submit(
        engine.workerPool().executor(),
        [&] {
            while (!gate) std::this_thread::yield();
            return jobRan = true;
        },
        [&](bool) { completionRan = true; });
    // The shutdown comes first, so the job's completion would be queued after it; the test expects
    // the job to run but its completion to be dropped.
    engine.shutdown(false);
    gate = true;
    drain();
    EXPECT_TRUE(engine.io().stopped());
    EXPECT_TRUE(jobRan);
    EXPECT_FALSE(completionRan);
}

TEST_F(EngineTest, TheTickSavesActiveTasks) {
    // The save interval is set to 1 so the periodic tick saves the active task soon after the run
    // starts.
    global->set("state-save-interval", "1");
    auto task = add();
    // The shutdown stop ends at once, so run() can return as soon as check() requests it.
    task->stopsAtOnce = true;
    // Polls for the first save by the tick, then ends the run; the bound keeps a
    // broken tick from hanging the test.
    boost::asio::steady_timer poll(engine.io());
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Re-arms itself every 20 ms until the task has been saved or the 20-second deadline passes,
    // then shuts down.
    std::function<void()> check = [&] {
        if (task->saves > 0 || std::chrono::steady_clock::now() > deadline) return engine.shutdown(false);
        poll.expires_after(std::chrono::milliseconds(20));
        poll.async_wait([&](const boost::system::error_code&) { check(); });
    };
    check();
    engine.run();
    EXPECT_EQ(task->starts, 1);
    // At least two saves: one from the tick and one from the stop during shutdown.
    EXPECT_GE(task->saves, 2);  // the tick's save, then the one of the shutdown stop
}

// ---- a task's run ends exactly once ----

TEST_F(EngineTest, TaskEndingWhileAStopIsPendingEndsOnce) {
    // Each case ends the task while a stop towards target (paused, removed, or waiting for a
    // shutdown requeue) is pending. stopCompletesFirst chooses whether the stop finishes before or
    // after the ending is handled.
    struct Case {
        const char* name;
        TaskState target;
        bool fails;
        bool stopCompletesFirst;
    } cases[] = {
        {"complete during pause, stop first", TaskState::paused, false, true},
        {"complete during pause, end first", TaskState::paused, false, false},
        {"complete during removal", TaskState::removed, false, true},
        {"fail during removal", TaskState::removed, true, false},
        {"complete during shutdown stop", TaskState::waiting, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto task = add();
        drain();
        task->stopsAtOnce = false;
        // The ending arrives between the stop request and its end; it must win, and the later
        // finishStop() must not record the task a second time.
        engine.stopTask(task, false, c.target);
        if (c.fails)
            task->fail(ErrorCode::NetworkProblem, "lost");
        else
            task->complete();
        if (c.stopCompletesFirst) task->finishStop();
        drain();
        task->finishStop();
        drain();
        TaskState expected = c.fails ? TaskState::error : TaskState::complete;
        EXPECT_EQ(task->state, expected);
        EXPECT_EQ(task->errorCode, c.fails ? ErrorCode::NetworkProblem : ErrorCode::None);
        // The task appears once among the results and never in the queue. It is reported once with
        // its ending and never as paused or stopped, and is no longer marked stopping.
        EXPECT_EQ(std::count(engine.stoppedTasks().begin(), engine.stoppedTasks().end(), task), 1);
        EXPECT_EQ(std::count(engine.waitingTasks().begin(), engine.waitingTasks().end(), task), 0);
        EXPECT_EQ(count(c.fails ? Event::DownloadError : Event::DownloadComplete, task->gid), 1);
        EXPECT_EQ(count(Event::DownloadPause, task->gid) + count(Event::DownloadStop, task->gid), 0);
        EXPECT_FALSE(task->stopping);
    }
    // One stopped task per case, five in all, so no case counted twice.
    EXPECT_EQ(engine.globalStat().numStoppedTotal, 5);
}

// An ending that arrives while a shutdown stop is pending still records the task as complete, and
// the loop still stops.
TEST_F(EngineTest, ATaskEndingDuringShutdownStillFinishesIt) {
    auto task = add();
    drain();
    task->stopsAtOnce = false;
    engine.shutdown(false);
    task->complete();
    drain();
    EXPECT_TRUE(engine.io().stopped());
    EXPECT_EQ(task->state, TaskState::complete);
}

// A forced shutdown on top of a pending removal stops the task again (stops 2), but it still ends
// removed, not requeued.
TEST_F(EngineTest, ForcedShutdownKeepsAPendingRemoval) {
    auto task = add();
    drain();
    task->stopsAtOnce = false;
    engine.removeTask(task, false);
    engine.shutdown(true);
    EXPECT_EQ(task->stops, 2);
    task->finishStop();
    EXPECT_EQ(task->state, TaskState::removed);
    EXPECT_TRUE(queue().empty());
    EXPECT_TRUE(engine.io().stopped());
}

// A hook and a follower that throw are both called (the follower exactly once). The task still
// ends complete, the recording hook still sees the completion, and run() returns 0.
TEST_F(EngineTest, FailingHooksAndFollowerDoNotKeepATaskActive) {
    global->set("enable-rpc", "false");
    engine.addHook([](Event, const Task&) { throw std::runtime_error("hook broke"); });
    int followed = 0;
    engine.setFollower([&](Task&) -> std::optional<Error> {
        ++followed;
        throw std::runtime_error("follower broke");
    });
    auto task = FakeTask::make(engine);
    task->onStart = [](FakeTask& t) { t.complete(); };
    engine.addTask(task);
    EXPECT_EQ(engine.run(), 0);
    EXPECT_EQ(followed, 1);
    EXPECT_EQ(task->state, TaskState::complete);
    EXPECT_EQ(count(Event::DownloadComplete, task->gid), 1);
}

// ---- status object ----

TEST_F(EngineTest, StatusObjectKeysAndOrder) {
    // A waiting task with one file that has one used and one waiting uri, and an unknown total of
    // -1.
    auto task = add({{"dir", "/downloads"}});
    task->total = -1;
    task->fileList = {
        {1, "/downloads/a", 10, 4, true, {{"http://127.0.0.1/a", true, ""}, {"http://m/a", false, ""}}}};
    Json status;
    task->status(status, {});
    Json files = Json::parse(R"([{"index":"1","path":"/downloads/a","length":"10","completedLength":"4",
        "selected":"true","uris":[{"uri":"http://127.0.0.1/a","status":"used"},{"uri":"http://m/a","status":"waiting"}]}])");
    Json expected = {{"gid", formatGid(task->gid)}, {"status", "waiting"},
                     {"totalLength", "-1"},         {"completedLength", "40"},
                     {"uploadLength", "0"},         {"downloadSpeed", "0"},
                     {"uploadSpeed", "0"},          {"connections", "0"},
                     {"dir", "/downloads"},         {"files", files}};
    // Compared as dumped text, so key order matters as well as values.
    EXPECT_EQ(status.dump(), expected.dump());

    drain();
    // After completion the status gains errorCode 0, an empty errorMessage, and the following gid
    // as 16 hex digits; the test expects no followedBy key.
    task->following = 5;
    task->complete();
    drain();
    status = Json::object();
    task->status(status, {});
    EXPECT_EQ(status["status"], "complete");
    EXPECT_EQ(status["errorCode"], "0");
    EXPECT_EQ(status["errorMessage"], "");
    EXPECT_EQ(status["following"], "0000000000000005");
    EXPECT_FALSE(status.contains("followedBy"));

    // Asking only for gid fills just that key and must not build the file list; asking only for
    // files fills only that key.
    int calls = task->filesCalls;
    status = Json::object();
    task->status(status, {"gid"});
    EXPECT_EQ(status.size(), 1u);
    EXPECT_EQ(task->filesCalls, calls);
    status = Json::object();
    task->status(status, {"files"});
    EXPECT_EQ(status.size(), 1u);
    EXPECT_TRUE(status.contains("files"));

    // A state value outside the named states is reported as "error", and the test expects no
    // errorCode key to come with it.
    task->state = static_cast<TaskState>(7);
    status = Json::object();
    task->status(status, {"status", "errorCode"});
    EXPECT_EQ(status.dump(), R"({"status":"error"})");
}

// While active, speed and connection count come from the fake task, here 7 and 3.
TEST_F(EngineTest, ActiveStatusReportsSpeedAndConnections) {
    auto task = add();
    drain();
    Json status;
    task->status(status, {"downloadSpeed", "connections"});
    EXPECT_EQ(status.dump(), R"({"downloadSpeed":"7","connections":"3"})");
}

// What an engine leaves behind when it is destroyed in the middle of things.
TEST(EngineLifetimeTest, AStopThatNeverEndsDoesNotKeepItsTaskAlive) {
    // A stand-alone engine without the fixture, so the test controls when it is destroyed.
    auto engine = std::make_unique<Engine>(std::make_shared<Options>());
    auto task = FakeTask::make(*engine);
    engine->addTask(task);
    while (engine->io().poll() > 0) {
    }
    ASSERT_EQ(task->state, TaskState::active);
    task->stopsAtOnce = false;
    // The stop is left pending, so the engine still holds a completion for it when it is
    // destroyed.
    engine->pauseTask(task, false);
    ASSERT_TRUE(task->pendingDone);
    // Once the test's handle and the engine are gone, nothing left pending may keep the task
    // alive.
    std::weak_ptr<Task> weak = task;
    task.reset();
    engine.reset();
    EXPECT_TRUE(weak.expired());
}

// Run under the sanitizers: a completion discarded with the event loop may
// hold a file whose strand belongs to the worker pool.
TEST(EngineLifetimeTest, CompletionsDiscardedWithTheLoopMayHoldPoolStrands) {
    // A job runs on a pool strand, while the loop holds two handlers that keep copies of that
    // strand: the job's completion and a posted no-op.
    auto engine = std::make_unique<Engine>(std::make_shared<Options>());
    std::atomic<bool> ran{false};
    {
        auto strand = engine->workerPool().makeStrand();
        engine->workerPool().submit(
            strand, [&] { return ran = true; }, [strand](bool) {});
        boost::asio::post(engine->io(), [strand] {});
    }
    while (!ran) std::this_thread::yield();
    engine.reset();
    SUCCEED();
}

}  // namespace
}  // namespace quarn
