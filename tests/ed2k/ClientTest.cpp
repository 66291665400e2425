#include <gtest/gtest.h>

#include <algorithm>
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

constexpr std::int64_t kSecond = 1'000'000'000;

std::string randomFile(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string out(size, '\0');
    for (auto& c : out) c = static_cast<char>(random());
    return out;
}

std::int64_t steadyNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool loggedContaining(const test::LogCapture& log, const std::string& text) {
    auto messages = log.messages();
    return std::any_of(messages.begin(), messages.end(),
                       [&](const std::string& m) { return m.find(text) != std::string::npos; });
}

// One download from one scripted peer over loopback, through the real
// client, its session and the real part map.
class ClientTest : public ::testing::Test {
protected:
    ClientTest() {
        engine = std::make_unique<Engine>(test::ed2kOptions(dir.path().string()));
        network = &engine->ed2kNetwork();
    }
    ~ClientTest() override {
        peer.reset();
        sink.reset();
        network->stop([] {});
    }

    void start(std::size_t size, test::PeerScript script) {
        file = randomFile(size, static_cast<unsigned>(size));
        std::vector<std::string> hashes;
        for (std::int64_t at = 0; at < static_cast<std::int64_t>(size); at += kPartSize)
            hashes.push_back(md4(std::string_view(file).substr(at, kPartSize)));
        hash = hashes.size() == 1 ? hashes[0] : fileHashFromParts(hashes);
        peer = std::make_unique<test::ScriptedPeer>(engine->io(), file, hash, hashes, std::move(script));
        sink = std::make_unique<test::SinkDownload>(*network, hash, size, "f.bin");
        sink->addSource(Endpoint{"127.0.0.1", peer->port(), 0, {}}, 0, {}, 0);
        ASSERT_EQ(sink->peerCount(), 1u);
    }
    Client& client() { return *sink->sources.peers().front(); }
    bool runUntil(const std::function<bool()>& condition,
                  std::chrono::milliseconds bound = std::chrono::seconds(20)) {
        return test::runLoopUntil(engine->io(), condition, bound);
    }
    bool settledIn(Client::State state) {
        return runUntil([&] { return client().state == state && !client().hasConnection(); });
    }

    test::LogCapture log{log::Level::Debug};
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
        ASSERT_TRUE(runUntil([&] { return sink->written(); }));
        EXPECT_TRUE(sink->data == file);
        EXPECT_EQ(sink->corruptParts, 0u);
        EXPECT_TRUE(
            std::all_of(sink->parts.verified.begin(), sink->parts.verified.end(), [](bool v) { return v; }));
        // With nothing left the client cancels and lets the session go.
        EXPECT_TRUE(settledIn(Client::State::NoNeededParts));
        EXPECT_TRUE(runUntil([&] { return peer->closedByOther(); }));
        EXPECT_TRUE(sink->parts.requests.empty());
        EXPECT_EQ(peer->receivedAny(0xE3, 0x51), order.size > static_cast<std::size_t>(kPartSize));
        for (const auto& [begin, end] : sink->writes)
            EXPECT_TRUE(end - begin <= kBlockSize && begin / kBlockSize == (end - 1) / kBlockSize)
                << begin << "-" << end;
    }
}

TEST_F(ClientTest, TakesOnlyThePartsThePeerHas) {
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
        start(kBlockSize * 2 + 10, fault.script);
        const std::int64_t before = steadyNow();
        ASSERT_TRUE(runUntil([&] {
            return loggedContaining(log, fault.logged) && client().state == fault.state &&
                   client().hasConnection() == fault.connected;
        }));
        const std::int64_t after = steadyNow();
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
    peer->script().queueRank.reset();
    client().tick(client().nextAction + kSecond);
    ASSERT_TRUE(runUntil([&] { return sink->written(); }));
    EXPECT_EQ(peer->connections(), 2u);
    EXPECT_TRUE(sink->data == file);
}

TEST_F(ClientTest, UdpAnswersMoveAQueuedPeer) {
    start(kBlockSize, {.queueRank = 3});
    ASSERT_TRUE(settledIn(Client::State::Queued));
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

}  // namespace
}  // namespace quarn::ed2k
