#include <gtest/gtest.h>

#include "core/Engine.h"
#include "ed2k/Client.h"
#include "ed2k/Md4.h"
#include "ed2k/Network.h"
#include "ed2k/Sources.h"
#include "support/Ed2kServer.h"
#include "support/LogCapture.h"
#include "support/SinkDownload.h"
#include "support/TempDir.h"

namespace quarn::ed2k {
namespace {


// The event loop never runs here: contacts are decided, never carried out,
// and every address is a loopback one.
class SourcesTest : public ::testing::Test {
protected:
    SourcesTest() {
        engine = std::make_unique<Engine>(test::ed2kOptions(dir.path().string()));
        network = &engine->ed2kNetwork();
    }
    ~SourcesTest() override {
        sink.reset();
        network->stop([] {});
    }
    void make(std::int64_t size) {
        sink = std::make_unique<test::SinkDownload>(*network, test::testHash('s'), size, "s.bin");
    }
    Client& add(std::uint16_t port, PartBits parts = {}, Client::State state = Client::State::Queued) {
        sink->addSource(Endpoint{"127.0.0.1", port, 0, {}}, 0, {}, 0);
        Client& client = *sink->sources.peers().back();
        client.peerParts = std::move(parts);
        client.state = state;
        return client;
    }

    test::LogCapture log{log::Level::Debug};
    test::TempDir dir;
    std::unique_ptr<Engine> engine;
    Network* network = nullptr;
    std::unique_ptr<test::SinkDownload> sink;
};

TEST_F(SourcesTest, OffersAreCheckedAndDeduplicated) {
    struct Offer {
        const char* name;
        std::string host;
        std::uint16_t port;  // 0xFFFF stands for our own TCP port
        std::uint32_t clientId;
        bool joins;
        bool logged;
    };
    const Offer offers[] = {
        {"direct source", "127.0.0.1", 4000, 0, true, false},
        {"the same source again", "127.0.0.1", 4000, 0, false, false},
        {"port 0", "127.0.0.1", 0, 0, false, false},
        {"unspecified address", "0.0.0.0", 4001, 0, false, true},
        {"host name", "peer.invalid", 4002, 0, false, true},
        {"loopback on our own port", "127.0.0.5", 0xFFFF, 0, false, false},
        {"loopback on another port", "127.0.0.5", 4003, 0, true, false},
        {"low ID through a server", "", 4004, 77, true, false},
        {"the same low ID again", "", 4004, 77, false, false},
        {"high ID given as client ID", "127.0.0.1", 4005, 0x0100007F, true, false},
    };
    make(kPartSize);
    std::size_t expected = 0;
    for (const auto& offer : offers) {
        SCOPED_TRACE(offer.name);
        const std::uint16_t port = offer.port == 0xFFFF ? network->tcpPort() : offer.port;
        const auto lines = log.messages().size();
        sink->addSource(Endpoint{offer.host, port, 0, {}}, offer.clientId, Endpoint{"127.0.0.9", 4661, 0, {}},
                        1);
        if (offer.joins) ++expected;
        EXPECT_EQ(sink->peerCount(), expected);
        EXPECT_EQ(
            log.messages().size() > lines,
            offer.logged && log.hasPrefix(fmt::format("sink: ignoring ED2K source {}:{}", offer.host, port)));
    }
    const Client& lowId = *sink->sources.peers()[2];
    EXPECT_TRUE(lowId.isLowId());
    EXPECT_EQ(lowId.describe(), "low ID 77");
    EXPECT_EQ(lowId.server.host, "127.0.0.9");
    EXPECT_EQ(lowId.origin, 1);
    EXPECT_TRUE(sink->sources.connectPending());
}

TEST_F(SourcesTest, StopsTakingSourcesAtTheLimit) {
    make(kPartSize);
    for (std::uint16_t port = 1; sink->peerCount() < Sources::kMaxPeers - 1; ++port)
        if (port != network->tcpPort()) sink->addSource(Endpoint{"127.0.0.1", port, 0, {}}, 0, {}, 0);
    sink->addSource(Endpoint{"127.0.0.2", 1, 0, {}}, 0, {}, 0);
    EXPECT_EQ(sink->peerCount(), Sources::kMaxPeers);
    sink->addSource(Endpoint{"127.0.0.2", 2, 0, {}}, 0, {}, 0);
    EXPECT_EQ(sink->peerCount(), Sources::kMaxPeers);
    sink->downloading = false;
    sink->sources.dropAll();
    EXPECT_EQ(sink->peerCount(), 0u);
    EXPECT_EQ(network->obtainClient(0x0100007F, 1, 0)->state, Client::State::None);
}

TEST_F(SourcesTest, ContactsAtMostTwelveAtATimeAndLetsHopelessPeersGo) {
    make(kPartSize);
    for (std::uint16_t port = 1; port <= 14; ++port) add(port, {}, Client::State::Idle);
    auto& peers = sink->sources.peers();
    peers[0]->nextAction = 100 * kSecond;  // not yet
    peers[1]->state = Client::State::NoFile;
    peers[1]->failures = 1;  // a peer that lost the file is retried only after a clean start
    sink->sources.connectPeers(10 * kSecond);
    auto count = [&](Client::State state) {
        return std::count_if(peers.begin(), peers.end(), [&](const auto& p) { return p->state == state; });
    };
    EXPECT_EQ(count(Client::State::Connecting), 12);
    EXPECT_EQ(peers[0]->state, Client::State::Idle);
    EXPECT_EQ(peers[1]->state, Client::State::NoFile);

    // Six failures in a row without a connection: let go at the next upkeep.
    peers[13]->state = Client::State::Idle;
    peers[13]->failures = 6;
    auto hopeless = peers[13];
    peers[12]->dropDownload();
    sink->sources.upkeep(10 * kSecond);
    EXPECT_EQ(peers.size(), 12u);
    EXPECT_EQ(hopeless->task, nullptr);
    EXPECT_EQ(hopeless->state, Client::State::None);
}

TEST_F(SourcesTest, HandsOutBlocksByRarityPreviewAndAge) {
    struct Case {
        const char* name;
        bool preview;
        std::vector<PartBits> others;  // queued peers and their parts
        std::size_t expectedPart;
    };
    const Case cases[] = {
        {"rarest part first",
         false,
         {{true, true, false, true}, {true, true, false, true}, {true, true, true, true}},
         2},
        {"rarest part without preview", false, {{true, false, true, true}, {false, false, true, true}}, 1},
        {"preview parts before rarity", true, {{true, false, true, true}, {false, false, true, true}}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        make(4 * kPartSize - 1000);
        std::uint16_t port = 100;
        for (const auto& parts : c.others) add(port++, parts);
        Client& asking = add(port, {}, Client::State::Downloading);
        sink->preview = c.preview;
        const auto blocks = sink->pickBlocks(asking, {}, 3);
        ASSERT_EQ(blocks.size(), 3u);
        for (const auto& [begin, end] : blocks) {
            EXPECT_EQ(sink->parts.partIndex(begin), c.expectedPart) << begin;
            EXPECT_LE(end - begin, kBlockSize);
            EXPECT_TRUE(sink->isReservedBy(asking, begin, end));
            EXPECT_FALSE(sink->isReservedBy(asking, begin, end + 1));
        }
    }
}

TEST_F(SourcesTest, EndGameTakesOverTheBlocksOfASlowPeerAfterFiveSeconds) {
    make(2 * kBlockSize);
    Client& slow = add(1, {}, Client::State::Downloading);
    Client& quick = add(2, {}, Client::State::Downloading);
    const auto first = sink->sources.pickBlocks(slow, {}, 3, false, 0);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_TRUE(sink->sources.pickBlocks(quick, {}, 3, false, 4 * kSecond).empty());
    const auto taken = sink->sources.pickBlocks(quick, {}, 3, false, 6 * kSecond);
    EXPECT_EQ(taken.size(), 2u);
    EXPECT_TRUE(sink->isReservedBy(quick, 0, 100));
    // The data of whichever peer sends first is taken; a released block is free again.
    sink->releaseBlocks(slow);
    sink->releaseBlock(quick, taken[0]);
    EXPECT_FALSE(sink->isReservedBy(quick, taken[0].first, taken[0].second));
    EXPECT_EQ(sink->sources.pickBlocks(slow, {}, 1, false, 7 * kSecond).front(), taken[0]);
    sink->downloading = false;
    EXPECT_TRUE(sink->sources.pickBlocks(slow, {}, 1, false, 7 * kSecond).empty());
}

// A part that fails its check is fetched again from one peer at a time; a
// peer that alone wrote two failed parts is let go and not taken back in this
// run, while a peer that shared a failed part with another is not blamed.
TEST_F(SourcesTest, PeersThatAloneWroteTwoCorruptPartsAreLetGo) {
    make(3 * kPartSize);
    Client& honest = add(4000, {}, Client::State::Downloading);
    Client& liar = add(4001, {}, Client::State::Downloading);
    auto fail = [&](std::size_t part, std::vector<Client*> writers) {
        const auto [begin, end] = sink->parts.partRange(part);
        std::int64_t at = begin;
        for (Client* writer : writers) {
            sink->sources.noteWritten(*writer, at, at + 1000);
            at += 1000;
        }
        sink->parts.clearVerified(part);
        sink->sources.partFailed(part);
    };
    fail(0, {&honest, &liar});
    fail(1, {&honest, &liar});
    EXPECT_EQ(sink->peerCount(), 2u) << "with two authors, nobody is blamed";

    // Part 0 goes to one peer until it lets go of it.
    const PartBits onlyFirst = {true, false, false};
    const auto taken = sink->sources.pickBlocks(liar, onlyFirst, 3, false, 0);
    ASSERT_EQ(taken.size(), 3u);
    EXPECT_EQ(sink->parts.partIndex(taken.back().first), 0u);
    EXPECT_TRUE(sink->sources.pickBlocks(honest, onlyFirst, 3, false, 60 * kSecond).empty());
    sink->releaseBlocks(liar);
    EXPECT_EQ(sink->sources.pickBlocks(honest, onlyFirst, 3, false, 60 * kSecond).size(), 3u);
    sink->releaseBlocks(honest);

    // A peer that had nothing left while the part awaited its check is asked again at once.
    honest.state = Client::State::NoNeededParts;
    honest.nextAction = 600 * kSecond;
    fail(0, {&liar});
    EXPECT_EQ(sink->peerCount(), 2u) << "one failure alone is not enough";
    EXPECT_EQ(honest.nextAction, 0);
    honest.state = Client::State::Downloading;
    fail(2, {&honest});
    // Nothing was left to ask the honest peer for while the liar held the
    // rest; once the liar is gone it is asked again at once, although it
    // lacks the part that failed last.
    honest.state = Client::State::Idle;
    honest.peerParts = {true, false, true};
    honest.nextAction = steadyNow() + 60 * kSecond;
    fail(1, {&liar});
    ASSERT_EQ(sink->peerCount(), 1u);
    EXPECT_EQ(sink->sources.peers().front().get(), &honest);
    EXPECT_EQ(liar.task, nullptr);
    EXPECT_EQ(honest.nextAction, 0);
    EXPECT_TRUE(log.has("sink: ED2K peer 127.0.0.1:4001 sent 2 corrupt parts; not asking it again"));
    sink->addSource(Endpoint{"127.0.0.1", 4001, 0, {}}, 0, {}, 3);
    EXPECT_EQ(sink->peerCount(), 1u) << "not taken back in this run";

    // The only source left is kept, however often it fails, but it is asked
    // again only after a pause that doubles with each corrupt part; said once.
    honest.peerParts = {};
    const auto pausedFor = [&] { return (honest.nextAction - steadyNow() + kSecond / 2) / kSecond; };
    honest.state = Client::State::Downloading;
    fail(2, {&honest});
    EXPECT_EQ(sink->peerCount(), 1u);
    EXPECT_EQ(honest.state, Client::State::Idle);
    EXPECT_EQ(pausedFor(), Sources::kCorruptPauseFirst);
    const auto said = [&] {
        const auto lines = log.messages();
        return std::count_if(lines.begin(), lines.end(), [](const auto& line) {
            return line.find("the only source, sent 2 corrupt parts") != std::string::npos;
        });
    };
    EXPECT_EQ(said(), 1);
    for (std::int64_t expected = 2 * Sources::kCorruptPauseFirst, i = 0; i < 6; ++i) {
        honest.state = Client::State::Downloading;
        fail(1, {&honest});
        EXPECT_EQ(honest.state, Client::State::Idle);
        EXPECT_EQ(pausedFor(), expected);
        expected = std::min(2 * expected, Sources::kCorruptPauseMax);
    }
    EXPECT_EQ(sink->peerCount(), 1u);
    EXPECT_EQ(said(), 1);
    // Another part failing does not cut the pause short.
    const std::int64_t pausedUntil = honest.nextAction;
    sink->sources.partFailed(0);
    EXPECT_EQ(honest.nextAction, pausedUntil);

    sink->sources.dropAll();
    sink->addSource(Endpoint{"127.0.0.1", 4001, 0, {}}, 0, {}, 3);
    EXPECT_EQ(sink->peerCount(), 1u) << "a new run starts afresh";
}

}  // namespace
}  // namespace quarn::ed2k
