#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <csignal>
#include <functional>

#include "core/Engine.h"
#include "core/Options.h"
#include "core/ShutdownSignals.h"
#include "support/FakeTask.h"

namespace quarn {
namespace {

// Real signals raised in this process: the first runs the hook and asks the
// running task for an orderly stop, the second forces it.
TEST(ShutdownSignalsTest, FirstSignalIsOrderlyLaterOnesForce) {
    auto global = std::make_shared<Options>();
    global->set("enable-rpc", "true");
    Engine engine(global);
    int before = 0;
    ShutdownSignals signals(engine, [&] { ++before; });
    auto task = test::FakeTask::make(engine);
    task->stopsAtOnce = false;
    task->onStart = [](test::FakeTask&) { std::raise(SIGINT); };
    engine.addTask(task);

    std::vector<bool> forces;
    boost::asio::steady_timer poll(engine.io());
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::function<void()> check = [&] {
        if (static_cast<int>(forces.size()) < task->stops) {
            forces.push_back(task->lastForce);
            if (forces.size() == 1)
                std::raise(SIGTERM);
            else
                task->finishStop();
        }
        if (std::chrono::steady_clock::now() > deadline) {
            task->finishStop();
            engine.shutdown(true);
        }
        poll.expires_after(std::chrono::milliseconds(10));
        poll.async_wait([&](const boost::system::error_code& ec) {
            if (!ec) check();
        });
    };
    check();
    engine.run();
    EXPECT_EQ(forces, (std::vector<bool>{false, true}));
    EXPECT_EQ(before, 1);  // the first signal's only
    EXPECT_EQ(task->state, TaskState::waiting);
}

}  // namespace
}  // namespace quarn
