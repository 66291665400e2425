#pragma once

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "core/Error.h"
#include "core/Options.h"
#include "rpc/Dispatcher.h"
#include "rpc/Server.h"
#include "support/ChildProcess.h"

namespace quarn::rpc::test {

// A server on a free loopback port whose event loop runs on a thread of its
// own. Its dispatcher knows "echo" and "getEcho" (answer their parameters), "fail" (throws)
// and the asynchronous "later", which answers when the test says so.
class ServerFixture : public ::testing::Test {
protected:
    ServerFixture() {
        port = quarn::test::freeLoopbackPort();
        options.set("rpc-listen-port", std::to_string(port));
        dispatcher.add("echo", [](Json& params) { return params; });
        // The same under a name that only reads, which GET may run without a secret.
        dispatcher.add("getEcho", [](Json& params) { return params; });
        dispatcher.add("fail", [](Json&) -> Json { throw Error(ErrorCode::Failed, "boom"); });
        dispatcher.addAsync("later", [this](Json&, Dispatcher::Reply reply) { pending = std::move(reply); });
    }

    // Runs `f` on the event loop and waits for it.
    template <typename F>
    auto onLoop(F f) {
        std::packaged_task<decltype(f())()> task(std::move(f));
        auto result = task.get_future();
        boost::asio::post(io, [&task] { task(); });
        return result.get();
    }

    ~ServerFixture() override {
        if (loop.joinable()) {
            onLoop([this] { server.reset(); });
            io.stop();
            loop.join();
        }
    }

    void startServer() {
        server = std::make_unique<Server>(io, options, dispatcher);
        server->start();
        loop = std::thread([this] { io.run(); });
    }

    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port) + path;
    }

    unsigned short port = 0;
    Options options;
    Dispatcher dispatcher{options};
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
    std::optional<Dispatcher::Reply> pending;  // touched on the event loop only
    std::unique_ptr<Server> server;
    std::thread loop;
};

}  // namespace quarn::rpc::test
