/*
 * Checks the probe's result (status, total length, resumability and error) for each path: first
 * against a real nginx, then against a loopback server that replays raw response text, then for
 * failures. ProbeTest::run hands probe a callback, drives the shared io_context until that
 * callback fires, then polls once more so that a second call would be counted. CannedServer serves
 * one connection at a time on a background thread and closes each one after writing, so a response
 * without a length ends at the close.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>

#include "core/Error.h"
#include "core/Options.h"
#include "http/FetchTransfer.h"
#include "http/Probe.h"
#include "support/ChildProcess.h"
#include "support/Nginx.h"

namespace quarn::http {
namespace {

using test::Nginx;
using test::NginxConfig;
using test::runUntil;

// Answers each connection with the raw response text kept for the request's
// path, then closes it: for responses nginx will not give (ranges ignored, no
// length, odd statuses).
class CannedServer {
public:
    // Binding with port zero (addr is value-initialised) lets the kernel pick a free port, which
    // getsockname reads back into port_; the thread starts last, after port_ is set.
    explicit CannedServer(std::map<std::string, std::string> responses) : responses_(std::move(responses)) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 16) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("cannot listen");
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // stop_ is set first; shutdown then makes a blocked accept4 fail, so serve returns before the
    // join, which would otherwise wait forever.
    ~CannedServer() {
        stop_ = true;
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        thread_.join();
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

private:
    // Reads until the blank line that ends the headers, or until the peer closes; any body is
    // ignored. The path is the second token of the request line, so "GET /star HTTP/1.1" gives
    // "/star". An unknown path gets a 404 with no body.
    void serve() {
        while (!stop_) {
            int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            std::string request;
            char buffer[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = read(c, buffer, sizeof buffer);
                if (n <= 0) break;
                request.append(buffer, static_cast<std::size_t>(n));
            }
            auto start = request.find(' ') + 1;
            auto path = request.substr(start, request.find(' ', start) - start);
            auto it = responses_.find(path);
            std::string response = it != responses_.end() ? it->second : "HTTP/1.1 404 Not Found\r\n\r\n";
            (void)!write(c, response.data(), response.size());
            close(c);
        }
    }

    std::map<std::string, std::string> responses_;
    int fd_ = -1;
    unsigned short port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class ProbeTest : public ::testing::Test {
protected:
    // Expects exactly one callback, since restart and poll run any handlers still ready after the
    // result arrived. If no result ever arrives, a default ProbeResult is returned so the field
    // checks fail instead of value() throwing.
    ProbeResult run(const std::string& uri) {
        std::optional<ProbeResult> result;
        int calls = 0;
        probe(client, options, uri, [&](ProbeResult r) {
            ++calls;
            result = std::move(r);
        });
        EXPECT_TRUE(runUntil(io, [&] { return result.has_value(); }));
        io.restart();
        io.poll();
        EXPECT_EQ(calls, 1);
        return result.value_or(ProbeResult{});
    }

    // Declared before client, which is built from io and options; members are initialised in
    // declaration order.
    boost::asio::io_context io;
    Options options;
    Client client{io, options};
};

struct Expected {
    int status;
    std::int64_t totalLength;
    bool resumable;
    bool error;
};

// Only whether an error is present is compared; the error text is printed when that check fails.
void check(const ProbeResult& got, const Expected& expected) {
    EXPECT_EQ(got.status, expected.status);
    EXPECT_EQ(got.totalLength, expected.totalLength);
    EXPECT_EQ(got.resumable, expected.resumable);
    EXPECT_EQ(!got.error.empty(), expected.error) << got.error;
}

TEST_F(ProbeTest, AgainstNginx) {
    NginxConfig config;
    config.locations =
        "location = /moved { return 302 /named.bin; }\n"
        "location = /named.bin { add_header Content-Disposition 'attachment; filename=\"../report.pdf\"'; "
        "types { } default_type application/pdf; }\n";
    Nginx nginx(config);
    nginx.addFile("data.bin", std::string(1000, 'd'));
    nginx.addFile("empty.bin", "");
    nginx.addFile("named.bin", std::string(10, 'n'));
    struct Case {
        const char* path;
        Expected expected;
    };
    // An empty file still counts as resumable with length 0, and /moved reports the 10 bytes of
    // the redirect target.
    const Case cases[] = {
        {"/data.bin", {206, 1000, true, false}},
        {"/empty.bin", {200, 0, true, false}},
        {"/moved", {206, 10, true, false}},
        {"/missing.bin", {404, -1, false, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        check(run(nginx.url(c.path)), c.expected);
    }
    auto redirected = run(nginx.url("/moved"));
    EXPECT_EQ(redirected.finalUrl, nginx.url("/named.bin"));
    // The ../ in the Content-Disposition filename is not kept.
    EXPECT_EQ(redirected.filename, "report.pdf");
    EXPECT_EQ(redirected.contentType, "application/pdf");
    // Every probe asked for the first byte only.
    for (const auto& r : nginx.waitForRequests(5)) EXPECT_EQ(r.range, "bytes=0-0");
}

TEST_F(ProbeTest, ResponsesNginxWillNotGive) {
    const std::string body(1000, 'b');
    CannedServer server({
        {"/star", "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-0/*\r\nContent-Length: 1\r\n\r\nb"},
        {"/ignored", "HTTP/1.1 200 OK\r\nAccept-Ranges: Bytes\r\nContent-Length: 1000\r\n\r\n" + body},
        {"/no-ranges", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + body},
        {"/no-length", "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nConnection: close\r\n\r\n" + body},
        {"/bodyless", "HTTP/1.1 204 No Content\r\n\r\n"},
        {"/unsatisfied",
         "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */5\r\nContent-Length: 0\r\n\r\n"},
        {"/empty",
         "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */0\r\nContent-Length: 0\r\n\r\n"},
        {"/not-modified", "HTTP/1.1 304 Not Modified\r\n\r\n"},
        {"/interim",
         "HTTP/1.1 100 Continue\r\nContent-Length: 9\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc"},
    });
    struct Case {
        const char* path;
        Expected expected;
    };
    const Case cases[] = {
        {"/star", {206, -1, true, false}},         {"/ignored", {200, 1000, true, false}},
        {"/no-ranges", {200, 1000, false, false}}, {"/no-length", {200, -1, true, false}},
        {"/bodyless", {204, -1, false, false}},    {"/unsatisfied", {416, -1, false, true}},
        {"/empty", {200, 0, false, false}},        {"/not-modified", {304, -1, false, true}},
        {"/interim", {200, 3, false, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        check(run(server.url(c.path)), c.expected);
    }
}

TEST_F(ProbeTest, Failures) {
    auto refused = run("http://127.0.0.1:" + std::to_string(test::freeLoopbackPort()) + "/");
    EXPECT_EQ(refused.status, 0);
    EXPECT_FALSE(refused.error.empty());

    // Only HTTP and HTTPS may be probed, also after a redirect.
    CannedServer server(std::map<std::string, std::string>{
        {"/to-file", "HTTP/1.1 302 Found\r\nLocation: file:///etc/passwd\r\nContent-Length: 0\r\n\r\n"}});
    auto redirected = run(server.url("/to-file"));
    EXPECT_FALSE(redirected.error.empty());
    EXPECT_EQ(redirected.totalLength, -1);

    // After shutdown, probe throws Error at once and never calls the callback.
    client.shutdown();
    bool called = false;
    EXPECT_THROW(probe(client, options, server.url("/to-file"), [&](ProbeResult) { called = true; }), Error);
    EXPECT_FALSE(called);
}

}  // namespace
}  // namespace quarn::http
