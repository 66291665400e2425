/*
 * Tests the eD2k download client against a scripted peer on loopback. Each test builds a seeded
 * random file, hashes its parts with MD4, starts a peer serving it, and opens a sink download
 * whose sole source is that peer. It then drives the engine's I/O loop until a condition holds.
 * Cases cover the orders a peer may answer in, partial part availability, faults and their retry
 * delays, queueing and reasks by datagram or TCP, UDP answers, sources a peer sends, firewall
 * acknowledgements, low-ID handling and connect backoff. The fixture keeps one engine per test,
 * while start builds a fresh peer and sink each time it is called.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/ip/udp.hpp>
#include <random>

#include "core/Engine.h"
#include "core/Options.h"
#include "ed2k/Client.h"
#include "ed2k/Md4.h"
#include "ed2k/Network.h"
#include "support/Ed2kServer.h"
#include "support/LogCapture.h"
#include "support/RunLoop.h"
#include "support/ScriptedPeer.h"
#include "support/SinkDownload.h"
#include "support/TempDir.h"

namespace quarn::ed2k {
namespace {

namespace asio = boost::asio;

// Fills each byte from the low eight bits of one 32-bit draw, so a given seed gives the same bytes
// on every run.
std::string randomFile(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string out(size, '\0');
    for (auto& c : out) c = static_cast<char>(random());
    return out;
}

// Matches a substring in any captured message so far; the capture keeps growing within a test, so
// a looped case must wait for text that earlier cases did not log.
bool loggedContaining(const test::LogCapture& log, const std::string& text) {
    auto messages = log.messages();
    return std::any_of(messages.begin(), messages.end(),
                       [&](const std::string& m) { return m.find(text) != std::string::npos; });
}

// One download from one scripted peer over loopback, through the real
// client, its session and the real part map.
class ClientTest : public ::testing::Test {
protected:
    // Runs after every member is built, so the temp dir already exists when the engine takes its
    // path; network points into the engine and owns nothing.
    ClientTest() {
        engine = std::make_unique<Engine>(test::ed2kOptions(dir.path().string()));
        network = &engine->ed2kNetwork();
    }
    // Drops peer and sink before stopping the network, so their sockets and sources go while the
    // engine is still alive; the engine itself is destroyed later as a member.
    ~ClientTest() override {
        peer.reset();
        sink.reset();
        network->stop([] {});
    }

    // Seeds the file with its own size, so two starts of equal size serve identical bytes and the
    // same hash; the new peer and sink replace those of an earlier call.
    void start(std::size_t size, test::PeerScript script) {
        file = randomFile(size, static_cast<unsigned>(size));
        std::vector<std::string> hashes;
        // Hashes each kPartSize slice; e.g. kPartSize + 300000 bytes gives two slices, the second
        // 300000 bytes long.
        for (std::int64_t at = 0; at < static_cast<std::int64_t>(size); at += kPartSize)
            hashes.push_back(md4(std::string_view(file).substr(at, kPartSize)));
        // A one-part file's hash is its only part hash; more parts are combined into one file
        // hash.
        hash = hashes.size() == 1 ? hashes[0] : fileHashFromParts(hashes);
        peer = std::make_unique<test::ScriptedPeer>(engine->io(), file, hash, hashes, std::move(script));
        sink = std::make_unique<test::SinkDownload>(*network, hash, size, "f.bin");
        // The sink must end up with exactly one peer, since client() reads the first of them.
        sink->addSource(Endpoint{"127.0.0.1", peer->port(), 0, {}}, 0, {}, 0);
        ASSERT_EQ(sink->peerCount(), 1u);
    }
    Client& client() { return *sink->sources.peers().front(); }
    // Waits at most 20 s by default; callers assert the result, so a timeout fails the test
    // instead of hanging it.
    bool runUntil(const std::function<bool()>& condition,
                  std::chrono::milliseconds bound = std::chrono::seconds(20)) {
        return test::runLoopUntil(engine->io(), condition, bound);
    }
    // Requires the connection to be gone as well, so later checks see the schedule the client set
    // once the session ended.
    bool settledIn(Client::State state) {
        return runUntil([&] { return client().state == state && !client().hasConnection(); });
    }

    // Captures down to Debug level, so the substring checks also see debug lines.
    test::LogCapture log{log::Level::Debug};
    // Declared before engine, so the directory outlives the engine in destruction.
    test::TempDir dir;
    std::unique_ptr<Engine> engine;
    Network* network = nullptr;
    std::string file;
    std::string hash;
    std::unique_ptr<test::ScriptedPeer> peer;
    std::unique_ptr<test::SinkDownload> sink;
};

struct Order {
    const char* name;
    std::size_t size;
    test::PeerScript script;
};

TEST_F(ClientTest, FetchesTheFileInEveryOrderAPeerMayAnswer) {
    // Three whole blocks plus 777 bytes leaves a short last block within a single part.
    const std::size_t small = 3 * kBlockSize + 777;
    test::PeerScript classic;
    const Order orders[] = {
        {"name, then status", small, classic},
        {"status, then name", small, {.statusFirst = true}},
        {"a one-part file named only", small, {.nameOnly = true}},
        {"multipacket answer", small, {.multipacket = true}},
        {"multipacket answer without status", small, {.multipacket = true, .nameOnly = true}},
        {"packed blocks", small, {.packed = true}},
        {"packed blocks in many packets", small, {.packed = true, .chunk = 700}},
        {"data nobody asked for", small, {.unasked = true}},
        {"one large packet per block", small, {.chunk = kBlockSize}},
        {"two parts with a hash set", static_cast<std::size_t>(kPartSize) + 300'000, {.multipacket = true}},
    };
    for (const auto& order : orders) {
        SCOPED_TRACE(order.name);
        start(order.size, order.script);
        // Every order must deliver the whole file byte for byte, with no corrupt part and every
        // part verified.
        ASSERT_TRUE(runUntil([&] { return sink->written(); }));
        EXPECT_TRUE(sink->data == file);
        EXPECT_EQ(sink->corruptParts, 0u);
        EXPECT_TRUE(
            std::all_of(sink->parts.verified.begin(), sink->parts.verified.end(), [](bool v) { return v; }));
        // With nothing left the client cancels and lets the session go.
        EXPECT_TRUE(settledIn(Client::State::NoNeededParts));
        EXPECT_TRUE(runUntil([&] { return peer->closedByOther(); }));
        EXPECT_TRUE(sink->parts.requests.empty());
        // The pair 0xE3, 0x51 must reach the peer exactly when the file spans more than one part,
        // i.e. only for the last order.
        EXPECT_EQ(peer->receivedAny(0xE3, 0x51), order.size > static_cast<std::size_t>(kPartSize));
        // Each write stays inside one block: at most kBlockSize long, with its first and last byte
        // in the same block; e.g. 0 to kBlockSize puts both ends in block 0.
        for (const auto& [begin, end] : sink->writes)
            EXPECT_TRUE(end - begin <= kBlockSize && begin / kBlockSize == (end - 1) / kBlockSize)
                << begin << "-" << end;
    }
}

TEST_F(ClientTest, TakesOnlyThePartsThePeerHas) {
    // The peer claims only the second of two parts, so only bytes from kPartSize onward arrive and
    // verify, and the file is never written whole.
    start(static_cast<std::size_t>(kPartSize) + 50'000, {.parts = {false, true}});
    ASSERT_TRUE(settledIn(Client::State::NoNeededParts));
    EXPECT_FALSE(sink->written());
    EXPECT_EQ(sink->parts.verified, (std::vector<bool>{false, true}));
    EXPECT_TRUE(sink->data.substr(kPartSize) == file.substr(kPartSize));
    EXPECT_EQ(client().peerParts, (std::vector<bool>{false, true}));
}

struct Fault {
    const char* name;
    test::PeerScript script;
    Client::State state;
    bool connected;
    std::string logged;
    // The expected gap in seconds between the moment the fault settles and the client's next
    // action.
    std::int64_t retrySeconds;
};

TEST_F(ClientTest, EndsOrKeepsTheSessionAsThePeerMisbehaves) {
    const Fault faults[] = {
        {"closes mid-block", {.closeAfter = 50'000}, Client::State::Idle, false, "disconnected (", 30},
        {"never grants a slot", {.queueRank = 7}, Client::State::Queued, false, ": queued", 1740},
        {"does not have the file",
         {.noFile = true},
         Client::State::NoFile,
         false,
         "does not have the file",
         3600},
        {"status of the wrong size",
         {.parts = {true, true, true}},
         Client::State::Idle,
         false,
         "(File status of the wrong size)",
         120},
        {"a part whose range and data differ",
         {.badRange = true},
         Client::State::Idle,
         false,
         "(Bad part range)",
         30},
        {"ends the slot", {.outOfPartsAfter = 1}, Client::State::Queued, true, "ended our upload slot", 1740},
        {"has no part we need",
         {.parts = {false}},
         Client::State::NoNeededParts,
         false,
         "has no part we need",
         600},
    };
    for (const auto& fault : faults) {
        SCOPED_TRACE(fault.name);
        // Two blocks plus 10 bytes is one part, so a status listing three parts is of the wrong
        // size.
        start(kBlockSize * 2 + 10, fault.script);
        const std::int64_t before = steadyNow();
        ASSERT_TRUE(runUntil([&] {
            return loggedContaining(log, fault.logged) && client().state == fault.state &&
                   client().hasConnection() == fault.connected;
        }));
        const std::int64_t after = steadyNow();
        // The bounds bracket the moment the client scheduled its retry; e.g. a peer that never
        // grants a slot must be asked again after 1740 s.
        EXPECT_GE(client().nextAction, before + fault.retrySeconds * kSecond);
        EXPECT_LE(client().nextAction, after + fault.retrySeconds * kSecond);
        // Blocks out on request go back to the pool whatever happened.
        EXPECT_TRUE(sink->parts.requests.empty());
        EXPECT_FALSE(sink->written());
    }
}

TEST_F(ClientTest, QueuedPeerIsAskedAgainLater) {
    start(kBlockSize, {.queueRank = 3});
    ASSERT_TRUE(settledIn(Client::State::Queued));
    EXPECT_EQ(client().queueRank, 3);
    EXPECT_EQ(client().failures, 0);
    // Before its time nothing happens; then the client calls again and asks
    // for the file on the new session.
    client().tick(client().nextAction - kSecond);
    EXPECT_FALSE(client().connecting);
    // Clearing the rank lets the scripted peer grant the slot on the next session, which is the
    // second connection counted below.
    peer->script().queueRank.reset();
    client().tick(client().nextAction + kSecond);
    ASSERT_TRUE(runUntil([&] { return sink->written(); }));
    EXPECT_EQ(peer->connections(), 2u);
    EXPECT_TRUE(sink->data == file);
}

TEST_F(ClientTest, QueuedPeerIsAskedByDatagramAndOverTcpWithoutAnAnswer) {
    // A UDP socket on a free loopback port receives the reask; its port goes into the script
    // together with UDP version 4.
    asio::ip::udp::socket udp(engine->io(),
                              asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    start(kBlockSize, {.queueRank = 3, .udpVersion = 4, .udpPort = udp.local_endpoint().port()});
    ASSERT_TRUE(settledIn(Client::State::Queued));
    std::string datagram(512, '\0');
    std::size_t length = 0;
    udp.async_receive(asio::buffer(datagram),
                      [&](const boost::system::error_code&, std::size_t n) { length = n; });
    // Ticking one second past nextAction sends the reask by datagram instead of connecting.
    const std::int64_t due = client().nextAction + kSecond;
    client().tick(due);
    ASSERT_TRUE(runUntil([&] { return length > 0; }));
    datagram.resize(length);
    ReaskPing ping;
    // The first two bytes must be 0xC5 and 0x90, and the rest must parse as a reask ping naming
    // this file.
    ASSERT_EQ(datagram.substr(0, 2), "\xC5\x90");
    ASSERT_TRUE(parseReaskPing(ping, datagram.substr(2)));
    EXPECT_EQ(ping.hash, hash);
    EXPECT_EQ(client().reaskSent, due);
    // No answer: a later tick within 30 s waits, one after it asks over TCP.
    client().tick(due + 20 * kSecond);
    EXPECT_FALSE(client().connecting);
    peer->script().noFile = true;
    client().tick(due + 31 * kSecond);
    ASSERT_TRUE(settledIn(Client::State::NoFile));
    EXPECT_EQ(peer->connections(), 2u);
    EXPECT_EQ(client().reaskSent, 0);
}

TEST_F(ClientTest, UdpAnswersMoveAQueuedPeer) {
    start(kBlockSize, {.queueRank = 3});
    ASSERT_TRUE(settledIn(Client::State::Queued));
    // An answer of 0x91 carrying rank 12 updates the rank; 0x93 leaves the peer queued; 0x92 moves
    // it to NoFile.
    client().handleUdp(0x91, reaskAckPayload({}, 12));
    EXPECT_EQ(client().queueRank, 12);
    client().handleUdp(0x93, {});
    EXPECT_EQ(client().state, Client::State::Queued);
    client().handleUdp(0x92, {});
    EXPECT_EQ(client().state, Client::State::NoFile);
}

TEST_F(ClientTest, SlotGrantedToAStoppedDownloadIsCancelled) {
    start(kBlockSize * 4, {.outOfPartsAfter = 1});
    ASSERT_TRUE(runUntil([&] { return client().state == Client::State::Queued; }));
    ASSERT_TRUE(client().hasConnection());
    // The download is stopped just before the peer sends 0xE3, 0x55; counting 0xE3, 0x56
    // beforehand makes the wait see only the answer to this grant.
    sink->downloading = false;
    const auto cancels = std::count(peer->received().begin(), peer->received().end(),
                                    std::make_pair<std::uint8_t, std::uint8_t>(0xE3, 0x56));
    peer->send(0xE3, 0x55, {});
    ASSERT_TRUE(runUntil([&] {
        return std::count(peer->received().begin(), peer->received().end(),
                          std::make_pair<std::uint8_t, std::uint8_t>(0xE3, 0x56)) > cancels;
    }));
    EXPECT_EQ(client().state, Client::State::Queued);
}

TEST_F(ClientTest, SourcesFromAPeerAreCheckedBeforeTheyJoin) {
    auto entry = [](const std::string& host, std::uint16_t port) {
        SourceEntry e;
        e.client = Endpoint{host, port, 0, {}};
        // The user hash repeats the low byte of the port sixteen times, so each entry differs.
        e.userHash = std::string(16, static_cast<char>(port));
        return e;
    };
    start(kBlockSize,
          {.queueRank = 1,
           .sources = {entry("127.0.0.2", 1), entry("224.0.0.1", 4662), entry("255.255.255.255", 4662),
                       entry("0.0.0.9", 4662), entry("127.0.0.3", 0)}});
    ASSERT_TRUE(runUntil([&] { return loggedContaining(log, "sent 5 sources"); }));
    std::vector<std::string> joined;
    for (const auto& p : sink->sources.peers()) joined.push_back(p->describe());
    EXPECT_EQ(joined, (std::vector<std::string>{fmt::format("127.0.0.1:{}", peer->port()), "127.0.0.2:1"}));
    EXPECT_EQ(sink->sources.peers()[1]->origin, 3);
}

TEST_F(ClientTest, FirewallCheckIsAcknowledgedOnAGreetedSession) {
    struct Case {
        const char* name;
        test::PeerScript script;
        bool connected;
    };
    // With the slot ended the session stays open and the ack goes on it; a peer that queued us and
    // hung up takes a second connection to carry 0xC5, 0xA8.
    const Case cases[] = {
        {"on the open session", {.outOfPartsAfter = 1}, true},
        {"over a new session", {.queueRank = 2}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start(kBlockSize * 4, c.script);
        ASSERT_TRUE(runUntil([&] {
            return client().state == Client::State::Queued && client().hasConnection() == c.connected;
        }));
        client().acknowledgeFirewallCheck();
        ASSERT_TRUE(runUntil([&] { return peer->receivedAny(0xC5, 0xA8); }));
        EXPECT_EQ(peer->connections(), c.connected ? 1u : 2u);
        EXPECT_FALSE(client().firewallAckPending);
    }
}

// A client firewalled in Kad without a server says "low ID 1" in its hello.
// A peer we reached at its address takes connections there all the same, and
// one offered again at its address is asked there: waiting for a server
// callback that no server can make would leave the source unused for good.
TEST_F(ClientTest, APeerReachedOrOfferedAtItsAddressIsNotTakenForALowId) {
    // The peer says client ID 1 in its hello and closes after one block; since the client reached
    // it at its address, it must stay a high-ID source and be called again directly.
    start(kBlockSize * 4, {.closeAfter = kBlockSize, .clientId = 1});
    ASSERT_TRUE(runUntil([&] { return peer->connections() == 1 && !client().hasConnection(); }));
    EXPECT_FALSE(client().isLowId());
    client().nextAction = 0;
    client().contact();
    EXPECT_EQ(client().state, Client::State::Connecting);
    ASSERT_TRUE(runUntil([&] { return peer->connections() == 2; }));

    // As an incoming hello of a firewalled moment leaves it, then offered again.
    ASSERT_TRUE(runUntil([&] { return !client().hasConnection() && !client().connecting; }));
    // Sets the low ID by hand, then offers the same endpoint again; the source must still count as
    // high ID and be described by address and port.
    client().clientId = 1;
    sink->addSource(Endpoint{"127.0.0.1", peer->port(), 0, {}}, 0, {}, 0);
    EXPECT_FALSE(client().isLowId());
    EXPECT_EQ(client().describe(), fmt::format("127.0.0.1:{}", peer->port()));
}

TEST_F(ClientTest, FailedConnectsBackOffUpToHalfAnHour) {
    start(kBlockSize, {});
    const std::uint16_t closed = peer->port();
    peer.reset();  // nothing listens there any more
    // The new sink's only source is the port nobody listens on any more, so every contact fails.
    sink = std::make_unique<test::SinkDownload>(*network, hash, kBlockSize, "f.bin");
    sink->addSource(Endpoint{"127.0.0.1", closed, 0, {}}, 0, {}, 0);
    // Each failure doubles the delay up to a 1800 s cap: 120, 240, 480, 960, then 1920 capped to
    // 1800, and 1800 again.
    const std::int64_t expected[] = {120, 240, 480, 960, 1800, 1800};
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(i);
        client().contact();
        ASSERT_EQ(client().state, Client::State::Connecting);
        const std::int64_t before = steadyNow();
        ASSERT_TRUE(runUntil([&] { return client().state == Client::State::Idle && !client().connecting; }));
        EXPECT_EQ(client().failures, static_cast<std::int32_t>(i + 1));
        EXPECT_GE(client().nextAction, before + expected[i] * kSecond);
        EXPECT_LE(client().nextAction, steadyNow() + expected[i] * kSecond);
    }
    // The upkeep lets the peer go after six failures in a row.
    sink->sources.upkeep(steadyNow());
    EXPECT_EQ(sink->peerCount(), 0u);
}

}  // namespace
}  // namespace quarn::ed2k
