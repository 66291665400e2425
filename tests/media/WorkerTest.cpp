/*
 * Runs scripted session bodies through Worker and checks the task record each run leaves. waitThen
 * builds a body that blocks on the Control's condition variable until a stop or finish is
 * requested and then runs one action, so each outcome depends on the request and on what the
 * action did. runToEnd starts the Worker, makes the request, waits for done and returns a
 * snapshot. The other tests cover the destructor and ffmpeg's log output.
 */
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/log.h>
}

#include <atomic>

#include "core/Options.h"
#include "media/Control.h"
#include "media/Failure.h"
#include "media/Worker.h"
#include "support/LogCapture.h"
#include "support/WaitFor.h"

namespace quarn::media {
namespace {

// Waits on the Control like a session between steps, then acts.
SessionBody waitThen(std::function<void(Control&)> then) {
    return [then](std::shared_ptr<Options>, const std::string&, const std::string&, const std::string&,
                  const std::shared_ptr<Control>& control) {
        {
            std::unique_lock lock(control->mutex);
            // The predicate makes the wait return at once when the request came before the body
            // started waiting, and it ignores spurious wakeups.
            control->wake.wait(lock, [&] { return control->stop || control->finish; });
        }
        // Runs after the lock's scope has ended, so an action may lock control->mutex itself, as
        // setState does, without deadlocking.
        then(*control);
    };
}

TaskRecord runToEnd(SessionBody body, const std::function<void(Control&)>& request = {}) {
    auto control = std::make_shared<Control>();
    // None of the cases expects "probing" at the end, so every expected state must have been
    // written during the run.
    control->record.state = "probing";
    Worker worker(std::make_shared<Options>(), "https://a/m.m3u8", "0123456789abcdef", "/tmp", control,
                  std::move(body));
    if (request) request(*control);
    EXPECT_TRUE(test::waitFor([&] { return control->done.load(); }));
    EXPECT_EQ(control->connections, 0);
    return control->snapshot();
}

TEST(MediaWorker, FinalStates) {
    struct Case {
        const char* name;
        SessionBody body;
        std::function<void(Control&)> request;
        const char* state;
        std::int32_t kind;
        const char* message;
    };
    auto setState = [](const char* state) {
        return [state](Control& c) {
            std::lock_guard lock(c.mutex);
            c.record.state = state;
        };
    };
    // Each case pairs an action with a request. For example, "stop wins over a failure" throws a
    // Failure after requestStop and still expects "paused", kind 0 and an empty message.
    const Case cases[] = {
        {"plain exception", waitThen([](Control&) { throw std::runtime_error("boom"); }),
         [](Control& c) { c.requestFinish(); }, "error", 5, "boom"},
        {"unauthorized", waitThen([](Control&) { throw Failure(unauthorized, "denied"); }),
         [](Control& c) { c.requestFinish(); }, "error", 2, "denied"},
        {"stop wins over a failure", waitThen([](Control&) { throw Failure(transfer, "cut"); }),
         [](Control& c) { c.requestStop(); }, "paused", 0, ""},
        {"stop during a run", waitThen([](Control&) {}), [](Control& c) { c.requestStop(); }, "paused", 0,
         ""},
        {"stop keeps awaiting-selection", waitThen(setState("awaiting-selection")),
         [](Control& c) { c.requestStop(); }, "awaiting-selection", 0, ""},
        {"honoured finish", waitThen(setState("complete")), [](Control& c) { c.requestFinish(); }, "complete",
         0, ""},
        {"finish without a finished output", waitThen([](Control&) {}), [](Control& c) { c.requestFinish(); },
         "error", 0, "Recording stopped before its current segment completed; resume to retry"},
        {"finish meeting a selection pause", waitThen(setState("awaiting-selection")),
         [](Control& c) { c.requestFinish(); }, "awaiting-selection", 0, ""},
        {"finish that paused the run", waitThen(setState("paused")), [](Control& c) { c.requestFinish(); },
         "paused", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto record = runToEnd(c.body, c.request);
        EXPECT_EQ(record.state, c.state);
        EXPECT_EQ(record.failureKind, c.kind);
        EXPECT_EQ(record.message, c.message);
    }
}

TEST(MediaWorker, DestroyingTheWorkerStopsAndJoinsTheThread) {
    auto control = std::make_shared<Control>();
    std::atomic<bool> ended{false};
    {
        // No request is made here: leaving this scope runs the destructor, which must itself wake
        // the waiting body and join the thread before ended and done are checked.
        Worker worker(std::make_shared<Options>(), "u", "g", "/tmp", control,
                      waitThen([&](Control&) { ended = true; }));
    }
    EXPECT_TRUE(ended);
    EXPECT_TRUE(control->done);
    // This end state matches the stop cases of FinalStates.
    EXPECT_EQ(control->snapshot().state, "paused");
}

TEST(MediaWorker, FfmpegWarningsReachTheLogAtDebugOnly) {
    initLibraries();
    {
        test::LogCapture debug(log::Level::Debug);
        av_log(nullptr, AV_LOG_WARNING, "a warning\n");
        av_log(nullptr, AV_LOG_INFO, "some information\n");
        // Of the two messages only the warning arrives, with its trailing newline dropped and the
        // "media: ffmpeg: " prefix added.
        EXPECT_EQ(debug.messages(), std::vector<std::string>{"media: ffmpeg: a warning"});
    }
    test::LogCapture info(log::Level::Info);
    av_log(nullptr, AV_LOG_ERROR, "an error\n");
    // With the capture at Info, even an AV_LOG_ERROR message produces nothing.
    EXPECT_TRUE(info.messages().empty());
}

}  // namespace
}  // namespace quarn::media
