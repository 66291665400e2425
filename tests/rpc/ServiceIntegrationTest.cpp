/*
 * Runs the built tovrell program as a JSON-RPC and XML-RPC service on a free loopback port and
 * checks its answers the way real clients see them: curl posts single requests, and Python scripts
 * started with -c drive urllib, xmlrpc.client and websockets. The ServiceTest fixture builds the
 * command line, starts the program, and polls until system.listMethods answers. It also records
 * whether the test has waited for the program to exit. Each test that starts the service ends it
 * with quarn.shutdown and then wait(), expecting exit status 0. The Nginx and Ed2kServer helpers
 * provide files to download and eD2k search replies.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <csignal>
#include <filesystem>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/Json.h"
#include "ed2k/SearchQuery.h"
#include "ed2k/Wire.h"
#include "support/ChildProcess.h"
#include "support/Ed2kServer.h"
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
    // Runs after every test body. ended is set by wait(), so a process this test has already
    // reaped is left alone, while one still running after a failed assertion gets SIGINT twice in
    // a row.
    ~ServiceTest() override {
        // A test that failed before the service ended must not leave it behind.
        if (service && !ended) {
            service->signal(SIGINT);
            service->signal(SIGINT);
        }
    }

    // Every run ignores any configuration file, downloads into the temporary directory, keeps its
    // state under state/ there, and enables RPC on the fixture's port. The extra arguments are
    // appended after these defaults.
    std::vector<std::string> arguments(std::vector<std::string> extra) const {
        std::vector<std::string> args{"--no-conf=true", "--dir=" + dir.path().string(),
                                      "--state-dir=" + (dir / "state").string(), "--enable-rpc=true",
                                      "--rpc-listen-port=" + std::to_string(port)};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    // Polls with system.listMethods until the port answers. curl -sS prints nothing on stdout when
    // it cannot connect, so a non-empty body means the service is serving.
    void start(std::vector<std::string> extra = {}) {
        service = std::make_unique<test::RunningProgram>(TOVRELL_BINARY, arguments(std::move(extra)),
                                                         test::ProgramRun{});
        ASSERT_TRUE(
            test::waitFor([&] { return !post(R"({"id":0,"method":"system.listMethods"})").empty(); }));
    }

    // Set before blocking, so the destructor never signals a process whose exit this test has
    // already collected.
    test::ProgramResult wait() {
        ended = true;
        return service->wait();
    }

    // Posts the body with curl -d and returns only stdout; curl's exit status and stderr are
    // dropped. A request that cannot connect therefore reads as an empty string, which start()
    // relies on.
    std::string post(const std::string& body) const {
        return runProgram("/usr/bin/curl", {"-sS", "--max-time", "20", "-d", body, url}).out;
    }

    // Prepends -c and the script, so inside Python sys.argv[1] is the first element of args,
    // sys.argv[2] the second, and so on.
    test::ProgramResult python(const std::string& script, std::vector<std::string> args) const {
        args.insert(args.begin(), {"-c", script});
        return runProgram("/usr/bin/python3", args);
    }

    test::TempDir dir;
    // Declared before url, whose initializer reads it. Members are initialized in declaration
    // order, so swapping the two would build the URL from an unset port.
    unsigned short port = test::freeLoopbackPort();
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/jsonrpc";
    std::unique_ptr<test::RunningProgram> service;
    bool ended = false;
};

// With a secret set, calls must carry token:s3cret as their first parameter; the same method
// without it fails with code 1, Unauthorized. The script then reads numActive over plain HTTP,
// which is 0 because nothing has been added. Next it calls shutdown over a WebSocket on the same
// path, and that call still gets its OK before the process exits with status 0.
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

// What JSON-RPC 2.0 asks of notifications, empty batches and unknown names,
// over an HTTP POST and over a WebSocket. A notification is followed there by
// a call, so that an answer to it would come first.
TEST_F(ServiceTest, AnswersJsonRpcAsItsVersionAsks) {
    start();
    // One row per request. Each reply is compared whole, not as a substring.
    struct Case {
        const char* name;
        const char* request;
        int status;         // of the POST
        const char* reply;  // empty: no answer
    };
    // The multicall row shows an unknown method inside system.multicall coming back as a fault
    // object in the result array, while the outer call itself succeeds.
    const Case cases[] = {
        {"notification", R"({"jsonrpc":"2.0","method":"quarn.getGlobalStat"})", 200, ""},
        {"notification of an unknown method", R"({"jsonrpc":"2.0","method":"quarn.nothing"})", 200, ""},
        {"batch of notifications", R"([{"method":"quarn.getVersion"},{"method":"quarn.nothing"}])", 200, ""},
        {"batch with a notification", R"([{"method":"quarn.getVersion"},{"id":2,"method":"quarn.nothing"}])",
         200, R"([{"id":2,"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found."}}])"},
        {"empty batch", "[]", 200,
         R"({"id":null,"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request."}})"},
        {"unknown method", R"({"jsonrpc":"2.0","id":1,"method":"quarn.nothing"})", 200,
         R"({"id":1,"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found."}})"},
        {"unknown method in a multicall",
         R"({"id":3,"method":"system.multicall","params":[[{"methodName":"quarn.nothing"}]]})", 200,
         R"({"id":3,"jsonrpc":"2.0","result":[{"code":-32601,"message":"Method not found."}]})"},
    };
    // Prints one line per request over HTTP, then one line per request over the WebSocket. Each
    // WebSocket line lists every message received before the answer to the following getVersion
    // call with id next. wait_for bounds the WebSocket session to 20 seconds.
    const std::string script = R"(
import asyncio, json, sys, urllib.request, websockets
requests = json.loads(sys.argv[2])
for request in requests:
    with urllib.request.urlopen(urllib.request.Request(sys.argv[1], request.encode())) as response:
        print(json.dumps({"status": response.status, "body": response.read().decode()}))
async def main():
    async with websockets.connect(sys.argv[1].replace("http:", "ws:")) as ws:
        for request in requests:
            await ws.send(request)
            await ws.send('{"id":"next","method":"quarn.getVersion"}')
            before = []
            while True:
                message = await ws.recv()
                if '"id":"next"' in message:
                    break
                before.append(message)
            print(json.dumps(before))
asyncio.run(asyncio.wait_for(main(), 20))
)";
    // The requests are passed in sys.argv[2] as one JSON array of strings, so each request reaches
    // the script as raw text, unchanged.
    Json requests = Json::array();
    for (const auto& c : cases) requests.push_back(c.request);
    auto client = python(script, {url, requests.dump()});
    ASSERT_EQ(client.status, 0) << client.err;
    std::vector<Json> lines;
    std::istringstream out(client.out);
    for (std::string line; std::getline(out, line);) lines.push_back(Json::parse(line));
    // Seven cases give 14 entries: entries 0 to 6 come from HTTP and 7 to 13 from the WebSocket.
    ASSERT_EQ(lines.size(), 2 * std::size(cases)) << client.out;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        // The status is 200 even when nothing is answered; the body is then empty.
        EXPECT_EQ(lines[i]["status"], c.status);
        EXPECT_EQ(lines[i]["body"], c.reply);
        const Json& overWebSocket = lines[std::size(cases) + i];
        // A request that gets no answer leaves nothing before the next reply, so the list is
        // empty. Otherwise the list holds exactly one message, the reply text itself.
        EXPECT_EQ(overWebSocket, std::string(c.reply).empty() ? Json::array() : Json::array({c.reply}));
    }
    // No secret was set in this test, so shutdown needs no token.
    EXPECT_EQ(post(R"({"id":1,"method":"quarn.shutdown"})"), R"({"id":1,"jsonrpc":"2.0","result":"OK"})");
    EXPECT_EQ(wait().status, 0);
}

// The WebSocket is opened before addUri is posted, so the client is already listening when the
// start event for the new GID is sent. The script prints each event with whether it names that
// GID, and it stops at the first event other than onDownloadStart, which is expected to be
// onDownloadComplete.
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
    // The file is saved in the download directory under the name taken from the URL.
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
    // Expected lines: the version, then a 16-character GID that tellStatus reports back, then the
    // status complete, and finally an empty URI list refused as fault code 1.
    EXPECT_EQ(client.out, "3.0.5\n16 True\ncomplete\n1 No URI to download\n") << client.err;
    EXPECT_EQ(post(R"({"id":1,"method":"quarn.shutdown"})"), R"({"id":1,"jsonrpc":"2.0","result":"OK"})");
    EXPECT_EQ(wait().status, 0);
    // The name comes from the out option passed to addUri, not from the URL.
    EXPECT_EQ(test::readFile(dir / "copy.bin"), "0123456789");
}

TEST_F(ServiceTest, EveryInterfaceNeedsASecret) {
    // Calls runProgram directly without start(), since the program is expected to refuse to run.
    // service stays null, so the destructor does nothing.
    auto run = runProgram(TOVRELL_BINARY, arguments({"--rpc-listen-all=true"}));
    // A bad command line.
    EXPECT_EQ(run.status, 28);
    EXPECT_NE(run.err.find("RPC: --rpc-listen-all requires --rpc-secret"), std::string::npos) << run.err;
}

// eD2k with any free ports and no UPnP, so nothing leaves the machine.
std::vector<std::string> ed2kArguments(const std::string& server) {
    return {"--ed2k-listen-port=0", "--ed2k-udp-listen-port=0", "--ed2k-port-mapping=false",
            "--ed2k-server=" + server};
}

TEST_F(ServiceTest, Ed2kMethodsCheckTheirParameters) {
    start(ed2kArguments("127.0.0.1:1"));
    struct Case {
        const char* request;
        const char* answer;
    };
    // Builds the full error object with code 1 around a message. It is used for the too-long
    // keyword, whose request is built at run time.
    auto error = [](const std::string& message) {
        return R"("error":{"code":1,"message":")" + message + "\"}";
    };
    const std::string tooLong(451, 'k');
    // Each answer is checked as a substring of the reply. The upper-case GID is reported back in
    // lower case, so GIDs are read case-insensitively. An unknown GID makes ed2kSearchMore return
    // false, while removeEd2kSearch still answers OK.
    const Case before[] = {
        {R"("quarn.ed2kSearch","params":[])", R"("error":{"code":1,"message":"keyword must be a string"})"},
        {R"("quarn.ed2kSearch","params":["  \t "])", R"("message":"The ED2K search keyword is empty")"},
        {R"("quarn.ed2kSearch","params":["abc",{"minSize":-1}])",
         R"("message":"minSize must be a non-negative number")"},
        {R"("quarn.ed2kSearch","params":["abc",{"fileType":"Audio","maxSize":"lots"}])",
         R"("message":"maxSize must be a non-negative number")"},
        {R"("quarn.getEd2kSearchResults","params":[7])", R"("message":"GID must be a string")"},
        {R"("quarn.getEd2kSearchResults","params":["12345"])", R"("message":"Invalid GID")"},
        {R"("quarn.ed2kSearchMore","params":["0000000000000000"])", R"("message":"Invalid GID")"},
        {R"("quarn.getEd2kSearchResults","params":["ABCDEF0123456789"])",
         R"("message":"No ED2K search with GID abcdef0123456789")"},
        {R"("quarn.ed2kSearchMore","params":["abcdef0123456789"])", R"("result":false)"},
        {R"("quarn.removeEd2kSearch","params":["abcdef0123456789"])", R"("result":"OK")"},
    };
    for (const auto& c : before) {
        SCOPED_TRACE(c.request);
        const std::string answer = post(std::string(R"({"id":1,"method":)") + c.request + "}");
        EXPECT_NE(answer.find(c.answer), std::string::npos) << answer;
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "state" / "ed2k")) << "none of these makes the eD2k network";

    // getEd2kStatus is the first call here that creates state/ed2k. It reports no search yet and
    // port mapping off, as the arguments asked.
    const std::string status = post(R"({"id":1,"method":"quarn.getEd2kStatus"})");
    EXPECT_NE(status.find(R"("searchActive":false,"searchMoreResults":false,"searchResultCount":"0")"),
              std::string::npos)
        << status;
    EXPECT_NE(status.find(R"("portMapping":"off")"), std::string::npos) << status;
    EXPECT_TRUE(std::filesystem::exists(dir / "state" / "ed2k"));

    // Once eD2k state exists, minSize may be fractional, timeout a duration string and fileType a
    // number, and the options may even be an array. Each of these starts a search and returns a
    // GID string. An extension of 21 characters is refused.
    const Case after[] = {
        {R"("quarn.ed2kSearch","params":["abc",{"minSize":1.5,"timeout":"20m","fileType":3}])",
         R"("result":")"},
        {R"("quarn.ed2kSearch","params":["abc",[1,2]])", R"("result":")"},
        {R"("quarn.ed2kSearch","params":["abc",{"extension":"123456789012345678901"}])",
         R"("message":"ED2K search tag value is too long.")"},
    };
    for (const auto& c : after) {
        SCOPED_TRACE(c.request);
        const std::string answer = post(std::string(R"({"id":1,"method":)") + c.request + "}");
        EXPECT_NE(answer.find(c.answer), std::string::npos) << answer;
    }
    const std::string answer = post(R"({"id":1,"method":"quarn.ed2kSearch","params":[")" + tooLong + "\"]}");
    EXPECT_NE(answer.find(error("ED2K search keyword is too long.")), std::string::npos) << answer;
    EXPECT_EQ(post(R"({"id":1,"method":"quarn.shutdown"})"), R"({"id":1,"jsonrpc":"2.0","result":"OK"})");
    EXPECT_EQ(wait().status, 0);
}

TEST_F(ServiceTest, XmlRpcClientSearchesAnEd2kServer) {
    // One result with a source and more to come; for more, the same and no more.
    const std::string hash(16, '\x42');
    const std::string reply = ed2k::le32(1) + hash + ed2k::le32(0x0100007F) + ed2k::le16(4662) +
                              ed2k::le32(3) + ed2k::stringTag(0x01, "Song.MP3") +
                              ed2k::uint32Tag(0x02, 4096) + ed2k::uint32Tag(0x15, 5);
    boost::asio::io_context serverLoop;
    // Only the first search reply ends with the extra byte 0x01, and the script expects
    // moreResults to be True after it. The more reply lacks that byte.
    test::Ed2kServer server(serverLoop, {.searchReply = reply + std::string(1, '\x01'), .moreReply = reply});
    // The fake server runs its own event loop on a second thread while the test drives the service
    // from this one.
    std::thread serverThread([&] { serverLoop.run(); });
    start(ed2kArguments(server.endpoint()));
    // The keyword is sent padded with spaces and minSize as 1.5K; the asserts after the run check
    // what actually reached the server.
    const std::string script = R"(
import sys, time, xmlrpc.client
proxy = xmlrpc.client.ServerProxy(sys.argv[1])
gid = proxy.quarn.ed2kSearch("  abc  ", {"minSize": "1.5K", "timeout": 300})
deadline = time.monotonic() + 20
while not proxy.quarn.getEd2kSearchResults(gid)["results"] and time.monotonic() < deadline:
    time.sleep(0.05)
found = proxy.quarn.getEd2kSearchResults(gid.upper())
print(found["gid"] == gid, found["status"], found["moreResults"])
print(list(found.keys()))
first = found["results"][0]
print(list(first.keys()))
print(first["name"], first["length"], first["sourceCount"], first["extension"], first["sourceNetwork"])
print(first["ed2kLink"])
status = proxy.quarn.getEd2kStatus()
print(status["searchActive"], status["searchMoreResults"], status["searchResultCount"], status["portMapping"])
print(proxy.quarn.ed2kSearchMore(gid), proxy.quarn.ed2kSearchMore(gid))
print(proxy.quarn.removeEd2kSearch(gid), proxy.quarn.removeEd2kSearch(gid))
try:
    proxy.quarn.getEd2kSearchResults(gid)
except xmlrpc.client.Fault as fault:
    print(fault.faultCode, fault.faultString == "No ED2K search with GID " + gid)
)";
    auto client = python(script, {url.substr(0, url.size() - 8) + "/rpc"});
    // The hash appears in the link as 32 hex digits, two per 0x42 byte. The extension reads mp3
    // for the name Song.MP3. ed2kSearchMore answers True and then False, and a second
    // removeEd2kSearch still answers OK.
    EXPECT_EQ(client.out,
              "True active True\n"
              "['gid', 'status', 'moreResults', 'results']\n"
              "['hash', 'name', 'length', 'sourceCount', 'completeSourceCount', 'fileType', 'extension', "
              "'mediaArtist', 'mediaAlbum', 'mediaTitle', 'mediaLength', 'mediaBitrate', 'mediaCodec', "
              "'sourceNetwork', 'ed2kLink']\n"
              "Song.MP3 4096 5 mp3 server\n"
              "ed2k://|file|Song.MP3|4096|42424242424242424242424242424242|sources,127.0.0.1:4662|/\n"
              "True True 1 off\n"
              "True False\n"
              "OK OK\n"
              "1 True\n")
        << client.err;
    EXPECT_EQ(post(R"({"id":1,"method":"quarn.shutdown"})"), R"({"id":1,"jsonrpc":"2.0","result":"OK"})");
    EXPECT_EQ(wait().status, 0);
    // The server loop is stopped and its thread joined before searches() is read, so no handler
    // runs on the other thread while the recorded requests are checked.
    serverLoop.stop();
    serverThread.join();
    // The expected search has the keyword trimmed to abc and minSize 1.5K as 1.5 × 1024 = 1536.
    // The timeout is not part of the encoded expression.
    ed2k::SearchQuery query;
    query.keyword = "abc";
    query.minSize = 1536;
    ASSERT_EQ(server.searches().size(), 1u);
    EXPECT_EQ(server.searches()[0], ed2k::encodeSearchExpression(query, false));
    // Only one more request reached the server even though ed2kSearchMore was called twice; the
    // second call answered False without asking the server.
    EXPECT_EQ(server.moreRequests(), 1);
}

}  // namespace
}  // namespace quarn
