/*
 * Unit tests for the eD2k upload queue, run against a real Engine's network with a test clock.
 * Each test seeds credit for peers keyed by 16-byte user hashes, adds clients to a small number of
 * slots, then moves `now` and calls `tick`, `remove` or `touch`. It checks who holds a slot, the
 * rank each waiter hears, and each client's `uploadState` afterwards. Loops over case tables share
 * one fixture, so every case removes its clients and uses fresh peer numbers to start from an
 * empty queue.
 */
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "core/Engine.h"
#include "ed2k/Client.h"
#include "ed2k/Connection.h"
#include "ed2k/Network.h"
#include "ed2k/UploadQueue.h"
#include "support/Ed2kServer.h"
#include "support/TempDir.h"

namespace quarn::ed2k {
namespace {

using test::FakeDownload;

// Credit thresholds and the ratio cap in the tests are given in whole MiB.
constexpr std::int64_t kMiB = 1'048'576;

class UploadQueueTest : public ::testing::Test {
public:
    UploadQueueTest() {
        // The queue reads time only through this clock, so tests move `now` instead of sleeping.
        queue.setClock([this] { return now; });
    }
    ~UploadQueueTest() override {
        // Stops the network with a no-op callback before the engine it belongs to is torn down.
        network.stop([] {});
    }

    // A high-ID peer whose connect back is already under way, so a granted
    // slot stays granted without touching the network.
    std::shared_ptr<Client> peer(int n, std::int64_t downloaded = 0, std::int64_t uploaded = 0) {
        // Each n gives its own address and a user hash ending in n, so peers of one test never
        // share a queue entry or credit.
        auto client = network.obtainClient(0x0100000A + (static_cast<std::uint32_t>(n) << 8), 4662, 0);
        client->userHash = std::string(15, 'u') + static_cast<char>(n);
        client->uploadTask = &download;
        client->connecting = true;
        // Credit is stored under the user hash before the client is queued, so its ratio counts
        // from the client's first `add`.
        queue.addDownloaded(client->userHash, downloaded);
        queue.addUploaded(client->userHash, uploaded);
        return client;
    }

    // Raw pointers of the slot holders in `active()` order, so they can be compared with
    // `clients[k].get()`.
    std::vector<Client*> holders() const {
        std::vector<Client*> list;
        for (const auto& slot : queue.active()) list.push_back(slot.client.get());
        return list;
    }

    test::TempDir dir;
    Engine engine{test::ed2kOptions(dir.path().string())};
    Network& network = engine.ed2kNetwork();
    UploadQueue& queue = network.uploadQueue();
    FakeDownload download{test::testHash('f'), 100, "f.bin"};
    // Starts well after zero so the first joins have a nonzero time.
    std::int64_t now = 1000 * kSecond;
};

TEST_F(UploadQueueTest, CreditRatio) {
    struct Case {
        const char* name;
        std::int64_t downloaded;
        std::int64_t uploaded;
        double ratio;
    };
    const Case cases[] = {
        {"nothing received", 0, 0, 1.0},
        {"just below the threshold", kMiB - 1, 0, 1.0},
        {"2 MiB received, nothing sent", 2 * kMiB, 0, 2.0},
        {"200 MiB received, 100 MiB sent", 200 * kMiB, 100 * kMiB, 4.0},
        {"took more than it gave", 2 * kMiB, 100 * kMiB, 1.0},
        {"capped at ten", 1000 * kMiB, 1, 10.0},
    };
    // The index i gives each case its own 16-byte hash, so credit from earlier rows never adds up.
    // The table shows that under 1 MiB received gives 1, that 200 MiB received against 100 MiB
    // sent gives 4, that taking more than was given still gives 1, and that 10 is the cap.
    for (int i = 0; i < static_cast<int>(std::size(cases)); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        std::string hash(16, static_cast<char>('a' + i));
        queue.addDownloaded(hash, c.downloaded);
        queue.addUploaded(hash, c.uploaded);
        EXPECT_NEAR(queue.ratio(hash), c.ratio, 1e-9);
    }
}

// Only 16-byte hashes are kept: the 15- and 17-byte entries and the 3-byte import are dropped, and
// only the 'z' entry survives in `credits()`.
TEST_F(UploadQueueTest, CreditsNeedSixteenByteHashes) {
    queue.addDownloaded(std::string(15, 'x'), 5 * kMiB);
    queue.addUploaded(std::string(17, 'x'), 5 * kMiB);
    queue.importCredits({{std::string(3, 'y'), 1, 2}, {std::string(16, 'z'), 7, 9}});
    EXPECT_EQ(queue.credits(), (std::vector<StateStore::Credit>{{std::string(16, 'z'), 7, 9}}));
}

// Who gets a freed slot, and the ranks the others hear.
TEST_F(UploadQueueTest, FreedSlotGoesToTheHighestScore) {
    struct Joiner {
        std::int64_t downloaded;  // credit from earlier transfers
        std::int64_t uploaded;
        std::int64_t joinAt;  // seconds
    };
    struct Case {
        const char* name;
        std::vector<Joiner> joiners;  // the first takes the only slot
        std::int64_t freedAt;
        int winner;                  // index into joiners
        std::vector<int> rankAfter;  // ranks of the joiners after the hand-over (0: slot or gone)
    };
    // From the case names, the score grows with ratio and waiting time. Ratio 4 after 30 s (70 to
    // 100) gives 120 and beats ratio 1 after 100 s, which gives 100. Ratio 2 after 50 s gives 100,
    // the same score, so the earlier entry wins.
    const Case cases[] = {
        {"equal ratios: first come", {{0, 0, 0}, {0, 0, 10}, {0, 0, 20}}, 100, 1, {0, 0, 1}},
        {"ratio 4 for 30 s beats ratio 1 for 100 s",
         {{0, 0, 0}, {0, 0, 0}, {200 * kMiB, 100 * kMiB, 70}},
         100,
         2,
         {0, 1, 0}},
        {"equal scores: earlier entry", {{0, 0, 0}, {0, 0, 0}, {2 * kMiB, 0, 50}}, 100, 1, {0, 0, 1}},
    };
    for (int i = 0; i < static_cast<int>(std::size(cases)); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        // Reset for every case, because the previous case removed all of its clients and left the
        // slot free.
        queue.setSlots(1);
        std::vector<std::shared_ptr<Client>> clients;
        for (std::size_t j = 0; j < c.joiners.size(); ++j) {
            // Peer number 10*i + j keeps clients of different cases apart, since the fixture's
            // queue and credit persist across iterations.
            clients.push_back(
                peer(static_cast<int>(10 * i + j), c.joiners[j].downloaded, c.joiners[j].uploaded));
            now = c.joiners[j].joinAt * kSecond;
            queue.add(clients.back());
        }
        // The first joiner arrives with a free slot and takes it at once, so everyone after it
        // waits.
        ASSERT_EQ(holders(), std::vector<Client*>{clients[0].get()});
        now = c.freedAt * kSecond;
        queue.remove(clients[0]);
        EXPECT_EQ(holders(), std::vector<Client*>{clients[c.winner].get()});
        EXPECT_EQ(clients[c.winner]->uploadState, Client::UploadState::Uploading);
        // The removed first joiner and the winner both report rank 0; the others are ranked from 1
        // in score order.
        for (std::size_t j = 0; j < clients.size(); ++j)
            EXPECT_EQ(queue.rankOf(*clients[j]), c.rankAfter[j]) << j;
        for (auto& client : clients) queue.remove(client);
    }
}

TEST_F(UploadQueueTest, RanksBehindTheSlots) {
    queue.setSlots(3);
    std::vector<std::uint32_t> ranks;
    // Each join is one second later, so the join order is fixed: three take the three slots and
    // the rest get ranks 1 and 2.
    for (int n = 0; n < 5; ++n) {
        now += kSecond;
        ranks.push_back(queue.add(peer(n)));
    }
    EXPECT_EQ(ranks, (std::vector<std::uint32_t>{0, 0, 0, 1, 2}));
    EXPECT_EQ(queue.uploadingCount(), 3u);
    EXPECT_EQ(queue.waitingCount(), 2u);
}

TEST_F(UploadQueueTest, FullQueueAnswersWithItsLengthAndQueuesNoMore) {
    queue.setSlots(1);
    queue.add(peer(0));
    // The queue holds 5000 waiters at most; the first peer holds the slot and is not counted as
    // waiting.
    for (int n = 1; n <= 5000; ++n) queue.add(peer(n));
    ASSERT_EQ(queue.waitingCount(), 5000u);
    auto late = peer(6000);
    // A late peer hears the queue length as its rank but is not queued, so it has no rank
    // afterwards.
    EXPECT_EQ(queue.add(late), 5000u);
    EXPECT_EQ(queue.waitingCount(), 5000u);
    EXPECT_EQ(queue.rankOf(*late), 0u);
}

TEST_F(UploadQueueTest, SlotCountIsAtLeastOne) {
    // A request for zero slots is raised to one.
    queue.setSlots(0);
    EXPECT_EQ(queue.slots(), 1);
    // The slot count also comes from the `ed2k-upload-slots` option, read when `applyLimits` runs.
    engine.options()->set("ed2k-upload-slots", "7");
    network.applyLimits();
    EXPECT_EQ(queue.slots(), 7);
}

// A slot ends for time or bytes only while someone waits, and its holder
// queues again behind the others.
TEST_F(UploadQueueTest, SlotLimits) {
    struct Case {
        const char* name;
        std::int64_t sent;
        std::int64_t age;  // seconds since the slot began
        bool someoneWaits;
        bool ends;
    };
    // The byte limit is exact: 9'748'480 bytes sent ends the slot and one byte fewer does not.
    // Time ends it only past 3600 s, and neither limit matters with nobody waiting.
    const Case cases[] = {
        {"young and small", 1000, 10, true, false},
        {"byte limit reached", 9'748'480, 10, true, true},
        {"just under the byte limit", 9'748'479, 10, true, false},
        {"time limit passed", 0, 3601, true, true},
        {"time limit, nobody waits", 0, 7200, false, false},
        {"byte limit, nobody waits", 50'000'000, 10, false, false},
    };
    for (int i = 0; i < static_cast<int>(std::size(cases)); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        queue.setSlots(1);
        now = 0;
        // Holder and waiter numbers 100+2i and 101+2i stay distinct across cases.
        auto holder = peer(100 + 2 * i);
        queue.add(holder);
        ASSERT_TRUE(queue.holdsSlot(*holder));
        std::shared_ptr<Client> waiter;
        if (c.someoneWaits) queue.add(waiter = peer(101 + 2 * i));
        // Set after `add`, because the count belongs to the slot that was just granted.
        holder->slotUploaded = c.sent;
        now = c.age * kSecond;
        // Without this `touch` the waiter, idle for `age` seconds, could expire at the same tick
        // and leave nobody to take the slot.
        if (waiter) queue.touch(*waiter);  // it keeps asking
        queue.tick(now);
        EXPECT_EQ(queue.holdsSlot(*holder), !c.ends);
        if (c.ends) {
            EXPECT_TRUE(queue.holdsSlot(*waiter));
            // The former holder is queued again behind the waiter that took its place.
            EXPECT_EQ(queue.rankOf(*holder), 1u);
            EXPECT_EQ(holder->uploadState, Client::UploadState::Queued);
        }
        queue.remove(holder);
        if (waiter) queue.remove(waiter);
    }
}

// However a client's turn ends, it is marked as neither uploading nor
// queued afterwards, so it can be given a slot again and the hub can forget
// it once nobody holds it.
TEST_F(UploadQueueTest, EndedTurnLeavesNoUploadState) {
    struct Case {
        const char* name;
        std::function<void(UploadQueueTest&, const std::shared_ptr<Client>&)> end;
        bool startsWithSlot;
    };
    // Every case ends one turn and then checks that no slot, rank, state or pending accept is left
    // behind.
    const Case cases[] = {
        {"removed while holding a slot", [](UploadQueueTest& t, const auto& c) { t.queue.remove(c); }, true},
        {"removed while waiting", [](UploadQueueTest& t, const auto& c) { t.queue.remove(c); }, false},
        {"expired while waiting",
         [](UploadQueueTest& t, const auto&) {
             // Past the waiting limit with no `touch`, so the tick drops the waiter.
             t.now += 3601 * kSecond;
             t.queue.tick(t.now);
         },
         false},
        {"slot dropped after its state changed",
         [](UploadQueueTest& t, const auto& c) {
             // A holder whose state no longer says Uploading loses its slot at the next tick.
             c->uploadState = Client::UploadState::Queued;
             t.queue.tick(t.now);
         },
         true},
        {"the download went away",
         [](UploadQueueTest& t, const auto&) { t.network.unregisterTask(t.download); }, true},
    };
    for (int i = 0; i < static_cast<int>(std::size(cases)); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        // Registered again each round, because the last case unregisters the download.
        network.registerTask(download);
        queue.setSlots(1);
        auto blocker = peer(300 + 2 * i);
        // With the blocker in the only slot, the client waits. Otherwise the blocker is never
        // added and the client takes the slot.
        if (!c.startsWithSlot) queue.add(blocker);
        auto client = peer(301 + 2 * i);
        queue.add(client);
        // Forced so that every case starts from a known state, whatever `add` set.
        client->uploadState = c.startsWithSlot ? Client::UploadState::Uploading : Client::UploadState::Queued;
        c.end(*this, client);
        EXPECT_FALSE(queue.holdsSlot(*client));
        EXPECT_EQ(queue.rankOf(*client), 0u);
        EXPECT_EQ(client->uploadState, Client::UploadState::None);
        EXPECT_FALSE(client->acceptPending);
        queue.remove(blocker);

        // The slot can be given to it again.
        client->uploadTask = &download;
        // Rank 0 with state Uploading shows that the freed slot was granted straight away.
        EXPECT_EQ(queue.add(client), 0u);
        EXPECT_EQ(client->uploadState, Client::UploadState::Uploading);
        queue.remove(client);
        EXPECT_EQ(client->uploadState, Client::UploadState::None);
    }
}

TEST_F(UploadQueueTest, LowIdPeerWithoutSessionCannotTakeASlot) {
    queue.setSlots(1);
    // Not made through `peer`: it has no connection and is not `connecting`, so the queue cannot
    // reach it and leaves the slot free.
    auto low = network.obtainClient(0, 4662, 0x1234);
    low->uploadTask = &download;
    auto other = peer(1);
    queue.add(low);
    EXPECT_FALSE(queue.holdsSlot(*low));
    EXPECT_EQ(low->uploadState, Client::UploadState::None);
    queue.add(other);
    EXPECT_TRUE(queue.holdsSlot(*other));
}

TEST_F(UploadQueueTest, WaitingClientWithOpenConnectionDoesNotExpire) {
    namespace asio = boost::asio;
    using asio::ip::tcp;
    // Sets up a loopback socket pair, so that `connected` holds a live Connection while it waits.
    tcp::acceptor acceptor(engine.io(), tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    tcp::socket near(engine.io());
    near.connect(acceptor.local_endpoint());
    tcp::socket far = acceptor.accept();

    queue.setSlots(1);
    queue.add(peer(1));
    auto connected = peer(2);
    // Only this waiter gets a Connection; `silent` has none and is not touched.
    connected->connection = std::make_shared<Connection>(std::move(near));
    auto silent = peer(3);
    queue.add(connected);
    queue.add(silent);
    // Past the slot's time limit, which is also past the waiting limit. The waiter with an open
    // connection is kept and takes the slot, while the silent one expires.
    now += 3601 * kSecond;
    queue.tick(now);
    // The old slot ended for time; the connected waiter was still there to take it.
    EXPECT_TRUE(queue.holdsSlot(*connected));
    EXPECT_FALSE(queue.holdsSlot(*silent));
    EXPECT_EQ(queue.rankOf(*silent), 0u);
    connected->connection->close();
}

}  // namespace
}  // namespace quarn::ed2k
