/*
 * Drives the engine's move of a download to another directory, using MovableTask, a fake task
 * whose single file "a.bin" sits in its "dir" option. Each test adds tasks whose own options sit
 * over the engine's and writes the file in `from`. It then asks for a move to `to` and turns the
 * engine's io loop until the move's callback records a result string, empty on success. Tests set
 * stopsAtOnce to false, then later call finishStop, to hold a running task mid-stop. They pause,
 * remove or shut down during that gap and check state, files, paths in use, the log and the
 * session file.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "core/Engine.h"
#include "core/Error.h"
#include "core/Options.h"
#include "support/FakeTask.h"
#include "support/LogCapture.h"
#include "support/RunLoop.h"
#include "support/TempDir.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using test::FakeTask;
using test::readFile;
using test::runLoopUntil;
using test::TempDir;
using test::writeFile;

// A download of one file, "a.bin", in its "dir".
class MovableTask : public FakeTask {
public:
    using FakeTask::FakeTask;
    // Returns one file move: the current path, the same name under the new dir, and the identity
    // of the file as it is now, or a default identity when none can be read. Returns nothing when
    // `movable` is cleared, which the engine refuses.
    std::optional<MovePlan> planMove(const std::string& dir) override {
        if (!movable) return std::nullopt;
        const std::string from = (fs::path(options->get("dir")) / "a.bin").string();
        return MovePlan{
            {from, (fs::path(dir) / "a.bin").string(), {fileIdentityAt(from).value_or(FileIdentity{})}, {}}};
    }
    // Built from the current "dir" option, so the path the task reports follows the option once a
    // move changes it.
    std::vector<FileEntry> files() const override {
        return {{1, (fs::path(options->get("dir")) / "a.bin").string(), 4, 0, true, {}}};
    }
    bool movable = true;
};

class EngineMovesTest : public ::testing::Test {
protected:
    // Members are built before this body runs, so the engine already exists when RPC is turned on.
    EngineMovesTest() {
        // Keeps the engine from ending the run when nothing is left to start.
        engine.options()->set("enable-rpc", "true");
        fs::create_directories(from);
        fs::create_directories(to);
    }

    std::shared_ptr<MovableTask> add(bool paused = false) {
        // A task's own layer over the engine's options, so "dir" and "pause" are set for this task
        // only.
        auto layer = std::make_shared<Options>(engine.options());
        layer->set("dir", from.string());
        if (paused) layer->set("pause", "true");
        // `count` gives each task its own gid: 0x1001, 0x1002 and so on.
        auto task = std::make_shared<MovableTask>(engine, 0x1000 + ++count, layer);
        // Every task shares the same source path, so each add rewrites "data" there.
        writeFile(from / "a.bin", "data");
        engine.addTask(task);
        return task;
    }
    std::shared_ptr<MovableTask> addActive() {
        auto task = add();
        EXPECT_TRUE(runLoopUntil(engine.io(), [&] { return task->state == TaskState::active; }));
        return task;
    }
    void move(const std::shared_ptr<Task>& task) {
        // The callback collects each result string; the tests expect an empty string for a
        // finished move and a message for a failed one.
        engine.moveTask(task, to.string(),
                        [this](std::string result) { results.push_back(std::move(result)); });
    }
    bool waitForResult() {
        return runLoopUntil(engine.io(), [&] { return !results.empty(); });
    }
    void expectMoved(const Task& task) {
        EXPECT_EQ(task.options->get("dir"), to.string());
        EXPECT_EQ(readFile(to / "a.bin"), "data");
        EXPECT_FALSE(fs::exists(from / "a.bin"));
    }
    void expectFailure(const std::function<void()>& call, const std::string& message) {
        try {
            call();
            ADD_FAILURE() << "no error";
        } catch (const Error& e) {
            EXPECT_EQ(e.code, ErrorCode::Failed);
            EXPECT_EQ(std::string(e.what()), message);
        }
    }

    TempDir dir;
    fs::path from = dir / "from";
    fs::path to = dir / "to";
    // Built after `dir`, `from` and `to`, with its own fresh options.
    Engine engine{std::make_shared<Options>()};
    std::vector<std::string> results;
    int count = 0;
};

TEST_F(EngineMovesTest, PausedDownloadStaysPaused) {
    test::LogCapture log(log::Level::Notice);
    auto task = add(true);
    move(task);
    ASSERT_TRUE(waitForResult());
    EXPECT_EQ(results, std::vector<std::string>{""});
    expectMoved(*task);
    EXPECT_EQ(task->state, TaskState::paused);
    // The move never started the paused task, so its start count stays at zero.
    EXPECT_EQ(task->starts, 0);
    // Exactly one notice is logged, naming the gid and the target directory.
    EXPECT_EQ(log.messages(), std::vector<std::string>{formatGid(task->gid) + ": moved to " + to.string()});
}

TEST_F(EngineMovesTest, MovedDownloadFreesItsOldPathAndHoldsTheNewOne) {
    auto task = add(true);
    move(task);
    ASSERT_TRUE(waitForResult());
    // After the move the old path is free and the new path is held.
    EXPECT_FALSE(engine.isPathInUse((from / "a.bin").string(), 0));
    EXPECT_TRUE(engine.isPathInUse((to / "a.bin").string(), 0));
}

TEST_F(EngineMovesTest, QueuedDownloadIsResumedAfterwards) {
    engine.options()->set("max-concurrent-downloads", "1");
    addActive();  // occupies the one slot
    auto queued = add();
    move(queued);
    // With the single slot taken, the queued task is paused at once while its file moves, then put
    // back to waiting.
    EXPECT_EQ(queued->state, TaskState::paused);
    ASSERT_TRUE(waitForResult());
    EXPECT_EQ(results, std::vector<std::string>{""});
    expectMoved(*queued);
    EXPECT_EQ(queued->state, TaskState::waiting);
}

TEST_F(EngineMovesTest, RunningDownloadIsStoppedMovedAndRestarted) {
    auto task = addActive();
    move(task);
    ASSERT_TRUE(waitForResult());
    EXPECT_EQ(results, std::vector<std::string>{""});
    expectMoved(*task);
    // The running task was stopped with force for the move, then started again, which makes two
    // starts in all.
    EXPECT_TRUE(task->lastForce);
    ASSERT_TRUE(runLoopUntil(engine.io(), [&] { return task->state == TaskState::active; }));
    EXPECT_EQ(task->starts, 2);
}

TEST_F(EngineMovesTest, PausedDuringTheMoveStaysPaused) {
    auto task = addActive();
    // With stopsAtOnce off, the stop waits for finishStop, leaving room to pause the task in
    // between.
    task->stopsAtOnce = false;
    move(task);
    engine.pauseTask(task, false);
    task->finishStop();
    ASSERT_TRUE(waitForResult());
    expectMoved(*task);
    // A pause asked during the move wins over the restart that a running task would otherwise get.
    EXPECT_EQ(task->state, TaskState::paused);
}

TEST_F(EngineMovesTest, RequestsWhileAMoveIsPendingAreRefused) {
    auto task = addActive();
    task->stopsAtOnce = false;
    move(task);
    expectFailure([&] { move(task); }, "This download is already being moved");
    // Both requests are refused while the stop is still pending; the same remove succeeds after
    // the result arrives.
    expectFailure([&] { engine.removeTask(task, true); }, "Wait until the download has been moved");
    task->finishStop();
    ASSERT_TRUE(waitForResult());
    EXPECT_EQ(results, std::vector<std::string>{""});
    engine.removeTask(task, true);  // allowed once the move has ended
}

TEST_F(EngineMovesTest, ExistingTargetEndsTheMoveAndTheDownloadResumesWhereItWas) {
    auto task = addActive();
    writeFile(to / "a.bin", "other");
    move(task);
    ASSERT_TRUE(waitForResult());
    // A file already at the target ends the move with a message, and neither file changes. The
    // running task is started again in its old directory.
    EXPECT_EQ(results, std::vector<std::string>{(to / "a.bin").string() + " already exists"});
    EXPECT_EQ(task->options->get("dir"), from.string());
    EXPECT_EQ(readFile(from / "a.bin"), "data");
    EXPECT_EQ(readFile(to / "a.bin"), "other");
    ASSERT_TRUE(runLoopUntil(engine.io(), [&] { return task->state == TaskState::active; }));
}

TEST_F(EngineMovesTest, DownloadsThatCannotBeMoved) {
    auto fixed = add(true);
    fixed->movable = false;
    expectFailure([&] { move(fixed); }, "This download cannot be moved");

    auto done = add(true);
    // Removed without force, the task counts as done, so it may no longer be moved.
    engine.removeTask(done, false);
    expectFailure([&] { move(done); }, "Only unfinished downloads can be moved");
    engine.removeResult(done->gid);  // nothing pending blocks it
    EXPECT_TRUE(results.empty());
}

TEST_F(EngineMovesTest, ShutdownBeforeTheJobIsQueuedEndsTheMove) {
    auto task = addActive();
    task->stopsAtOnce = false;
    move(task);
    engine.shutdown(false);
    task->finishStop();
    // Shutdown came before the task finished stopping, so finishStop ends the move at once with
    // this message, with no turn of the loop. The file and the "dir" option stay in the old place.
    EXPECT_EQ(results, std::vector<std::string>{"The download stopped before it could be moved"});
    EXPECT_EQ(task->options->get("dir"), from.string());
    EXPECT_TRUE(fs::exists(from / "a.bin"));
}

TEST_F(EngineMovesTest, SessionFileWrittenAtShutdownNamesTheNewDirectory) {
    auto session = dir / "session.txt";
    engine.options()->set("save-session", session.string());
    auto task = add(true);
    move(task);
    engine.shutdown(false);
    // Running the loop after the shutdown request lets the pending move finish before the session
    // is written, so the session names the new directory.
    engine.run();
    EXPECT_EQ(results, std::vector<std::string>{""});
    EXPECT_NE(readFile(session).find(" dir=" + to.string() + "\n"), std::string::npos) << readFile(session);
}

}  // namespace
}  // namespace quarn
