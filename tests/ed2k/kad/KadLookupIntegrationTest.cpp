#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "KadFixtures.h"
#include "KadPeer.h"
#include "core/Engine.h"
#include "core/Options.h"
#include "core/Text.h"
#include "ed2k/Client.h"
#include "ed2k/Md4.h"
#include "ed2k/Network.h"
#include "ed2k/SearchManager.h"
#include "ed2k/StateStore.h"
#include "ed2k/Wire.h"
#include "ed2k/kad/Kad.h"
#include "ed2k/kad/KadId.h"
#include "ed2k/kad/KadMessages.h"
#include "ed2k/kad/KadSearchPackets.h"
#include "ed2k/kad/KadStateCodec.h"
#include "ed2k/kad/RoutingTable.h"
#include "support/Ed2kServer.h"
#include "support/LogCapture.h"
#include "support/SinkDownload.h"
#include "support/TempDir.h"

namespace quarn::ed2k {
namespace {

using Peer = test::KadPeer;

std::vector<std::string> ofOpcode(const std::vector<std::string>& datagrams, std::uint8_t opcode) {
    std::vector<std::string> out;
    for (const auto& d : datagrams)
        if (d.size() >= 2 && static_cast<std::uint8_t>(d[1]) == opcode) out.push_back(d.substr(2));
    return out;
}

Tag integerTag(std::uint8_t id, std::uint64_t value) {
    Tag tag;
    tag.id = id;
    tag.kind = Tag::Kind::Integer;
    tag.integer = value;
    return tag;
}

Tag textTag(std::uint8_t id, std::string text) {
    Tag tag;
    tag.id = id;
    tag.kind = Tag::Kind::String;
    tag.text = std::move(text);
    return tag;
}

// A keyword hit for a file of that name.
KadSearchEntry hit(const std::string& name) {
    return {kadIdFromHash(md4(name)), {textTag(0x01, name), integerTag(0x02, 1000)}};
}

// A published source at `address` (first octet most significant), TCP `port`.
KadSearchEntry source(std::uint32_t address, std::uint16_t port, std::uint64_t type = 1,
                      std::string id = randomKadId()) {
    return {std::move(id), {integerTag(0xFF, type), integerTag(0xFE, address), integerTag(0xFD, port)}};
}

constexpr std::uint32_t loopback(std::uint32_t last) {
    return 0x7F000000u | last;
}

class KadLookupNodeTest : public ::testing::Test {
protected:
    ~KadLookupNodeTest() override { stop(); }

    void start() {
        engine = std::make_unique<Engine>(test::ed2kOptions(dir.path().string()));
        network = &engine->ed2kNetwork();
    }
    void stop() {
        sink.reset();
        if (engine && engine->hasEd2kNetwork()) engine->ed2kNetwork().stop([] {});
        engine.reset();
        network = nullptr;
    }
    Kad& kad() { return network->kad(); }
    void send(Peer& peer, std::uint8_t opcode, const std::string& payload) {
        peer.send(network->udpPort(), makeDatagram(kadProtocol, opcode, payload));
    }
    // A search answer as a node asked in obfuscated form sends it: with the key we gave it.
    void answer(Peer& peer, const std::string& payload) {
        peer.sendProven(network->udpPort(), makeDatagram(kadProtocol, kadOpcode::searchResponse, payload));
    }
    std::vector<std::string> exchange(Peer& peer, std::uint8_t opcode, const std::string& payload) {
        send(peer, opcode, payload);
        return peer.collect(engine->io());
    }
    void greet(Peer& peer) {
        exchange(peer, kadOpcode::helloRequest, makeHello(peer.id(), 4662, kadVersion, false, false, false));
        exchange(peer, kadOpcode::helloResponse, makeHello(peer.id(), 4662, kadVersion, false, false, false));
    }
    // Answers the lookup's Kademlia requests for `target` with no closer
    // contact; gives the payloads of the final requests that follow.
    std::vector<std::string> answerWalk(Peer& peer, const std::string& target, std::uint8_t finalOpcode) {
        auto got = peer.collect(engine->io());
        std::vector<std::string> finals = ofOpcode(got, finalOpcode);
        for (const auto& payload : ofOpcode(got, kadOpcode::kademliaRequest)) {
            auto request = parseKadRequest(payload);
            if (!request || request->target != target) continue;
            auto more = exchange(peer, kadOpcode::kademliaResponse, makeKadResponse(target, {}));
            for (auto& f : ofOpcode(more, finalOpcode)) finals.push_back(f);
        }
        return finals;
    }
    std::size_t resultCount(Gid gid) { return (*network->searches().resultsJson(gid))["results"].size(); }

    test::LogCapture log{log::Level::Debug};
    test::TempDir dir;
    std::unique_ptr<Engine> engine;
    Network* network = nullptr;
    std::unique_ptr<test::SinkDownload> sink;
};

TEST_F(KadLookupNodeTest, SearchAnswersCountOnlyFromNodesThatGotTheFinalRequest) {
    start();
    Peer peer("127.0.0.2");
    Peer stranger("127.0.0.3");
    greet(peer);
    SearchQuery query;
    query.keyword = "quarnish words";
    const Gid gid = network->searches().start(query, 60);
    ASSERT_TRUE(network->searches().find(gid)->kadStarted);
    const std::string target = kadIdFromHash(kadKeywordId(query));

    // Before any final request, nobody's answer counts.
    send(peer, kadOpcode::searchResponse, makeKadSearchResponse(peer.id(), target, {hit("quarnish early")}));
    const auto finals = answerWalk(peer, target, kadOpcode::keywordSearchRequest);
    ASSERT_EQ(finals.size(), 1u);
    EXPECT_EQ(finals[0].substr(0, 16), target);
    EXPECT_EQ(resultCount(gid), 0u);

    // A node that got no final request injects nothing.
    exchange(stranger, kadOpcode::searchResponse,
             makeKadSearchResponse(stranger.id(), target, {hit("quarnish injected")}));
    EXPECT_EQ(resultCount(gid), 0u);

    // The asked node's answer comes in two datagrams; both count.
    answer(peer, makeKadSearchResponse(peer.id(), target, {hit("quarnish one")}));
    answer(peer, makeKadSearchResponse(peer.id(), target, {hit("quarnish two")}));
    peer.collect(engine->io());
    auto results = *network->searches().resultsJson(gid);
    ASSERT_EQ(results["results"].size(), 2u);
    EXPECT_EQ(results["results"][0]["name"], "quarnish one");
    EXPECT_EQ(results["results"][0]["sourceNetwork"], "kad");
    EXPECT_EQ(results["results"][0]["hash"], toHex(md4("quarnish one"))) << "eD2k byte order";
    EXPECT_EQ(results["results"][1]["name"], "quarnish two");
}

TEST_F(KadLookupNodeTest, KadSourcesPassTheHubRulesAndNeverNameUs) {
    start();
    Peer peer("127.0.0.2");
    Peer stranger("127.0.0.3");
    greet(peer);
    const std::string hash = md4("a file found through Kad");
    sink = std::make_unique<test::SinkDownload>(*network, hash, 5000, "found.bin");
    network->registerTask(*sink);
    const std::string target = kadIdFromHash(hash);
    ASSERT_TRUE(kad().startLookup(Kad::Purpose::Source, target, 5000, hash, 0));

    exchange(stranger, kadOpcode::searchResponse,
             makeKadSearchResponse(stranger.id(), target, {source(loopback(9), 7000)}));
    const auto finals = answerWalk(peer, target, kadOpcode::sourceSearchRequest);
    ASSERT_EQ(finals.size(), 1u);
    KadSourceSearchRequest request;
    ASSERT_TRUE(parseKadSourceSearchRequest(finals[0], request));
    EXPECT_EQ(request.fileSize, 5000u);
    EXPECT_EQ(sink->peerCount(), 0u) << "a node that was not asked adds nothing";

    std::vector<KadSearchEntry> entries = {
        source(loopback(5), 5000),                                         // taken
        source(loopback(6), 5001, 1, kadIdFromHash(network->userHash())),  // ourselves
        source(loopback(7), 5002, 3),  // firewalled, not directly reachable
        source(0x00000001u, 5003),     // this network
        source(0xE0000001u, 5004),     // multicast
        source(loopback(8), 5005, 4),  // a large-file source
    };
    for (std::uint16_t i = 0; i < 60; ++i) entries.push_back(source(loopback(10 + i), 6000 + i));
    answer(peer, makeKadSearchResponse(peer.id(), target, entries));
    peer.collect(engine->io());
    const auto& peers = sink->sources.peers();
    ASSERT_EQ(peers.size(), Kad::maxSourcesPerAnswer);
    EXPECT_EQ(peers[0]->port, 5000);
    EXPECT_EQ(peers[1]->port, 5005);
    for (const auto& p : peers) {
        EXPECT_EQ(p->origin, 2) << p->port;
        EXPECT_NE(p->port, 5001);
        EXPECT_NE(p->port, 5002);
    }
    EXPECT_TRUE(log.has("ED2K: Kad found 50 sources of found.bin"));
}

// When our id is among the nearest to a file, nodes that have it publish to
// us: a lookup of ours would ask others, who know nothing of it.
TEST_F(KadLookupNodeTest, ASourceLookupStartsWithOurOwnStore) {
    start();
    Peer peer("127.0.0.2");
    greet(peer);
    const std::string hash = md4("a file published to us");
    const std::string target = kadIdFromHash(hash);
    Peer publisher("127.0.1.5");
    Endpoint self;
    self.port = 5100;
    exchange(publisher, kadOpcode::publishSourceRequest,
             makeKadPublishSourceRequest(target, self, randomKadId(), 5000, 4672, 1));
    ASSERT_EQ(kad().sources().count(target), 1u);
    sink = std::make_unique<test::SinkDownload>(*network, hash, 5000, "ours.bin");
    network->registerTask(*sink);
    kad().tick(steadyNow());
    const auto& peers = sink->sources.peers();
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(formatIpv4(peers[0]->address), "127.0.1.5");
    EXPECT_EQ(peers[0]->port, 5100);
    EXPECT_EQ(peers[0]->origin, 2);
    EXPECT_TRUE(log.has("ED2K: Kad found 1 sources of ours.bin in our own store"));
    EXPECT_EQ(kad().lookups().count(target), 1u) << "the lookup still asks the others";
}

// A download without peers looks for sources every ten minutes; a lookup
// that nobody answered (a table still filling, or nodes that have not
// published yet) is repeated within a minute instead, a few times in a row.
TEST_F(KadLookupNodeTest, AnUnansweredSourceLookupIsRepeatedSoon) {
    start();
    Peer peer("127.0.0.2");
    greet(peer);
    constexpr std::int64_t kSecond = 1'000'000'000;
    struct Case {
        const char* name;
        bool answered;  // with a source of type 3, which gives the download no peer
        // The wait before each next lookup, in seconds.
        std::vector<std::int64_t> waits;
    };
    // Ten unanswered lookups come half a minute apart; then the wait doubles
    // towards the ten minutes of a download without peers.
    const Case cases[] = {{"no answer", false, {30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 60, 120}},
                          {"an answer", true, {600}}};
    char fill = 'a';
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string hash = md4(std::string("a file nobody has yet ") + fill++);
        test::SinkDownload download(*network, hash, 5000, "later.bin");
        network->registerTask(download);
        const std::string target = kadIdFromHash(hash);
        std::int64_t at = steadyNow();
        kad().tick(at);
        for (std::size_t i = 0; i < c.waits.size(); ++i) {
            SCOPED_TRACE("lookup " + std::to_string(i + 1));
            ASSERT_EQ(kad().lookups().count(target), 1u);
            ASSERT_EQ(answerWalk(peer, target, kadOpcode::sourceSearchRequest).size(), 1u);
            if (c.answered) {
                answer(peer, makeKadSearchResponse(peer.id(), target, {source(loopback(5), 5000, 3)}));
                peer.collect(engine->io());
            }
            // The final request is answered or has timed out: the lookup ends.
            kad().tick(at + 10 * kSecond);
            ASSERT_EQ(kad().lookups().count(target), 0u);
            EXPECT_EQ(download.peerCount(), 0u);
            const std::int64_t wait = c.waits[i] * kSecond;
            kad().tick(at + wait);
            ASSERT_EQ(kad().lookups().count(target), 0u);
            at += wait + kSecond;
            kad().tick(at);
        }
        ASSERT_EQ(kad().lookups().count(target), 1u);
        network->unregisterTask(download);
    }
}

TEST_F(KadLookupNodeTest, OneKeywordLookupServesEverySearchOfTheWordUntilTheLastEnds) {
    start();
    Peer peer("127.0.0.2");
    greet(peer);
    SearchQuery query;
    query.keyword = "shared word";
    const Gid first = network->searches().start(query, 60);
    const Gid second = network->searches().start(query, 5);
    ASSERT_EQ(kad().lookups().size(), 1u);
    const std::string target = kadIdFromHash(kadKeywordId(query));
    EXPECT_EQ(kad().lookups().at(target).searches, (std::set<Gid>{first, second}));

    ASSERT_EQ(answerWalk(peer, target, kadOpcode::keywordSearchRequest).size(), 1u);
    answer(peer, makeKadSearchResponse(peer.id(), target, {hit("shared word")}));
    peer.collect(engine->io());
    EXPECT_EQ(resultCount(first), 1u);
    EXPECT_EQ(resultCount(second), 1u);

    network->searches().remove(first);
    ASSERT_EQ(kad().lookups().count(target), 1u) << "the second search still runs";
    // The second search's deadline ends the lookup it was the last user of.
    network->searches().tick(steadyNow() + 6'000'000'000);
    EXPECT_EQ(kad().lookups().count(target), 0u);
}

TEST_F(KadLookupNodeTest, LookupsAreCappedAndASearchRetriesUntilThereIsRoom) {
    start();
    Peer peer("127.0.0.2");
    greet(peer);
    std::size_t started = 0;
    while (started < 20 && kad().startLookup(Kad::Purpose::Source, randomKadId(), 1, md4("x"), 0)) ++started;
    ASSERT_EQ(kad().lookups().size(), Kad::maxLookups);

    SearchQuery query;
    query.keyword = "waiting";
    const Gid gid = network->searches().start(query, 60);
    EXPECT_FALSE(network->searches().find(gid)->kadStarted);
    // Time passes and the source lookups expire; the search's next try starts its own.
    kad().tick(steadyNow() + 46'000'000'000);
    ASSERT_LT(kad().lookups().size(), Kad::maxLookups);
    network->searches().tick(steadyNow());
    EXPECT_TRUE(network->searches().find(gid)->kadStarted);
    EXPECT_EQ(kad().lookups().count(kadIdFromHash(kadKeywordId(query))), 1u);

    // A query without a Kad word has no Kad part and is not retried.
    query.keyword = "ab";
    const Gid none = network->searches().start(query, 60);
    EXPECT_FALSE(network->searches().find(none)->kadStarted);
}

TEST_F(KadLookupNodeTest, ADueSelfLookupWaitsForRoomInsteadOfBeingLost) {
    // A saved table with contacts, so that nothing but this test drives the node.
    {
        start();
        RoutingTable table(randomKadId());
        for (int i = 1; i <= 6; ++i)
            table.addUnverified(test::kadContact(randomKadId(), "127.0.0." + std::to_string(10 + i)), 1);
        KadState state = table.snapshot();
        state.udpKey = 7;
        network->store().writeMeta("kad_state", encodeKadState(state));
        engine.reset();
        network = nullptr;
    }
    start();
    ASSERT_GT(kad().table().contactCount(), 0u);
    std::vector<Gid> searches;
    for (const char* word : {"alpha", "bravo", "charlie", "delta", "echo"}) {
        SearchQuery query;
        query.keyword = word;
        searches.push_back(network->searches().start(query, 60));
    }
    ASSERT_EQ(kad().lookups().size(), Kad::scheduledLookups);
    kad().tick(steadyNow());
    for (const auto& [target, entry] : kad().lookups()) EXPECT_NE(entry.purpose, Kad::Purpose::Refresh);

    for (Gid gid : searches) network->searches().remove(gid);
    ASSERT_TRUE(kad().lookups().empty());
    kad().tick(steadyNow());
    ASSERT_EQ(kad().lookups().size(), 1u);
    EXPECT_EQ(kad().lookups().begin()->second.purpose, Kad::Purpose::Refresh);
    EXPECT_EQ(kad().lookups().begin()->first, kad().ownId()) << "the self lookup, still due";
}

}  // namespace
}  // namespace quarn::ed2k
