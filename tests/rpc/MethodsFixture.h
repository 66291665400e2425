/*
 * Gives RPC method tests a Dispatcher with the core methods registered over a real Engine, both
 * built on one shared global Options layer. Tests call methods synchronously through call, result
 * or error, or through the callback path of answer, which keeps every reply it is given in order.
 * Tasks come from add, each on its own Options layer over the global one, and start only when
 * drain or a test loop runs the engine's io_context. The work guard keeps that io_context from
 * stopping when it runs out of work, so later polls and runs still dispatch handlers.
 */
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <memory>
#include <string>
#include <vector>

#include "core/Engine.h"
#include "core/Gid.h"
#include "core/Json.h"
#include "core/Options.h"
#include "rpc/Dispatcher.h"
#include "rpc/Methods.h"
#include "support/FakeTask.h"

namespace quarn::rpc {

using test::FakeTask;

// The core methods installed in a Dispatcher over a real Engine whose loop
// the test runs.
class MethodsTest : public ::testing::Test {
protected:
    MethodsTest() {
        // Set on the same global layer the Engine and Dispatcher hold, before any method is
        // registered.
        global->set("enable-rpc", "true");
        registerMethods(dispatcher, engine);
    }

    Json call(const std::string& method, Json params = Json::array()) {
        // Every request uses id 1; the Dispatcher's synchronous overload returns the whole
        // response object.
        return dispatcher.handle(Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}});
    }

    Json result(const std::string& method, Json params = Json::array()) {
        Json response = call(method, std::move(params));
        // EXPECT rather than ASSERT lets the test go on; a response with no result member yields a
        // null Json.
        EXPECT_FALSE(response.contains("error")) << response.dump();
        return response.value("result", Json());
    }

    // The message of a failed call, which always carries code 1.
    std::string error(const std::string& method, Json params = Json::array()) {
        Json response = call(method, std::move(params));
        if (!response.contains("error")) {
            ADD_FAILURE() << method << " did not fail: " << response.dump();
            return "";
        }
        EXPECT_EQ(response["error"]["code"], 1);
        return response["error"]["message"];
    }

    // Through the path that serves asynchronous methods: "result: ..." or
    // "error: ..." when answered at once, "no reply yet" otherwise; a later
    // answer is appended to `replies`.
    std::string answer(const std::string& method, Json params) {
        Json request{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", std::move(params)}};
        std::size_t before = replies.size();
        // The callback may run inside handle, when the method answers at once, or later from the
        // engine's loop; comparing the reply count before and after tells the two apart.
        dispatcher.handle(toJsonText(request), [this](std::string text) {
            Json response = *parseJson(text);
            lastResponse = response;
            replies.push_back(response.contains("error")
                                  ? "error: " + response["error"]["message"].get<std::string>()
                                  : "result: " + response["result"].dump());
        });
        return replies.size() > before ? replies.back() : "no reply yet";
    }

    template <typename Kind = FakeTask>
    std::shared_ptr<Kind> add(const OptionPairs& options = {}) {
        auto layer = std::make_shared<Options>(global);
        layer->addAll(options);
        // Draws again while any task of the engine already holds the drawn GID, so each added
        // task's GID is unique.
        Gid gid = newGid();
        while (engine.findTask(gid)) gid = newGid();
        auto task = std::make_shared<Kind>(engine, gid, layer);
        engine.addTask(task);
        return task;
    }

    void drain() {
        // poll runs only handlers that are ready and never blocks; handlers can post new ones, so
        // it repeats until a round runs none.
        while (engine.io().poll() > 0) {
        }
    }

    static std::string text(const std::shared_ptr<FakeTask>& task) { return formatGid(task->gid); }

    std::vector<Gid> waitingGids() const {
        std::vector<Gid> gids;
        for (const auto& task : engine.waitingTasks()) gids.push_back(task->gid);
        return gids;
    }

    // Must stay declared before engine and dispatcher, since members are built in declaration
    // order and both are built from it.
    std::shared_ptr<Options> global = std::make_shared<Options>();
    Engine engine{global};
    Dispatcher dispatcher{*global};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> busy{engine.io().get_executor()};
    std::vector<std::string> replies;
    Json lastResponse;
};

}  // namespace quarn::rpc
