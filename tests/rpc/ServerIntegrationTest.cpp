/*
 * Drives the RPC server from the fixture end to end over loopback, using curl, a raw TCP client
 * and Python client scripts, and checks status codes, exact bodies, headers and log lines. Most
 * tests call startServer first, which runs the event loop on its own thread. After that, anything
 * touching options or pending goes through onLoop. The start-failure tests build a Server of their
 * own and call start on the test thread, with no loop running. The last test checks queryToRequest
 * directly, with no server.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "core/Text.h"
#include "rpc/Server.h"
#include "rpc/ServerFixture.h"
#include "support/Base64.h"
#include "support/LogCapture.h"
#include "support/LoopbackSocket.h"
#include "support/RunProgram.h"
#include "support/WaitFor.h"

namespace quarn::rpc::test {
namespace {

// One parsed curl reply. headers runs from the status line through the CRLF that ends the last
// header, and body is everything after the blank line.
struct HttpReply {
    int status = 0;
    std::string headers;
    std::string body;

    bool hasHeader(const std::string& line) const {
        // Matches a whole header line, case-insensitively, by requiring CRLF on both sides. For
        // example, "Content-Length: 1" does not match a reply carrying "Content-Length: 10". The
        // first header also has a CRLF before it because the status line precedes it, and the last
        // one is followed by the CRLF that curl() keeps.
        return toLower(headers).find("\r\n" + toLower(line) + "\r\n") != std::string::npos;
    }
};

HttpReply curl(std::vector<std::string> arguments) {
    // -i puts the response headers into the output so they can be split off, and --max-time bounds
    // a hung request to 20 seconds.
    arguments.insert(arguments.begin(), {"-sS", "-i", "--max-time", "20"});
    auto run = quarn::test::runProgram("/usr/bin/curl", arguments);
    HttpReply reply;
    auto end = run.out.find("\r\n\r\n");
    // On a failed run or output with no blank line, the failure is recorded and a reply with
    // status 0 and empty strings is returned. The caller's comparisons then fail instead of
    // parsing garbage.
    if (run.status != 0 || end == std::string::npos) {
        ADD_FAILURE() << "curl failed: " << run.err;
        return reply;
    }
    // end + 2 keeps the CRLF after the last header, which hasHeader relies on.
    reply.headers = run.out.substr(0, end + 2);
    reply.body = run.out.substr(end + 4);
    // Takes the three characters after the first space of the status line, e.g. "HTTP/1.1 404 Not
    // Found" gives 404.
    reply.status = std::stoi(run.out.substr(run.out.find(' ') + 1, 3));
    return reply;
}

// A plain TCP client for what curl cannot do: oversized and pipelined
// requests, and watching the connection close.
class RawClient {
public:
    explicit RawClient(unsigned short port) {
        // A negative descriptor is only recorded as a failure; the object still exists, and later
        // sends and reads on it fail too.
        fd = quarn::test::connectLoopback(port, 20);
        EXPECT_GE(fd, 0);
    }
    ~RawClient() { close(fd); }

    void send(const std::string& bytes) {
        // MSG_NOSIGNAL makes a send to a peer that has closed return an error instead of raising
        // SIGPIPE, which would end the test process. A short write counts as a failure.
        EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    // Everything until the server closes the connection.
    std::string readAll() {
        std::string all;
        char chunk[65536];
        ssize_t n;
        while ((n = recv(fd, chunk, sizeof chunk, 0)) > 0) all.append(chunk, static_cast<std::size_t>(n));
        // The loop ends on 0 (orderly close) or -1 (error); only the orderly close passes.
        EXPECT_EQ(n, 0) << "the server did not close the connection";
        return all;
    }
    // Reads until `marker` has arrived.
    std::string readUntil(const std::string& marker) {
        std::string all;
        char chunk[4096];
        while (all.find(marker) == std::string::npos) {
            ssize_t n = recv(fd, chunk, sizeof chunk, 0);
            // On close or error it stops early and returns what arrived, so the caller's find
            // fails rather than the loop spinning.
            if (n <= 0) break;
            all.append(chunk, static_cast<std::size_t>(n));
        }
        return all;
    }

private:
    int fd;
};

// Builds a complete HTTP/1.1 POST to /jsonrpc with a Content-Length taken from the body. Each line
// in extraHeaders must end in CRLF.
std::string post(const std::string& body, const std::string& extraHeaders = "") {
    return "POST /jsonrpc HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHeaders +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

class ServerTest : public ServerFixture {};

TEST_F(ServerTest, RoutesRequests) {
    startServer();
    const std::string call = R"({"jsonrpc":"2.0","id":1,"method":"echo","params":[1]})";
    const std::string result = R"({"id":1,"jsonrpc":"2.0","result":[1]})";
    const std::string xmlCall =
        "<?xml version=\"1.0\"?><methodCall><methodName>echo</methodName><params><param><value><i4>5</i4>"
        "</value></param></params></methodCall>";
    const std::string own = "127.0.0.1:" + std::to_string(port);
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        int status;
        std::string body;
    };
    // Each case gives curl's arguments plus the expected status and exact body. A refused request
    // therefore has an empty body and must still carry "Content-Length: 0". The wildcard CORS
    // header must never appear, since rpc-allow-origin-all is not set here.
    const Case cases[] = {
        {"POST", {"-d", call, url("/jsonrpc")}, 200, result},
        {"POST of no JSON",
         {"-d", "nope", url("/jsonrpc")},
         200,
         R"({"id":null,"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error."}})"},
        {"GET with Base64 params",
         {url("/jsonrpc?method=getEcho&id=7&params=WzEsImEiXQ==")},
         200,
         R"({"id":"7","jsonrpc":"2.0","result":[1,"a"]})"},
        {"GET with percent-encoded params",
         {url("/jsonrpc?method=getEcho&id=7&params=WzEsImEiXQ%3D%3D")},
         200,
         R"({"id":"7","jsonrpc":"2.0","result":[1,"a"]})"},
        {"GET with undecodable params",
         {url("/jsonrpc?method=getEcho&id=1&params=!!")},
         200,
         R"({"id":"1","jsonrpc":"2.0","result":[]})"},
        // JSON-RPC has no notification over GET: one without "id" is answered.
        {"GET without id",
         {url("/jsonrpc?method=getEcho&params=WzEsImEiXQ==")},
         200,
         R"({"id":null,"jsonrpc":"2.0","result":[1,"a"]})"},
        {"GET without query",
         {url("/jsonrpc")},
         200,
         R"({"id":null,"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request."}})"},
        {"trailing slash", {url("/jsonrpc/")}, 404, ""},
        {"capitals", {url("/JSONRPC")}, 404, ""},
        {"root", {url("/")}, 404, ""},
        {"HEAD", {"-I", url("/jsonrpc")}, 405, ""},
        {"PUT", {"-X", "PUT", "-d", call, url("/jsonrpc")}, 405, ""},
        {"GET of XML-RPC", {url("/rpc")}, 405, ""},
        {"XML-RPC call",
         {"-d", xmlCall, url("/rpc")},
         200,
         "<?xml "
         "version=\"1.0\"?><methodResponse><params><param><value><array><data><value><int>5</int></value>"
         "</data></array></value></param></params></methodResponse>"},
        {"rejected XML-RPC document", {"-d", "<methodResponse/>", url("/rpc")}, 400, ""},
        {"foreign Origin", {"-H", "Origin: http://evil.example", "-d", call, url("/jsonrpc")}, 403, ""},
        {"own Origin", {"-H", "Origin: http://" + own, "-d", call, url("/jsonrpc")}, 200, result},
        // A page of another site loading the GET form as a script or image
        // sends no Origin; the browser still names the request cross-site.
        {"cross-site GET without Origin",
         {"-H", "Sec-Fetch-Site: cross-site", url("/jsonrpc?method=getEcho&id=1&params=WzFd")},
         403,
         ""},
        {"same-site GET without Origin",
         {"-H", "Sec-Fetch-Site: same-site", url("/jsonrpc?method=getEcho&id=1&params=WzFd")},
         403,
         ""},
        {"GET typed in by the user",
         {"-H", "Sec-Fetch-Site: none", url("/jsonrpc?method=getEcho&id=1&params=WzFd")},
         200,
         R"({"id":"1","jsonrpc":"2.0","result":[1]})"},
        {"own page", {"-H", "Sec-Fetch-Site: same-origin", "-d", call, url("/jsonrpc")}, 200, result},
        {"rebound host name",
         {"-H", "Host: evil.example:" + std::to_string(port), "-d", call, url("/jsonrpc")},
         403,
         ""},
        {"localhost",
         {"-H", "Host: localhost:" + std::to_string(port), "-d", call, url("/jsonrpc")},
         200,
         result},
        {"IPv6 loopback",
         {"-g", "-d", call, "http://[::1]:" + std::to_string(port) + "/jsonrpc"},
         200,
         result},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpReply reply = curl(c.arguments);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.body);
        EXPECT_TRUE(reply.hasHeader("Server: tovrell"));
        EXPECT_TRUE(reply.hasHeader("Content-Length: " + std::to_string(c.body.size())));
        EXPECT_FALSE(reply.hasHeader("Access-Control-Allow-Origin: *"));
    }
    // Content types differ by protocol, so they are checked once each outside the table.
    EXPECT_TRUE(curl({"-d", call, url("/jsonrpc")}).hasHeader("Content-Type: application/json-rpc"));
    EXPECT_TRUE(curl({"-d", xmlCall, url("/rpc")}).hasHeader("Content-Type: text/xml"));
}

// Any local program, and a download redirected here, can send a GET without
// Origin or Sec-Fetch-Site: without a secret it may only read.
TEST_F(ServerTest, GetRunsOnlyMethodsThatReadUnlessASecretIsSet) {
    // Counts real runs of the method that changes state. It must still be 0 after all GET cases,
    // which shows refusal happens before the handler is called.
    int calls = 0;
    dispatcher.add("quarn.addUri", [&calls](Json&) -> Json {
        ++calls;
        return "added";
    });
    dispatcher.add("quarn.tellActive", [](Json&) -> Json { return Json::array(); });
    dispatcher.add("system.listMethods", [](Json&) -> Json { return Json::array(); });
    startServer();
    auto get = [&](const std::string& method, const std::string& params) {
        return curl({url("/jsonrpc?method=" + method + "&id=1&params=" + quarn::test::base64(params))}).body;
    };
    // Builds the exact error reply a refused GET gets for a given method name.
    auto refused = [](const std::string& method) {
        return R"({"id":"1","jsonrpc":"2.0","error":{"code":1,"message":")" + method +
               R"( cannot be called over GET without --rpc-secret; use POST or WebSocket"}})";
    };
    struct Case {
        const char* name;
        std::string method, params, reply;
    };
    // The multicall cases show the check applies to every nested methodName, even after an allowed
    // one or behind a leading token string. A whole multicall is refused if any entry would change
    // state.
    const Case cases[] = {
        {"a method that adds", "quarn.addUri", R"([["http://x/"]])", refused("quarn.addUri")},
        {"a method that reads", "quarn.tellActive", "[]", R"({"id":"1","jsonrpc":"2.0","result":[]})"},
        {"a listing", "system.listMethods", "[]", R"({"id":"1","jsonrpc":"2.0","result":[]})"},
        {"a multicall of reads", "system.multicall",
         R"([[{"methodName":"quarn.tellActive"},{"methodName":"getEcho","params":[2]}]])",
         R"({"id":"1","jsonrpc":"2.0","result":[[[]],[[2]]]})"},
        {"a multicall hiding a change", "system.multicall",
         R"([[{"methodName":"quarn.tellActive"},{"methodName":"quarn.addUri","params":[["http://x/"]]}]])",
         refused("quarn.addUri")},
        {"a multicall behind a token", "system.multicall",
         R"(["token:x",[{"methodName":"quarn.addUri","params":[["http://x/"]]}]])", refused("quarn.addUri")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(get(c.method, c.params), c.reply);
    }
    EXPECT_EQ(calls, 0);
    // POST is unchanged.
    EXPECT_EQ(
        curl({"-d", R"({"jsonrpc":"2.0","id":1,"method":"quarn.addUri","params":[]})", url("/jsonrpc")}).body,
        R"({"id":1,"jsonrpc":"2.0","result":"added"})");
    EXPECT_EQ(calls, 1);

    // With a secret, a GET that carries it may change things; one without it may not.
    onLoop([this] { options.set("rpc-secret", "s3cret"); });
    // The token as first parameter authorizes the GET, so the handler runs and calls goes from 1
    // to 2. The next GET without it is answered Unauthorized and leaves calls at 2.
    EXPECT_EQ(get("quarn.addUri", R"(["token:s3cret"])"), R"({"id":"1","jsonrpc":"2.0","result":"added"})");
    EXPECT_EQ(get("quarn.addUri", "[]"),
              R"({"id":"1","jsonrpc":"2.0","error":{"code":1,"message":"Unauthorized"}})");
    EXPECT_EQ(calls, 2);
}

// With rpc-allow-origin-all set, an OPTIONS preflight gets 200 with the allowed methods, the
// requested headers echoed back and a max age. Every reply, including a 404 for an unknown path,
// carries the wildcard origin header, and a foreign Origin is not refused.
TEST_F(ServerTest, AnswersPreflightAndAllowsEveryOriginWhenAsked) {
    options.set("rpc-allow-origin-all", "true");
    startServer();
    HttpReply preflight = curl({"-X", "OPTIONS", "-H", "Origin: http://app.example", "-H",
                                "Access-Control-Request-Headers: content-type", url("/jsonrpc?x=1")});
    EXPECT_EQ(preflight.status, 200);
    EXPECT_TRUE(preflight.hasHeader("Access-Control-Allow-Methods: POST, GET, OPTIONS"));
    EXPECT_TRUE(preflight.hasHeader("Access-Control-Allow-Headers: content-type"));
    EXPECT_TRUE(preflight.hasHeader("Access-Control-Max-Age: 1728000"));
    for (const auto& reply :
         {preflight, curl({"-H", "Origin: http://app.example", "-d", "[]", url("/jsonrpc")}),
          curl({url("/nowhere")})}) {
        EXPECT_TRUE(reply.hasHeader("Access-Control-Allow-Origin: *"));
        EXPECT_NE(reply.status, 403);
    }
}

TEST_F(ServerTest, RefusesBodyOverTheLimitWith413) {
    options.set("rpc-max-request-size", "1024");
    startServer();
    std::string fits = R"({"id":1,"method":"echo"})";
    // Pads with spaces to exactly the 1024-byte limit; trailing whitespace keeps the JSON valid.
    // The second body is one byte longer, 1025 bytes.
    fits.resize(1024, ' ');
    RawClient client(port);
    // Both requests go in one write. readAll can only return because the server closes after the
    // 413. The 413 must carry "Connection: close" and a Content-Length of 46, the length of its
    // fixed message.
    client.send(post(fits) + post(fits + " "));
    std::string all = client.readAll();
    auto second = all.find("HTTP/1.1 413");
    ASSERT_NE(second, std::string::npos) << all;
    EXPECT_TRUE(all.starts_with("HTTP/1.1 200"));
    EXPECT_EQ(all.substr(second),
              "HTTP/1.1 413 Payload Too Large\r\nConnection: close\r\nContent-Length: 46\r\n\r\n"
              "Request too large; see --rpc-max-request-size.");
}

TEST_F(ServerTest, ClosesConnectionOnHeaderBlockOver8192Bytes) {
    startServer();
    RawClient client(port);
    // A 9000-byte header line pushes the header block past 8192 bytes. The server must close
    // without writing anything, so readAll returns an empty string after an orderly close.
    client.send("GET /jsonrpc HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Filler: " + std::string(9000, 'a') +
                "\r\n\r\n");
    EXPECT_EQ(client.readAll(), "");
}

TEST_F(ServerTest, AnswersPipelinedRequestsInOrderAndHonoursConnectionClose) {
    startServer();
    RawClient client(port);
    // Three requests in one write, the last asking for Connection: close. The server closes after
    // answering it, which lets readAll return. The replies' positions must follow request order.
    client.send(post(R"({"id":1,"method":"echo"})") + post(R"({"id":2,"method":"echo"})") +
                post(R"({"id":3,"method":"echo"})", "Connection: close\r\n"));
    std::string all = client.readAll();
    auto first = all.find(R"({"id":1,)"), second = all.find(R"({"id":2,)"), third = all.find(R"({"id":3,)");
    ASSERT_NE(third, std::string::npos) << all;
    EXPECT_LT(first, second);
    EXPECT_LT(second, third);
}

TEST_F(ServerTest, ConnectionWaitingForAsynchronousMethodHoldsUpNoOther) {
    startServer();
    RawClient waiting(port);
    waiting.send(post(R"({"id":"w","method":"later"})"));
    // "later" stores its Reply in pending on the loop thread, so the test polls
    // pending.has_value() through onLoop until the call has arrived.
    ASSERT_TRUE(quarn::test::waitFor([&] { return onLoop([&] { return pending.has_value(); }); }));

    RawClient other(port);
    other.send(post(R"({"id":"o","method":"echo"})"));
    // echo without params answers with an empty array, so "result":[]} marks the end of that
    // reply. It must arrive while the first connection is still waiting.
    EXPECT_NE(other.readUntil(R"("result":[]})").find(R"({"id":"o")"), std::string::npos);

    // Completing the stored Reply on the loop thread sends the held answer to the first
    // connection.
    onLoop([&] { pending->result(Json("moved")); });
    EXPECT_NE(waiting.readUntil("\"moved\"}").find(R"({"id":"w","jsonrpc":"2.0","result":"moved"})"),
              std::string::npos);
}

TEST_F(ServerTest, OutOfDescriptorsTheServerWaitsAndKeepsItsConnections) {
    startServer();
    RawClient oldest(port);
    oldest.send(post(R"({"id":1,"method":"echo"})"));
    ASSERT_NE(oldest.readUntil(R"("result":[]})").find(R"({"id":1,)"), std::string::npos);

    // Fill every descriptor number of this process but one, which the next
    // client takes; the server then has none left to accept it with.
    quarn::test::LogCapture log;
    // The undefined-behaviour sanitizer needs a descriptor the first time it
    // checks a type; a logged failure has it check the logging path's types now.
    oldest.send(post(R"({"id":0,"method":"fail"})"));
    // Waits for the logged failure to finish before any descriptor is taken away.
    ASSERT_NE(oldest.readUntil("boom").find("boom"), std::string::npos);
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit lowered = saved;
    lowered.rlim_cur = 16;
    // Each name in /proc/self/fd is an open descriptor number. The soft limit becomes the larger
    // of 16 and the highest open descriptor plus 8, so every open descriptor stays below it and a
    // few numbers are left for filler.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        lowered.rlim_cur =
            std::max<rlim_t>(lowered.rlim_cur, std::stoul(entry.path().filename().string()) + 8);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    std::vector<int> filler;
    // Opens /dev/null until open fails, so the whole process has no descriptor left; the server
    // shares these descriptors since it runs in this process.
    for (int fd = ::open("/dev/null", O_RDONLY); fd >= 0; fd = ::open("/dev/null", O_RDONLY))
        filler.push_back(fd);
    ASSERT_FALSE(filler.empty());
    // Frees exactly one number, which the connecting client socket takes, leaving the server's
    // accept with none.
    close(filler.back());
    filler.pop_back();
    {
        RawClient newest(port);
        const std::string warning = "RPC: out of file descriptors; new connections wait";
        EXPECT_TRUE(quarn::test::waitFor([&] {
            auto messages = log.messages();
            return std::find(messages.begin(), messages.end(), warning) != messages.end();
        }));
        // Descriptors and the limit are restored before sending. The server can then accept the
        // waiting connection and answer it, which shows the connection was held rather than
        // dropped.
        for (int fd : filler) close(fd);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
        newest.send(post(R"({"id":2,"method":"echo"})"));
        EXPECT_NE(newest.readUntil(R"("result":[]})").find(R"({"id":2,)"), std::string::npos);
    }
    // Waiting for descriptors took no connection away.
    oldest.send(post(R"({"id":3,"method":"echo"})"));
    EXPECT_NE(oldest.readUntil(R"("result":[]})").find(R"({"id":3,)"), std::string::npos);
}

// A listener of our own holds the port on one or both loopback addresses.
int occupy(int family, unsigned short port) {
    // Binds a listener on the loopback address of the given family and returns its descriptor;
    // bind or listen failures are only recorded.
    int fd = socket(family, SOCK_STREAM, 0);
    int one = 1;
    // IPV6_V6ONLY keeps the IPv6 socket to ::1 alone, so it does not also take the IPv4 port.
    if (family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_storage storage{};
    socklen_t length;
    if (family == AF_INET) {
        auto& a = reinterpret_cast<sockaddr_in&>(storage);
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof a;
    } else {
        auto& a = reinterpret_cast<sockaddr_in6&>(storage);
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        a.sin6_addr = in6addr_loopback;
        length = sizeof a;
    }
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&storage), length), 0);
    EXPECT_EQ(listen(fd, 1), 0);
    return fd;
}

// Another program on either loopback address would answer calls meant for
// this one (the README's curl goes to 127.0.0.1): the start fails, naming it.
TEST_F(ServerTest, StartFailsWhenEitherLoopbackAddressIsTaken) {
    const struct {
        int family;
        const char* address;
    } cases[] = {{AF_INET, "127.0.0.1"}, {AF_INET6, "::1"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        int taken = occupy(c.family, port);
        // No event loop runs here; start throws on the test thread. The message names the port,
        // the system error text and the address that failed.
        Server server(io, options, dispatcher);
        try {
            server.start();
            ADD_FAILURE() << "started";
        } catch (const Error& e) {
            EXPECT_EQ(e.code, ErrorCode::Failed);
            EXPECT_EQ(std::string(e.what()), "RPC: cannot listen on port " + std::to_string(port) +
                                                 ": Address already in use (" + c.address + ")");
        }
        // Stopping and closing the occupying socket frees the port before the next case tries the
        // other family.
        server.stop();
        close(taken);
    }
}

TEST_F(ServerTest, ARestartListensAtOnceWhileTheLastRunsConnectionsLinger) {
    startServer();
    {
        // The server closes this connection first, so its end of it lingers
        // on 127.0.0.1 and the port for a while.
        RawClient client(port);
        // Connection: close makes the server close first, so its end of the connection lingers on
        // the port.
        client.send(post(R"({"id":1,"method":"echo"})", "Connection: close\r\n"));
        EXPECT_NE(client.readAll().find(R"({"id":1,)"), std::string::npos);
    }
    quarn::test::LogCapture log;
    // The replacement is made on the loop thread. The new Server is constructed before the
    // assignment destroys the old one, and start runs only after that.
    onLoop([&] {
        server = std::make_unique<Server>(io, options, dispatcher);
        server->start();
    });
    // Both listeners must open straight away, IPv4 first, with no other log line.
    EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                  "RPC: listening on 127.0.0.1 port " + std::to_string(port),
                                  "RPC: listening on ::1 port " + std::to_string(port),
                              }));
    // The restarted server must answer on the same port.
    EXPECT_EQ(curl({"-d", R"({"id":2,"method":"echo"})", url("/jsonrpc")}).body,
              R"({"id":2,"jsonrpc":"2.0","result":[]})");
}

TEST_F(ServerTest, StartFailsWhenNoListenerOpens) {
    // With both addresses taken, the error names only 127.0.0.1.
    int v4 = occupy(AF_INET, port), v6 = occupy(AF_INET6, port);
    Server server(io, options, dispatcher);
    try {
        server.start();
        ADD_FAILURE() << "started";
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), "RPC: cannot listen on port " + std::to_string(port) +
                                             ": Address already in use (127.0.0.1)");
    }
    close(v4);
    close(v6);
}

TEST_F(ServerTest, ListeningOnEveryInterfaceNeedsASecret) {
    // Listening on every interface without rpc-secret must make start throw; no loop is needed for
    // that.
    options.set("rpc-listen-all", "true");
    Server server(io, options, dispatcher);
    EXPECT_THROW(server.start(), Error);
}

TEST_F(ServerTest, PythonXmlRpcClientCallsMethods) {
    startServer();
    // Checks escaping of special characters and mixed types through echo, and a fault code 1
    // carrying "boom" from fail. An unknown method in a multicall raises a -32601 fault after the
    // first result has been printed.
    const std::string script = R"(
import sys, xmlrpc.client
proxy = xmlrpc.client.ServerProxy(sys.argv[1])
print(proxy.echo(1, "x<&>", True, [1.5], {"k": "v"}))
try:
    proxy.fail()
except xmlrpc.client.Fault as f:
    print(f.faultCode, f.faultString)
multi = xmlrpc.client.MultiCall(proxy)
multi.echo("a")
multi.nothing()
try:
    for r in multi():
        print(r)
except xmlrpc.client.Fault as f:
    print(f.faultCode, f.faultString)
)";
    // The script is run with -c, so the URL given after it becomes sys.argv[1].
    auto run = quarn::test::runProgram("/usr/bin/python3", {"-c", script, url("/rpc")});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out,
              "[1, 'x<&>', True, [1.5], {'k': 'v'}]\n"
              "1 boom\n"
              "['a']\n"
              "-32601 Method not found.\n");
}

// A JSON-RPC client library as packaged: it takes a notification as
// delivered only when the answer is 200.
TEST_F(ServerTest, PythonJsonRpcClientSendsNotificationsAndCalls) {
    // Atomic because the handler runs on the loop thread while the test thread reads the total.
    std::atomic<int> noted{0};
    dispatcher.add("note", [&noted](Json& params) {
        // Adds the first parameter, so the two notifications give 2 + 3 = 5.
        noted += params.at(0).get<int>();
        return Json();
    });
    startServer();
    const std::string script = R"(
import sys
from jsonrpclib import ServerProxy
proxy = ServerProxy(sys.argv[1])
proxy._notify.note(2)
proxy._notify.note(3)
print(proxy.echo(1, "a"))
)";
    auto run = quarn::test::runProgram("/usr/bin/python3", {"-c", script, url("/jsonrpc")});
    // Without the client module installed, the test is skipped instead of failing.
    if (run.err.find("No module named 'jsonrpclib'") != std::string::npos)
        GTEST_SKIP() << "needs python3-jsonrpclib-pelix (scripts/setup.sh --tests)";
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "[1, 'a']\n");
    EXPECT_EQ(noted, 5);
}

// The cases show how a GET query becomes request text. id is always present and null by default,
// and a later duplicate key replaces an earlier one. Values are percent-decoded ("%32" gives "2"),
// but a plus sign stays as it is. Blanks around pairs are trimmed and empty pairs are skipped, and
// a key with no value gives an empty string. params is left out when its decoded text is not JSON,
// and the URL-safe Base64 alphabet without padding is accepted.
TEST(QueryToRequestTest, BuildsTheRequestText) {
    struct Case {
        const char* name;
        const char* target;
        const char* request;
    };
    const Case cases[] = {
        {"no query", "/jsonrpc", R"({"jsonrpc":"2.0","id":null})"},
        {"later key replaces", "/jsonrpc?id=1&id=%32&method=m", R"({"jsonrpc":"2.0","id":"2","method":"m"})"},
        {"plus stays, blanks trimmed", "/jsonrpc? method=a+b & &x=y",
         R"({"jsonrpc":"2.0","id":null,"method":"a+b"})"},
        {"key without value", "/jsonrpc?method", R"({"jsonrpc":"2.0","id":null,"method":""})"},
        {"params not JSON", "/jsonrpc?params=bm9wZQ", R"({"jsonrpc":"2.0","id":null})"},
        {"URL-safe Base64", "/jsonrpc?params=WyI_Il0", R"({"jsonrpc":"2.0","id":null,"params":["?"]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(queryToRequest(c.target), c.request);
    }
}

}  // namespace
}  // namespace quarn::rpc::test
