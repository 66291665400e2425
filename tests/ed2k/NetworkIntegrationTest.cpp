/*
 * Exercises the ed2k Network through a whole Engine built on a temporary directory, with real
 * loopback sockets standing in the way peers reach the listening port. The fixture's start() makes
 * a fresh Engine from the test options plus any overrides, and each test then works through the
 * Network reference it returns. Timed behaviour is driven by calling tick() with chosen nanosecond
 * stamps, and socket traffic by running the engine's io_context until a condition holds. Log lines
 * are captured so tests can check what the hub reported.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "core/Engine.h"
#include "core/Options.h"
#include "core/Text.h"
#include "ed2k/Client.h"
#include "ed2k/Connection.h"
#include "ed2k/Network.h"
#include "ed2k/PeerMessages.h"
#include "ed2k/ServerSession.h"
#include "ed2k/UploadQueue.h"
#include "ed2k/Wire.h"
#include "support/Ed2kServer.h"
#include "support/LogCapture.h"
#include "support/RunLoop.h"
#include "support/SocketPair.h"
#include "support/TempDir.h"

namespace quarn::ed2k {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;


// Collects the session's servers as endpoint keys, in the session's own order, so a test can
// compare the whole list in one expectation.
std::vector<std::string> serverKeys(Network& network) {
    std::vector<std::string> keys;
    for (const auto& entry : network.session().servers())
        keys.push_back(ServerSession::keyOf(entry.info.endpoint));
    return keys;
}

class NetworkTest : public ::testing::Test {
protected:
    // Gives the network an empty completion so it is stopped before the engine is destroyed;
    // skipped when no engine was started or it has no ed2k network.
    ~NetworkTest() override {
        if (engine && engine->hasEd2kNetwork()) engine->ed2kNetwork().stop([] {});
    }

    // Each extra pair overrides one option after the defaults are set; assigning the new Engine
    // destroys any earlier one, so a second call restarts on the same directory.
    Network& start(const OptionPairs& extra = {}) {
        auto options = test::ed2kOptions(dir.path().string());
        for (const auto& [name, value] : extra) options->set(name, value);
        engine = std::make_unique<Engine>(options);
        return engine->ed2kNetwork();
    }

    test::LogCapture log{log::Level::Debug};
    test::TempDir dir;
    std::unique_ptr<Engine> engine;
};

// Two engines run one after the other on the same directory: the second must load the user hash
// and the credits that the first saved on shutdown.
TEST_F(NetworkTest, CreditsAndUserHashOutliveTheEngine) {
    const std::string peer(16, 'p');
    std::string userHash;
    {
        Network& network = start();
        userHash = network.userHash();
        ASSERT_EQ(userHash.size(), 16u);
        // 5 MiB received from the peer and 1000 bytes sent to it; the reload below must show
        // exactly {peer, 1000, 5 * 1'048'576}.
        network.uploadQueue().addDownloaded(peer, 5 * 1'048'576);
        network.uploadQueue().addUploaded(peer, 1000);
        // An orderly shutdown stops the network, which saves the credits,
        // and then lets the loop end.
        engine->shutdown(false);
        engine->run();
        // Dropping the engine makes the second start read everything back from the state files
        // rather than from memory.
        engine.reset();
    }
    Network& network = start();
    EXPECT_EQ(network.userHash(), userHash);
    EXPECT_EQ(network.uploadQueue().credits(),
              (std::vector<StateStore::Credit>{{peer, 1000, 5 * 1'048'576}}));
    // The peer gave far more than it received, so its ratio must rise above 1.
    EXPECT_GT(network.uploadQueue().ratio(peer), 1.0);
}

TEST_F(NetworkTest, CreditsAreSavedEveryFiveMinutes) {
    Network& network = start();
    const std::string peer(16, 'q');
    network.uploadQueue().addDownloaded(peer, 77);
    // A separate store on the same file sees only what the network has written to disk.
    StateStore reader(StateStore::defaultPath(engine->stateStore()));
    const std::int64_t now = steadyNow();
    // 299 seconds is still under five minutes, so nothing may have been saved yet.
    network.tick(now + 299 * kSecond);
    EXPECT_TRUE(reader.loadCredits().empty());
    // 301 seconds crosses the 300-second mark, so the credit with 0 uploaded and 77 downloaded
    // must now be on disk.
    network.tick(now + 301 * kSecond);
    EXPECT_EQ(reader.loadCredits(), (std::vector<StateStore::Credit>{{peer, 0, 77}}));
}

TEST_F(NetworkTest, ListensOnAnyFreePortAndReportsIt) {
    Network& network = start();
    EXPECT_NE(network.tcpPort(), 0);
    EXPECT_NE(network.udpPort(), 0);
    EXPECT_TRUE(log.hasPrefix("ED2K: user hash " + toHex(network.userHash()) + ", TCP port " +
                              std::to_string(network.tcpPort()) + ", UDP port "));
    Json status = Json::object();
    network.status(status);
    std::vector<std::string> keys;
    for (const auto& [key, value] : status.items()) keys.push_back(key);
    // Checks the full key set and its order, not just a few keys.
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "serverCount", "connectedServerCount", "kadNodeCount", "kadRouterCount",
                        "kadFirewalled", "kadObservedAddressCount", "searchActive", "searchMoreResults",
                        "searchResultCount", "uploadingPeerCount", "waitingUploadPeerCount",
                        "peerCreditCount", "tcpPort", "udpPort", "portMapping", "userHash", "clientId"}));
    EXPECT_EQ(status["tcpPort"], std::to_string(network.tcpPort()));
    EXPECT_EQ(status["portMapping"], "off");
    // With no public address known, the client ID is reported as "0".
    EXPECT_EQ(status["clientId"], "0");
}

TEST_F(NetworkTest, TakesTheNextPortWhenTheFirstIsTaken) {
    asio::io_context other;
    tcp::acceptor taken(other, tcp::endpoint(tcp::v4(), 0));
    const std::uint16_t port = taken.local_endpoint().port();
    // The network moves at most ten ports past the requested one, so a port above 65525 could run
    // past 65535; for example, with 40000 taken, the listener must land on 40001 to 40010.
    if (port > 65525) GTEST_SKIP() << "the system gave a port too close to the top";
    Network& network = start({{"ed2k-listen-port", std::to_string(port)}});
    EXPECT_GT(network.tcpPort(), port);
    EXPECT_LE(network.tcpPort(), port + 10);
    EXPECT_TRUE(log.hasPrefix("ED2K: TCP port " + std::to_string(port) + " unavailable: "));
}

TEST_F(NetworkTest, ServerSourcesAreReadOnce) {
    const auto list = dir / "servers.txt";
    // Of these five lines only the first and last name servers; the comment, the blank line and
    // the malformed line are skipped, hence "2 servers" in the log.
    test::writeFile(list, "10.0.0.1:4661\n# a comment\n\nnot a server\nexample.invalid:4242\n");
    Network& network =
        start({{"ed2k-server", "10.9.9.9:1, bad:port:x ,10.9.9.8:2"}, {"ed2k-server-list", list.string()}});
    // Servers from the option come first, in the given order, then those from the file; the host
    // name is kept as written.
    EXPECT_EQ(serverKeys(network), (std::vector<std::string>{"10.9.9.9:1", "10.9.9.8:2", "10.0.0.1:4661",
                                                             "example.invalid:4242"}));
    EXPECT_TRUE(log.has("ED2K: 2 servers from " + list.string()));
    EXPECT_TRUE(log.hasPrefix("ED2K: ignoring server bad:port:x: "));

    // A download naming the same sources adds nothing, even after the file changed.
    test::writeFile(list, "10.0.0.2:4661\n");
    // Both sources were read before, so neither the server nor the rewritten file adds anything.
    network.addSources("10.9.9.9:1", list.string(), "");
    EXPECT_EQ(serverKeys(network).size(), 4u);
    // An unreadable list file is only logged.
    network.addSources("", (dir / "missing.met").string(), "");
    EXPECT_TRUE(log.has("ED2K: cannot read the server list " + (dir / "missing.met").string()));
}

TEST_F(NetworkTest, PublicAddress) {
    Network& network = start();
    const std::uint32_t address = 0x0A01A8C0;  // 192.168.1.10
    network.setPublicAddress(0);
    network.setPublicAddress(0x0100007F);
    network.setPublicAddress(0xFFFFFFFF);  // broadcast
    network.setPublicAddress(0x010000E0);  // 224.0.0.1
    network.setPublicAddress(0x01000000);  // 0.0.0.1
    EXPECT_FALSE(network.publicAddress());
    network.setPublicAddress(address);
    // Setting the same address a second time must not log it again.
    network.setPublicAddress(address);
    EXPECT_EQ(network.publicAddress(), address);
    EXPECT_EQ(network.clientId(), address);
    auto messages = log.messages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "ED2K: our public address is 192.168.1.10"), 1);
}

TEST_F(NetworkTest, StopRunsItsCompletionOnceAndAgainAtOnce) {
    Network& network = start();
    int first = 0;
    int second = 0;
    // The completion must have run by the time stop() returns; a stop while already stopping runs
    // its completion at once.
    network.stop([&] { ++first; });
    network.stop([&] { ++second; });
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 1);
    EXPECT_TRUE(network.stopping());
}

TEST_F(NetworkTest, ForgetsClientsNobodyHolds) {
    Network& network = start();
    // Only held keeps its record alive; the result of the next call is discarded at once.
    auto held = network.obtainClient(0x0100000A, 4662, 0);
    network.obtainClient(0x0200000A, 4662, 0);
    // With address 0 the record is found again by 0x42, so the second call returns the same
    // pointer.
    auto low = network.obtainClient(0, 4662, 0x42);
    EXPECT_EQ(low, network.obtainClient(0, 4662, 0x42));
    EXPECT_EQ(network.clients().size(), 3u);
    low.reset();
    // A tick forgets every record that only the hub still holds, leaving just held.
    network.tick(0);
    ASSERT_EQ(network.clients().size(), 1u);
    EXPECT_EQ(network.clients().begin()->second, held);
}

TEST_F(NetworkTest, MergesClientRecordsOnlyWhenHashAndAddressAgree) {
    Network& network = start();
    const std::string hash(16, 'h');
    auto known = network.obtainClient(0x0100000A, 4662, 0);
    known->userHash = hash;

    // merged says whether adoptClient must hand back the known record instead of the fresh one.
    struct Case {
        const char* name;
        std::uint32_t address;
        std::uint16_t port;
        std::string hash;
        bool merged;
    };
    const Case cases[] = {
        {"same hash, same address", 0x0100000A, 5000, hash, true},
        {"same hash, another address", 0x0200000A, 4662, hash, false},
        {"same address and port, another hash", 0x0100000A, 4662, std::string(16, 'x'), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fresh record is not filed in the hub; adoptClient returns the record the caller
        // should keep.
        auto fresh = std::make_shared<Client>(network, c.address, c.port);
        fresh->userHash = c.hash;
        auto adopted = network.adoptClient(fresh);
        EXPECT_EQ(adopted == known, c.merged);
    }
    // A record without a hash at the same address and port is this peer.
    auto source = network.obtainClient(0x0300000A, 4662, 0);
    auto greeted = std::make_shared<Client>(network, 0x0300000A, 4662);
    greeted->userHash = std::string(16, 'g');
    EXPECT_EQ(network.adoptClient(greeted), source);
    EXPECT_EQ(source->userHash, greeted->userHash);
}

// An incoming peer is greeted and filed under its address and announced
// port: as a new record, or as the record the hub already held for that
// source, which takes the session over. Only a session with file business
// counts among the connections that outgoing connects draw on; the others
// are idle ones. When the peer leaves, the session ends.
TEST_F(NetworkTest, RoutesAnIncomingPeerToItsClientRecord) {
    Network& network = start();
    const std::uint32_t loopback = 0x0100007F;
    test::FakeDownload download{test::testHash('r'), 5'000'000, "r.bin"};
    // Registering the download lets a record attached to it count as one of our sources.
    network.registerTask(download);
    struct Case {
        const char* name;
        std::uint16_t announcedPort;
        bool knownSource;
        bool ourSource;
    };
    const Case cases[] = {
        {"a peer the hub did not know", 4999, false, false},
        {"a record the hub already held", 5001, true, false},
        {"a source of one of our downloads", 5003, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::shared_ptr<Client> known;
        if (c.knownSource) known = network.obtainClient(loopback, c.announcedPort, 0);
        // Attaching the download gives this session file business, so it must be counted rather
        // than idle.
        if (c.ourSource) known->attachTask(&download, 0);
        tcp::socket socket(engine->io());
        socket.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), network.tcpPort()));
        auto peer = std::make_shared<Connection>(std::move(socket));
        // The hash letter follows the announced port: 4999 % 7 = 1 gives 'B', 5001 gives 'D', 5003
        // gives 'F', so each case greets with a new hash.
        const std::string peerHash(16, static_cast<char>('A' + c.announcedPort % 7));
        Capabilities caps;
        caps.udpPort = 4672;
        // The hello announces the port the record is filed under and UDP port 4672, which the
        // record must take over.
        peer->send(0xE3, 0x01,
                   helloPayload(peerHash, loopback, c.announcedPort, Endpoint{"0.0.0.0", 0, 0, {}}, "peer",
                                caps, true));
        // The read runs as a task on the engine's loop, which is driven until the answer arrives.
        auto answer = test::spawn(engine->io(), peer->readPacket());
        ASSERT_TRUE(test::runLoopUntil(engine->io(), [&] { return answer->done(); }));
        ASSERT_FALSE(answer->error);
        EXPECT_EQ(answer->value->opcode, 0x4C);
        Capabilities ours = Capabilities::unknown();
        // Parsing the answer as a hello shows the hub introduced itself with its own user hash.
        ASSERT_TRUE(parseHello(ours, answer->value->payload, 0));
        EXPECT_EQ(ours.userHash, network.userHash());

        // The record is found by address and announced port, not by the socket's source port.
        auto it = network.clients().find({loopback, c.announcedPort});
        ASSERT_NE(it, network.clients().end());
        auto client = it->second;
        if (known) {
            EXPECT_EQ(client, known);
        }
        EXPECT_EQ(client->userHash, peerHash);
        EXPECT_EQ(client->udpPort, 4672);
        EXPECT_TRUE(client->hasConnection());
        // The session is counted or idle once the hello is through.
        ASSERT_TRUE(test::runLoopUntil(engine->io(), [&] {
            // Waits until the finished hello has put the session in exactly one place: counted or
            // idle.
            return network.connectionCount() + static_cast<std::int32_t>(network.idleSessions().size()) == 1;
        }));
        EXPECT_EQ(network.connectionCount(), c.ourSource ? 1 : 0);
        EXPECT_EQ(network.idleSessions().size(), c.ourSource ? 0u : 1u);

        peer->close();
        ASSERT_TRUE(test::runLoopUntil(engine->io(), [&] { return !client->hasConnection(); }));
        EXPECT_EQ(network.connectionCount(), 0);
        EXPECT_EQ(network.idleSessions().size(), 0u);
        // Detaches the download from the record before the next case and before unregisterTask.
        if (c.ourSource) known->dropDownload();
    }
    network.unregisterTask(download);
}

// Peers that say hello and then nothing about any file hold no place in the
// budget of outgoing connects: at most that many of them are kept, the
// oldest closed to make room, and one address has only a few sessions.
TEST_F(NetworkTest, GreetedStrangersStayOutOfTheBudget) {
    // A limit of two also caps how many idle strangers are kept.
    Network& network = start({{"ed2k-max-connections", "2"}});
    struct Stranger {
        std::shared_ptr<Connection> connection;
        std::shared_ptr<test::Outcome<Packet>> answer;
    };
    int n = 0;
    auto greet = [&](const char* from) {
        tcp::socket socket(engine->io());
        socket.open(tcp::v4());
        // Binding to a distinct loopback source address makes each stranger a different address
        // for the hub.
        socket.bind(tcp::endpoint(asio::ip::make_address_v4(from), 0));
        socket.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), network.tcpPort()));
        Stranger stranger{std::make_shared<Connection>(std::move(socket)), nullptr};
        ++n;
        stranger.connection->send(
            0xE3, 0x01,
            helloPayload(std::string(16, static_cast<char>('a' + n)), 0, static_cast<std::uint16_t>(6000 + n),
                         Endpoint{"0.0.0.0", 0, 0, {}}, "stranger", Capabilities(), true));
        stranger.answer = test::spawn(engine->io(), stranger.connection->readPacket());
        EXPECT_TRUE(test::runLoopUntil(engine->io(), [&] { return stranger.answer->done(); }));
        return stranger;
    };
    // A session the hub closed shows as the next read ending in an error.
    auto ended = [&](const Stranger& stranger) {
        auto next = test::spawn(engine->io(), stranger.connection->readPacket());
        return test::runLoopUntil(engine->io(), [&] { return next->done(); }) && next->error;
    };
    std::vector<Stranger> strangers;
    for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
        SCOPED_TRACE(from);
        strangers.push_back(greet(from));
        ASSERT_FALSE(strangers.back().answer->error);
        EXPECT_EQ(strangers.back().answer->value->opcode, 0x4C);
        // The idle count goes 1, 2, 2: the third greeting pushes out the oldest instead of growing
        // past the limit.
        EXPECT_EQ(network.idleSessions().size(), std::min<std::size_t>(strangers.size(), 2));
        EXPECT_EQ(network.connectionCount(), 0);
        EXPECT_TRUE(network.canConnect());
    }
    EXPECT_TRUE(ended(strangers[0])) << "the oldest made room";
    EXPECT_TRUE(log.hasPrefix("ED2K: closing the idle connection from 127.0.0.2:"));
    EXPECT_EQ(network.idleSessions().size(), 2u);

    // A fifth session from one address is refused before its hello, with
    // room for it elsewhere.
    engine->options()->set("ed2k-max-connections", "10");
    engine->optionsChanged({"ed2k-max-connections"});
    std::vector<tcp::socket> same;
    for (int i = 0; i < 5; ++i) {
        same.emplace_back(engine->io());
        same.back().connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), network.tcpPort()));
    }
    ASSERT_TRUE(test::runLoopUntil(engine->io(), [&] {
        return log.has("ED2K: refused a connection from 127.0.0.1: too many from that address");
    }));
}

TEST_F(NetworkTest, RefusesIncomingConnectionsBeyondTheLimit) {
    Network& network = start({{"ed2k-max-connections", "1"}});
    // Eleven opens push the count well past the limit of one, so the next accepted socket is over
    // it.
    for (int i = 0; i < 11; ++i) network.connectionOpened();
    tcp::socket peer(engine->io());
    peer.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), network.tcpPort()));
    char byte;
    boost::system::error_code error;
    bool ended = false;
    peer.async_read_some(asio::buffer(&byte, 1), [&](const boost::system::error_code& e, std::size_t) {
        error = e;
        ended = true;
    });
    ASSERT_TRUE(test::runLoopUntil(engine->io(), [&] { return ended; }));
    // The hub closes the socket without sending a byte, which the peer reads as end of file.
    EXPECT_EQ(error, asio::error::eof);
    // Undoes the eleven opens so the counts are balanced again before the network stops.
    for (int i = 0; i < 11; ++i) network.connectionClosed();
}

// Out of descriptors, every accept fails at once however often it is tried:
// the accept loop rests instead of spinning, and takes the waiting
// connections once descriptors are free again.
TEST_F(NetworkTest, AcceptLoopRestsWhileDescriptorsRunOut) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer runtime opens a pipe to check that memory is readable
    // before it checks a dynamic type; with no descriptor left it takes every
    // virtual call for a bad one.
    GTEST_SKIP() << "needs free descriptors under the sanitizers";
#endif
    Network& network = start();
    std::vector<tcp::socket> waiting;
    // These connections are made while descriptors are still free, so they sit waiting to be
    // accepted.
    for (int i = 0; i < 3; ++i) {
        waiting.emplace_back(engine->io());
        waiting.back().connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), network.tcpPort()));
    }
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // Restores the limit even when an ASSERT leaves the test early.
    struct Restore {
        rlimit limit;
        ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
    } restore{saved};
    // The lowest free descriptor number as the limit: no new descriptor at all.
    const int lowestFree = ::dup(0);
    ASSERT_GE(lowestFree, 0);
    ::close(lowestFree);
    rlimit lowered = saved;
    lowered.rlim_cur = static_cast<rlim_t>(lowestFree);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

    std::size_t handlers = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < until) handlers += engine->io().run_one_until(until);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_LT(handlers, 100u) << "the accept loop ran without rest";
    auto messages = log.messages();
    // The shortage is logged once, however many accepts fail.
    EXPECT_EQ(std::count(messages.begin(), messages.end(),
                         "ED2K: out of file descriptors; incoming connections wait"),
              1);

    // The first waiting connection must now be accepted and answered like any other peer.
    auto peer = std::make_shared<Connection>(std::move(waiting.front()));
    Capabilities caps;
    peer->send(0xE3, 0x01,
               helloPayload(std::string(16, 'W'), 0x0100007F, 4999, Endpoint{"0.0.0.0", 0, 0, {}}, "peer",
                            caps, true));
    auto answer = test::spawn(engine->io(), peer->readPacket());
    ASSERT_TRUE(test::runLoopUntil(engine->io(), [&] { return answer->done(); }));
    ASSERT_FALSE(answer->error);
    EXPECT_EQ(answer->value->opcode, 0x4C);
    peer->close();
}

// Strangers that connect and then drip one packet hold a handshake slot
// each, up to the connection limit, and none of the connections that
// outgoing connects draw on; those beyond the slots are closed at once.
TEST_F(NetworkTest, StrangersLeaveRoomForOutgoingConnects) {
    // A limit of three gives three handshake slots.
    Network& network = start({{"ed2k-max-connections", "3"}});
    constexpr int kStrangers = 8;
    std::vector<std::unique_ptr<tcp::socket>> strangers;
    int ended = 0;
    char sink[64];
    for (int i = 0; i < kStrangers; ++i) {
        auto socket = std::make_unique<tcp::socket>(engine->io());
        socket->connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), network.tcpPort()));
        // A packet announcing 1 MB, and its first byte.
        const std::string start = std::string("\xE3", 1) + le32(1'000'001) +
                                  std::string(
                                      "\x46"
                                      "x",
                                      2);
        // Only the header and one byte are sent, so the hub waits for the rest of the announced
        // packet.
        asio::write(*socket, asio::buffer(start));
        socket->async_read_some(asio::buffer(sink), [&](const boost::system::error_code& error, std::size_t) {
            // Counts sockets the hub has closed.
            if (error) ++ended;
        });
        strangers.push_back(std::move(socket));
    }
    // With three slots held, the other 8 - 3 = 5 must be closed.
    ASSERT_TRUE(test::runLoopUntil(engine->io(), [&] { return ended == kStrangers - 3; }));
    EXPECT_EQ(network.connectionCount(), 0);
    EXPECT_TRUE(network.canConnect());
    // None of them said hello, so no client record exists.
    EXPECT_EQ(network.clients().size(), 0u);
}

TEST_F(NetworkTest, OptionChangesReachTheNetwork) {
    Network& network = start();
    engine->options()->set("ed2k-upload-slots", "9");
    engine->options()->set("max-overall-upload-limit", "100K");
    engine->optionsChanged({"ed2k-upload-slots", "max-overall-upload-limit"});
    EXPECT_EQ(network.uploadQueue().slots(), 9);
    // "100K" is read as 100 × 1024 = 102400.
    EXPECT_EQ(network.uploadLimiter().rate, 102400);
}

}  // namespace
}  // namespace quarn::ed2k
