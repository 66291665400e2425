#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/post.hpp>
#include <filesystem>
#include <set>

#include "core/Error.h"
#include "core/Options.h"
#include "http/FetchTransfer.h"
#include "http/Probe.h"
#include "support/Nginx.h"

namespace quarn::http {
namespace {

using test::Fetch;
using test::runUntil;

std::string pattern(std::size_t size) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    return s;
}

struct OpenSockets {
    int descriptors = 0;  // of any kind
    int count = 0;        // Internet sockets
    int withoutCloseOnExec = 0;
};

OpenSockets openSockets() {
    OpenSockets result;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        int fd = std::stoi(entry.path().filename().string());
        ++result.descriptors;
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        // Internet sockets only: libcurl keeps local socket pairs of its own.
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
            (address.ss_family != AF_INET && address.ss_family != AF_INET6))
            continue;
        ++result.count;
        if (!(fcntl(fd, F_GETFD) & FD_CLOEXEC)) ++result.withoutCloseOnExec;
    }
    return result;
}

// Descriptors of this process that a spawned hook command would inherit.
std::set<int> inheritable() {
    std::set<int> result;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        int fd = std::stoi(entry.path().filename().string());
        int flags = fcntl(fd, F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC)) result.insert(fd);
    }
    return result;
}

TEST(ClientDescriptorTest, ClientLeavesNothingForChildProcesses) {
    auto before = inheritable();
    boost::asio::io_context io;
    Options options;
    Client client(io, options);
    EXPECT_EQ(inheritable(), before);
}

class ClientTest : public ::testing::Test {
protected:
    std::shared_ptr<Fetch> fetch(const std::string& path) {
        auto t = std::make_shared<Fetch>(*client);
        client->configure(*t, options, nginx.url(path), nginx.url(path));
        return t;
    }

    test::Nginx nginx;
    boost::asio::io_context io;
    Options options;
    std::unique_ptr<Client> client = std::make_unique<Client>(io, options);
};

TEST_F(ClientTest, ManyConcurrentTransfersLeaveNoDescriptorsBehind) {
    const std::string content = pattern(300000);
    nginx.addFile("big.bin", content);
    client.reset();
    const OpenSockets before = openSockets();
    client = std::make_unique<Client>(io, options);
    std::vector<std::shared_ptr<Fetch>> transfers;
    for (int i = 0; i < 50; ++i) {
        transfers.push_back(fetch("/big.bin"));
        transfers.back()->start();
    }
    OpenSockets during;
    transfers[0]->onBlock = [&](std::size_t length) {
        if (during.count == 0) during = openSockets();
        return length;
    };
    auto allDone = [&] {
        for (auto& t : transfers)
            if (!t->result) return false;
        return true;
    };
    ASSERT_TRUE(runUntil(io, allDone));
    for (auto& t : transfers) {
        EXPECT_EQ(*t->result, CURLE_OK);
        EXPECT_EQ(t->body.size(), content.size());
        EXPECT_TRUE(t->body == content);
        EXPECT_EQ(t->responseCode(), 200);
        EXPECT_FALSE(t->added());
    }
    EXPECT_GT(during.count, before.count);
    EXPECT_EQ(during.withoutCloseOnExec, 0) << "connection sockets must be close-on-exec";
    transfers.clear();
    client.reset();
    EXPECT_EQ(openSockets().descriptors, before.descriptors);
}

TEST_F(ClientTest, PausedTransferResumesWithTheSameBlock) {
    const std::string content = pattern(2000000);
    nginx.addFile("f.bin", content);
    auto t = fetch("/f.bin");
    bool pausedOnce = false;
    t->onBlock = [&](std::size_t length) -> std::size_t {
        if (pausedOnce) return length;
        pausedOnce = true;
        return CURL_WRITEFUNC_PAUSE;
    };
    t->start();
    ASSERT_TRUE(runUntil(io, [&] { return t->paused(); }));
    EXPECT_TRUE(t->body.empty());
    t->pause(true);  // already paused: nothing happens
    EXPECT_TRUE(t->paused());
    boost::asio::post(io, [&] { t->pause(false); });
    ASSERT_TRUE(runUntil(io, [&] { return t->result.has_value(); }));
    EXPECT_EQ(*t->result, CURLE_OK);
    EXPECT_FALSE(t->paused());
    EXPECT_TRUE(t->body == content);
}

TEST_F(ClientTest, CancelStopsEveryCallback) {
    // Throttled so that many blocks would still come after the cancel.
    test::NginxConfig config;
    config.limitRate = "200k";
    test::Nginx slow(config);
    slow.addFile("f.bin", pattern(1000000));
    struct Case {
        const char* name;
        bool insideCallback;
    };
    for (const Case& c : {Case{"inside onData", true}, Case{"from the event loop", false}}) {
        SCOPED_TRACE(c.name);
        auto t = std::make_shared<Fetch>(*client);
        client->configure(*t, options, slow.url("/f.bin"), slow.url("/f.bin"));
        t->onBlock = [&, raw = t.get()](std::size_t length) {
            if (c.insideCallback) raw->cancel();
            return length;
        };
        t->start();
        ASSERT_TRUE(runUntil(io, [&] { return t->blocks > 0; }));
        if (!c.insideCallback) t->cancel();
        EXPECT_TRUE(t->cancelled());
        EXPECT_TRUE(t->added()) << "removal waits for a later turn of the loop";
        const int blocks = t->blocks;
        t->cancel();  // a second cancel does nothing
        ASSERT_TRUE(runUntil(io, [&] { return !t->added(); }));
        // Let the throttled server go on for a while: nothing more may arrive.
        io.restart();
        io.run_for(std::chrono::milliseconds(200));
        EXPECT_EQ(t->blocks, blocks);
        EXPECT_EQ(t->doneCalls, 0);
    }
}

TEST_F(ClientTest, TransferCanStartAgainFromOnDone) {
    nginx.addFile("a.txt", "first");
    struct Again : Fetch {
        using Fetch::Fetch;
        void onDone(CURLcode code) override {
            Fetch::onDone(code);
            if (doneCalls == 1) start();
        }
    };
    auto t = std::make_shared<Again>(*client);
    client->configure(*t, options, nginx.url("/a.txt"), nginx.url("/a.txt"));
    t->start();
    ASSERT_TRUE(runUntil(io, [&] { return t->doneCalls == 2; }));
    EXPECT_EQ(t->body, "firstfirst");
    EXPECT_EQ(t->ipVersion(), 4);
}

// Ranges fetched one after another, each next request started from the end of
// the one before: the requests go over the connections already open.
TEST_F(ClientTest, NextRequestsReuseKeptAliveConnections) {
    constexpr std::size_t piece = 256 * 1024;
    constexpr int chains = 4;
    constexpr int perChain = 40;
    const std::string content = pattern(piece * chains * perChain);
    nginx.addFile("pieces.bin", content);
    struct Chain {
        std::shared_ptr<Fetch> current;
        std::string body;
        int next = 0;
    };
    std::vector<Chain> all(chains);
    std::function<void(int)> request = [&](int c) {
        Chain& chain = all[static_cast<std::size_t>(c)];
        const std::size_t begin = (static_cast<std::size_t>(c) * perChain + chain.next++) * piece;
        struct Piece : Fetch {
            using Fetch::Fetch;
            std::function<void()> then;
            void onDone(CURLcode code) override {
                Fetch::onDone(code);
                if (code == CURLE_OK) then();
            }
        };
        auto t = std::make_shared<Piece>(*client);
        client->configure(*t, options, nginx.url("/pieces.bin"), nginx.url("/pieces.bin"));
        const std::string range = std::to_string(begin) + "-" + std::to_string(begin + piece - 1);
        curl_easy_setopt(t->handle(), CURLOPT_RANGE, range.c_str());
        t->then = [&, c, t = t.get()] {
            Chain& done = all[static_cast<std::size_t>(c)];
            done.body += t->body;
            if (done.next < perChain) request(c);
        };
        chain.current = t;
        t->start();
    };
    for (int c = 0; c < chains; ++c) request(c);
    ASSERT_TRUE(runUntil(io, [&] {
        for (const auto& chain : all)
            if (chain.next < perChain || !chain.current->result) return false;
        return true;
    }));
    std::string joined;
    for (const auto& chain : all) joined += chain.body;
    EXPECT_TRUE(joined == content);
    std::set<std::int64_t> connections;
    for (const auto& r : nginx.waitForRequests(chains * perChain)) connections.insert(r.connection);
    EXPECT_LE(connections.size(), static_cast<std::size_t>(chains));
}

TEST_F(ClientTest, ShutdownWithTransfersInFlight) {
    test::NginxConfig config;
    config.limitRate = "100k";
    test::Nginx slow(config);
    slow.addFile("f.bin", pattern(1000000));
    std::vector<std::shared_ptr<Fetch>> transfers;
    for (int i = 0; i < 5; ++i) {
        transfers.push_back(std::make_shared<Fetch>(*client));
        client->configure(*transfers.back(), options, slow.url("/f.bin"), slow.url("/f.bin"));
        transfers.back()->start();
    }
    // A probe nobody holds: it must be freed at shutdown without its completion.
    auto token = std::make_shared<int>(0);
    bool probeDone = false;
    probe(*client, options, slow.url("/f.bin"), [token, &probeDone](ProbeResult) { probeDone = true; });
    ASSERT_TRUE(runUntil(io, [&] { return transfers[0]->blocks > 0; }));
    transfers[1]->cancel();  // its removal is still queued when the client goes

    client->shutdown();
    client->shutdown();
    EXPECT_EQ(client->watchedSockets(), 0u);
    EXPECT_EQ(token.use_count(), 1) << "the probe outlived the client's shutdown";
    auto late = std::make_shared<Fetch>(*client);
    try {
        late->start();
        FAIL() << "added after shutdown";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "curl_multi_add_handle failed");
    }
    client.reset();
    // The queued removal and cancelled waits run after the client is gone.
    io.restart();
    io.run_for(std::chrono::milliseconds(100));
    for (auto& t : transfers) {
        EXPECT_FALSE(t->added());
        EXPECT_EQ(t->doneCalls, 0);
    }
    EXPECT_FALSE(probeDone);
    transfers.clear();  // destroyed after the client: must not touch it
}

}  // namespace
}  // namespace quarn::http
