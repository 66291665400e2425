#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

namespace quarn {
namespace {

using test::runProgram;

class ServiceTest : public ::testing::Test {
protected:
    std::vector<std::string> arguments(std::vector<std::string> extra) const {
        std::vector<std::string> args{"--no-conf=true", "--dir=" + dir.path().string(),
                                      "--state-dir=" + (dir / "state").string(), "--enable-rpc=true",
                                      "--rpc-listen-port=" + std::to_string(port)};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    std::string post(const std::string& body) const {
        return runProgram("/usr/bin/curl", {"-sS", "--max-time", "20", "-d", body, url}).out;
    }

    test::TempDir dir;
    unsigned short port = test::freeLoopbackPort();
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/jsonrpc";
};

TEST_F(ServiceTest, AnswersClientsUntilAskedToShutDown) {
    auto service = std::async(std::launch::async,
                              [&] { return runProgram(TOVRELL_BINARY, arguments({"--rpc-secret=s3cret"})); });
    const std::string version =
        R"({"jsonrpc":"2.0","id":1,"method":"quarn.getVersion","params":["token:s3cret"]})";
    ASSERT_TRUE(test::waitFor([&] { return !post(version).empty(); }));
    EXPECT_NE(post(version).find(R"("result":{"version":"3.0.5","product":"tovrell")"), std::string::npos);
    EXPECT_EQ(post(R"({"jsonrpc":"2.0","id":2,"method":"quarn.getVersion"})"),
              R"({"id":2,"jsonrpc":"2.0","error":{"code":1,"message":"Unauthorized"}})");

    // Clients of its own: Python's urllib with json, and websockets.
    const std::string script = R"(
import asyncio, json, sys, urllib.request, websockets
request = {"jsonrpc": "2.0", "id": "x", "method": "quarn.getGlobalStat", "params": ["token:s3cret"]}
with urllib.request.urlopen(sys.argv[1], json.dumps(request).encode()) as response:
    print(json.load(response)["result"]["numActive"])
async def shutdown():
    async with websockets.connect(sys.argv[1].replace("http:", "ws:")) as ws:
        await ws.send('{"id":1,"method":"quarn.shutdown","params":["token:s3cret"]}')
        print(await ws.recv())
asyncio.run(shutdown())
)";
    auto client = runProgram("/usr/bin/python3", {"-c", script, url});
    EXPECT_EQ(client.out,
              "0\n"
              R"({"id":1,"jsonrpc":"2.0","result":"OK"})"
              "\n")
        << client.err;
    auto run = service.get();
    EXPECT_EQ(run.status, 0) << run.err;
}

TEST_F(ServiceTest, EveryInterfaceNeedsASecret) {
    auto run = runProgram(TOVRELL_BINARY, arguments({"--rpc-listen-all=true"}));
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("RPC: --rpc-listen-all requires --rpc-secret"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace quarn
