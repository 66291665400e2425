#include "rpc/Methods.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>

#include "core/Engine.h"
#include "core/Error.h"
#include "core/Gid.h"
#include "core/Options.h"
#include "rpc/Dispatcher.h"
#include "support/FakeTask.h"

namespace quarn::rpc {
namespace {

using test::FakeTask;

std::string failure(const std::function<void()>& f) {
    try {
        f();
    } catch (const Error& e) {
        EXPECT_EQ(e.code, ErrorCode::Failed);
        return e.what();
    }
    return "<no failure>";
}

TEST(ParameterHelpersTest, Integer) {
    struct Case {
        const char* name;
        const char* params;
        std::optional<std::int64_t> value;
        bool fails;
    };
    const Case cases[] = {
        {"number", "[-5]", -5, false},
        {"unsigned pattern", "[18446744073709551615]", -1, false},
        {"decimal text", "[\"42\"]", 42, false},
        {"negative text", "[\"-42\"]", -42, false},
        {"absent", "[]", std::nullopt, false},
        {"null", "[null]", std::nullopt, false},
        {"two minus signs", "[\"--5\"]", std::nullopt, true},
        {"trailing letters", "[\"5x\"]", std::nullopt, true},
        {"empty text", "[\"\"]", std::nullopt, true},
        {"fraction", "[1.5]", std::nullopt, true},
        {"boolean", "[true]", std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json params = Json::parse(c.params);
        if (c.fails) EXPECT_EQ(failure([&] { integer(params, 0); }), "expected an integer");
        else EXPECT_EQ(integer(params, 0), c.value);
    }
    EXPECT_EQ(failure([] { position(Json::array({-1}), 0); }), "position must not be negative");
}

TEST(ParameterHelpersTest, TextsAndOptionPairs) {
    EXPECT_EQ(failure([] { text(Json::array({1}), 0, "GID"); }), "GID must be a string");
    EXPECT_EQ(text(Json::array({""}), 0, "dir"), "");
    EXPECT_TRUE(strings(Json::array({nullptr}), 0).empty());
    EXPECT_EQ(strings(Json::parse(R"([["a","b"]])"), 0), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(failure([] { strings(Json::parse(R"([["a",1]])"), 0); }), "expected an array of strings");
    EXPECT_EQ(failure([] { optionPairs(Json::parse("[[]]"), 0); }), "options must be an object");
    auto pairs = optionPairs(
        Json::parse(R"([{"header":["A: 1","B: 2",3],"pause":true,"split":4,"seed-ratio":1.5,"x":null,"y":{}}])"), 0);
    EXPECT_EQ(pairs, (OptionPairs{{"header", "A: 1"},
                                  {"header", "B: 2"},
                                  {"pause", "true"},
                                  {"split", "4"},
                                  {"seed-ratio", "1.5"}}));
}

class MethodsTest : public ::testing::Test {
protected:
    MethodsTest() { registerMethods(dispatcher, engine); }

    std::shared_ptr<FakeTask> add(const OptionPairs& options = {}) {
        auto task = FakeTask::make(engine, options);
        engine.addTask(task);
        return task;
    }

    void drain() {
        while (engine.io().poll() > 0) {
        }
    }

    Json call(const std::string& method, Json params = Json::array()) {
        Json request = Json::object();
        request["id"] = 1;
        request["method"] = method;
        request["params"] = std::move(params);
        return dispatcher.handle(request);
    }
    Json result(const std::string& method, Json params = Json::array()) {
        Json response = call(method, std::move(params));
        EXPECT_TRUE(response.contains("result")) << response.dump();
        return response.value("result", Json());
    }
    std::string error(const std::string& method, Json params = Json::array()) {
        Json response = call(method, std::move(params));
        EXPECT_TRUE(response.contains("error")) << response.dump();
        return response.contains("error") ? response["error"]["message"].get<std::string>() : "";
    }

    std::shared_ptr<Options> global = std::make_shared<Options>();
    Engine engine{global};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> busy{engine.io().get_executor()};
    Dispatcher dispatcher{*global};
};

TEST_F(MethodsTest, ListsMethodsInRegistrationOrder) {
    EXPECT_EQ(result("system.listMethods"),
              Json::parse(R"(["quarn.addUri","quarn.addTorrent","quarn.addMetalink","quarn.remove","quarn.forceRemove","quarn.pause","quarn.forcePause",
                "quarn.pauseAll","quarn.forcePauseAll","quarn.unpause","quarn.unpauseAll","quarn.tellStatus",
                "quarn.getUris","quarn.getFiles","quarn.getServers","quarn.tellActive","quarn.tellWaiting",
                "quarn.tellStopped","quarn.changePosition","quarn.changeUri","quarn.getOption",
                "quarn.changeOption","quarn.getGlobalOption","quarn.changeGlobalOption","quarn.getGlobalStat",
                "quarn.purgeDownloadResult","quarn.removeDownloadResult","quarn.getVersion",
                "quarn.getSessionInfo","quarn.shutdown","quarn.forceShutdown","quarn.saveSession",
                "system.listMethods","system.listNotifications","system.multicall"])"));
    EXPECT_EQ(result("system.listNotifications").size(), 6u);
}

TEST_F(MethodsTest, AddMethodsReadParametersInOrder) {
    struct Case {
        const char* name;
        const char* method;
        const char* params;
        const char* message;
    };
    const Case cases[] = {
        {"options before URIs", "quarn.addUri", R"([7, []])", "options must be an object"},
        {"URIs not strings", "quarn.addUri", R"([[1]])", "expected an array of strings"},
        {"no URI", "quarn.addUri", R"([[], {}, -1])", "No URI to download"},
        {"torrent not Base64", "quarn.addTorrent", R"(["Zm9v!"])", "torrent must be base64"},
        {"torrent not a string", "quarn.addTorrent", R"([null])", "torrent must be a string"},
        {"metalink not Base64", "quarn.addMetalink", R"(["*"])", "metalink must be base64"},
        {"metalink options", "quarn.addMetalink", R"(["Zm9v\n", "x"])", "options must be an object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error(c.method, Json::parse(c.params)), c.message);
    }
    EXPECT_TRUE(engine.waitingTasks().empty());
}

TEST_F(MethodsTest, NamesDownloadsByGidOrUniquePrefix) {
    auto task = add();
    const std::string full = formatGid(task->gid);
    EXPECT_EQ(result("quarn.tellStatus", Json::array({full.substr(0, 6), {"gid"}})), Json({{"gid", full}}));
    EXPECT_EQ(result("quarn.pause", Json::array({full.substr(0, 6)})), full);
    EXPECT_EQ(error("quarn.tellStatus", Json::array({"xyz"})), "GID xyz is not found");
    EXPECT_EQ(error("quarn.tellStatus", Json::array({7})), "GID must be a string");
}

TEST_F(MethodsTest, TellsWindowsOfTheWaitingQueue) {
    std::vector<std::string> gids;
    for (int i = 0; i < 5; ++i) gids.push_back(formatGid(add()->gid));
    auto window = [&](Json offset, Json count) {
        std::vector<std::string> seen;
        for (const Json& row : result("quarn.tellWaiting", Json::array({offset, count, {"gid"}})))
            seen.push_back(row["gid"]);
        return seen;
    };
    using List = std::vector<std::string>;
    EXPECT_EQ(window(1, 2), (List{gids[1], gids[2]}));
    EXPECT_EQ(window(-1, 2), (List{gids[4], gids[3]}));
    EXPECT_EQ(window(-5, 10), (List{gids[0]}));
    EXPECT_EQ(window(-6, 10), List{});
    EXPECT_EQ(window(7, 1), List{});
    EXPECT_EQ(window(3, INT64_MAX), (List{gids[3], gids[4]}));
    EXPECT_EQ(window(nullptr, nullptr), List{});
    EXPECT_EQ(result("quarn.tellStopped", Json::array({0, 10})), Json::array());
}

TEST_F(MethodsTest, TellActiveReadsKeysOnlyForActiveDownloads) {
    EXPECT_EQ(result("quarn.tellActive", Json::array({"gid"})), Json::array());
    auto task = add();
    drain();
    ASSERT_EQ(task->state, TaskState::active);
    EXPECT_EQ(error("quarn.tellActive", Json::array({"gid"})), "expected an array of strings");
    EXPECT_EQ(result("quarn.tellActive", Json::array({{"gid", "status"}})),
              Json::array({{{"gid", formatGid(task->gid)}, {"status", "active"}}}));
}

TEST_F(MethodsTest, ReportsFilesUrisAndServers) {
    auto task = add();
    const std::string gid = formatGid(task->gid);
    EXPECT_EQ(result("quarn.getUris", Json::array({gid})), Json::array());
    task->fileList = {{1, "/d/a", 10, 5, true, {{"http://a/1", true, ""}, {"http://b/1", false, ""}}},
                      {2, "/d/b", 10, 0, true, {{"http://a/2", true, "http://c/2"}}}};
    EXPECT_EQ(toJsonText(result("quarn.getUris", Json::array({gid}))),
              R"([{"uri":"http://a/1","status":"used"},{"uri":"http://b/1","status":"waiting"}])");
    EXPECT_EQ(toJsonText(result("quarn.getServers", Json::array({gid}))),
              R"([{"index":"1","servers":[{"uri":"http://a/1","currentUri":"http://a/1","downloadSpeed":"0"}]},)"
              R"({"index":"2","servers":[{"uri":"http://a/2","currentUri":"http://c/2","downloadSpeed":"0"}]}])");
    EXPECT_EQ(result("quarn.getFiles", Json::array({gid})).size(), 2u);
}

TEST_F(MethodsTest, AnswersVersionStatsAndSession) {
    Json version = result("quarn.getVersion");
    EXPECT_EQ(version["version"], "3.0.5");
    EXPECT_EQ(version["product"], "tovrell");
    EXPECT_EQ(version["enabledFeatures"][0], "BitTorrent");
    Json session = result("quarn.getSessionInfo");
    EXPECT_EQ(session["sessionId"].get<std::string>().size(), 32u);
    EXPECT_EQ(result("quarn.getSessionInfo"), session);
    add();
    EXPECT_EQ(toJsonText(result("quarn.getGlobalStat")),
              R"({"downloadSpeed":"0","uploadSpeed":"0","numActive":"0","numWaiting":"1","numStopped":"0",)"
              R"("numStoppedTotal":"0"})");
}

TEST_F(MethodsTest, ControlMethodsCheckTheState) {
    global->set("max-concurrent-downloads", "1");
    auto active = add(), waiting = add(), paused = add({{"pause", "true"}});
    drain();
    ASSERT_EQ(active->state, TaskState::active);
    ASSERT_EQ(paused->state, TaskState::paused);
    auto gidOf = [](const std::shared_ptr<FakeTask>& t) { return formatGid(t->gid); };

    EXPECT_EQ(error("quarn.pause", Json::array({gidOf(paused)})), "GID " + gidOf(paused) + " cannot be paused now");
    EXPECT_EQ(error("quarn.unpause", Json::array({gidOf(waiting)})),
              "GID " + gidOf(waiting) + " cannot be unpaused now");
    EXPECT_EQ(error("quarn.changePosition", Json::array({"nothing", 0, "pos_set"})),
              "how must be POS_SET, POS_CUR or POS_END");
    EXPECT_EQ(error("quarn.changePosition", Json::array({gidOf(active), 0, "POS_SET"})),
              "GID " + gidOf(active) + " is not in the waiting queue");
    EXPECT_EQ(result("quarn.changePosition", Json::array({gidOf(paused), 0, "POS_SET"})), 0);
    EXPECT_EQ(error("quarn.changeUri", Json::array({gidOf(waiting)})),
              "The file index is invalid or the task has no URIs");
    EXPECT_EQ(error("quarn.removeDownloadResult", Json::array({gidOf(waiting)})),
              "Could not remove download result of GID " + gidOf(waiting));
    EXPECT_EQ(error("quarn.saveSession"), "Filename is not given.");

    EXPECT_EQ(result("quarn.remove", Json::array({gidOf(paused)})), gidOf(paused));
    drain();
    EXPECT_EQ(paused->state, TaskState::removed);
    EXPECT_EQ(error("quarn.remove", Json::array({gidOf(paused)})),
              "Active download not found for GID " + gidOf(paused));
    EXPECT_EQ(result("quarn.removeDownloadResult", Json::array({gidOf(paused)})), "OK");
}

TEST_F(MethodsTest, GetOptionListsTaskRowsWithoutSecretsOrEmptyValues) {
    global->set("http-passwd", "hidden");
    auto task = add({{"split", "3"}});
    Json values = result("quarn.getOption", Json::array({formatGid(task->gid)}));
    EXPECT_EQ(values["split"], "3");
    EXPECT_EQ(values["dir"], global->get("dir"));
    EXPECT_FALSE(values.contains("http-passwd"));
    EXPECT_FALSE(values.contains("out"));
    EXPECT_FALSE(values.contains("max-concurrent-downloads"));

    Json all = result("quarn.getGlobalOption");
    EXPECT_EQ(all["max-concurrent-downloads"], "5");
    EXPECT_FALSE(all.contains("http-passwd"));
    std::vector<std::string> names;
    for (const auto& [name, value] : all.items()) names.push_back(name);
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
}

TEST_F(MethodsTest, ChangeOptionStoresTaskRowsAndTellsActiveDownloadsOfLiveOnes) {
    auto task = add();
    drain();
    const std::string gid = formatGid(task->gid);
    EXPECT_EQ(result("quarn.changeOption", Json::array({gid, {{"max-concurrent-downloads", "9"}, {"split", "2"}}})),
              "OK");
    EXPECT_FALSE(task->options->contains("max-concurrent-downloads"));
    EXPECT_EQ(task->options->get("split"), "2");
    EXPECT_TRUE(task->changedOptions.empty());
    EXPECT_EQ(result("quarn.changeOption", Json::array({gid, {{"max-download-limit", "1K"}}})), "OK");
    EXPECT_EQ(task->changedOptions, std::vector<std::string>{"max-download-limit"});
    EXPECT_EQ(error("quarn.changeOption", Json::array({gid, {{"no-such", "1"}}})), "Unknown option no-such");
    EXPECT_EQ(error("quarn.changeOption", Json::array({gid, {{"max-download-limit", "2K"}, {"split", "x"}}})),
              "Invalid value for --split: 'x' (not an integer)");
    EXPECT_EQ(task->options->get("max-download-limit"), "2048");
}

TEST_F(MethodsTest, ChangeGlobalOption) {
    global->set("max-concurrent-downloads", "1");
    auto first = add(), second = add();
    drain();
    ASSERT_EQ(second->state, TaskState::waiting);
    EXPECT_EQ(result("quarn.changeGlobalOption", Json::array({{{"max-concurrent-downloads", "2"}}})), "OK");
    drain();
    EXPECT_EQ(second->state, TaskState::active);

    EXPECT_EQ(result("quarn.changeGlobalOption", Json::array({{{"input-file", "/etc/passwd"}}})), "OK");
    EXPECT_EQ(global->get("input-file"), "");
    EXPECT_EQ(result("quarn.changeGlobalOption", Json::array({{{"auto-save-interval", "30"}}})), "OK");
    EXPECT_EQ(global->get("state-save-interval"), "30");
    EXPECT_EQ(error("quarn.changeGlobalOption", Json::array({{{"no-such", "1"}}})), "Unknown option --no-such");
    EXPECT_EQ(error("quarn.changeGlobalOption", Json::array({{{"on-download-complete", "/bin/sh"}}})),
              "Option --on-download-complete names a command and cannot be changed over RPC");
    EXPECT_EQ(global->get("on-download-complete"), "");
}

}  // namespace
}  // namespace quarn::rpc
