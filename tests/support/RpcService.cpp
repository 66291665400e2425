#include "support/RpcService.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>

#include "support/ChildProcess.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

namespace quarn::test {

namespace {

// `program` and `arguments` behind `launcher`, as one program and its arguments.
std::pair<std::string, std::vector<std::string>> launched(const std::vector<std::string>& launcher,
                                                          const std::string& program,
                                                          std::vector<std::string> arguments) {
    if (launcher.empty()) return {program, std::move(arguments)};
    std::vector<std::string> all(launcher.begin() + 1, launcher.end());
    all.push_back(program);
    all.insert(all.end(), arguments.begin(), arguments.end());
    return {launcher.front(), std::move(all)};
}

}  // namespace

RpcService::RpcService(const std::filesystem::path& workDir, const std::vector<std::string>& extraArguments,
                       std::vector<std::string> launcher)
    : workDir_(workDir), launcher_(std::move(launcher)), port_(reserved_.port()) {
    std::vector<std::string> arguments{"--no-conf=true", "--state-dir=" + (workDir / "state").string(),
                                       "--enable-rpc=true", "--rpc-listen-port=" + std::to_string(port_)};
    arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
    // A bench may run another build of the program beside this one.
    const char* other = std::getenv("TOVRELL_BENCH_PROGRAM");
    auto [program, all] = launched(launcher_, other && *other ? other : TOVRELL_BINARY, std::move(arguments));
    program_ = std::make_unique<RunningProgram>(program, all, ProgramRun{});
    // A loaded machine, or a sanitizer build, can take far longer than usual to start.
    ready_ =
        waitFor(
            [&] { return program_->ended() || !post(R"({"id":0,"method":"system.listMethods"})").empty(); },
            std::chrono::seconds(90)) &&
        !program_->ended();
}

RpcService::~RpcService() {
    if (!stopped_) stop();
}

ProgramResult RpcService::stop() {
    stopped_ = true;
    post(R"({"jsonrpc":"2.0","id":9,"method":"quarn.forceShutdown"})");
    // A service that never answered, or does not end, is ended by signals: a
    // failed test must not wait on it for good.
    if (!waitFor([&] { return program_->ended(); }, std::chrono::seconds(60))) {
        program_->signal(SIGTERM);
        if (!waitFor([&] { return program_->ended(); }, std::chrono::seconds(30))) program_->signal(SIGKILL);
    }
    return program_->wait();
}

std::string RpcService::post(const std::string& body) const {
    // Each request has a file of its own: callers may ask from several threads.
    static std::atomic<int> requests{0};
    auto file = workDir_ / ("request-" + std::to_string(++requests) + ".json");
    writeFile(file, body);
    auto [program, arguments] =
        launched(launcher_, "/usr/bin/curl",
                 {"-sS", "--max-time", "20", "--data-binary", "@" + file.string(), jsonRpcUrl()});
    auto answer = runProgram(program, arguments).out;
    std::filesystem::remove(file);
    return answer;
}

Json RpcService::call(const std::string& method, Json params) const {
    Json request{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", std::move(params)}};
    auto response = parseJson(post(toJsonText(request)));
    return response ? *response : Json("no JSON answer");
}

Json RpcService::result(const std::string& method, Json params) const {
    Json response = call(method, std::move(params));
    if (!response.is_object() || !response.contains("result")) {
        ADD_FAILURE() << method << " failed: " << response.dump();
        return Json();
    }
    return response["result"];
}

std::string RpcService::error(const std::string& method, Json params) const {
    Json response = call(method, std::move(params));
    if (!response.is_object() || !response.contains("error")) {
        ADD_FAILURE() << method << " did not fail: " << response.dump();
        return "";
    }
    EXPECT_EQ(response["error"]["code"], 1);
    return response["error"]["message"];
}

}  // namespace quarn::test
