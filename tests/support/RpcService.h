#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/Json.h"
#include "support/ChildProcess.h"
#include "support/RunProgram.h"

namespace quarn::test {

// The real program as a service on a free loopback port, asked over HTTP
// JSON-RPC with curl. Its state directory is `workDir`/state; the caller
// gives "--dir" and everything else among `extraArguments`. `launcher`, such
// as "ip netns exec NAME", runs the program and every call somewhere else.
class RpcService {
public:
    RpcService(const std::filesystem::path& workDir, const std::vector<std::string>& extraArguments,
               std::vector<std::string> launcher = {});
    // Forces a shutdown when the test did not stop the service.
    ~RpcService();
    RpcService(const RpcService&) = delete;
    RpcService& operator=(const RpcService&) = delete;

    // The whole response object; a string when no JSON came back.
    Json call(const std::string& method, Json params = Json::array()) const;
    // The result of a call that must succeed (a test failure otherwise).
    Json result(const std::string& method, Json params = Json::array()) const;
    // The message of a call that must fail with code 1.
    std::string error(const std::string& method, Json params = Json::array()) const;

    std::string jsonRpcUrl() const { return "http://127.0.0.1:" + std::to_string(port_) + "/jsonrpc"; }
    std::string xmlRpcUrl() const { return "http://127.0.0.1:" + std::to_string(port_) + "/rpc"; }
    std::string webSocketUrl() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/jsonrpc"; }
    // Whether the service answered before a generous bound.
    bool ready() const { return ready_; }
    // The program's process (the launcher runs it in its own place); -1 before it started.
    pid_t pid() const { return program_ ? program_->pid() : -1; }
    // Forced shutdown, then the program's end.
    ProgramResult stop();

private:
    std::string post(const std::string& body) const;

    std::filesystem::path workDir_;
    std::vector<std::string> launcher_;
    // Held for the service's life: a port taken meanwhile by anything else
    // would end the program before it answers.
    ReservedPort reserved_;
    unsigned short port_;
    std::unique_ptr<RunningProgram> program_;
    bool ready_ = false;
    bool stopped_ = false;
};

}  // namespace quarn::test
