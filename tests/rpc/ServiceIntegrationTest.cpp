#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/Nginx.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

namespace quarn {
namespace {

using test::runProgram;

// The real program as a service on a free loopback port, talked to by curl
// and by Python's urllib and websockets.
class ServiceTest : public ::testing::Test {
protected:
    ~ServiceTest() override {
        // A test that failed before the service ended must not leave it behind.
        if (service && !ended) {
            service->signal(SIGINT);
            service->signal(SIGINT);
        }
    }

    std::vector<std::string> arguments(std::vector<std::string> extra) const {
        std::vector<std::string> args{"--no-conf=true", "--dir=" + dir.path().string(),
                                      "--state-dir=" + (dir / "state").string(), "--enable-rpc=true",
                                      "--rpc-listen-port=" + std::to_string(port)};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    void start(std::vector<std::string> extra = {}) {
        service = std::make_unique<test::RunningProgram>(TOVRELL_BINARY, arguments(std::move(extra)),
                                                         test::ProgramRun{});
        ASSERT_TRUE(test::waitFor([&] { return !post(R"({"method":"system.listMethods"})").empty(); }));
    }

    test::ProgramResult wait() {
        ended = true;
        return service->wait();
    }

    std::string post(const std::string& body) const {
        return runProgram("/usr/bin/curl", {"-sS", "--max-time", "20", "-d", body, url}).out;
    }

    test::ProgramResult python(const std::string& script, std::vector<std::string> args) const {
        args.insert(args.begin(), {"-c", script});
        return runProgram("/usr/bin/python3", args);
    }

    test::TempDir dir;
    unsigned short port = test::freeLoopbackPort();
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/jsonrpc";
    std::unique_ptr<test::RunningProgram> service;
    bool ended = false;
};

TEST_F(ServiceTest, AnswersClientsUntilAskedToShutDown) {
    start({"--rpc-secret=s3cret"});
    EXPECT_NE(post(R"({"jsonrpc":"2.0","id":1,"method":"quarn.getVersion","params":["token:s3cret"]})")
                  .find(R"("result":{"version":"3.0.5","product":"tovrell")"),
              std::string::npos);
    EXPECT_EQ(post(R"({"jsonrpc":"2.0","id":2,"method":"quarn.getVersion"})"),
              R"({"id":2,"jsonrpc":"2.0","error":{"code":1,"message":"Unauthorized"}})");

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
    auto client = python(script, {url});
    EXPECT_EQ(client.out,
              "0\n"
              R"({"id":1,"jsonrpc":"2.0","result":"OK"})"
              "\n")
        << client.err;
    auto run = wait();
    EXPECT_EQ(run.status, 0) << run.err;
}

TEST_F(ServiceTest, WebSocketClientHearsTheEventsOfADownloadAddedOverHttp) {
    test::Nginx nginx;
    const std::string content(100000, 'x');
    nginx.addFile("file.bin", content);
    start();
    const std::string script = R"(
import asyncio, json, sys, urllib.request, websockets
async def main():
    async with websockets.connect(sys.argv[1].replace("http:", "ws:")) as ws:
        request = {"jsonrpc": "2.0", "id": 1, "method": "quarn.addUri", "params": [[sys.argv[2]]]}
        with urllib.request.urlopen(sys.argv[1], json.dumps(request).encode()) as response:
            gid = json.load(response)["result"]
        while True:
            message = json.loads(await ws.recv())
            print(message["method"], message["params"][0]["gid"] == gid)
            if message["method"] != "quarn.onDownloadStart":
                break
asyncio.run(asyncio.wait_for(main(), 20))
)";
    auto client = python(script, {url, nginx.url("/file.bin")});
    EXPECT_EQ(client.out, "quarn.onDownloadStart True\nquarn.onDownloadComplete True\n") << client.err;
    EXPECT_TRUE(test::readFile(dir / "file.bin") == content);
    EXPECT_EQ(post(R"({"id":1,"method":"quarn.shutdown"})"), R"({"id":1,"jsonrpc":"2.0","result":"OK"})");
    EXPECT_EQ(wait().status, 0);
}

TEST_F(ServiceTest, XmlRpcClientAddsADownload) {
    test::Nginx nginx;
    nginx.addFile("small.bin", "0123456789");
    start();
    const std::string script = R"(
import sys, time, xmlrpc.client
proxy = xmlrpc.client.ServerProxy(sys.argv[1])
print(proxy.quarn.getVersion()["version"])
gid = proxy.quarn.addUri([sys.argv[2]], {"out": "copy.bin"})
print(len(gid), proxy.quarn.tellStatus(gid, ["gid"])["gid"] == gid)
deadline = time.monotonic() + 20
while proxy.quarn.tellStatus(gid, ["status"])["status"] != "complete" and time.monotonic() < deadline:
    time.sleep(0.05)
print(proxy.quarn.tellStatus(gid, ["status"])["status"])
try:
    proxy.quarn.addUri([])
except xmlrpc.client.Fault as fault:
    print(fault.faultCode, fault.faultString)
)";
    auto client = python(script, {url.substr(0, url.size() - 8) + "/rpc", nginx.url("/small.bin")});
    EXPECT_EQ(client.out, "3.0.5\n16 True\ncomplete\n1 No URI to download\n") << client.err;
    EXPECT_EQ(post(R"({"id":1,"method":"quarn.shutdown"})"), R"({"id":1,"jsonrpc":"2.0","result":"OK"})");
    EXPECT_EQ(wait().status, 0);
    EXPECT_EQ(test::readFile(dir / "copy.bin"), "0123456789");
}

TEST_F(ServiceTest, EveryInterfaceNeedsASecret) {
    auto run = runProgram(TOVRELL_BINARY, arguments({"--rpc-listen-all=true"}));
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("RPC: --rpc-listen-all requires --rpc-secret"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace quarn
