/*
 * Integration tests that run a real Engine's ed2k network against in-process test servers on
 * loopback. They cover login and assigned IDs, source lookup and filtering, file offers, failover
 * and retry timing, server lists and their caps, callback requests, and falling back to the plain
 * port. Each test calls start() to build an Engine with one registered download, then points the
 * session at servers through addSources or addServers. It then drives the engine's io_context
 * until a condition holds, using runUntil. Some tests call tick with chosen times, which steps the
 * session's schedule without waiting in real time. Tests that build several engines stop the
 * network and reset the engine after each case, so the next start() begins fresh.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <map>

#include "ed2k/Bytes.h"
#include "core/Engine.h"
#include "ed2k/Client.h"
#include "ed2k/Network.h"
#include "ed2k/ServerSession.h"
#include "ed2k/Wire.h"
#include "support/ChildProcess.h"
#include "support/Ed2kServer.h"
#include "support/LogCapture.h"
#include "support/RunLoop.h"
#include "support/TempDir.h"

namespace quarn::ed2k {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using test::Ed2kServer;
using test::FakeDownload;

// Compared with the session's client ID when the test server assigns the high ID of the loopback
// connection, as in the first test.
constexpr std::uint32_t kLoopback = 0x0100007F;  // 127.0.0.1, first octet lowest

using test::address;

// Engine-backed fixture: the engine and its network exist only after start(), so every accessor
// below needs start() to have run first.
class ServerSessionTest : public ::testing::Test {
protected:
    // The check matters because tests reset engine between cases and some never build one; the
    // empty callback means nothing waits for the stop to finish.
    ~ServerSessionTest() override {
        if (engine) engine->ed2kNetwork().stop([] {});
    }

    // Starts the hub with one download to find sources for; the test then
    // names its servers.
    void start() {
        // The options come from the fixture's fresh temporary directory, so each engine's files
        // are kept apart from other tests.
        auto options = test::ed2kOptions(dir.path().string());
        engine = std::make_unique<Engine>(options);
        // The registered download is what the session looks for sources for;
        // StaysOfflineWithNothingToDo shows that without a task no server is dialled.
        network().registerTask(download);
    }

    Network& network() { return engine->ed2kNetwork(); }
    ServerSession& session() { return network().session(); }
    asio::io_context& loop() { return engine->io(); }
    // The server entry at this place in the order of trial.
    const ServerSession::ServerEntry& entry(std::size_t place) {
        // std::next walks place steps through the list in trial order without a bounds check, so
        // place must be below servers().size().
        return *std::next(session().servers().begin(), static_cast<std::ptrdiff_t>(place));
    }
    std::vector<std::string> keys() {
        std::vector<std::string> out;
        for (const auto& e : session().servers()) out.push_back(ServerSession::keyOf(e.info.endpoint));
        return out;
    }
    // Runs the engine's loop until condition holds; tests wrap the result in ASSERT_TRUE, so a
    // false return ends the test.
    bool runUntil(const std::function<bool()>& condition) { return test::runLoopUntil(loop(), condition); }

    // Captures from Debug level upward, so tests can check notice, info and debug lines alike.
    test::LogCapture log{log::Level::Debug};
    test::TempDir dir;
    std::unique_ptr<Engine> engine;
    // Declared after engine, so it is destroyed before the engine, and after the fixture
    // destructor has stopped the network.
    FakeDownload download{test::testHash('d'), 5'000'000, "d.bin"};
};

TEST_F(ServerSessionTest, LogsInWithTheAssignedId) {
    struct Case {
        const char* name;
        std::uint32_t assigned;  // 0: the high ID of 127.0.0.1
        const char* kind;
        bool lowId;
    };
    // The 0x00FFFFFF case expects a low ID, and the 0 case expects the loopback high ID.
    const Case cases[] = {
        {"high ID", 0, "a high", false},
        {"low ID", 0x00FFFFFF, "a low", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh engine per case; the engine from the previous case was reset at the end of its
        // loop body.
        start();
        {
            // The server lives in an inner scope, so it is destroyed after the network stops and
            // before engine.reset().
            Ed2kServer server(loop(), {.clientId = c.assigned});
            network().addSources(server.endpoint(), "", "");
            ASSERT_TRUE(runUntil([&] { return session().loggedIn(); }));
            // The login must carry exactly one user hash, ours, and announce our TCP port.
            EXPECT_EQ(server.loginHashes(), std::vector<std::string>{network().userHash()});
            EXPECT_EQ(server.loginPort(), network().tcpPort());
            // When assigned is 0 the server hands out the high ID of the loopback connection, so
            // the expected client ID is kLoopback.
            EXPECT_EQ(session().clientId(), c.assigned == 0 ? kLoopback : c.assigned);
            EXPECT_TRUE(
                log.has("ED2K: connected to server " + server.endpoint() + " with " + c.kind + " ID"));
            // A loopback address is never taken as the public address.
            EXPECT_FALSE(network().publicAddress());

            // The welcome message may arrive after login, so it is awaited separately.
            ASSERT_TRUE(runUntil([&] { return session().serverMessage() == "welcome"; }));
            Json status = Json::object();
            network().status(status);
            // Counts come back as strings and lowId as a boolean.
            EXPECT_EQ(status["serverCount"], "1");
            EXPECT_EQ(status["connectedServerCount"], "1");
            EXPECT_EQ(status["server"], server.endpoint());
            EXPECT_EQ(status["lowId"], c.lowId);
            // The user count and server name come from a later server message, so status is polled
            // until both show.
            ASSERT_TRUE(runUntil([&] {
                Json s = Json::object();
                network().status(s);
                return s["serverUsers"] == "1234" && s["serverName"] == "test server";
            }));
            // Stops before the server's scope ends, while the server is still there to see the
            // connection close.
            network().stop([] {});
        }
        // Resetting here keeps the next start() from creating a second engine while the old one
        // still exists.
        engine.reset();
    }
}

// Our high ID is our address as the server sees it: one in multicast or
// broadcast space ends the session and is never taken.
TEST_F(ServerSessionTest, RefusesAnIdOutsideUsableAddresses) {
    struct Case {
        const char* name;
        std::uint32_t atLogin;  // 0: the high ID of 127.0.0.1
        std::uint32_t later;    // 0: none
    };
    // Two IDs are refused at login, and one arrives as an ID change after a good login.
    const Case cases[] = {
        {"broadcast at login", address(255, 255, 255, 255), 0},
        {"multicast at login", address(224, 0, 0, 1), 0},
        {"multicast once logged in", 0, address(224, 0, 0, 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start();
        {
            Ed2kServer server(loop(), {.clientId = c.atLogin});
            network().addSources(server.endpoint(), "", "");
            // A non-zero later value means the login succeeds with the loopback ID and the bad
            // address then comes in an ID change.
            if (c.later != 0) {
                ASSERT_TRUE(runUntil([&] { return session().loggedIn(); }));
                // The idChange payload is sent under code 0x40, the same code
                // RepeatedServerTextIsLoggedOnce uses for ID changes.
                server.sendToClients(0x40, Ed2kServer::idChange(c.later, 0));
                ASSERT_TRUE(runUntil([&] {
                    return log.has("ED2K: disconnected from server " + server.endpoint() +
                                   " (Bad ID change)");
                }));
            } else {
                // A bad ID at login counts as one failure on the server entry, and its notice
                // carries a retry time instead of a disconnect line.
                ASSERT_TRUE(runUntil([&] { return entry(0).failures == 1; }));
                EXPECT_TRUE(log.hasPrefix("eD2k server " + server.endpoint() + ": Bad ID change; retry in"));
            }
            EXPECT_FALSE(session().loggedIn());
            EXPECT_FALSE(network().publicAddress());
            // One of the two fields is always 0, so the OR is the refused ID, and the session must
            // not have kept it.
            EXPECT_NE(network().clientId(), c.atLogin | c.later);
            network().stop([] {});
        }
        engine.reset();
    }
}

// A server repeating its ID changes and messages fills the log with one
// line each; a long message becomes one short line.
TEST_F(ServerSessionTest, RepeatedServerTextIsLoggedOnce) {
    start();
    Ed2kServer server(loop(), {});
    network().addSources(server.endpoint(), "", "");
    ASSERT_TRUE(runUntil([&] { return session().loggedIn(); }));
    auto message = [](const std::string& text) {
        // The message payload is a little-endian 16-bit length followed by the text.
        return le16(static_cast<std::uint16_t>(text.size())) + text;
    };
    for (int i = 0; i < 50; ++i) {
        // i % 2 alternates the last octet between 5 and 6, so there are 100 ID changes but only
        // two distinct addresses; the last one, i = 49, gives 10.0.0.6.
        server.sendToClients(0x40, Ed2kServer::idChange(address(10, 0, 0, 5 + i % 2), 0));
        server.sendToClients(0x38, message("line one\r\nline two"));
    }
    // Sent last: once serverMessage reaches 60000 characters, every earlier message has been
    // handled.
    server.sendToClients(0x38, message(std::string(60000, 'w')));
    ASSERT_TRUE(runUntil([&] { return session().serverMessage().size() == 60000; }));
    EXPECT_EQ(network().publicAddress(), address(10, 0, 0, 6));
    std::map<std::string, int> infoLines;
    for (const auto& [level, text] : log.lines())
        if (level == log::Level::Info) ++infoLines[text];
    // Each distinct text is logged once however often it repeats; the CR LF in the message turns
    // into two spaces.
    EXPECT_EQ(infoLines["ED2K: our public address is 10.0.0.5"], 1);
    EXPECT_EQ(infoLines["ED2K: our public address is 10.0.0.6"], 1);
    EXPECT_EQ(infoLines["ED2K: server message: line one  line two"], 1);
    EXPECT_EQ(infoLines["ED2K: server message: welcome"], 1);
    // The 60000-character message is cut to its first 200 characters followed by "...".
    EXPECT_EQ(infoLines["ED2K: server message: " + std::string(200, 'w') + "..."], 1);
    // Every info line stays under 300 characters, so no line carries the long message whole.
    for (const auto& [text, count] : infoLines) EXPECT_LT(text.size(), 300u);
    EXPECT_TRUE(session().loggedIn());
}

TEST_F(ServerSessionTest, SourcesReachTheDownloadAndUnsafeOnesDoNot) {
    start();
    Ed2kServer server(loop(), {});
    // Of these seven, only the routable address, the low ID and the loopback one (acceptable
    // because this server is on loopback) should reach the download.
    server.setSources(download.fileHash(), {
                                               {address(10, 0, 0, 5), 4662},
                                               {0x00001234, 4662},  // low ID: reached by callback
                                               {address(127, 0, 0, 1), 4700},
                                               {address(224, 0, 0, 1), 4662},
                                               {address(0, 1, 2, 3), 4662},
                                               {address(255, 255, 255, 255), 4662},
                                               {address(240, 0, 0, 9), 4662},
                                           });
    network().addSources(server.endpoint(), "", "");
    // Waits for at least the three acceptable sources.
    ASSERT_TRUE(runUntil([&] { return download.sources.size() >= 3; }));
    // Exactly one source request is made, for the one registered download.
    ASSERT_EQ(server.sourceRequests(), std::vector<std::string>{download.fileHash()});
    std::vector<std::uint32_t> ids;
    for (const auto& source : download.sources) {
        ids.push_back(source.clientId);
        // Every delivered source carries origin 1 and the port of the server that named it.
        EXPECT_EQ(source.origin, 1);
        EXPECT_EQ(source.server.port, server.port());
    }
    // Order is kept as sent; the multicast, 0.x, broadcast and 240.x entries are dropped.
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{address(10, 0, 0, 5), 0x00001234, address(127, 0, 0, 1)}));
}

TEST_F(ServerSessionTest, LoopbackSourcesOnlyFromALoopbackServer) {
    // The first argument is the source and the second the server; a loopback source passes only
    // when the server is also loopback.
    EXPECT_TRUE(Network::acceptableSource(kLoopback, kLoopback));
    EXPECT_FALSE(Network::acceptableSource(kLoopback, address(10, 0, 0, 1)));
    EXPECT_TRUE(Network::acceptableSource(address(10, 0, 0, 9), address(10, 0, 0, 1)));
    // A multicast source is refused even from a loopback server.
    EXPECT_FALSE(Network::acceptableSource(address(239, 255, 255, 250), kLoopback));
}

TEST_F(ServerSessionTest, OffersShareableDownloads) {
    start();
    // Only downloads marked shareable are offered; hidden below stays unmarked.
    download.shareable = true;
    FakeDownload hidden{test::testHash('h'), 100, "h.bin"};
    network().registerTask(hidden);
    Ed2kServer server(loop(), {});
    network().addSources(server.endpoint(), "", "");
    ASSERT_TRUE(runUntil([&] { return !server.offers().empty(); }));
    // The first offer holds only the shareable download's hash.
    EXPECT_EQ(server.offers().front(), std::vector<std::string>{download.fileHash()});

    // A download leaving the hub is followed by a new offer at the next tick.
    network().unregisterTask(download);
    ASSERT_TRUE(runUntil([&] { return server.offers().size() >= 2; }));
    // hidden is not shareable, so the new offer is empty.
    EXPECT_TRUE(server.offers().back().empty());
    // Taken out of the hub before the local hidden goes out of scope.
    network().unregisterTask(hidden);
}

TEST_F(ServerSessionTest, FailsOverWhenTheFirstServerRefuses) {
    start();
    Ed2kServer refusing(loop(), {.refuse = true});
    Ed2kServer good(loop(), {});
    // The comma-separated list is tried in the order given, so the refusing server comes first.
    network().addSources(refusing.endpoint() + "," + good.endpoint(), "", "");
    ASSERT_TRUE(runUntil([&] { return session().loggedIn(); }));
    EXPECT_EQ(good.logins(), 1);
    EXPECT_GE(refusing.accepted(), 1);
    ASSERT_EQ(session().servers().size(), 2u);
    EXPECT_EQ(entry(0).failures, 1);
    // One failure puts the next try more than 50 seconds away.
    EXPECT_GT(entry(0).retryAt, steadyNow() + 50 * kSecond);
    // The good server that logged in shows no failures.
    EXPECT_EQ(entry(1).failures, 0);
    EXPECT_TRUE(log.hasPrefix("eD2k server " + refusing.endpoint() + ": "));
}

// The first failure of a server is a notice with its reason and the time of
// the next try; the same failure again is told only at info.
TEST_F(ServerSessionTest, AFailureIsANoticeOncePerCause) {
    start();
    // Nothing listens on this port, so each connect is refused.
    const unsigned short closed = test::freeLoopbackPort();
    const std::string key = "127.0.0.1:" + std::to_string(closed);
    network().addSources(key, "", "");
    // Also waits for pendingCount to reach 0, so the attempt is fully over before the next one.
    ASSERT_TRUE(runUntil([&] { return entry(0).failures == 1 && session().pendingCount() == 0; }));
    // Ticking at retryAt starts the second attempt now instead of after the real delay.
    session().tick(entry(0).retryAt);
    ASSERT_TRUE(runUntil([&] { return entry(0).failures == 2 && session().pendingCount() == 0; }));
    std::vector<std::string> notices;
    std::size_t infos = 0;
    for (const auto& [level, message] : log.lines()) {
        // Lines with this prefix are the per-server notices; each must be at Notice level.
        if (message.starts_with("eD2k server " + key + ": ")) {
            EXPECT_EQ(level, log::Level::Notice);
            notices.push_back(message);
        }
        // These info lines tell of a failure repeated with the same cause.
        if (message.starts_with("ED2K: server " + key)) ++infos;
    }
    EXPECT_EQ(notices,
              std::vector<std::string>{"eD2k server " + key + ": Connection refused; retry in 1m0s"});
    EXPECT_EQ(infos, 1u);
}

TEST_F(ServerSessionTest, ReconnectsThirtySecondsAfterADrop) {
    start();
    Ed2kServer server(loop(), {});
    network().addSources(server.endpoint(), "", "");
    // The source request shows the login has completed before the drop.
    ASSERT_TRUE(runUntil([&] { return server.sourceRequests().size() == 1; }));
    server.dropSessions();
    ASSERT_TRUE(runUntil([&] { return !session().loggedIn() && session().pendingCount() == 0; }));
    EXPECT_TRUE(log.hasPrefix("ED2K: disconnected from server " + server.endpoint()));
    // A drop after a good login is not counted as a failure, yet it still sets a retry time more
    // than 20 seconds away.
    EXPECT_EQ(entry(0).failures, 0);
    const std::int64_t retryAt = entry(0).retryAt;
    EXPECT_GT(retryAt, steadyNow() + 20 * kSecond);

    // One second early nothing is dialled; at retryAt a new attempt starts.
    session().tick(retryAt - kSecond);
    EXPECT_EQ(session().pendingCount(), 0u);
    session().tick(retryAt);
    // logins() == 2 shows the server saw both logins.
    ASSERT_TRUE(runUntil([&] { return server.logins() == 2 && session().loggedIn(); }));
    // A new login asks for sources again at once.
    ASSERT_TRUE(runUntil([&] { return server.sourceRequests().size() == 2; }));
}

TEST_F(ServerSessionTest, StaysOfflineWithNothingToDo) {
    start();
    network().unregisterTask(download);
    Ed2kServer server(loop(), {});
    network().addSources(server.endpoint(), "", "");
    const std::int64_t now = steadyNow();
    // Five ticks a second apart with no registered task start nothing.
    for (int i = 0; i < 5; ++i) session().tick(now + i * kSecond);
    EXPECT_EQ(session().pendingCount(), 0u);
    // poll() runs only the handlers that are ready, so any connect already made would have been
    // accepted by now.
    loop().poll();
    EXPECT_EQ(server.accepted(), 0);
}

TEST_F(ServerSessionTest, AtMostThreeAttemptsAtOnceOnePerTick) {
    start();
    // Listening sockets that never accept: attempts stay pending.
    std::vector<std::unique_ptr<tcp::acceptor>> silent;
    std::string list;
    for (int i = 0; i < 5; ++i) {
        auto acceptor =
            std::make_unique<tcp::acceptor>(loop(), tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
        list += (list.empty() ? "" : ",") + std::string("127.0.0.1:") +
                std::to_string(acceptor->local_endpoint().port());
        silent.push_back(std::move(acceptor));
    }
    network().addSources(list, "", "");
    const std::int64_t now = steadyNow();
    std::vector<std::size_t> pending;
    // The loop is never run between ticks, so no attempt can finish; the pending count grows by
    // one per tick up to three.
    for (int i = 0; i < 5; ++i) {
        session().tick(now + i * kSecond);
        pending.push_back(session().pendingCount());
    }
    EXPECT_EQ(pending, (std::vector<std::size_t>{1, 2, 3, 3, 3}));
}

TEST_F(ServerSessionTest, CallbackRequestsConnectOnlyToAcceptableAddresses) {
    start();
    Ed2kServer server(loop(), {});
    network().addSources(server.endpoint(), "", "");
    ASSERT_TRUE(runUntil([&] { return session().loggedIn(); }));

    tcp::acceptor peer(loop(), tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    const std::uint16_t peerPort = peer.local_endpoint().port();
    server.sendToClients(0x35, Ed2kServer::callbackRequested(address(224, 0, 0, 1), peerPort));
    server.sendToClients(0x35, Ed2kServer::callbackRequested(address(0, 0, 0, 7), peerPort));
    // Only this loopback request, from a loopback server, should make us connect out.
    server.sendToClients(0x35, Ed2kServer::callbackRequested(kLoopback, peerPort));
    tcp::socket accepted(loop());
    bool done = false;
    // Accepts a single connection, which can only come from an acceptable request.
    peer.async_accept(accepted, [&](const boost::system::error_code& error) { done = !error; });
    ASSERT_TRUE(runUntil([&] { return done; }));
    std::vector<Network::ClientKey> keys;
    for (const auto& [key, client] : network().clients()) keys.push_back(key);
    // Exactly one client exists afterwards, keyed by the loopback address and the peer's port.
    EXPECT_EQ(keys, (std::vector<Network::ClientKey>{{kLoopback, peerPort}}));
}

TEST_F(ServerSessionTest, CallbackRequestsNeedAHighIdAndTheSameServer) {
    start();
    {
        // This server assigns 0x00000100, which the session treats as a low ID, as the check after
        // login shows.
        Ed2kServer server(loop(), {.clientId = 0x00000100});
        network().addSources(server.endpoint(), "", "");
        EXPECT_FALSE(session().requestCallback(0x42, Endpoint{}));  // not logged in
        ASSERT_TRUE(runUntil([&] { return session().loggedIn(); }));
        EXPECT_FALSE(session().requestCallback(0x42, Endpoint{}));  // our own ID is low
        network().stop([] {});
    }
    engine.reset();

    start();
    Ed2kServer high(loop(), {});
    network().addSources(high.endpoint(), "", "");
    ASSERT_TRUE(runUntil([&] { return session().loggedIn(); }));
    // Port 1 is not the server we are logged in to, so the request is refused and never sent.
    EXPECT_FALSE(session().requestCallback(0x42, Endpoint{"127.0.0.1", 1, 0, {}}));
    EXPECT_TRUE(session().requestCallback(0x43, Endpoint{"127.0.0.1", high.port(), 0, {}}));
    // An empty endpoint is accepted and goes to the current server.
    EXPECT_TRUE(session().requestCallback(0x44, Endpoint{}));
    ASSERT_TRUE(runUntil([&] { return high.callbackRequests().size() == 2; }));
    // Only the two accepted requests reach the server, in the order made.
    EXPECT_EQ(high.callbackRequests(), (std::vector<std::uint32_t>{0x43, 0x44}));
}

TEST_F(ServerSessionTest, ServerListsAddOnlyRoutableServers) {
    start();
    Ed2kServer server(loop(), {});
    network().addSources(server.endpoint(), "", "");
    ASSERT_TRUE(runUntil([&] { return session().loggedIn(); }));
    // Nothing to do once the connection ends: no listed server is dialled.
    network().unregisterTask(download);
    // The server list is sent under code 0x32.
    server.sendToClients(0x32, Ed2kServer::serverList({{address(10, 1, 1, 1), 4661},
                                                       {address(224, 1, 1, 1), 4661},
                                                       {address(127, 0, 0, 2), 4661},
                                                       {address(0, 1, 1, 1), 4661}}));
    ASSERT_TRUE(runUntil([&] { return session().servers().size() > 1; }));
    EXPECT_EQ(keys(), (std::vector<std::string>{server.endpoint(), "10.1.1.1:4661", "127.0.0.2:4661"}));
}

// A server may name any number of servers; one server's names stay a share
// of a few hundred, after which its lists are not read, and those of all
// servers together leave oldest first, while the servers the user named and
// the one in use stay.
TEST_F(ServerSessionTest, ServersNamedByServersAreCapped) {
    start();
    Ed2kServer server(loop(), {});
    const auto list = dir / "servers.txt";
    // A server named in the user's list file; it must survive every cap below.
    test::writeFile(list, "10.0.0.1:4661\n");
    network().addSources(server.endpoint(), list.string(), "");
    ASSERT_TRUE(runUntil([&] { return session().loggedIn(); }));
    network().unregisterTask(download);
    // named builds addresses 10.b.(i/256).(i%256) on port 4661; for example i = 300 and b = 2 give
    // 10.2.1.44. key gives the matching string.
    auto named = [](int first, int count, int b) {
        std::vector<Ed2kServer::Source> batch;
        for (int i = first; i < first + count; ++i) batch.push_back({address(10, b, i / 256, i % 256), 4661});
        return batch;
    };
    auto key = [](int i, int b) {
        return "10." + std::to_string(b) + "." + std::to_string(i / 256) + "." + std::to_string(i % 256) +
               ":4661";
    };
    constexpr int kShare = static_cast<int>(ServerSession::kLearnedShare);
    // Four lists of 250 give 1000 names from one server, more than its share.
    for (int sent = 0; sent < 1000; sent += 250)
        server.sendToClients(0x32, Ed2kServer::serverList(named(sent, 250, 2)));
    // A status last: once it is seen, every list before it was.
    server.sendToClients(0x34, le32(7) + le32(1));
    ASSERT_TRUE(runUntil([&] {
        Json status = Json::object();
        session().appendStatus(status);
        return status["serverUsers"] == "7";
    }));
    auto all = keys();
    // The connected server, the user's one and the first kShare learned names; the last entry
    // shows that names past the share were not read.
    ASSERT_EQ(all.size(), 2u + kShare);
    EXPECT_EQ(all[0], server.endpoint());
    EXPECT_EQ(all[1], "10.0.0.1:4661");
    EXPECT_EQ(all[2], key(0, 2));
    EXPECT_EQ(all.back(), key(kShare - 1, 2));

    // Two more servers name theirs: the list is full, and the oldest names leave.
    const std::string second = "10.3.0.1:4661", third = "10.4.0.1:4661";
    std::vector<ServerInfo> more;
    for (const auto& source : named(0, kShare, 3))
        more.push_back(ServerInfo{{formatIpv4(source.clientId), 4661, 0, {}}});
    // The third argument names the server that sent the list; kShare names from a second source
    // fill the learned list to kMaxLearned.
    session().addServers(more, false, second);
    EXPECT_EQ(session().servers().size(), 2 + ServerSession::kMaxLearned);
    more.clear();
    for (const auto& source : named(0, 100, 4))
        more.push_back(ServerInfo{{formatIpv4(source.clientId), 4661, 0, {}}});
    // 100 names from a third server push out the 100 oldest, which are key(0, 2) through key(99,
    // 2), while the first two entries stay.
    session().addServers(more, false, third);
    all = keys();
    ASSERT_EQ(all.size(), 2 + ServerSession::kMaxLearned);
    EXPECT_EQ(all[0], server.endpoint());
    EXPECT_EQ(all[1], "10.0.0.1:4661");
    EXPECT_EQ(all[2], key(100, 2));
    EXPECT_EQ(all.back(), key(99, 4));

    // The first server's share has room again: its next list is read.
    server.sendToClients(0x32, Ed2kServer::serverList(named(2000, 1, 2)));
    const std::string last = key(2000, 2);
    ASSERT_TRUE(runUntil([&] { return keys().back() == last; }));
    EXPECT_EQ(keys()[2], key(101, 2));
    EXPECT_TRUE(session().loggedIn());
}

TEST_F(ServerSessionTest, PreferredServersGoAheadOfListedOnes) {
    start();
    // Nothing to do: the session never dials these.
    network().unregisterTask(download);
    auto info = [](const char* host, std::uint16_t port, const char* name) {
        ServerInfo server;
        server.endpoint.host = host;
        server.endpoint.port = port;
        server.name = name;
        return server;
    };
    // The false flag adds ordinary entries; the true flag adds preferred ones ahead of them.
    session().addServers({info("10.0.0.1", 1, ""), info("10.0.0.2", 2, "")}, false);
    session().addServers({info("10.0.0.3", 3, ""), info("10.0.0.4", 4, "")}, true);
    session().addServers(
        {info("10.0.0.5", 5, ""), info("10.0.0.2", 2, "Named"), info("", 6, ""), info("10.0.0.7", 0, "")},
        true);
    EXPECT_EQ(keys(), (std::vector<std::string>{"10.0.0.3:3", "10.0.0.4:4", "10.0.0.5:5", "10.0.0.1:1",
                                                "10.0.0.2:2"}));
    EXPECT_TRUE(entry(4).preferred);
    EXPECT_EQ(entry(4).info.name, "Named");
}

TEST_F(ServerSessionTest, AsksForSourcesTwoAtATimeAndThenEveryTwentyMinutes) {
    start();
    Ed2kServer server(loop(), {});
    network().addSources(server.endpoint(), "", "");
    // The first request, for d, is made once logged in.
    ASSERT_TRUE(runUntil([&] { return server.sourceRequests().size() == 1; }));

    std::vector<std::unique_ptr<FakeDownload>> more;
    for (char fill : {'a', 'b', 'c'}) {
        more.push_back(std::make_unique<FakeDownload>(test::testHash(fill), 1000, "more.bin"));
        network().registerTask(*more.back());
    }
    // Later than any tick the loop runs meanwhile, which then asks for nothing.
    const std::int64_t at = steadyNow() + 10 * kSecond;
    // Together these two ticks bring requests for a, b and c.
    session().tick(at);
    session().tick(at + kSecond);
    ASSERT_TRUE(runUntil([&] { return server.sourceRequests().size() == 4; }));
    // Twenty minutes on, only the first download (asked ten seconds earlier)
    // is due; a little later the next two are.
    session().tick(at + 1199 * kSecond);
    session().tick(at + 1201 * kSecond);
    ASSERT_TRUE(runUntil([&] { return server.sourceRequests().size() == 7; }));
    const std::string d = download.fileHash(), a = test::testHash('a'), b = test::testHash('b'),
                      c = test::testHash('c');
    // The second round repeats d, a and b; c, asked a second after a and b, is not repeated by
    // these ticks.
    EXPECT_EQ(server.sourceRequests(), (std::vector<std::string>{d, a, b, c, d, a, b}));
    for (auto& task : more) network().unregisterTask(*task);
}

TEST_F(ServerSessionTest, OffersAtMostTwoHundredFilesInHashOrder) {
    start();
    std::vector<std::unique_ptr<FakeDownload>> shared;
    for (int i = 0; i < 250; ++i) {
        // A 16-byte hash whose first byte is i and whose other bytes are zero, so each of the 250
        // hashes is distinct.
        std::string hash(16, '\0');
        hash[0] = static_cast<char>(i);
        shared.push_back(std::make_unique<FakeDownload>(hash, 1000, "s.bin"));
        shared.back()->shareable = true;
        network().registerTask(*shared.back());
    }
    Ed2kServer server(loop(), {});
    network().addSources(server.endpoint(), "", "");
    ASSERT_TRUE(runUntil([&] { return !server.offers().empty(); }));
    const auto& offered = server.offers().front();
    // Only 200 of the 250 shareable downloads are offered, sorted, with the hash whose first byte
    // is zero first.
    ASSERT_EQ(offered.size(), 200u);
    EXPECT_TRUE(std::is_sorted(offered.begin(), offered.end()));
    EXPECT_EQ(offered.front(), shared[0]->fileHash());
    for (auto& task : shared) network().unregisterTask(*task);
}

TEST_F(ServerSessionTest, FailedObfuscatedLoginFallsBackToThePlainPort) {
    start();
    // Speaks only plain frames, so the obfuscated handshake on its port fails.
    Ed2kServer server(loop(), {});
    ServerInfo info;
    info.endpoint.host = "127.0.0.1";
    info.endpoint.port = server.port();
    info.tcpObfuscationPort = server.port();
    session().addServers({info}, true);
    ASSERT_TRUE(runUntil([&] { return entry(0).failures == 1; }));
    // The failed handshake marks the entry plainOnly and counts one failure without any login.
    EXPECT_TRUE(entry(0).plainOnly);
    EXPECT_EQ(server.logins(), 0);

    // Retrying at retryAt uses the plain port; a successful login resets failures to 0.
    session().tick(entry(0).retryAt);
    ASSERT_TRUE(runUntil([&] { return session().loggedIn(); }));
    EXPECT_EQ(server.logins(), 1);
    EXPECT_EQ(entry(0).failures, 0);
}

}  // namespace
}  // namespace quarn::ed2k
