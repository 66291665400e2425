#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "KadFixtures.h"
#include "KadPeer.h"
#include "core/Engine.h"
#include "core/Options.h"
#include "core/Text.h"
#include "ed2k/Bytes.h"
#include "ed2k/Network.h"
#include "ed2k/PeerMessages.h"
#include "ed2k/PeerOpcodes.h"
#include "ed2k/SearchManager.h"
#include "ed2k/SearchQuery.h"
#include "ed2k/StateStore.h"
#include "ed2k/Wire.h"
#include "ed2k/kad/Kad.h"
#include "ed2k/kad/KadId.h"
#include "ed2k/kad/KadMessages.h"
#include "ed2k/kad/KadObfuscation.h"
#include "ed2k/kad/KadSearchPackets.h"
#include "ed2k/kad/KadStateCodec.h"
#include "ed2k/kad/NodesDat.h"
#include "support/Ed2kServer.h"
#include "support/LogCapture.h"
#include "support/NetworkNamespace.h"
#include "support/SpoofedFlood.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

namespace quarn::ed2k {
namespace {

using Peer = test::KadPeer;

std::optional<std::string> find(const std::vector<std::string>& datagrams, std::uint8_t opcode) {
    for (const auto& d : datagrams)
        if (d.size() >= 2 && static_cast<std::uint8_t>(d[1]) == opcode) return d;
    return std::nullopt;
}

class KadNodeTest : public ::testing::Test {
protected:
    ~KadNodeTest() override { stop(); }

    void start() {
        engine = std::make_unique<Engine>(test::ed2kOptions(dir.path().string()));
        network = &engine->ed2kNetwork();
    }
    void stop() {
        if (engine && engine->hasEd2kNetwork()) engine->ed2kNetwork().stop([] {});
        engine.reset();
        network = nullptr;
    }
    Kad& kad() { return network->kad(); }
    std::vector<std::string> exchange(Peer& peer, std::uint8_t opcode, const std::string& payload) {
        peer.send(network->udpPort(), makeDatagram(kadProtocol, opcode, payload));
        return peer.collect(engine->io());
    }
    // A hello both ways: the node answers, asks back, and our answer verifies us.
    void greet(Peer& peer, std::uint16_t tcpPort = 4662) {
        auto got = exchange(peer, kadOpcode::helloRequest,
                            makeHello(peer.id(), tcpPort, kadVersion, false, false, false));
        ASSERT_TRUE(find(got, kadOpcode::helloResponse));
        ASSERT_TRUE(find(got, kadOpcode::helloRequest)) << "the node verifies a new contact by asking it";
        got = exchange(peer, kadOpcode::helloResponse,
                       makeHello(peer.id(), tcpPort, kadVersion, false, false, false));
        // What our answer set off, such as the firewall request that a fourth
        // verified contact starts, is left for the test to read.
        for (auto& d : got)
            if (static_cast<std::uint8_t>(d[1]) != kadOpcode::helloRequest) peer.putBack(std::move(d));
    }
    // A hello both ways keyed by the node's id, handing it `key`, as a Kad
    // node greets us before it learned the key we give its address.
    void greetKeyed(Peer& peer, std::uint32_t key) {
        const std::string hello = makeDatagram(kadProtocol, kadOpcode::helloRequest,
                                               makeHello(peer.id(), 4662, kadVersion, false, false, false));
        peer.sendKeyed(network->udpPort(), hello, kad().ownId(), key);
        auto got = peer.collect(engine->io(), key);
        ASSERT_TRUE(find(got, kadOpcode::helloResponse));
        ASSERT_TRUE(find(got, kadOpcode::helloRequest));
        peer.sendKeyed(network->udpPort(),
                       makeDatagram(kadProtocol, kadOpcode::helloResponse,
                                    makeHello(peer.id(), 4662, kadVersion, false, false, false)),
                       kad().ownId(), key);
        peer.collect(engine->io(), key);
    }
    // Runs the loop until the node has handled every datagram sent to it so
    // far: on loopback they queue in the order they were sent, and a ping's
    // answer comes after them.
    void settle() {
        Peer marker(nextMarker());
        marker.send(network->udpPort(), makeDatagram(kadProtocol, kadOpcode::ping, ""));
        for (int round = 0; round < 100; ++round)
            if (find(marker.collect(engine->io()), kadOpcode::pong)) return;
        FAIL() << "the node did not answer a ping";
    }
    // The same, for floods: returns as soon as the answer is there.
    bool settleQuickly() {
        Peer marker(nextMarker());
        marker.send(network->udpPort(), makeDatagram(kadProtocol, kadOpcode::ping, ""));
        return test::waitFor(
            [&] {
                engine->io().poll();
                engine->io().restart();
                return marker.receiveNow(kadOpcode::pong);
            },
            std::chrono::seconds(30));
    }
    // A marker address of its own for each settle: requests of one address
    // are answered within a budget.
    std::string nextMarker() {
        const unsigned n = markers++ % 62500;
        return "127.9." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 1);
    }
    // Lets the node forget what senders have asked lately, as it does after
    // a minute, for tests that need one address to ask more than its budget.
    void forgetRequestBudgets() { kad().tick(steadyNow() + 61 * kSecond); }
    void sendFrom(Peer& peer, std::uint8_t opcode, const std::string& payload) {
        peer.send(network->udpPort(), makeDatagram(kadProtocol, opcode, payload));
    }
    std::string status(const char* key) {
        Json object = Json::object();
        network->status(object);
        return object[key].dump();
    }

    test::LogCapture log{log::Level::Debug};
    test::TempDir dir;
    std::unique_ptr<Engine> engine;
    Network* network = nullptr;
    unsigned markers = 0;
};

TEST_F(KadNodeTest, RequestsGetTheirAnswersWithinTheCaps) {
    start();
    Peer peer("127.0.0.1");
    Peer other("127.0.0.2");
    greet(other);
    const std::string target = randomKadId();
    struct Case {
        const char* name;
        std::uint8_t opcode;
        std::string payload;
        std::optional<std::uint8_t> answer;
        std::size_t maxSize;
    };
    const Case cases[] = {
        {"bootstrap", kadOpcode::bootstrapRequest, "", kadOpcode::bootstrapResponse, 1200},
        {"second bootstrap within 10 s", kadOpcode::bootstrapRequest, "", std::nullopt, 0},
        {"ping", kadOpcode::ping, "", kadOpcode::pong, 4},
        {"kademlia to another id", kadOpcode::kademliaRequest, makeKadRequest(31, target, randomKadId()),
         std::nullopt, 0},
        {"kademlia asking 31", kadOpcode::kademliaRequest, makeKadRequest(31, target, kad().ownId()),
         kadOpcode::kademliaResponse, 2 + 16 + 1 + 11 * 25},
        {"unsolicited bootstrap answer", kadOpcode::bootstrapResponse,
         makeBootstrapResponse(peer.id(), 4662, 8, {}), std::nullopt, 0},
        {"unsolicited hello answer", kadOpcode::helloResponse,
         makeHello(peer.id(), 4662, 8, false, false, false), std::nullopt, 0},
        {"unsolicited kademlia answer", kadOpcode::kademliaResponse, makeKadResponse(target, {}),
         std::nullopt, 0},
        {"unsolicited publish answer", kadOpcode::publishResponse, makePublishResponse(target, 1),
         std::nullopt, 0},
        {"source search nobody published", kadOpcode::sourceSearchRequest,
         makeKadSourceSearchRequest(target, 0, 1000), std::nullopt, 0},
        {"firewall request", kadOpcode::firewallRequest, makeFirewallRequest(4662, std::string(16, 'u'), 1),
         kadOpcode::firewallResponse, 2 + 4 + 2},
        {"firewall answer never asked for", kadOpcode::firewallResponse, makeFirewallResponse("198.51.100.7"),
         std::nullopt, 0},
        {"hello", kadOpcode::helloRequest, makeHello(peer.id(), 4662, 8, false, false, false),
         kadOpcode::helloResponse, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = exchange(peer, c.opcode, c.payload);
        if (!c.answer) {
            // A hello request of the node's own is all it may send unasked.
            for (const auto& d : got) EXPECT_EQ(static_cast<std::uint8_t>(d[1]), kadOpcode::helloRequest);
            continue;
        }
        auto answer = find(got, *c.answer);
        ASSERT_TRUE(answer);
        EXPECT_LE(answer->size(), c.maxSize);
    }
    EXPECT_TRUE(network->clients().empty()) << "a stranger's firewall request opened a connection";
    EXPECT_EQ(status("kadObservedAddressCount"), "\"0\"");
    // Contacts are verified only by answering: the hello sender is in the table, unverified.
    EXPECT_EQ(kad().table().closest(kad().ownId(), 0, false).size(), 1u);
    EXPECT_EQ(kad().table().contactCount(), 2u);
}

std::uint32_t addressValue(const std::string& text) {
    return ntohl(inet_addr(text.c_str()));
}

// A private network where answers to 10.211.0.0/16 wait for a gateway that
// never answers ARP, and hold the sender's send buffer meanwhile. One
// neighbour, not one for each address: the kernel's neighbour table is shared
// by every network namespace on the machine, and a thousand unanswered
// entries would leave none for other tests' new neighbours.
constexpr const char* kUnreachableRoute =
    "ip link set lo up && ip link add kf0 type veth peer name kf1 && "
    "ip addr add 10.210.0.1/24 dev kf0 && ip link set kf0 up && ip link set kf1 up && "
    "ip route add 10.211.0.0/16 via 10.210.0.5";

std::size_t savedContacts(const KadState& state) {
    std::size_t count = 0;
    for (const auto& bucket : state.buckets) count += bucket.live.size() + bucket.replacements.size();
    return count;
}

// Datagrams whose source anybody can fake, sent by a raw sender on the
// address of a victim, of a contact or of a peer the node asked. None may
// move the node, and none may make it hold or send more than its bounds.
TEST_F(KadNodeTest, SpoofedDatagramsMoveNothing) {
    Endpoint self;
    self.port = 4662;
    auto publish = [&](Peer& from, const std::string& target) {
        sendFrom(from, kadOpcode::publishSourceRequest,
                 makeKadPublishSourceRequest(target, self, randomKadId(), 1000, 4672, 0));
    };
    auto hello = [&](Peer& from) {
        sendFrom(from, kadOpcode::helloRequest, makeHello(from.id(), 4662, kadVersion, false, false, false));
    };
    struct Case {
        const char* name;
        std::function<void()> run;
    };
    const Case cases[] = {
        {"a plain firewall acknowledgement from a peer asked in the check",
         [&] {
             std::vector<std::unique_ptr<Peer>> peers;
             for (int i = 0; i < 4; ++i) {
                 peers.push_back(std::make_unique<Peer>("127.0.2." + std::to_string(i + 1)));
                 greet(*peers.back());
             }
             Peer& asked = *peers[0];
             bool wasAsked = false;
             for (int round = 0; round < 30 && !wasAsked; ++round)
                 wasAsked = find(asked.collect(engine->io()), kadOpcode::firewallRequest).has_value();
             ASSERT_TRUE(wasAsked);
             exchange(asked, kadOpcode::firewallAck, "");
             EXPECT_TRUE(kad().firewalled()) << "a datagram anybody can send confirmed the port";
             EXPECT_FALSE(log.has("ED2K: Kad reports our TCP port open"));
             asked.sendProven(network->udpPort(), makeDatagram(kadProtocol, kadOpcode::firewallAck, ""));
             asked.collect(engine->io());
             EXPECT_FALSE(kad().firewalled()) << "the asked peer's own acknowledgement";
         }},
        {"source searches from senders that have not proved their address",
         [&] {
             const std::string target = randomKadId();
             std::vector<std::unique_ptr<Peer>> publishers;
             for (int i = 0; i < 60; ++i) {
                 publishers.push_back(std::make_unique<Peer>("127.0.1." + std::to_string(i + 1)));
                 publish(*publishers.back(), target);
             }
             settle();
             ASSERT_EQ(kad().sources().count(target), 60u);
             const std::string request = makeKadSourceSearchRequest(target, 0, 1000);
             struct Answer {
                 std::size_t datagrams = 0, bytes = 0, entries = 0;
             };
             auto answerOf = [](const std::vector<std::string>& got) {
                 Answer answer;
                 for (const auto& d : got) {
                     if (static_cast<std::uint8_t>(d[1]) != kadOpcode::searchResponse) continue;
                     ++answer.datagrams;
                     answer.bytes += d.size();
                     KadSearchResponse response;
                     if (parseKadSearchResponse(std::string_view(d).substr(2), response))
                         answer.entries += response.entries.size();
                 }
                 return answer;
             };
             // A victim's address: one datagram, and not again within ten seconds.
             Peer victim("127.0.7.1");
             auto answer = answerOf(exchange(victim, kadOpcode::sourceSearchRequest, request));
             EXPECT_EQ(answer.datagrams, 1u);
             EXPECT_LE(answer.bytes, Kad::maxDatagram);
             EXPECT_EQ(answerOf(exchange(victim, kadOpcode::sourceSearchRequest, request)).datagrams, 0u);
             // A verified contact's address, which anybody can list: the same.
             Peer contact("127.0.7.2");
             greet(contact);
             EXPECT_EQ(answerOf(exchange(contact, kadOpcode::sourceSearchRequest, request)).datagrams, 1u);
             // The contact itself, with the key we gave it: everything, every time.
             for (int i = 0; i < 2; ++i) {
                 contact.sendProven(network->udpPort(),
                                    makeDatagram(kadProtocol, kadOpcode::sourceSearchRequest, request));
                 answer = answerOf(contact.collect(engine->io()));
                 EXPECT_EQ(answer.entries, 60u);
                 EXPECT_GT(answer.datagrams, 1u);
             }
         }},
        {"hellos from more endpoints than the hello record holds",
         [&] {
             const std::size_t senders = Kad::maxHelloRecords + 100;
             for (std::size_t sent = 0; sent < senders;) {
                 std::vector<std::unique_ptr<Peer>> batch;
                 for (int i = 0; i < 100 && sent < senders; ++i, ++sent) {
                     batch.push_back(std::make_unique<Peer>("127.1." + std::to_string(sent / 250) + "." +
                                                            std::to_string(sent % 250 + 1)));
                     hello(*batch.back());
                 }
                 settle();
             }
             EXPECT_EQ(kad().helloRecordCount(), Kad::maxHelloRecords);
             // A full record: one more stranger is answered, not greeted.
             Peer last("127.0.7.3");
             auto hi = makeHello(last.id(), 4662, kadVersion, false, false, false);
             auto got = exchange(last, kadOpcode::helloRequest, hi);
             EXPECT_TRUE(find(got, kadOpcode::helloResponse));
             EXPECT_FALSE(find(got, kadOpcode::helloRequest));
             EXPECT_EQ(kad().helloRecordCount(), Kad::maxHelloRecords);
             // A greeting's record ends with its 300-second window.
             kad().tick(steadyNow() + 301 * kSecond);
             EXPECT_EQ(kad().helloRecordCount(), 0u);
             got = exchange(last, kadOpcode::helloRequest, hi);
             EXPECT_TRUE(find(got, kadOpcode::helloRequest)) << "greeted once there is room";
         }},
        {"one address publishing for more targets than its share",
         [&] {
             const std::size_t share = Kad::SourceStore::perPublisher;
             std::vector<std::string> targets;
             for (std::size_t i = 0; i < share + 30; ++i) targets.push_back(randomKadId());
             Peer flooder("127.0.8.1");
             for (std::size_t i = 0; i < share; ++i) {
                 publish(flooder, targets[i]);
                 if (i % 30 != 29) continue;
                 settle();
                 forgetRequestBudgets();
             }
             settle();
             forgetRequestBudgets();
             publish(flooder, targets[0]);  // renewed: now its newest
             for (std::size_t i = share; i < targets.size(); ++i) publish(flooder, targets[i]);
             settle();
             EXPECT_EQ(kad().sources().countFrom(addressValue("127.0.8.1")), share);
             EXPECT_EQ(kad().sources().total(), share);
             EXPECT_EQ(kad().sources().count(targets[0]), 1u);
             for (std::size_t i = 1; i <= 30; ++i) EXPECT_EQ(kad().sources().count(targets[i]), 0u) << i;
             EXPECT_EQ(kad().sources().count(targets[31]), 1u);
             EXPECT_EQ(kad().sources().count(targets.back()), 1u);
             Peer other("127.0.8.2");
             auto got = exchange(other, kadOpcode::publishSourceRequest,
                                 makeKadPublishSourceRequest(targets[1], self, randomKadId(), 1000, 4672, 0));
             EXPECT_TRUE(find(got, kadOpcode::publishResponse));
             EXPECT_EQ(kad().sources().total(), share + 1);
         }},
        {"a plain search answer from a node asked in obfuscated form",
         [&] {
             Peer peer("127.0.0.2");
             greet(peer);
             SearchQuery query;
             query.keyword = "quarnish words";
             const Gid gid = network->searches().start(query, 60);
             const std::string target = kadIdFromHash(kadKeywordId(query));
             // Nobody closer than the peer: its Kademlia answer, which hands
             // the node a key of the peer's, ends the walk and the keyword
             // request follows, presenting that key.
             const std::uint32_t peerKey = 0x5EED5EED;
             bool asked = false;
             for (int round = 0; round < 30 && !asked; ++round) {
                 for (const auto& d : peer.collect(engine->io())) {
                     const auto opcode = static_cast<std::uint8_t>(d[1]);
                     if (opcode == kadOpcode::kademliaRequest)
                         peer.sendProven(network->udpPort(),
                                         makeDatagram(kadProtocol, kadOpcode::kademliaResponse,
                                                      makeKadResponse(target, {})),
                                         0, peerKey);
                     asked = asked || opcode == kadOpcode::keywordSearchRequest;
                 }
             }
             ASSERT_TRUE(asked);
             ASSERT_NE(peer.nodeKey(), 0u) << "the keyword request came obfuscated";
             EXPECT_EQ(peer.keyPresented(kadOpcode::keywordSearchRequest), peerKey);
             Tag name;
             name.id = 0x01;
             name.kind = Tag::Kind::String;
             name.text = "quarnish words.txt";
             Tag size;
             size.id = 0x02;
             size.kind = Tag::Kind::Integer;
             size.integer = 1000;
             const std::string answer =
                 makeDatagram(kadProtocol, kadOpcode::searchResponse,
                              makeKadSearchResponse(peer.id(), target, {{randomKadId(), {name, size}}}));
             auto results = [&] { return (*network->searches().resultsJson(gid))["results"].size(); };
             peer.send(network->udpPort(), answer);
             peer.collect(engine->io());
             EXPECT_EQ(results(), 0u) << "a plain answer from the asked node's address and port";
             peer.sendProven(network->udpPort(), answer);
             peer.collect(engine->io());
             EXPECT_EQ(results(), 1u);
         }},
        {"a ping flood from addresses the kernel cannot reach",
         [&] {
             // Answers to these addresses wait for a neighbour that never
             // answers, holding the socket's send buffer meanwhile.
             test::PrivateNetwork unreachable(kUnreachableRoute);
             test::UdpSpoofer spoofer;
             if (!unreachable.ready() || !spoofer.ready()) GTEST_SKIP() << "needs root and iproute2";
             stop();
             start();
             const std::string ping = makeDatagram(kadProtocol, kadOpcode::ping, "");
             std::size_t mostQueued = 0;
             for (std::uint32_t n = 0; n < 20000; ++n) {
                 spoofer.send(0x0AD30000u | (n + 2), 4672, INADDR_LOOPBACK, network->udpPort(), ping);
                 if (n % 100 != 99) continue;
                 // Each batch is read before the next fills the receive buffer.
                 while (engine->io().poll() > 0) {
                 }
                 engine->io().restart();
                 mostQueued = std::max(mostQueued, network->queuedDatagrams());
             }
             EXPECT_LE(mostQueued, Network::kSendQueueLimit);
             EXPECT_GT(network->droppedDatagrams(), 0u);
             // After the flood a peer's ping is answered again, once the kernel
             // has given up on those neighbours; not after the whole backlog.
             Peer peer("127.0.0.2");
             const bool answered = test::waitFor(
                 [&] {
                     sendFrom(peer, kadOpcode::ping, "");
                     return find(peer.collect(engine->io()), kadOpcode::pong).has_value();
                 },
                 std::chrono::seconds(30));
             EXPECT_TRUE(answered) << network->queuedDatagrams() << " datagrams queued";
             EXPECT_LE(network->queuedDatagrams(), Network::kSendQueueLimit);
             EXPECT_TRUE(log.hasPrefix("ED2K: dropped "));
             stop();
         }},
        {"publishes spoofed over many networks leave room for proven publishers",
         [&] {
             // One /24 gives way at its share, as one address does.
             {
                 std::vector<std::unique_ptr<Peer>> neighbours;
                 for (int host = 1; host <= 10; ++host)
                     neighbours.push_back(std::make_unique<Peer>("127.21.0." + std::to_string(host)));
                 for (std::size_t i = 0; i < 110; ++i) {
                     const std::string target = randomKadId();
                     for (auto& from : neighbours) publish(*from, target);
                     ASSERT_TRUE(settleQuickly());
                     if (i % 30 == 29) forgetRequestBudgets();
                 }
                 EXPECT_EQ(kad().sources().countFromNetwork(addressValue("127.21.0.1")),
                           Kad::SourceStore::perNetwork);
             }
             // 30,000 publishes from 250 addresses in 25 networks: more than
             // the store holds.
             const std::size_t perAddress = 120;
             std::vector<std::unique_ptr<Peer>> spoofed;
             for (int net = 0; net < 25; ++net)
                 for (int host = 1; host <= 10; ++host)
                     spoofed.push_back(std::make_unique<Peer>("127.20." + std::to_string(net) + "." +
                                                              std::to_string(host)));
             std::vector<std::string> targets;
             for (std::size_t i = 0; i < perAddress; ++i) targets.push_back(randomKadId());
             std::size_t sent = 0;
             for (std::size_t i = 0; i < perAddress; ++i) {
                 for (auto& from : spoofed) {
                     publish(*from, targets[i]);
                     if (++sent % 100 == 0) {
                         ASSERT_TRUE(settleQuickly());
                     }
                 }
                 if (i % 30 != 29) continue;
                 ASSERT_TRUE(settleQuickly());
                 forgetRequestBudgets();
             }
             ASSERT_TRUE(settleQuickly());
             const auto& store = kad().sources();
             EXPECT_LE(store.total(), Kad::SourceStore::maxTotal);
             EXPECT_LE(store.unproven(), Kad::SourceStore::maxUnproven);
             EXPECT_LE(store.countFromNetwork(addressValue("127.20.3.1")), Kad::SourceStore::perNetwork);
             // A publisher that proved its address is stored, also once the
             // store is full of its own kind.
             std::vector<std::unique_ptr<Peer>> proven;
             for (int i = 0; i < 3; ++i) {
                 proven.push_back(std::make_unique<Peer>("127.0.12." + std::to_string(i + 1)));
                 greet(*proven.back());
             }
             const std::string target = randomKadId();
             for (auto& from : proven) {
                 auto got = exchange(*from, kadOpcode::publishSourceRequest,
                                     makeKadPublishSourceRequest(target, self, randomKadId(), 1000, 4672, 1));
                 EXPECT_TRUE(find(got, kadOpcode::publishResponse));
             }
             EXPECT_EQ(store.count(target), 3u);
             EXPECT_LE(store.total(), Kad::SourceStore::maxTotal);
         }},
        {"contacts that hellos added and that never answered ours",
         [&] {
             Peer honest("127.0.0.4");
             greet(honest);
             std::vector<std::unique_ptr<Peer>> strangers;
             for (int i = 0; i < 8; ++i) {
                 strangers.push_back(std::make_unique<Peer>("127.0.10." + std::to_string(i + 1)));
                 hello(*strangers.back());
             }
             settle();
             ASSERT_EQ(kad().table().contactCount(), 9u) << "each while our hello to it is on its way";
             kad().saveState();
             KadState saved;
             ASSERT_TRUE(decodeKadState(network->store().readMeta("kad_state"), saved));
             EXPECT_EQ(savedContacts(saved), 1u);
             // Our hellos time out, unanswered, and take the strangers along;
             // one greeted so lately is not greeted again, nor kept.
             kad().tick(steadyNow() + 9 * kSecond);
             EXPECT_EQ(kad().table().contactCount(), 1u);
             hello(*strangers[0]);
             settle();
             EXPECT_EQ(kad().table().contactCount(), 1u);
             // The contact that answered survives restarts, also one before it
             // has answered again.
             for (int run = 0; run < 2; ++run) {
                 stop();
                 start();
                 EXPECT_EQ(kad().table().contactCount(), 1u) << run;
             }
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
            std::filesystem::remove_all(entry.path());
        start();
        c.run();
        stop();
    }
}

// Requests that do not prove their address are answered within a budget per
// address and, of strangers, per /24: a sender over it is ignored for a
// while, and counted.
TEST_F(KadNodeTest, RequestsBeyondTheirSendersBudgetAreIgnoredForAWhile) {
    start();
    auto ping = [&](Peer& peer, int pings, bool proven) {
        for (int i = 0; i < pings; ++i) {
            const std::string ping = makeDatagram(kadProtocol, kadOpcode::ping, "");
            if (proven)
                peer.sendProven(network->udpPort(), ping);
            else
                peer.send(network->udpPort(), ping);
        }
    };
    auto pongs = [&](Peer& peer) {
        std::size_t pongs = 0;
        for (int quiet = 0; quiet < 2;) {
            const auto got = peer.collect(engine->io());
            quiet = got.empty() ? quiet + 1 : 0;
            for (const auto& d : got) pongs += static_cast<std::uint8_t>(d[1]) == kadOpcode::pong;
        }
        return pongs;
    };
    auto pongsFor = [&](Peer& peer, int pings, bool proven) {
        ping(peer, pings, proven);
        return pongs(peer);
    };
    struct Case {
        const char* name;
        std::string network;
        int senders;
        int pingsEach;
        std::size_t answered;
    };
    const Case cases[] = {
        {"one address", "127.0.40.", 1, 60, 40},
        {"eleven addresses of one /24", "127.0.41.", 11, 40, 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<Peer>> senders;
        std::size_t answered = 0;
        // All at once: the budget counts within a window of seconds.
        for (int i = 0; i < c.senders; ++i) {
            senders.push_back(std::make_unique<Peer>(c.network + std::to_string(i + 1)));
            ping(*senders.back(), c.pingsEach, false);
            // Read before the next sender fills the node's receive buffer.
            test::waitFor(
                [&] {
                    engine->io().poll();
                    engine->io().restart();
                    return false;
                },
                std::chrono::milliseconds(50));
        }
        for (auto& sender : senders) answered += pongs(*sender);
        EXPECT_EQ(answered, c.answered);
        EXPECT_EQ(pongsFor(*senders.front(), 1, false), 0u) << "ignored for a while";
        kad().tick(steadyNow() + 61 * kSecond);
        EXPECT_EQ(pongsFor(*senders.front(), 1, false), 1u) << "not for good";
    }
    EXPECT_TRUE(log.hasPrefix("ED2K: Kad ignored "));
    // A contact that proves its address with the key we gave it is beyond
    // forgery, and beyond the budget.
    Peer contact("127.0.42.1");
    greet(contact);
    ASSERT_NE(contact.nodeKey(), 0u);
    EXPECT_EQ(pongsFor(contact, 60, true), 60u);
}

// A flood of pings under forged addresses the kernel cannot reach: their
// answers wait for neighbours that never answer, holding the socket's send
// buffer for seconds. A contact of the routing table is answered throughout.
TEST_F(KadNodeTest, AForgedFloodLeavesContactsTheirAnswers) {
    test::PrivateNetwork unreachable(kUnreachableRoute);
    test::UdpSpoofer spoofer;
    if (!unreachable.ready() || !spoofer.ready()) GTEST_SKIP() << "needs root and iproute2";
    struct Case {
        const char* name;
        std::uint32_t perSecond;
        // An address of its own: the earlier probe is among the saved
        // contacts the next run starts with, and an address has one entry
        // in a bucket, so a new probe whose id falls into the same bucket
        // would stay unverified, a stranger.
        const char* probe;
    };
    const Case cases[] = {{"200 a second", 200, "127.0.0.2"}, {"2,000 a second", 2000, "127.0.0.3"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start();
        Peer probe(c.probe);
        greet(probe);
        auto entries = [&] {
            std::string out;
            for (const auto& bucket : kad().table().buckets())
                for (const auto* list : {&bucket.live, &bucket.replacements})
                    for (const auto& entry : *list)
                        if (entry.contact.address.rfind("127.", 0) == 0)
                            out += entry.contact.address + ":" + std::to_string(entry.contact.udpPort) +
                                   (entry.verified ? " verified; " : " unverified; ");
            return out;
        };
        const bool verified = test::waitFor(
            [&] {
                engine->io().poll();
                engine->io().restart();
                return entries().find(probe.address() + ":" + std::to_string(probe.port()) + " verified") !=
                       std::string::npos;
            },
            std::chrono::seconds(10));
        ASSERT_TRUE(verified) << "the probe at " << probe.address() << ":" << probe.port()
                              << " is not a verified contact: " << entries();
        const std::uint16_t port = network->udpPort();
        const std::string ping = makeDatagram(kadProtocol, kadOpcode::ping, "");
        test::SpoofedFlood flood(
            spoofer, c.perSecond, INADDR_LOOPBACK, port,
            [](std::uint32_t n) { return 0x0AD30000u | (n % 65000 + 2); },
            [&](std::uint32_t) { return ping; });
        auto run = [&](std::chrono::milliseconds span) {
            const auto end = std::chrono::steady_clock::now() + span;
            while (std::chrono::steady_clock::now() < end) {
                engine->io().poll();
                engine->io().restart();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        };
        // Longer than the kernel tries to reach a neighbour: the send buffer
        // is full of the flood's answers for most of it.
        run(std::chrono::seconds(1));
        int unanswered = 0;
        for (int i = 0; i < 24; ++i) {
            sendFrom(probe, kadOpcode::ping, "");
            const bool answered = test::waitFor(
                [&] {
                    engine->io().poll();
                    engine->io().restart();
                    return probe.receiveNow(kadOpcode::pong);
                },
                std::chrono::seconds(2));
            unanswered += !answered;
            run(std::chrono::milliseconds(250));
        }
        flood.stop();
        EXPECT_EQ(unanswered, 0) << "of 24 pings of a contact, within 2 s each";
        EXPECT_LE(network->queuedDatagrams(), 2 * Network::kSendQueueLimit);
        stop();
    }
}

TEST_F(KadNodeTest, PublishedSourcesComeBackSplitIntoDatagrams) {
    start();
    const std::string target = randomKadId();
    std::vector<std::unique_ptr<Peer>> publishers;
    for (int i = 0; i < 40; ++i) {
        auto peer = std::make_unique<Peer>("127.0.1." + std::to_string(i + 1));
        Endpoint self;
        self.port = 4662;
        auto got = exchange(*peer, kadOpcode::publishSourceRequest,
                            makeKadPublishSourceRequest(target, self, randomKadId(), 1000, 4672, 0));
        ASSERT_TRUE(find(got, kadOpcode::publishResponse)) << i;
        publishers.push_back(std::move(peer));
    }
    // Publishing again from the same address replaces its entry.
    Endpoint self;
    self.port = 4663;
    exchange(*publishers[0], kadOpcode::publishSourceRequest,
             makeKadPublishSourceRequest(target, self, randomKadId(), 1000, 4672, 0));

    Peer asker("127.0.0.3");
    greet(asker);
    asker.sendProven(network->udpPort(), makeDatagram(kadProtocol, kadOpcode::sourceSearchRequest,
                                                      makeKadSourceSearchRequest(target, 0, 1000)));
    const auto got = asker.collect(engine->io());
    std::size_t entries = 0;
    std::size_t datagrams = 0;
    for (const auto& d : got) {
        if (static_cast<std::uint8_t>(d[1]) != kadOpcode::searchResponse) continue;
        ++datagrams;
        EXPECT_LE(d.size(), Kad::maxDatagram);
        KadSearchResponse response;
        ASSERT_TRUE(parseKadSearchResponse(std::string_view(d).substr(2), response));
        entries += response.entries.size();
    }
    EXPECT_EQ(entries, 40u);
    EXPECT_GT(datagrams, 1u);
}

// The TCP port a stored entry gives its source; 0 when it has none.
std::uint64_t storedPort(const Kad& kad, const std::string& target) {
    const auto entries = kad.sources().get(target, 0, 0);
    if (entries.size() != 1) return 0;
    const auto source = kadSourceFromEntry(entries[0]);
    return source ? source->endpoint.port : 0;
}

std::string publishRequest(const std::string& target, std::uint16_t tcpPort) {
    Endpoint self;
    self.port = tcpPort;
    return makeDatagram(kadProtocol, kadOpcode::publishSourceRequest,
                        makeKadPublishSourceRequest(target, self, randomKadId(), 1000, 4672, 0));
}

// Answers of one opcode that arrive until the node falls quiet.
std::size_t answersOf(Peer& peer, boost::asio::io_context& io, std::uint8_t opcode,
                      std::uint32_t verifyKey = 0) {
    std::size_t count = 0;
    for (int quiet = 0; quiet < 2;) {
        const auto got = peer.collect(io, verifyKey);
        quiet = got.empty() ? quiet + 1 : 0;
        for (const auto& d : got) count += d.size() >= 2 && static_cast<std::uint8_t>(d[1]) == opcode;
    }
    return count;
}

// Publications anybody can send, each with 250 repeated tags: the node keeps
// of each what a publication of the usual tags takes, in memory and after a
// restart.
TEST_F(KadNodeTest, FatForgedPublicationsTakeNoMoreThanTheirKnownTags) {
    constexpr std::size_t kPublishers = 300;
    start();
    std::vector<std::string> targets;
    const std::size_t heapBefore = mallinfo2().uordblks;
    for (std::size_t i = 0; i < kPublishers; ++i) {
        Peer forger("127.0." + std::to_string(75 + i / 200) + "." + std::to_string(i % 200 + 1));
        targets.push_back(randomKadId());
        forger.send(network->udpPort(), test::fatKadPublication(targets.back(), 250));
        if (i % 25 == 24) settle();
    }
    settle();
    const std::size_t grown = mallinfo2().uordblks - std::min(heapBefore, mallinfo2().uordblks);
    // 250 tags take some 30 kB an entry.
    EXPECT_LT(grown, kPublishers * 4096);
    auto bounded = [&] {
        EXPECT_EQ(kad().sources().total(), kPublishers);
        EXPECT_LE(kad().sources().bytes(), kPublishers * Kad::SourceStore::maxEntryBytes);
        std::size_t kept = 0;
        for (const auto& target : targets) {
            const auto entries = kad().sources().get(target, 0, 0);
            if (entries.size() != 1) continue;
            EXPECT_LE(entries[0].tags.size(), Kad::SourceStore::maxTags);
            kept += storedPort(kad(), target) == 4662;
        }
        EXPECT_EQ(kept, kPublishers);
    };
    bounded();
    stop();
    start();
    bounded();
    EXPECT_TRUE(log.has("ED2K: Kad took back " + std::to_string(kPublishers) + " published sources"));
}

// A /24 whose proven publisher holds its share refuses what more of it
// publish: the publisher hears a full load, and the log no "stored".
TEST_F(KadNodeTest, ARefusedPublicationIsAnsweredWithAFullLoad) {
    start();
    Peer publisher("127.0.76.1");
    greet(publisher);
    ASSERT_NE(publisher.nodeKey(), 0u);
    std::size_t answered = 0;
    for (std::size_t i = 0; i < Kad::SourceStore::perNetwork; ++i) {
        publisher.sendProven(network->udpPort(), publishRequest(randomKadId(), 4662));
        if (i % 50 == 49) answered += answersOf(publisher, engine->io(), kadOpcode::publishResponse);
    }
    ASSERT_EQ(answered, Kad::SourceStore::perNetwork);
    ASSERT_EQ(kad().sources().countFromNetwork(addressValue(publisher.address())), Kad::SourceStore::perNetwork);
    Peer neighbour("127.0.76.2");
    for (int round = 0; round < 2; ++round) {
        const std::string target = randomKadId();
        const auto got = exchange(neighbour, kadOpcode::publishSourceRequest, publishRequest(target, 4662).substr(2));
        const auto answer = find(got, kadOpcode::publishResponse);
        ASSERT_TRUE(answer) << "a refusal is answered";
        const auto response = parsePublishResponse(std::string_view(*answer).substr(2));
        ASSERT_TRUE(response);
        EXPECT_EQ(response->load, 100u);
        EXPECT_EQ(kad().sources().count(target), 0u);
        EXPECT_FALSE(log.hasPrefix("ED2K: Kad stored a source of " + toHex(target)));
    }
    std::size_t told = 0;
    for (const auto& message : log.messages()) told += message.rfind("ED2K: Kad refuses sources", 0) == 0;
    EXPECT_EQ(told, 1u) << "once for the /24's share";
}

// A contact's address and port are no proof: we hand them out in every
// answer. Only its keyed publications change or push out what it proved.
TEST_F(KadNodeTest, APublicationInTheClearLeavesWhatItsPublisherProved) {
    struct Case {
        const char* name;
        std::size_t proven;  // publications the contact proved first
        std::size_t forged;  // then, in the clear from its address and port
        bool sameTargets;    // for targets it proved, else for new ones
    };
    const Case cases[] = {
        {"one for a target it proved, naming port 9", 5, 1, true},
        {"forty for new targets when it holds two hundred", 200, 40, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start();
        Peer publisher("127.0.12." + std::to_string(++n));
        greet(publisher);
        ASSERT_NE(publisher.nodeKey(), 0u);
        std::vector<std::string> targets;
        for (std::size_t i = 0; i < c.proven; ++i) {
            targets.push_back(randomKadId());
            publisher.sendProven(network->udpPort(), publishRequest(targets.back(), 4662));
            if (i % 50 == 49) answersOf(publisher, engine->io(), kadOpcode::publishResponse);
        }
        answersOf(publisher, engine->io(), kadOpcode::publishResponse);
        for (std::size_t i = 0; i < c.forged; ++i)
            sendFrom(publisher, kadOpcode::publishSourceRequest,
                     publishRequest(c.sameTargets ? targets[i] : randomKadId(), 9).substr(2));
        settle();
        std::size_t unchanged = 0;
        for (const auto& target : targets) unchanged += storedPort(kad(), target) == 4662;
        EXPECT_EQ(unchanged, c.proven);
        stop();
    }
}

// A sharer with a large library publishes every file to us; all of it stays
// findable.
TEST_F(KadNodeTest, AProvenPublisherKeepsEveryPublicationOfALargeLibrary) {
    start();
    Peer publisher("127.0.13.1");
    greet(publisher);
    ASSERT_NE(publisher.nodeKey(), 0u);
    std::vector<std::string> targets;
    std::size_t answered = 0;
    for (std::size_t i = 0; i < 250; ++i) {
        targets.push_back(randomKadId());
        publisher.sendProven(network->udpPort(), publishRequest(targets.back(), 4662));
        if (i % 50 == 49) answered += answersOf(publisher, engine->io(), kadOpcode::publishResponse);
    }
    EXPECT_EQ(answered, 250u);
    std::size_t kept = 0;
    for (const auto& target : targets) kept += storedPort(kad(), target) == 4662;
    EXPECT_EQ(kept, 250u);
    // And nodes that ask find the first and the last.
    int asker = 1;
    for (const std::string& target : {targets.front(), targets.back()}) {
        Peer peer("127.0.13." + std::to_string(++asker));
        sendFrom(peer, kadOpcode::sourceSearchRequest, makeKadSourceSearchRequest(target, 0, 1000));
        EXPECT_EQ(answersOf(peer, engine->io(), kadOpcode::searchResponse), 1u);
    }
}

// A firewalled publisher whose UDP port is verified sends every known source
// tag: its type (3, or 5 above 4 GB), its buddy's address, port and hash, its
// TCP and UDP ports, the file's size and its crypt options. A node that asks
// for the file gets each of them back beside the publisher's address, as
// published and after a restart.
TEST_F(KadNodeTest, AFirewalledSourceIsFoundWithEveryTagItWasPublishedWith) {
    struct Case {
        const char* name;
        std::uint64_t type;
        std::uint64_t size;
        std::string target = randomKadId();
    } cases[] = {{"below 4 GB", 3, 700'000'000}, {"above 4 GB", 5, 5ull << 30}};
    const std::string buddyHash = "00112233445566778899aabbccddeeff";
    auto tagsOf = [&](const Case& c) {
        std::vector<Tag> tags;
        auto integer = [&](std::uint8_t id, std::uint64_t value) {
            Tag tag;
            tag.id = id;
            tag.kind = Tag::Kind::Integer;
            tag.integer = value;
            tags.push_back(tag);
        };
        integer(0xFF, c.type);
        integer(0xFB, addressValue("10.1.2.3"));
        integer(0xFA, 4665);
        Tag buddy;
        buddy.id = 0xF8;
        buddy.kind = Tag::Kind::String;
        buddy.text = buddyHash;
        tags.push_back(buddy);
        integer(0xFD, 4662);
        integer(0xFC, 4672);
        integer(0xD3, c.size);
        integer(0xF3, 0x1F);
        return tags;
    };
    // Tag id to its value, as text for the buddy hash.
    auto valuesOf = [](const std::vector<Tag>& tags) {
        std::map<int, std::string> values;
        for (const Tag& tag : tags) {
            EXPECT_TRUE(values.count(tag.id) == 0) << "tag " << int(tag.id) << " twice";
            values[tag.id] = tag.kind == Tag::Kind::String ? tag.text : std::to_string(tag.integer);
        }
        return values;
    };
    start();
    Peer publisher("127.0.16.1");
    for (const auto& c : cases) {
        const std::vector<Tag> tags = tagsOf(c);
        ASSERT_EQ(tags.size(), 8u);
        const auto got = exchange(publisher, kadOpcode::publishSourceRequest,
                                  c.target + writeKadSearchEntry({randomKadId(), tags}));
        ASSERT_TRUE(find(got, kadOpcode::publishResponse)) << c.name;
    }
    int asker = 1;
    auto expectFound = [&](const char* when) {
        SCOPED_TRACE(when);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            Peer peer("127.0.16." + std::to_string(++asker));
            sendFrom(peer, kadOpcode::sourceSearchRequest, makeKadSourceSearchRequest(c.target, 0, c.size));
            const auto answer = find(peer.collect(engine->io()), kadOpcode::searchResponse);
            ASSERT_TRUE(answer);
            KadSearchResponse response;
            ASSERT_TRUE(parseKadSearchResponse(std::string_view(*answer).substr(2), response));
            ASSERT_EQ(response.entries.size(), 1u);
            auto expected = valuesOf(tagsOf(c));
            expected[0xFE] = std::to_string(addressValue("127.0.16.1"));
            EXPECT_EQ(valuesOf(response.entries[0].tags), expected);
            const auto source = kadSourceFromEntry(response.entries[0]);
            ASSERT_TRUE(source);
            EXPECT_EQ(source->type, c.type);
            EXPECT_EQ(toHex(source->buddyHash), buddyHash);
        }
    };
    expectFound("as published");
    stop();
    start();
    expectFound("after a restart");
}

// Sources published to us outlive a restart: a node that asks after it, and
// never met the publisher, finds them.
TEST_F(KadNodeTest, PublishedSourcesOutliveARestart) {
    start();
    const std::string target = randomKadId();
    Peer publisher("127.0.14.1");
    greet(publisher);
    publisher.sendProven(network->udpPort(), publishRequest(target, 4670));
    ASSERT_EQ(answersOf(publisher, engine->io(), kadOpcode::publishResponse), 1u);
    stop();
    start();
    Peer asker("127.0.14.2");
    sendFrom(asker, kadOpcode::sourceSearchRequest, makeKadSourceSearchRequest(target, 0, 1000));
    const auto got = asker.collect(engine->io());
    const auto answer = find(got, kadOpcode::searchResponse);
    ASSERT_TRUE(answer) << "no answer after the restart";
    KadSearchResponse response;
    ASSERT_TRUE(parseKadSearchResponse(std::string_view(*answer).substr(2), response));
    ASSERT_EQ(response.entries.size(), 1u);
    const auto source = kadSourceFromEntry(response.entries[0]);
    ASSERT_TRUE(source);
    EXPECT_EQ(source->endpoint.host, "127.0.14.1");
    EXPECT_EQ(source->endpoint.port, 4670u);
    // Its proof came along: the clear still changes nothing.
    sendFrom(publisher, kadOpcode::publishSourceRequest, publishRequest(target, 9).substr(2));
    settle();
    EXPECT_EQ(storedPort(kad(), target), 4670u);
}

// Anybody can send in a contact's name from another port of its address and
// use up what the address may ask. A contact that sends with the key it
// handed us is beyond that forgery, and beyond the budget.
TEST_F(KadNodeTest, ForgedRequestsDoNotSilenceAContactThatHandedUsItsKey) {
    start();
    constexpr std::uint32_t kPeerKey = 0x5EED1234;
    Peer peer("127.0.15.1");
    const std::string& nodeId = kad().ownId();
    const std::string hello = makeDatagram(kadProtocol, kadOpcode::helloRequest,
                                           makeHello(peer.id(), 4662, kadVersion, false, false, false));
    greetKeyed(peer, kPeerKey);
    ASSERT_EQ(kad().table().closest(nodeId, 0, false).size(), 1u) << "the peer is a verified contact";

    Peer forger("127.0.15.1");
    for (int i = 0; i < 45; ++i) sendFrom(forger, kadOpcode::ping, "");
    settle();
    ASSERT_LT(answersOf(forger, engine->io(), kadOpcode::pong), 45u) << "the address ran over its budget";

    peer.sendKeyed(network->udpPort(), hello, nodeId, kPeerKey);
    for (int i = 0; i < 3; ++i)
        peer.sendKeyed(
            network->udpPort(),
            makeDatagram(kadProtocol, kadOpcode::kademliaRequest, makeKadRequest(2, randomKadId(), nodeId)),
            nodeId, kPeerKey);
    auto got = peer.collect(engine->io(), kPeerKey);
    std::size_t lookups = 0;
    for (const auto& d : got) lookups += static_cast<std::uint8_t>(d[1]) == kadOpcode::kademliaResponse;
    EXPECT_TRUE(find(got, kadOpcode::helloResponse));
    EXPECT_EQ(lookups, 3u);
    // In the clear from the peer's own port: what the rest of its address
    // sent is not counted against it.
    sendFrom(peer, kadOpcode::ping, "");
    EXPECT_EQ(answersOf(peer, engine->io(), kadOpcode::pong), 1u);
}

// A contact that cannot prove what it sends (a Kad node in the clear, or one
// not yet greeted) is answered through a flood of requests forged in its
// name: from elsewhere in its address at once, from its very address and
// port once the flood's window is over, not a minute or more later.
TEST_F(KadNodeTest, ForgedRequestsInAPlainContactsNameLeaveItItsAnswers) {
    start();
    Peer contact("127.0.74.1");
    greet(contact);
    ASSERT_TRUE(kad().table().findByAddress(contact.address(), contact.port()));
    ASSERT_EQ(kad().table().closest(kad().ownId(), 0, false).size(), 1u) << "the contact is verified";
    struct Case {
        const char* name;
        bool ownPort;
    };
    const Case cases[] = {{"from another port of its address", false}, {"from its own address and port", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Peer forger(contact.address());
        Peer& from = c.ownPort ? contact : forger;
        for (int i = 0; i < 45; ++i) sendFrom(from, kadOpcode::ping, "");
        settle();
        answersOf(from, engine->io(), kadOpcode::pong);
        const bool answered = test::waitFor(
            [&] {
                sendFrom(contact, kadOpcode::ping, "");
                return find(contact.collect(engine->io()), kadOpcode::pong).has_value();
            },
            std::chrono::seconds(30));
        EXPECT_TRUE(answered) << "the contact's own ping, within 30 s";
    }
}

// Answers to our requests at a contact's address and port, plain and with
// another id, as anybody who knows whom we ask can send them: the contact
// keeps its id and key, and its own answers are still taken.
TEST_F(KadNodeTest, ForgedAnswersAtAContactsEndpointChangeNothing) {
    struct Case {
        const char* name;
        std::uint32_t key;  // the key the contact handed us; 0: it talks in the clear
    };
    const Case cases[] = {{"a contact that handed us its key", 0x5EED4321}, {"a contact in the clear", 0}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start();
        ++n;
        Peer peer("127.0.72." + std::to_string(n));
        if (c.key != 0)
            greetKeyed(peer, c.key);
        else
            greet(peer);
        auto contact = [&] {
            return kad().table().findByAddress(peer.address(), peer.port()).value_or(KadContact{});
        };
        const std::string forgedId = randomKadId();
        auto unchanged = [&] {
            std::size_t forged = 0;
            for (const auto& bucket : kad().table().buckets())
                for (const auto* list : {&bucket.live, &bucket.replacements})
                    for (const auto& entry : *list) forged += entry.contact.id == forgedId;
            EXPECT_EQ(forged, 0u);
            EXPECT_EQ(contact().id, peer.id());
            EXPECT_EQ(contact().udpKey, c.key);
        };
        unchanged();
        // Named by a node list too, so the node asks it for contacts, and greets it again.
        test::writeFile(dir.path() / "nodes.dat",
                        writeNodesDat({test::kadContact(peer.id(), peer.address(), peer.port())}));
        kad().importNodes((dir.path() / "nodes.dat").string());
        kad().tick(steadyNow() + 301 * kSecond);
        auto got = peer.collect(engine->io(), c.key);
        ASSERT_TRUE(find(got, kadOpcode::bootstrapRequest));
        bool greeted = find(got, kadOpcode::helloRequest).has_value();
        auto answer = [&](std::uint8_t opcode, const std::string& payload) {
            const std::string datagram = makeDatagram(kadProtocol, opcode, payload);
            if (c.key != 0)
                peer.sendProven(network->udpPort(), datagram);
            else
                peer.send(network->udpPort(), datagram);
            return peer.collect(engine->io(), c.key);
        };

        sendFrom(peer, kadOpcode::bootstrapResponse, makeBootstrapResponse(forgedId, 4662, 8, {}));
        settle();
        unchanged();
        const KadContact named = test::kadContact(randomKadId(), "127.0.73." + std::to_string(n));
        got = answer(kadOpcode::bootstrapResponse, makeBootstrapResponse(peer.id(), 4662, 8, {named}));
        EXPECT_TRUE(kad().table().findByAddress(named.address, named.udpPort)) << "its own answer was taken";
        greeted = greeted || find(got, kadOpcode::helloRequest);
        ASSERT_TRUE(greeted);

        sendFrom(peer, kadOpcode::helloResponse, makeHello(forgedId, 4662, kadVersion, true, false, false));
        EXPECT_FALSE(find(peer.collect(engine->io(), c.key), kadOpcode::helloAck));
        unchanged();
        got = answer(kadOpcode::helloResponse, makeHello(peer.id(), 4662, kadVersion, true, false, false));
        EXPECT_TRUE(find(got, kadOpcode::helloAck)) << "its own answer was taken";
        unchanged();
        stop();
    }
}

// A node at an address and port where another handed us a key may not read
// keyed datagrams at all: what it asks in the clear is answered in the clear.
TEST_F(KadNodeTest, ARequestInTheClearIsAnsweredInTheClear) {
    start();
    Peer peer("127.0.16.1");
    const std::string ping = makeDatagram(kadProtocol, kadOpcode::ping, "");
    peer.sendKeyed(network->udpPort(),
                   makeDatagram(kadProtocol, kadOpcode::helloRequest,
                                makeHello(peer.id(), 4662, kadVersion, false, false, false)),
                   kad().ownId(), 0x0BADCAFE);
    auto got = peer.collect(engine->io(), 0x0BADCAFE);
    ASSERT_TRUE(find(got, kadOpcode::helloRequest));
    peer.sendKeyed(network->udpPort(),
                   makeDatagram(kadProtocol, kadOpcode::helloResponse,
                                makeHello(peer.id(), 4662, kadVersion, false, false, false)),
                   kad().ownId(), 0x0BADCAFE);
    peer.collect(engine->io(), 0x0BADCAFE);
    ASSERT_EQ(kad().table().findByAddress(peer.address(), peer.port()).value_or(KadContact{}).udpKey,
              0x0BADCAFEu);
    // Another node there now, in the clear: it reads what it is sent.
    sendFrom(peer, kadOpcode::helloRequest, makeHello(randomKadId(), 4662, kadVersion, false, false, false));
    got = peer.collect(engine->io());
    EXPECT_TRUE(find(got, kadOpcode::helloResponse)) << "keyed, or not at all";
    sendFrom(peer, kadOpcode::ping, "");
    EXPECT_TRUE(find(peer.collect(engine->io()), kadOpcode::pong));
}

TEST_F(KadNodeTest, ObfuscatedRequestsAreAnsweredWithThePresentedKey) {
    start();
    Peer peer("127.0.0.1");
    const std::uint32_t peerKey = 0x12345678;
    const std::string ping = makeDatagram(kadProtocol, kadOpcode::ping, "");
    struct Case {
        const char* name;
        std::string datagram;
    };
    const Case cases[] = {
        {"keyed by our id", obfuscateForId(ping, kad().ownId(), 0x1111, 0, peerKey)},
        {"keyed by our verify key",
         obfuscateForVerifyKey(ping, udpVerifyKey(kad().udpKey(), "127.0.0.1"), peerKey, 0x2222)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        peer.send(network->udpPort(), c.datagram);
        const auto got = peer.collect(engine->io(), peerKey);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(static_cast<std::uint8_t>(got[0][1]), kadOpcode::pong);
    }
}

// A peer's eD2k port at `address`, where the node's connections arrive: a
// non-blocking listening socket, or -1.
int listenAt(const std::string& address, std::uint16_t& port) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, address.c_str(), &local.sin_addr);
    socklen_t size = sizeof local;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::listen(listener, 4) != 0) {
        ::close(listener);
        return -1;
    }
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&local), &size);
    port = ntohs(local.sin_port);
    return listener;
}

// An eD2k peer connecting from an address of its own: the hello exchange,
// then the firewall acknowledgement 0xC5 0xA8 as a peer asked by Kad sends it.
class TcpPeer {
public:
    // A connection the node opened, as the peer accepted it.
    explicit TcpPeer(int accepted) : fd_(accepted) { ::fcntl(fd_, F_SETFL, O_NONBLOCK); }
    TcpPeer(const std::string& address, std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, address.c_str(), &local.sin_addr);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    ~TcpPeer() { ::close(fd_); }

    void send(std::uint8_t protocol, std::uint8_t opcode, const std::string& payload) {
        std::string packet(1, static_cast<char>(protocol));
        packet += le32(static_cast<std::uint32_t>(payload.size() + 1));
        packet += static_cast<char>(opcode);
        packet += payload;
        out_ += packet;
    }

    // Runs the loop while our bytes go out and until `opcode` came back (or `bound` passed).
    bool pump(boost::asio::io_context& io, std::optional<std::uint8_t> opcode,
              std::chrono::milliseconds bound = std::chrono::seconds(10)) {
        const auto end = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < end) {
            io.poll();
            io.restart();
            if (!out_.empty()) {
                const auto n = ::send(fd_, out_.data(), out_.size(), MSG_NOSIGNAL);
                if (n > 0) out_.erase(0, static_cast<std::size_t>(n));
            }
            char buffer[4096];
            const auto n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n > 0) in_.append(buffer, static_cast<std::size_t>(n));
            if (opcode && received(*opcode)) return true;
            if (!opcode && out_.empty()) return true;
            ::usleep(2000);
        }
        return false;
    }

    // Runs the loop until the node closed the connection (or `bound` passed).
    bool pumpUntilClosed(boost::asio::io_context& io,
                         std::chrono::milliseconds bound = std::chrono::seconds(10)) {
        const auto end = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < end) {
            io.poll();
            io.restart();
            char buffer[4096];
            const auto n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
            if (n > 0) in_.append(buffer, static_cast<std::size_t>(n));
            ::usleep(2000);
        }
        return false;
    }

private:
    bool received(std::uint8_t opcode) const {
        for (std::size_t at = 0; at + 6 <= in_.size();) {
            std::uint64_t cursor = at + 1;
            const std::uint32_t length = readLe32(in_, cursor);
            if (static_cast<std::uint8_t>(in_[at + 5]) == opcode) return true;
            at += 5 + length;
        }
        return false;
    }

    int fd_ = -1;
    std::string out_;
    std::string in_;
};

enum class Confirmation { Udp, Tcp };

class KadFirewallCheckTest : public KadNodeTest, public ::testing::WithParamInterface<Confirmation> {
protected:
    // Sends the acknowledgement of a peer at `address` (a Kad peer for UDP)
    // the way the parameter says, and runs the loop until it was handled.
    void acknowledge(const std::string& address, Peer* kadPeer) {
        if (GetParam() == Confirmation::Udp) {
            if (kadPeer) {
                // With the key we gave it: a plain one could come from anybody.
                kadPeer->sendProven(network->udpPort(),
                                    makeDatagram(kadProtocol, kadOpcode::firewallAck, ""));
                kadPeer->collect(engine->io());
            } else {
                Peer stranger(address);
                exchange(stranger, kadOpcode::firewallAck, "");
            }
            return;
        }
        TcpPeer peer(address, network->tcpPort());
        Capabilities caps;
        caps.cryptSupported = caps.cryptRequested = false;
        peer.send(
            0xE3, kOpHello,
            helloPayload(std::string(16, 'T'), 0, 4662, Endpoint{"0.0.0.0", 0, 0, {}}, "peer", caps, true));
        ASSERT_TRUE(peer.pump(engine->io(), kOpHelloAnswer)) << "no hello answer";
        peer.send(0xC5, kOpFirewallAck, "");
        ASSERT_TRUE(peer.pump(engine->io(), std::nullopt));
        // Nothing comes back: the loop runs a while for the node to read it.
        peer.pump(engine->io(), kOpFirewallAck, std::chrono::seconds(1));
    }
};

TEST_P(KadFirewallCheckTest, OnlyAnAskedPeerConfirmsThePort) {
    {
        std::filesystem::create_directories(dir.path() / "ed2k");
        StateStore store((dir.path() / "ed2k" / "state.db").string());
        store.writeMeta("client_hash", test::bytes({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));
    }
    start();
    std::vector<std::unique_ptr<Peer>> peers;
    for (int i = 0; i < 4; ++i) {
        peers.push_back(std::make_unique<Peer>("127.0.2." + std::to_string(i + 1)));
        greet(*peers.back());
    }
    ASSERT_EQ(kad().table().closest(kad().ownId(), 0, false).size(), 4u);
    // The one-second tick starts the check by itself once four contacts are verified.
    // The user hash travels in Kad byte order: a Kad node keys the
    // obfuscation of its connect-back with the hash as it reads it.
    const std::uint16_t port = network->tcpPort();
    const std::string request = makeDatagram(
        kadProtocol, kadOpcode::firewallRequest,
        test::bytes({port & 0xFF, port >> 8, 3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 1}));
    for (auto& peer : peers) {
        std::optional<std::string> asked;
        for (int round = 0; round < 30 && !asked; ++round)
            asked = find(peer->collect(engine->io()), kadOpcode::firewallRequest);
        ASSERT_TRUE(asked) << peer->address();
        EXPECT_EQ(toHex(*asked), toHex(request)) << peer->address();
    }
    EXPECT_TRUE(kad().firewalled());
    EXPECT_FALSE(kad().confirmTcpPortOpen(ntohl(inet_addr("127.0.3.9")))) << "an unasked address";
    acknowledge("127.0.3.9", nullptr);
    EXPECT_TRUE(kad().firewalled()) << "an unasked peer confirmed the port";
    EXPECT_FALSE(log.has("ED2K: Kad reports our TCP port open"));
    acknowledge(peers[2]->address(), peers[2].get());
    EXPECT_FALSE(kad().firewalled());
    EXPECT_TRUE(log.has("ED2K: Kad reports our TCP port open"));
    EXPECT_EQ(status("kadFirewalled"), "false");
    EXPECT_TRUE(log.has("Kad: TCP port " + std::to_string(port) +
                        " is reachable from outside; shared files are published"));
}

INSTANTIATE_TEST_SUITE_P(KadFirewall, KadFirewallCheckTest,
                         ::testing::Values(Confirmation::Udp, Confirmation::Tcp),
                         [](const auto& info) { return info.param == Confirmation::Udp ? "Udp" : "Tcp"; });

// A peer asked in our check may also hold a connection we opened to it, to
// answer a check of its own, and acknowledge ours over it: that shows nothing
// of our port, which nobody may be able to reach. The node closes it and asks
// the peer again, which must then connect to our port; an acknowledgement
// over that connection confirms it.
TEST_F(KadNodeTest, OnlyAConnectionToOurPortConfirmsIt) {
    start();
    const std::string address = "127.0.2.1";
    std::uint16_t peerPort = 0;
    const int listener = listenAt(address, peerPort);
    ASSERT_GE(listener, 0);

    std::vector<std::unique_ptr<Peer>> peers;
    for (int i = 0; i < 4; ++i) {
        peers.push_back(std::make_unique<Peer>("127.0.2." + std::to_string(i + 1)));
        greet(*peers.back(), i == 0 ? peerPort : 4662);
    }
    Peer& asked = *peers[0];
    bool wasAsked = false;
    for (int round = 0; round < 30 && !wasAsked; ++round)
        wasAsked = find(asked.collect(engine->io()), kadOpcode::firewallRequest).has_value();
    ASSERT_TRUE(wasAsked);

    // It asks us to check its own port: we connect to it.
    auto got =
        exchange(asked, kadOpcode::firewallRequest, makeFirewallRequest(peerPort, std::string(16, 'p'), 1));
    ASSERT_TRUE(find(got, kadOpcode::firewallResponse));
    int accepted = -1;
    ASSERT_TRUE(test::waitFor([&] {
        engine->io().poll();
        engine->io().restart();
        accepted = ::accept(listener, nullptr, nullptr);
        return accepted >= 0;
    }));
    ::close(listener);
    TcpPeer ours(accepted);
    ASSERT_TRUE(ours.pump(engine->io(), kOpHello)) << "our hello";
    Capabilities caps;
    caps.cryptSupported = caps.cryptRequested = false;
    ours.send(
        0xE3, kOpHelloAnswer,
        helloPayload(std::string(16, 'P'), 0, peerPort, Endpoint{"0.0.0.0", 0, 0, {}}, "peer", caps, false));
    ASSERT_TRUE(ours.pump(engine->io(), kOpFirewallAck)) << "our acknowledgement of its check";
    ours.send(0xC5, kOpFirewallAck, "");
    ASSERT_TRUE(ours.pump(engine->io(), std::nullopt));
    EXPECT_TRUE(ours.pumpUntilClosed(engine->io())) << "the connection we opened stays open";
    EXPECT_TRUE(kad().firewalled()) << "confirmed over a connection we opened";
    EXPECT_FALSE(log.has("ED2K: Kad reports our TCP port open"));

    // A minute later: Kad nodes do not connect for a repeat asked sooner.
    bool askedAgain = false;
    for (int round = 0; round < 300 && !askedAgain; ++round)
        askedAgain = find(asked.collect(engine->io()), kadOpcode::firewallRequest).has_value();
    EXPECT_TRUE(askedAgain) << "the peer was not asked again";
    EXPECT_TRUE(kad().firewalled());

    TcpPeer theirs(address, network->tcpPort());
    theirs.send(
        0xE3, kOpHello,
        helloPayload(std::string(16, 'P'), 0, peerPort, Endpoint{"0.0.0.0", 0, 0, {}}, "peer", caps, true));
    ASSERT_TRUE(theirs.pump(engine->io(), kOpHelloAnswer));
    theirs.send(0xC5, kOpFirewallAck, "");
    ASSERT_TRUE(theirs.pump(engine->io(), std::nullopt));
    ASSERT_TRUE(test::waitFor([&] {
        theirs.pump(engine->io(), std::nullopt, std::chrono::milliseconds(50));
        return !kad().firewalled();
    }));
    EXPECT_TRUE(log.has("ED2K: Kad reports our TCP port open"));
}

// A peer that opened a session to us asks us to check its port: the
// acknowledgement goes over a connection we open to that port, which is the
// only kind that shows it reachable.
TEST_F(KadNodeTest, AFirewallCheckForAPeerIsAcknowledgedOverOurOwnConnection) {
    start();
    const std::string address = "127.0.2.1";
    std::uint16_t peerPort = 0;
    const int listener = listenAt(address, peerPort);
    ASSERT_GE(listener, 0);
    Peer asker(address);
    greet(asker, peerPort);

    Capabilities caps;
    caps.cryptSupported = caps.cryptRequested = false;
    TcpPeer theirs(address, network->tcpPort());
    theirs.send(
        0xE3, kOpHello,
        helloPayload(std::string(16, 'P'), 0, peerPort, Endpoint{"0.0.0.0", 0, 0, {}}, "peer", caps, true));
    ASSERT_TRUE(theirs.pump(engine->io(), kOpHelloAnswer));

    auto got =
        exchange(asker, kadOpcode::firewallRequest, makeFirewallRequest(peerPort, std::string(16, 'p'), 1));
    ASSERT_TRUE(find(got, kadOpcode::firewallResponse));
    int accepted = -1;
    ASSERT_TRUE(test::waitFor([&] {
        theirs.pump(engine->io(), std::nullopt, std::chrono::milliseconds(20));
        accepted = ::accept(listener, nullptr, nullptr);
        return accepted >= 0;
    })) << "no connection to the peer's port";
    ::close(listener);
    TcpPeer ours(accepted);
    ASSERT_TRUE(ours.pump(engine->io(), kOpHello)) << "our hello";
    ours.send(
        0xE3, kOpHelloAnswer,
        helloPayload(std::string(16, 'P'), 0, peerPort, Endpoint{"0.0.0.0", 0, 0, {}}, "peer", caps, false));
    EXPECT_TRUE(ours.pump(engine->io(), kOpFirewallAck)) << "no acknowledgement over our connection";
    EXPECT_FALSE(theirs.pump(engine->io(), kOpFirewallAck, std::chrono::milliseconds(200)))
        << "acknowledged over the session the peer opened";
}

// The console hears the verdict of the first check once, also when it is "closed":
// the node starts firewalled, so the log line of a change says nothing then.
// A small network may never give four contacts that answered us: the check
// then starts, after a while, with those there are.
TEST_F(KadNodeTest, AFirewallCheckStartsWithFewerThanFourContacts) {
    for (const int contacts : {1, 3}) {
        SCOPED_TRACE(contacts);
        for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
            std::filesystem::remove_all(entry.path());
        start();
        std::vector<std::unique_ptr<Peer>> peers;
        for (int i = 0; i < contacts; ++i) {
            peers.push_back(std::make_unique<Peer>("127.0.2." + std::to_string(i + 1)));
            greet(*peers.back());
        }
        auto asked = [&](Peer& peer) {
            return find(peer.collect(engine->io()), kadOpcode::firewallRequest).has_value();
        };
        const std::int64_t at = steadyNow();
        kad().tick(at);
        kad().tick(at + 30 * kSecond);
        for (auto& peer : peers) EXPECT_FALSE(asked(*peer)) << "four may still come";
        kad().tick(at + 61 * kSecond);
        for (auto& peer : peers) EXPECT_TRUE(asked(*peer)) << peer->address();
        peers.front()->sendProven(network->udpPort(), makeDatagram(kadProtocol, kadOpcode::firewallAck, ""));
        peers.front()->collect(engine->io());
        EXPECT_FALSE(kad().firewalled());
        stop();
    }
}

TEST_F(KadNodeTest, AnUnconfirmedFirewallCheckIsToldOnce) {
    start();
    std::vector<std::unique_ptr<Peer>> peers;
    for (int i = 0; i < 4; ++i) {
        peers.push_back(std::make_unique<Peer>("127.0.2." + std::to_string(i + 1)));
        greet(*peers.back());
    }
    bool asked = false;
    for (int round = 0; round < 30 && !asked; ++round)
        asked = find(peers[0]->collect(engine->io()), kadOpcode::firewallRequest).has_value();
    ASSERT_TRUE(asked);
    const std::string closed = "Kad: TCP port " + std::to_string(network->tcpPort()) +
                               " is not reachable from outside, so shared files are not published; forward "
                               "it to this machine or turn on --ed2k-port-mapping";
    kad().tick(steadyNow() + 60 * kSecond);
    EXPECT_FALSE(log.has(closed)) << "before the verdict";
    for (int late : {91, 92, 200}) kad().tick(steadyNow() + late * kSecond);
    EXPECT_TRUE(kad().firewalled());
    const auto messages = log.messages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(), closed), 1);
}

// A node list whose nodes never answer fails for good: the console must say
// so. One that answers gives the size of the table once.
TEST_F(KadNodeTest, TheConsoleHearsWhetherTheNodeListAnswered) {
    struct Case {
        const char* name;
        bool routerAnswers;
        const char* said;               // the one line of the minute, as a prefix
        bool nextRun = false;           // said by the run after the one that read the list
        std::size_t savedContacts = 0;  // contacts that answered the first run
        bool routerAnswered = false;    // the router is one of them too
    };
    const Case cases[] = {
        {"silent router", false, "Kad: none of the 1 nodes of the node list answered within a minute"},
        {"answering router", true, "Kad: 1 contacts"},
        {"silent router saved by the last run", false,
         "Kad: none of the 1 contacts saved by the last run answered within a minute", true},
        // Contacts that fail leave the table within the minute; they were asked all the same.
        {"silent contacts and router saved by the last run", false,
         "Kad: none of the 4 contacts saved by the last run answered within a minute", true, 3},
        // More than the node greets within the minute; one node is both.
        {"many silent contacts, the router among them, saved by the last run", false,
         "Kad: none of the 12 contacts saved by the last run answered within a minute", true, 11, true},
    };
    // What the console shows of Kad since `from` lines were logged.
    auto consoleSince = [&](std::size_t from) {
        std::vector<std::string> out;
        const auto lines = log.lines();
        for (std::size_t i = from; i < lines.size(); ++i)
            if (lines[i].first >= log::Level::Notice && lines[i].second.rfind("Kad: ", 0) == 0)
                out.push_back(lines[i].second);
        return out;
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto caseDir = dir.path() / std::to_string(++n);
        engine = std::make_unique<Engine>(test::ed2kOptions(caseDir.string()));
        network = &engine->ed2kNetwork();
        std::size_t from = log.lines().size();
        Peer router("127.0.6." + std::to_string(n));
        test::writeFile(caseDir / "nodes.dat",
                        writeNodesDat({test::kadContact(router.id(), router.address(), router.port())}));
        kad().importNodes((caseDir / "nodes.dat").string());
        std::vector<std::unique_ptr<Peer>> contacts;
        for (std::size_t i = 0; i < c.savedContacts; ++i) {
            contacts.push_back(std::make_unique<Peer>("127.0.5." + std::to_string(i + 1)));
            greet(*contacts.back());
        }
        if (c.routerAnswered) greet(router);
        if (c.nextRun) {
            // The next run has the router and contacts from its saved state alone.
            stop();
            from = log.lines().size();
            engine = std::make_unique<Engine>(test::ed2kOptions(caseDir.string()));
            network = &engine->ed2kNetwork();
            ASSERT_EQ(kad().table().listRouters().size(), 1u);
            ASSERT_EQ(kad().table().contactCount(), c.savedContacts + c.routerAnswered);
        }
        kad().tick(steadyNow());
        // A full table greets its contacts before it asks the router.
        const bool routerAsked = find(router.collect(engine->io()), kadOpcode::bootstrapRequest).has_value();
        EXPECT_TRUE(routerAsked || kad().table().contactCount() >= 10);
        if (c.routerAnswers)
            exchange(router, kadOpcode::bootstrapResponse, makeBootstrapResponse(router.id(), 4662, 8, {}));
        kad().tick(steadyNow() + 30 * kSecond);
        EXPECT_TRUE(consoleSince(from).empty()) << "within the minute";
        for (int late : {61, 62, 120}) kad().tick(steadyNow() + late * kSecond);
        const auto said = consoleSince(from);
        ASSERT_EQ(said.size(), 1u) << "once";
        EXPECT_EQ(said[0].rfind(c.said, 0), 0u) << said[0];
        stop();
    }
}

// A node list, or the last run, may name a node by an id it has since
// changed: it cannot read what is keyed by that id and drops it unanswered.
TEST_F(KadNodeTest, ARouterNamedByAnOldIdIsAskedInTheClearNext) {
    start();
    Peer router("127.0.6.9");
    test::writeFile(dir.path() / "nodes.dat",
                    writeNodesDat({test::kadContact(randomKadId(), router.address(), router.port())}));
    kad().importNodes((dir.path() / "nodes.dat").string());
    const std::int64_t at = steadyNow();
    kad().tick(at);
    auto got = router.collect(engine->io());
    EXPECT_FALSE(find(got, kadOpcode::bootstrapRequest));
    EXPECT_NE(std::find(got.begin(), got.end(), "undecodable"), got.end()) << "keyed by the id of the list";
    kad().tick(at + 9 * kSecond);
    kad().tick(at + 31 * kSecond);
    got = router.collect(engine->io());
    ASSERT_TRUE(find(got, kadOpcode::bootstrapRequest)) << "in the clear";
    exchange(router, kadOpcode::bootstrapResponse, makeBootstrapResponse(router.id(), 4662, 8, {}));
    EXPECT_EQ(kad().table().contactCount(), 1u);
}

TEST_F(KadNodeTest, ANodeAskingForACheckBeforeWeKnowItIsGreetedFirst) {
    start();
    struct Case {
        const char* name;
        bool samePortInHello;  // its hello answer names the TCP port it asked to be checked
    };
    const Case cases[] = {{"its own port", true}, {"another port than it asked for", false}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string address = "127.0.4." + std::to_string(++n);
        Peer peer(address);
        // Its eD2k port, where the check's connection would arrive.
        std::uint16_t tcpPort = 0;
        const int listener = listenAt(address, tcpPort);
        ASSERT_GE(listener, 0);

        auto got =
            exchange(peer, kadOpcode::firewallRequest, makeFirewallRequest(tcpPort, std::string(16, 'u'), 1));
        EXPECT_TRUE(find(got, kadOpcode::firewallResponse));
        ASSERT_TRUE(find(got, kadOpcode::helloRequest)) << "an unknown asker is greeted";
        EXPECT_LT(::accept(listener, nullptr, nullptr), 0) << "a connection before its answer";
        exchange(
            peer, kadOpcode::helloResponse,
            makeHello(peer.id(), c.samePortInHello ? tcpPort : tcpPort + 1, kadVersion, false, false, false));
        const int connection = ::accept(listener, nullptr, nullptr);
        EXPECT_EQ(connection >= 0, c.samePortInHello);
        if (connection >= 0) ::close(connection);
        // Asked again so soon, or at a port that is not its own: no connection
        // follows, so no answer may promise one (the asker counts answers).
        got =
            exchange(peer, kadOpcode::firewallRequest, makeFirewallRequest(tcpPort, std::string(16, 'u'), 1));
        EXPECT_FALSE(find(got, kadOpcode::firewallResponse));
        EXPECT_LT(::accept(listener, nullptr, nullptr), 0);
        ::close(listener);
    }
}

TEST_F(KadNodeTest, StateOutlivesTheEngineAndADamagedStateStartsFresh) {
    std::string id;
    std::uint32_t key = 0;
    {
        start();
        Peer peer("127.0.0.4");
        greet(peer);
        id = kad().ownId();
        key = kad().udpKey();
        stop();
    }
    start();
    EXPECT_EQ(kad().ownId(), id);
    EXPECT_EQ(kad().udpKey(), key);
    EXPECT_EQ(kad().table().contactCount(), 1u);
    network->store().writeMeta("kad_state", "not a saved state");
    engine.reset();  // no save at stop: the damage stays
    network = nullptr;
    start();
    EXPECT_NE(kad().ownId(), id);
    EXPECT_EQ(kad().table().contactCount(), 0u);
    EXPECT_TRUE(log.hasPrefix("ED2K: Kad state discarded"));
}

}  // namespace
}  // namespace quarn::ed2k
