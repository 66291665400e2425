#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/Error.h"
#include "core/Json.h"
#include "core/Options.h"
#include "rpc/Dispatcher.h"

namespace quarn::rpc {
namespace {

class DispatcherTest : public ::testing::Test {
protected:
    DispatcherTest() {
        dispatcher.add("echo", [](Json& params) { return params; });
        dispatcher.add("fail", [](Json&) -> Json { throw Error(ErrorCode::Failed, "boom"); });
        dispatcher.add("bytes", [](Json&) -> Json {
            return "a\xFF"
                   "b";
        });
        dispatcher.add("dup", [](Json&) -> Json { return 1; });
        dispatcher.add("dup", [](Json&) -> Json { return 2; });
        dispatcher.addAsync("later", [this](Json& params, Dispatcher::Reply reply) {
            seen = params;
            pending = std::move(reply);
        });
        dispatcher.add("system.listMethods", [this](Json&) -> Json { return dispatcher.methodNames(); });
    }

    std::string answer(const std::string& text) {
        std::optional<std::string> reply;
        dispatcher.handle(text, [&](std::string r) {
            EXPECT_FALSE(reply) << "answered twice";
            reply = std::move(r);
        });
        return reply.value_or("<no reply yet>");
    }

    Options options{nullptr};
    Dispatcher dispatcher{options};
    std::optional<Dispatcher::Reply> pending;
    Json seen;
};

struct Case {
    const char* name;
    const char* secret;
    const char* request;
    const char* reply;
};

const Case cases[] = {
    // Envelopes and batches.
    {"result", "", R"({"jsonrpc":"2.0","id":"a","method":"echo","params":[1,"x"]})",
     R"({"id":"a","jsonrpc":"2.0","result":[1,"x"]})"},
    {"null id, no params", "", R"({"id":null,"method":"echo"})",
     R"({"id":null,"jsonrpc":"2.0","result":[]})"},
    {"id of any type kept", "", R"({"id":{"k":[1]},"method":"echo"})",
     R"({"id":{"k":[1]},"jsonrpc":"2.0","result":[]})"},
    {"not JSON", "", "{", R"({"id":null,"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error."}})"},
    {"33 levels", "", "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]",
     R"({"id":null,"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error."}})"},
    {"number", "", "42",
     R"({"id":null,"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request."}})"},
    {"method not a string", "", R"({"id":3,"method":7})",
     R"({"id":3,"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request."}})"},
    {"params an object", "", R"({"jsonrpc":"2.0","id":"a","method":"x","params":{}})",
     R"({"id":"a","jsonrpc":"2.0","error":{"code":-32602,"message":"Invalid params."}})"},
    {"params null", "", R"({"id":1,"method":"echo","params":null})",
     R"({"id":1,"jsonrpc":"2.0","error":{"code":-32602,"message":"Invalid params."}})"},
    {"empty batch", "", "[]",
     R"({"id":null,"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request."}})"},
    {"batch keeps order", "", R"([5,{"id":2,"method":"echo","params":[2]}])",
     R"([{"id":null,"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request."}},)"
     R"({"id":2,"jsonrpc":"2.0","result":[2]}])"},
    {"asynchronous method inside a batch", "", R"([{"id":1,"method":"later"}])",
     R"([{"id":1,"jsonrpc":"2.0","error":{"code":1,"message":"later must be called alone"}}])"},
    // Notifications: no answer, whatever becomes of them.
    {"notification", "", R"({"jsonrpc":"2.0","method":"echo","params":[1]})", ""},
    {"failing notification", "", R"({"jsonrpc":"2.0","method":"fail"})", ""},
    {"notification of an unknown method", "", R"({"jsonrpc":"2.0","method":"nope"})", ""},
    {"notification with params an object", "", R"({"jsonrpc":"2.0","method":"echo","params":{}})", ""},
    {"unauthorized notification", "s3cret", R"({"method":"echo"})", ""},
    {"batch of notifications", "", R"([{"method":"echo"},{"method":"nope"}])", ""},
    {"batch with a notification", "", R"([{"method":"echo"},{"id":2,"method":"nope"},7])",
     R"([{"id":2,"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found."}},)"
     R"({"id":null,"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request."}}])"},
    {"asynchronous notification", "", R"({"method":"later"})", ""},
    // Failures inside calls are code 1, but for a name no table holds.
    {"unknown method", "", R"({"id":1,"method":"nope"})",
     R"({"id":1,"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found."}})"},
    {"method throws", "", R"({"id":1,"method":"fail"})",
     R"({"id":1,"jsonrpc":"2.0","error":{"code":1,"message":"boom"}})"},
    {"first registration wins", "", R"({"id":1,"method":"dup"})", R"({"id":1,"jsonrpc":"2.0","result":1})"},
    {"malformed UTF-8 in the reply", "", R"({"id":1,"method":"bytes"})",
     "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":\"a\xEF\xBF\xBD"
     "b\"}"},
    // The secret.
    {"token removed without a secret", "", R"({"id":1,"method":"echo","params":["token:zz",1]})",
     R"({"id":1,"jsonrpc":"2.0","result":[1]})"},
    {"no colon, no token", "", R"({"id":1,"method":"echo","params":["token",1]})",
     R"({"id":1,"jsonrpc":"2.0","result":["token",1]})"},
    {"right token", "s3cret", R"({"id":1,"method":"echo","params":["token:s3cret",1]})",
     R"({"id":1,"jsonrpc":"2.0","result":[1]})"},
    {"no token", "s3cret", R"({"id":1,"method":"echo","params":[1]})",
     R"({"id":1,"jsonrpc":"2.0","error":{"code":1,"message":"Unauthorized"}})"},
    {"unknown method without token", "s3cret", R"({"id":1,"method":"nope"})",
     R"({"id":1,"jsonrpc":"2.0","error":{"code":1,"message":"Unauthorized"}})"},
    {"prefix of the secret", "s3cret", R"({"id":1,"method":"echo","params":["token:s3cre"]})",
     R"({"id":1,"jsonrpc":"2.0","error":{"code":1,"message":"Unauthorized"}})"},
    {"secret with more after it", "s3cret", R"({"id":1,"method":"echo","params":["token:s3crets3cret"]})",
     R"({"id":1,"jsonrpc":"2.0","error":{"code":1,"message":"Unauthorized"}})"},
    {"empty token", "s3cret", R"({"id":1,"method":"echo","params":["token:"]})",
     R"({"id":1,"jsonrpc":"2.0","error":{"code":1,"message":"Unauthorized"}})"},
    {"exempt method, wrong token removed", "s3cret",
     R"({"id":1,"method":"system.listMethods","params":["token:bad"]})",
     R"({"id":1,"jsonrpc":"2.0","result":["echo","fail","bytes","dup","dup","system.listMethods","later"]})"},
    // system.multicall.
    {"multicall entries", "",
     R"({"id":1,"method":"system.multicall","params":[[{"methodName":"echo","params":[1]},)"
     R"({"methodName":"fail"},{"methodName":"system.multicall","params":[[]]},7,{"params":[]},)"
     R"({"methodName":"later"},{"methodName":"echo","params":{"x":1}},{"methodName":"nope"}]]})",
     R"({"id":1,"jsonrpc":"2.0","result":[[[1]],{"code":1,"message":"boom"},)"
     R"({"code":1,"message":"Invalid call"},{"code":1,"message":"Invalid call"},)"
     R"({"code":1,"message":"Invalid call"},{"code":1,"message":"later must be called alone"},[[]],)"
     R"({"code":-32601,"message":"Method not found."}]})"},
    {"multicall of an object", "", R"({"id":1,"method":"system.multicall","params":[{}]})",
     R"({"id":1,"jsonrpc":"2.0","error":{"code":1,"message":"system.multicall expects an array"}})"},
    {"multicall without params", "", R"({"id":1,"method":"system.multicall"})",
     R"({"id":1,"jsonrpc":"2.0","error":{"code":1,"message":"system.multicall expects an array"}})"},
    {"multicall entries bring their own tokens", "s3cret",
     R"({"id":1,"method":"system.multicall","params":[[{"methodName":"echo","params":["token:s3cret",1]},)"
     R"({"methodName":"echo","params":[2]}]]})",
     R"({"id":1,"jsonrpc":"2.0","result":[[[1]],{"code":1,"message":"Unauthorized"}]})"},
    {"no multicall entry is exempt from the secret", "s3cret",
     R"({"id":1,"method":"system.multicall","params":[[{"methodName":"system.listMethods"},)"
     R"({"methodName":"system.listMethods","params":["token:s3cret"]}]]})",
     R"({"id":1,"jsonrpc":"2.0","result":[{"code":1,"message":"Unauthorized"},)"
     R"([["echo","fail","bytes","dup","dup","system.listMethods","later"]]]})"},
    {"no call of a batch is exempt from the secret", "s3cret",
     R"([{"id":1,"method":"system.listMethods"},{"id":2,"method":"system.listMethods","params":["token:s3cret"]}])",
     R"([{"id":1,"jsonrpc":"2.0","error":{"code":1,"message":"Unauthorized"}},)"
     R"({"id":2,"jsonrpc":"2.0","result":["echo","fail","bytes","dup","dup","system.listMethods","later"]}])"},
    {"a batch of one exempt call", "s3cret", R"([{"id":1,"method":"system.listMethods"}])",
     R"([{"id":1,"jsonrpc":"2.0","result":["echo","fail","bytes","dup","dup","system.listMethods","later"]}])"},
    {"multicall with a wrong token", "s3cret",
     R"({"id":1,"method":"system.multicall","params":["token:bad",[]]})",
     R"({"id":1,"jsonrpc":"2.0","error":{"code":1,"message":"Unauthorized"}})"},
};

TEST_F(DispatcherTest, AnswersRequests) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        options.set("rpc-secret", c.secret);
        EXPECT_EQ(answer(c.request), c.reply);
    }
}

// One request makes at most Dispatcher::maxCalls calls, however it packs them.
TEST_F(DispatcherTest, CapsTheCallsOfOneRequest) {
    auto calls = [](std::size_t count, const std::string& call) {
        std::string list;
        for (std::size_t i = 0; i < count; ++i) list += (i ? "," : "") + call;
        return list;
    };
    auto multicall = [&](std::size_t entries) {
        return R"({"id":1,"method":"system.multicall","params":[[)" +
               calls(entries, R"({"methodName":"echo","params":[1]})") + "]]}";
    };
    const std::size_t cap = Dispatcher::maxCalls;
    struct CapCase {
        const char* name;
        std::string request;
        const char* refusal;  // nullptr: answered call by call
    };
    const CapCase capCases[] = {
        {"a full multicall", multicall(cap), nullptr},
        {"a multicall over the cap", multicall(cap + 1), "system.multicall takes at most 1000 calls"},
        {"a full batch", "[" + calls(cap, R"({"id":1,"method":"echo"})") + "]", nullptr},
        {"a batch over the cap", "[" + calls(cap + 1, R"({"id":1,"method":"echo"})") + "]",
         "A request may make at most 1000 calls"},
        {"a batch of multicalls over the cap", "[" + multicall(cap / 2) + "," + multicall(cap / 2) + "]",
         "A request may make at most 1000 calls"},
    };
    for (const auto& c : capCases) {
        SCOPED_TRACE(c.name);
        auto reply = parseJson(answer(c.request));
        ASSERT_TRUE(reply);
        if (!c.refusal) {
            const Json& entries = reply->is_array() ? *reply : (*reply)["result"];
            EXPECT_EQ(entries.size(), cap) << reply->dump().substr(0, 200);
            continue;
        }
        ASSERT_TRUE(reply->is_object()) << reply->dump().substr(0, 200);
        EXPECT_EQ((*reply)["error"]["message"], c.refusal);
    }
}

TEST_F(DispatcherTest, AsynchronousMethodAnswersWhenItsReplyIsCalled) {
    struct AsyncCase {
        const char* name;
        std::function<void(Dispatcher::Reply&)> finish;
        const char* reply;
    };
    const AsyncCase asyncCases[] = {
        {"result", [](Dispatcher::Reply& r) { r.result(Json("done")); },
         R"({"id":9,"jsonrpc":"2.0","result":"done"})"},
        {"error", [](Dispatcher::Reply& r) { r.error("moved nowhere"); },
         R"({"id":9,"jsonrpc":"2.0","error":{"code":1,"message":"moved nowhere"}})"},
        {"result written elsewhere", [](Dispatcher::Reply& r) { r.resultText(R"({"files":[1,2]})"); },
         R"({"id":9,"jsonrpc":"2.0","result":{"files":[1,2]}})"},
    };
    options.set("rpc-secret", "s3cret");
    for (const auto& c : asyncCases) {
        SCOPED_TRACE(c.name);
        std::optional<std::string> reply;
        dispatcher.handle(R"({"id":9,"method":"later","params":["token:s3cret","x"]})",
                          [&](std::string r) { reply = std::move(r); });
        EXPECT_FALSE(reply);
        EXPECT_EQ(seen, Json::array({"x"}));
        ASSERT_TRUE(pending);
        Dispatcher::Reply r = std::move(*pending);
        pending.reset();
        c.finish(r);
        EXPECT_EQ(reply.value_or(""), c.reply);
    }
    // Without a text sink (the XML-RPC bridge) a result written as text is read back.
    std::optional<Json> response;
    dispatcher.respond(parseJson(R"({"id":9,"method":"later","params":["token:s3cret"]})").value(),
                       [&](Json r) { response = std::move(r); });
    ASSERT_TRUE(pending);
    pending->resultText(R"({"files":[1]})");
    pending.reset();
    EXPECT_EQ(response.value_or(Json()), parseJson(R"({"id":9,"jsonrpc":"2.0","result":{"files":[1]}})"));
    EXPECT_EQ(answer(R"({"id":9,"method":"later","params":["token:x"]})"),
              R"({"id":9,"jsonrpc":"2.0","error":{"code":1,"message":"Unauthorized"}})");
    EXPECT_FALSE(pending);
}

// A notification is run for what it does; an asynchronous one answers nobody
// when it ends, not even with its failure.
TEST_F(DispatcherTest, NotificationsRunWithoutAnAnswer) {
    int runs = 0;
    dispatcher.add("count", [&runs](Json&) -> Json { return ++runs; });
    EXPECT_EQ(answer(R"({"method":"count"})"), "");
    EXPECT_EQ(answer(R"([{"method":"count"},{"method":"count"}])"), "");
    EXPECT_EQ(runs, 3);
    for (bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "error" : "result");
        int answers = 0;
        dispatcher.handle(R"({"method":"later","params":["x"]})", [&](std::string reply) {
            EXPECT_EQ(reply, "");
            ++answers;
        });
        EXPECT_EQ(seen, Json::array({"x"}));
        ASSERT_TRUE(pending);
        Dispatcher::Reply r = std::move(*pending);
        pending.reset();
        if (fails)
            r.error("moved nowhere");
        else
            r.result(Json("done"));
        EXPECT_EQ(answers, 1);
    }
}

TEST(NotificationNamesTest, InEventOrder) {
    EXPECT_EQ(notificationNames(),
              (std::vector<std::string>{"quarn.onDownloadStart", "quarn.onDownloadPause",
                                        "quarn.onDownloadStop", "quarn.onDownloadComplete",
                                        "quarn.onDownloadError", "quarn.onBtDownloadComplete"}));
}

}  // namespace
}  // namespace quarn::rpc
