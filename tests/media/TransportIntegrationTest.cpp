/*
 * These tests run the media Transport against local FaultServer instances that answer each path
 * with scripted statuses, headers and bodies. A Fixture builds one Transport from shared Options,
 * a Control and a fresh cache folder. The Control's record.state selects the phase that some
 * limits depend on, and the tests read its byte and connection counters or call its stop. Fetches
 * go through fetch, which writes to a file, or fetchResource. Failures come back as exceptions,
 * and the tests check their message, HttpError status and kind, or Error code. The cases cover the
 * redirect limit, range checks, retries, size caps by resource kind, key size, request contexts,
 * stopping, speed limits, a full disk and refusing the program's own RPC port.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "core/Error.h"
#include "core/Options.h"
#include "http/AddressGuard.h"
#include "media/Control.h"
#include "media/Transport.h"
#include "support/FaultServer.h"
#include "support/TempDir.h"

namespace quarn::media {
namespace {

namespace fs = std::filesystem;
using test::FaultRequest;
using test::FaultServer;
using test::TempDir;

// 16 MiB is 16777216 bytes, the cap that the size cases probe both at and one byte past.
constexpr std::int64_t k16MiB = 16 * 1024 * 1024;

using Settings = std::vector<std::pair<std::string, std::string>>;

// One transport over a fresh cache directory, with the options a test sets.
struct Fixture {
    TempDir dir;
    std::shared_ptr<Options> options = std::make_shared<Options>();
    // The Transport shares this Control with the test, so tests can read its counters, set its
    // speed limit or request a stop while a transfer runs.
    std::shared_ptr<Control> control = std::make_shared<Control>();
    std::unique_ptr<Transport> transport;

    explicit Fixture(const Settings& settings = {}, const std::string& state = "downloading") {
        // A single try is the default so that a failing fetch makes exactly one request. Settings
        // are applied afterwards, so a test's own max-tries wins.
        options->set("max-tries", "1");
        for (const auto& [name, value] : settings) options->set(name, value);
        control->record.state = state;
        transport =
            std::make_unique<Transport>(options, "http://127.0.0.1/", (dir / "cache").string(), control);
    }
    std::string out() const { return (dir / "out").string(); }
};

// Returns the message of any std::exception that f throws, or "" when it returns normally. Size
// cases use "" to mean the fetch was accepted.
template <typename F>
std::string errorOf(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// /r/N answers with a redirect to /r/N-1 until N reaches 0. The script has no limit of its own, so
// the limit seen here is the Transport's.
TEST(MediaTransport, RedirectsAreFollowedByTheTransportTenAtMost) {
    FaultServer server([](const FaultRequest& r) {
        if (r.path == "/none") return FaultServer::response(302, {}, "moved");
        if (r.path.starts_with("/r/")) {
            int left = std::stoi(r.path.substr(3));
            if (left > 0)
                return FaultServer::response(302, {"Location: /r/" + std::to_string(left - 1)},
                                             "redirect body");
        }
        return FaultServer::response(200, {}, "payload");
    });
    Fixture f;
    // /r/10 takes ten redirects to reach /r/0, the last one allowed, and the reported url is the
    // final address.
    auto response = f.transport->fetch(server.url("/r/10"), 0, -1, f.out());
    EXPECT_EQ(response.url, server.url("/r/0"));
    EXPECT_EQ(test::readFile(f.out()), "payload");
    EXPECT_EQ(errorOf([&] { f.transport->fetch(server.url("/r/11"), 0, -1, f.out()); }),
              "Too many media redirects");
    // The first fetch made 11 requests (/r/10 through /r/0). The second also made 11 (/r/11
    // through /r/1) and refused to follow the redirect from /r/1.
    EXPECT_EQ(server.requests().size(), 11u + 11u);
    EXPECT_EQ(errorOf([&] { f.transport->fetch(server.url("/none"), 0, -1, f.out()); }),
              "Media redirect has no destination");
}

TEST(MediaTransport, RangesAreCheckedAgainstTheAnswer) {
    const std::string content(1000, 'x');
    FaultServer server([&](const FaultRequest& r) {
        if (r.path == "/ignores-range") return FaultServer::response(200, {}, content);
        if (r.path == "/short-at-end")
            return FaultServer::response(206, {"Content-Range: bytes 0-499/500"}, content.substr(0, 500));
        if (r.path == "/short-in-middle")
            return FaultServer::response(206, {"Content-Range: bytes 0-499/1000"}, content.substr(0, 500));
        if (r.path == "/wrong-start")
            return FaultServer::response(206, {"Content-Range: bytes 1-500/1000"}, content.substr(0, 500));
        return FaultServer::serve(r, content);
    });
    Fixture f;
    struct Case {
        const char* path;
        std::int64_t first, last;
        std::string range;   // sent
        std::int64_t bytes;  // -1: refused
    };
    // A last of -1 means up to the end. "/whole" sends no Range header at all, while "/open" asks
    // bytes=100- and gets 900 of the 1000 bytes.
    const Case cases[] = {
        {"/whole", 0, -1, "", 1000},
        {"/one-byte", 0, 0, "bytes=0-0", 1},
        {"/open", 100, -1, "bytes=100-", 900},
        {"/ignores-range", 0, 999, "bytes=0-999", -1},
        {"/short-at-end", 0, 999, "bytes=0-999", 500},
        {"/short-in-middle", 0, 999, "bytes=0-999", -1},
        {"/wrong-start", 0, 999, "bytes=0-999", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto before = server.requests().size();
        if (c.bytes < 0) {
            EXPECT_EQ(errorOf([&] { f.transport->fetch(server.url(c.path), c.first, c.last, f.out()); }),
                      "Server returned an incorrect media byte range");
        } else {
            EXPECT_EQ(f.transport->fetch(server.url(c.path), c.first, c.last, f.out()).bytes, c.bytes);
            EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(f.out())), c.bytes);
        }
        auto requests = server.requests();
        ASSERT_EQ(requests.size(), before + 1);
        EXPECT_EQ(requests.back().header("range"), c.range);
        // The request asks for identity encoding exactly when it carries a Range, and only then.
        EXPECT_EQ(requests.back().header("accept-encoding").find("identity") != std::string::npos,
                  !c.range.empty());
    }
}

TEST(MediaTransport, StatusesAndRetries) {
    // Shared by every case, but only "/503-twice" increments it, so the first two requests to that
    // path get 503.
    std::atomic<int> unavailable{0};
    FaultServer server([&](const FaultRequest& r) {
        if (r.path == "/401") return FaultServer::response(401, {}, "no");
        if (r.path == "/403") return FaultServer::response(403, {}, "no");
        if (r.path == "/404") return FaultServer::response(404, {}, "no");
        if (r.path == "/503") return FaultServer::response(503, {"Retry-After: 1"}, "busy");
        if (r.path == "/503-forever") return FaultServer::response(503, {"Retry-After: 999999999"}, "busy");
        if (r.path == "/503-twice")
            return ++unavailable <= 2 ? FaultServer::response(503, {}, "busy")
                                      : FaultServer::response(200, {}, "ok");
        return FaultServer::response(200, {}, "ok");
    });
    struct Case {
        const char* path;
        const char* maxTries;
        std::int32_t status;  // 0: succeeds
        std::int32_t kind;
        bool retryable;
        std::size_t requests;
    };
    // 401, 403 and 404 are not retried even with five tries allowed. The 503 case uses all 3
    // tries. "/503-twice" fails twice and succeeds on the third request, returning "ok", which is
    // 2 bytes.
    const Case cases[] = {
        {"/401", "5", 401, unauthorized, false, 1},
        {"/403", "5", 403, forbidden, false, 1},
        {"/404", "5", 404, notFound, false, 1},
        {"/503", "3", 503, overloaded, true, 3},
        // A server that asks for more than ten minutes is not waited for, also
        // without a limit on tries.
        {"/503-forever", "0", 503, overloaded, true, 1},
        {"/503-twice", "3", 0, 0, false, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        Fixture f(Settings{{"max-tries", c.maxTries}});
        const auto before = server.requests().size();
        if (c.status == 0) {
            EXPECT_EQ(f.transport->fetchResource(server.url(c.path), 0, -1, false).bytes, 2);
        } else {
            try {
                f.transport->fetchResource(server.url(c.path), 0, -1, false);
                ADD_FAILURE() << "fetched";
            } catch (const HttpError& e) {
                EXPECT_EQ(e.status, c.status);
                EXPECT_EQ(e.kind, c.kind);
                EXPECT_EQ(e.retryable, c.retryable);
                EXPECT_EQ(std::string(e.what()),
                          "HTTP " + std::to_string(c.status) + " for " + server.url(c.path));
            }
        }
        EXPECT_EQ(server.requests().size() - before, c.requests);
        // Whatever the outcome, the Control's connection count must be back to zero after the
        // fetch.
        EXPECT_EQ(f.control->connections, 0);
    }
}

TEST(MediaTransport, BodySizeCapsByResourceKind) {
    const std::string big(k16MiB, 'm');
    FaultServer server([&](const FaultRequest& r) {
        if (r.path == "/16m") return FaultServer::response(200, {}, big);
        if (r.path == "/16m+1") return FaultServer::response(200, {}, big + "x");
        if (r.path == "/k15") return FaultServer::response(200, {}, std::string(15, 'k'));
        if (r.path == "/k16") return FaultServer::response(200, {}, std::string(16, 'k'));
        if (r.path == "/k17") return FaultServer::response(200, {}, std::string(17, 'k'));
        return FaultServer::response(404, {}, "");
    });
    struct Case {
        const char* name;
        const char* state;
        Resource kind;
        const char* path;
        const char* error;  // empty: accepted
    };
    // Manifest, playlist, index and init bodies are capped at 16 MiB in every state, and exactly
    // 16 MiB passes. Media bodies meet the cap only while probing, so the same oversized body is
    // accepted while downloading.
    const Case cases[] = {
        {"manifest at the cap", "recording", Resource::Manifest, "/16m", ""},
        {"manifest over the cap while recording", "recording", Resource::Manifest, "/16m+1",
         "Media manifest exceeds 16 MiB"},
        {"playlist over the cap while downloading", "downloading", Resource::Playlist, "/16m+1",
         "Media manifest exceeds 16 MiB"},
        {"index over the cap", "downloading", Resource::Index, "/16m+1",
         "Media segment index exceeds 16 MiB"},
        {"init over the cap", "recording", Resource::Init, "/16m+1",
         "Media initialization segment exceeds 16 MiB"},
        {"media while probing, at the cap", "probing", Resource::Media, "/16m", ""},
        {"media while probing, over the cap", "probing", Resource::Media, "/16m+1",
         "Media inspection metadata exceeds 16 MiB"},
        {"media while downloading", "downloading", Resource::Media, "/16m+1", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f(Settings{}, c.state);
        EXPECT_EQ(errorOf([&] { f.transport->fetch(server.url(c.path), 0, -1, f.out(), c.kind); }), c.error);
    }
}

TEST(MediaTransport, KeysStayInMemoryAndHoldSixteenBytes) {
    // An all-zero segment encrypted with a key of sixteen 'k' bytes is not
    // needed: the key checks come before any decryption.
    FaultServer server([&](const FaultRequest& r) {
        if (r.path == "/k15") return FaultServer::response(200, {}, std::string(15, 'k'));
        if (r.path == "/k17") return FaultServer::response(200, {}, std::string(17, 'k'));
        if (r.path == "/huge") return FaultServer::response(200, {}, std::string(1 << 20, 'k'));
        return FaultServer::response(404, {}, "");
    });
    Fixture f;
    // 32 zero bytes make two AES blocks, enough for a decrypt call to get as far as checking its
    // key.
    test::writeFile(f.dir / "segment", std::string(32, '\0'));
    // Keys of 15 bytes, 17 bytes and 1 MiB must all fail the sixteen-byte check with the same
    // message.
    for (const char* path : {"/k15", "/k17", "/huge"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(errorOf([&] {
                      f.transport->decrypt((f.dir / "segment").string(), server.url(path), AesBlock{}, true,
                                           "");
                  }),
                  "HLS AES-128 key must contain 16 bytes");
    }
    // Any entry in the cache folder fails the test, so a key written to disk would show up here.
    for (const auto& entry : fs::directory_iterator(f.dir / "cache")) ADD_FAILURE() << entry.path();
}

TEST(MediaTransport, RequestContextReplacesTheHeaderOption) {
    FaultServer server([](const FaultRequest&) { return FaultServer::response(200, {}, "ok"); });
    FaultServer other([](const FaultRequest&) { return FaultServer::response(200, {}, "ok"); });
    // One context matches URLs on the first server. Its headers include an empty-valued one, which
    // must still be sent, present and empty.
    const std::string contexts =
        R"([{"url":")" + server.url("/") +
        R"(","headers":[{"name":"X-Token","value":"t"},{"name":"x-empty","value":""},)"
        R"({"name":"Cookie","value":""},{"name":"User-Agent","value":"browser"}]}])";
    Fixture f(Settings{{"header", "X-Option: o"}, {"media-request-contexts", contexts}});
    f.transport->fetch(server.url("/a"), 0, -1, f.out());
    f.transport->fetch(other.url("/b"), 0, -1, f.out());
    auto withContext = server.requests().at(0);
    EXPECT_EQ(withContext.header("x-token"), "t");
    EXPECT_TRUE(withContext.headers.count("x-empty"));
    EXPECT_EQ(withContext.header("x-empty"), "");
    EXPECT_EQ(withContext.header("user-agent"), "browser");
    // Where a context matches, the header option is not added. The second server, which no context
    // covers, gets the option's header and none of the context's.
    EXPECT_FALSE(withContext.headers.count("x-option"));
    auto without = other.requests().at(0);
    EXPECT_EQ(without.header("x-option"), "o");
    EXPECT_FALSE(without.headers.count("x-token"));
}

TEST(MediaTransport, AStopEndsARunningTransfer) {
    const std::string body(8 * 1024 * 1024, 's');
    FaultServer server([&](const FaultRequest&) { return FaultServer::response(200, {}, body); },
                       1024 * 1024);
    Fixture f;
    // Waits for the first bytes to arrive, so the stop lands while the transfer is running rather
    // than before it starts.
    std::thread stopper([&] {
        while (f.control->bytes.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        f.control->requestStop();
    });
    const auto start = std::chrono::steady_clock::now();
    try {
        f.transport->fetch(server.url("/slow"), 0, -1, f.out());
        ADD_FAILURE() << "finished";
    } catch (const HttpError& e) {
        // Either of the two codes is accepted, and a stopped transfer must not be marked
        // retryable.
        EXPECT_TRUE(e.code == 42 || e.code == 23) << e.code;
        EXPECT_FALSE(e.retryable);
    }
    stopper.join();
    // Fewer bytes than the 8 MiB body were counted, so the stop cut the transfer short.
    EXPECT_LT(f.control->bytes.load(), static_cast<std::int64_t>(body.size()));
    ::testing::Test::RecordProperty("stopMilliseconds",
                                    static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                         std::chrono::steady_clock::now() - start)
                                                         .count()));
    // The stop stays in effect on the Control, so a later fetch fails with the interrupted
    // message.
    EXPECT_EQ(errorOf([&] { f.transport->fetchResource(server.url("/slow"), 0, -1, false); }),
              "Media transfer interrupted");
}

TEST(MediaTransport, ALimitedSpeedPausesAndResumesTransfersToTheEnd) {
    const std::string body(512 * 1024, 'l');
    FaultServer server([&](const FaultRequest&) { return FaultServer::response(200, {}, body); });
    Fixture f;
    // 256 KiB per second against a 512 KiB body means about two seconds of transfer.
    f.control->speedLimit = 256 * 1024;
    // The transfer runs on this thread: what it spends there is its own.
    auto cpuNow = [] {
        rusage usage{};
        // RUSAGE_THREAD counts only the calling thread's user and system time.
        getrusage(RUSAGE_THREAD, &usage);
        return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
    };
    const auto cpuBefore = cpuNow();
    const auto started = std::chrono::steady_clock::now();
    auto response = f.transport->fetch(server.url("/limited"), 0, -1, f.out());
    const auto took = std::chrono::steady_clock::now() - started;
    // Two seconds' worth at the limit; waiting for it costs next to nothing.
    EXPECT_GE(took, std::chrono::milliseconds(1500));
    // Using less CPU time than half the wall time means the limiter sleeps instead of spinning.
    EXPECT_LT(cpuNow() - cpuBefore, took / 2);
    EXPECT_EQ(response.bytes, static_cast<std::int64_t>(body.size()));
    EXPECT_EQ(test::readFile(f.out()), body);
    EXPECT_EQ(f.control->bytes.load(), static_cast<std::int64_t>(body.size()));
}

TEST(MediaTransport, AFullDiskIsNotANetworkProblem) {
    FaultServer server(
        [](const FaultRequest&) { return FaultServer::response(200, {}, std::string(65536, 'd')); });
    Fixture f;
    try {
        // Writes to /dev/full fail with "no space left on device", which must surface as the
        // DiskFull error rather than as a network failure.
        f.transport->fetch(server.url("/seg"), 0, -1, "/dev/full");
        ADD_FAILURE() << "written";
    } catch (const Error& e) {
        EXPECT_EQ(e.code, ErrorCode::DiskFull);
    }
}

// A listener that never accepts: a connection the kernel completed for it
// waits in its queue, so even a handshake without a request shows.
struct SilentListener {
    // Port 0 at bind lets the kernel choose a free loopback port, which getsockname then reads
    // back.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    unsigned short port = 0;

    SilentListener() {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 16) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            ADD_FAILURE() << "cannot listen";
        port = ntohs(address.sin_port);
    }
    ~SilentListener() { ::close(fd); }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port) + path;
    }
    bool connectedTo() const {
        // The new socket gets SOCK_NONBLOCK, but the call itself blocks unless the listening
        // socket is non-blocking, which the test sets. A queued connection is taken and closed,
        // and its presence is the answer.
        const int connection = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (connection >= 0) ::close(connection);
        return connection >= 0;
    }
};

TEST(MediaTransport, NeverConnectsToTheProgramsOwnRpcListener) {
    SilentListener rpc;
    // Without this, connectedTo would block forever when nothing had connected.
    ASSERT_EQ(::fcntl(rpc.fd, F_SETFL, O_NONBLOCK), 0);
    FaultServer site([&](const FaultRequest& r) {
        if (r.path == "/manifest") return FaultServer::response(200, {}, "#EXTM3U\n");
        // Every path other than /manifest redirects to the RPC listener, so the check also has to
        // hold for redirect targets.
        return FaultServer::response(302, {"Location: " + rpc.url("/jsonrpc")}, "");
    });
    // Registers the listener's port as the program's own RPC port. It is removed again at the end
    // so that later tests are not affected.
    http::addRpcListenPort(rpc.port);
    Fixture f;
    struct Case {
        const char* name;
        std::string url;
    };
    for (const auto& c :
         {Case{"directly", rpc.url("/jsonrpc")}, Case{"through a redirect", site.url("/redirect")}}) {
        SCOPED_TRACE(c.name);
        try {
            f.transport->fetchResource(c.url, 0, -1, false);
            ADD_FAILURE() << "fetched";
        } catch (const Failure& e) {
            EXPECT_EQ(e.kind, transfer);
            EXPECT_NE(std::string(e.what()).find("own RPC listener"), std::string::npos) << e.what();
        }
        // The refusal must happen before any connection, so the listener's queue has to be empty.
        EXPECT_FALSE(rpc.connectedTo()) << "the refused address was connected to";
    }
    http::removeRpcListenPort(rpc.port);
}

}  // namespace
}  // namespace quarn::media
