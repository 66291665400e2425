#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "KadFixtures.h"
#include "ed2k/kad/Kad.h"
#include "ed2k/Wire.h"
#include "ed2k/kad/KadId.h"
#include "ed2k/kad/KadSearchPackets.h"

namespace quarn::ed2k {
namespace {

using Store = Kad::SourceStore;

constexpr std::uint32_t kPublisher = 0x0A010203;  // 10.1.2.3
constexpr std::int64_t kNow = 1000;

Kad::StoredSource source(std::uint32_t publisher, bool proven, std::uint16_t port = 4662) {
    Kad::StoredSource s;
    s.id = randomKadId();
    s.publisher = publisher;
    s.proven = proven;
    Tag tcp;
    tcp.id = 0xFD;
    tcp.kind = Tag::Kind::Integer;
    tcp.integer = port;
    s.tags.push_back(tcp);
    return s;
}

std::uint64_t portOf(const KadSearchEntry& entry) {
    for (const auto& tag : entry.tags)
        if (tag.id == 0xFD) return tag.integer;
    return 0;
}

// The proven publisher's entries stay where spoofed publications crowd the
// shares they count in; only its own proven publications move them.
TEST(KadSourceStoreTest, ProvenEntriesGiveWayOnlyToTheirPublishersProof) {
    struct Case {
        const char* name;
        std::function<void(Store&, const std::vector<std::string>& provenTargets)> flood;
        std::size_t provenLeft;
    };
    const Case cases[] = {
        {"spoofed publishes from the publisher's own /24",
         [](Store& store, const std::vector<std::string>&) {
             for (std::uint32_t n = 0; n < 1200; ++n) {
                 const std::uint32_t from = 0x0A010200 | (10 + n % 200);
                 store.add(randomKadId(), source(from, false), kNow);
             }
             EXPECT_EQ(store.countFromNetwork(kPublisher), Store::perNetwork);
         },
         5},
        {"spoofed publishes carrying the publisher's own address",
         [](Store& store, const std::vector<std::string>& provenTargets) {
             for (std::size_t n = 0; n < Store::perPublisher + 2; ++n)
                 store.add(randomKadId(), source(kPublisher, false), kNow);
             // In the clear for a target it proved: it redirects nothing.
             store.add(provenTargets[0], source(kPublisher, false, 1), kNow);
             const auto entries = store.get(provenTargets[0], 0, 0);
             ASSERT_EQ(entries.size(), 1u);
             EXPECT_EQ(portOf(entries[0]), 4662u);
             EXPECT_EQ(store.countFrom(kPublisher), Store::perPublisher + provenTargets.size());
         },
         5},
        {"the publisher's own proven publications beyond its share",
         [](Store& store, const std::vector<std::string>&) {
             for (std::size_t n = 0; n < Store::perProvenPublisher; ++n)
                 EXPECT_TRUE(store.add(randomKadId(), source(kPublisher, true), kNow + 1));
             EXPECT_EQ(store.countFrom(kPublisher), Store::perProvenPublisher);
         },
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Store store;
        std::vector<std::string> provenTargets;
        for (int i = 0; i < 5; ++i) {
            provenTargets.push_back(randomKadId());
            ASSERT_TRUE(store.add(provenTargets.back(), source(kPublisher, true), kNow));
        }
        c.flood(store, provenTargets);
        std::size_t left = 0;
        for (const auto& target : provenTargets) left += store.count(target);
        EXPECT_EQ(left, c.provenLeft);
        EXPECT_LE(store.countFromNetwork(kPublisher), Store::perNetwork);
    }
}

// A sharer with a large library keeps what it proved; what comes in the
// clear under its address has a stranger's share and takes none of it.
TEST(KadSourceStoreTest, AProvenPublisherKeepsAThousandEntriesBesideAStrangersShare) {
    Store store;
    std::vector<std::string> proven;
    for (std::size_t n = 0; n < 1000; ++n) {
        proven.push_back(randomKadId());
        ASSERT_TRUE(store.add(proven.back(), source(kPublisher, true), kNow)) << n;
    }
    for (std::size_t n = 0; n < 40; ++n) store.add(randomKadId(), source(kPublisher, false, 9), kNow + 1);
    for (const auto& target : proven) {
        const auto entries = store.get(target, 0, 0);
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(portOf(entries[0]), 4662u);
    }
    EXPECT_LE(store.countFromNetwork(kPublisher), Store::perNetwork);
}

// The store outlives a restart: each entry with the time it had left, the
// proof with it, and nothing that expired meanwhile.
TEST(KadSourceStoreTest, SavedEntriesComeBackWithTheTimeTheyHadLeft) {
    constexpr std::int64_t kWall = 1'800'000'000;
    Store before;
    const std::string early = randomKadId();
    const std::string late = randomKadId();
    ASSERT_TRUE(before.add(early, source(kPublisher, true), kNow));
    ASSERT_TRUE(before.add(late, source(kPublisher + 1, false, 4663), kNow + 3600));
    const std::string saved = before.save(kNow + 3600, kWall);
    struct Case {
        const char* name;
        std::string saved;
        std::int64_t wallLater;  // seconds of wall clock between the save and the load
        std::size_t taken;
    };
    const Case cases[] = {
        {"loaded at once", saved, 0, 2},
        {"loaded after the early entry expired", saved, Store::lifetime - 3600, 1},
        {"cut off within the second entry", saved.substr(0, saved.size() - 3), 0, 1},
        {"not a saved store", "QNKADSRX" + saved.substr(8), 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Another steady clock, as after a reboot.
        constexpr std::int64_t kThen = 50;
        Store after;
        EXPECT_EQ(after.load(c.saved, kThen, kWall + c.wallLater), c.taken);
        EXPECT_EQ(after.total(), c.taken);
        if (c.taken == 0) continue;
        const bool earlyKept = c.wallLater == 0;
        EXPECT_EQ(after.count(early), earlyKept ? 1u : 0u);
        if (earlyKept) {
            // Its proof came along: a renewal in the clear changes nothing.
            after.add(early, source(kPublisher, false, 9), kThen);
            EXPECT_EQ(portOf(after.get(early, 0, 0).at(0)), 4662u);
            after.expire(kThen + Store::lifetime - 3600 - 1);
            EXPECT_EQ(after.count(early), 1u);
            after.expire(kThen + Store::lifetime - 3600);
            EXPECT_EQ(after.count(early), 0u);
        }
        if (c.taken == 2 || !earlyKept) {
            EXPECT_EQ(portOf(after.get(late, 0, 0).at(0)), 4663u);
            after.expire(kThen + Store::lifetime - c.wallLater - 1);
            EXPECT_EQ(after.count(late), 1u);
            after.expire(kThen + Store::lifetime - c.wallLater);
            EXPECT_EQ(after.count(late), 0u);
        }
    }
}

// A /24 whose share is taken by proven publishers takes no more unproven
// entries, while a proven newcomer still takes an unproven one's place.
TEST(KadSourceStoreTest, AFullNetworkShareMakesRoomOnlyFromItsUnprovenEntries) {
    Store store;
    const std::uint32_t network = 0x0A050500;
    for (std::size_t n = 0; n < Store::perNetwork - 1; ++n)
        ASSERT_TRUE(store.add(randomKadId(), source(network | (1 + n % 250), true), kNow));
    const std::string unprovenTarget = randomKadId();
    ASSERT_TRUE(store.add(unprovenTarget, source(network | 251, false), kNow));
    ASSERT_EQ(store.countFromNetwork(network), Store::perNetwork);
    EXPECT_TRUE(store.add(randomKadId(), source(network | 253, true), kNow));
    EXPECT_EQ(store.count(unprovenTarget), 0u);
    EXPECT_FALSE(store.add(randomKadId(), source(network | 252, false), kNow));
    EXPECT_FALSE(store.add(randomKadId(), source(network | 254, true), kNow));
    EXPECT_EQ(store.countFromNetwork(network), Store::perNetwork);
    EXPECT_EQ(store.unproven(), 0u);
}

constexpr std::size_t kFatEntries = 400;

// A publication as a forger makes it fat.
Kad::StoredSource fatSource(std::uint32_t publisher, std::size_t tags) {
    Kad::StoredSource s;
    s.id = randomKadId();
    s.publisher = publisher;
    s.tags = test::fatKadTags(tags);
    return s;
}

// The saved form of `count` fat entries, as a damaged or planted file may hold them.
std::string plantedStore(std::size_t count, std::int64_t expiresAt) {
    std::string out = "QNKADSRC" + le32(1) + le32(static_cast<std::uint32_t>(count));
    for (std::size_t n = 0; n < count; ++n) {
        const std::uint32_t publisher = 0x0A000000 | static_cast<std::uint32_t>(n + 1);
        Kad::StoredSource s = fatSource(publisher, 254);
        Tag address;
        address.id = 0xFE;
        address.kind = Tag::Kind::Integer;
        address.integer = publisher;
        s.tags.insert(s.tags.begin(), address);
        out += randomKadId() + le32(publisher) + '\0' + le64(static_cast<std::uint64_t>(expiresAt));
        out += writeKadSearchEntry({s.id, s.tags});
    }
    return out;
}

// However many tags a publication or a saved store brings, an entry keeps
// each known one once, the last as a decoder reads it, and the store stays
// within its bytes.
TEST(KadSourceStoreTest, FatEntriesAreBoundedAsPublishedAndAsLoaded) {
    constexpr std::int64_t kWall = 1'800'000'000;
    struct Case {
        const char* name;
        std::function<void(Store&)> fill;
    };
    const Case cases[] = {
        {"publications of 250 tags",
         [](Store& store) {
             for (std::size_t n = 0; n < kFatEntries; ++n)
                 ASSERT_TRUE(store.add(randomKadId(), fatSource(0x0A000000 | (n + 1), 250), kNow));
         }},
        {"a planted store of 255 tags an entry",
         [](Store& store) { EXPECT_EQ(store.load(plantedStore(kFatEntries, kWall + 600), kNow, kWall), kFatEntries); }},
        {"a store saved from publications of 250 tags",
         [](Store& store) {
             Store before;
             for (std::size_t n = 0; n < kFatEntries; ++n) before.add(randomKadId(), fatSource(n + 1, 250), kNow);
             EXPECT_EQ(store.load(before.save(kNow, kWall), kNow, kWall), kFatEntries);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Store store;
        c.fill(store);
        ASSERT_EQ(store.total(), kFatEntries);
        EXPECT_LE(store.bytes(), kFatEntries * Store::maxEntryBytes);
        for (const auto& entry : store.get(store.save(kNow, kWall).substr(16, 16), 0, 0))
            EXPECT_LE(entry.tags.size(), Store::maxTags);
        // Saved back at the size of what it keeps.
        const std::string saved = store.save(kNow, kWall);
        EXPECT_LE(saved.size(), kFatEntries * 128);
        Store again;
        EXPECT_EQ(again.load(saved, kNow, kWall), kFatEntries);
        EXPECT_LE(again.bytes(), kFatEntries * Store::maxEntryBytes);
    }
    // What is kept of one.
    Store store;
    const std::string target = randomKadId();
    ASSERT_TRUE(store.add(target, fatSource(kPublisher, 250), kNow));
    const auto entries = store.get(target, 0, 0);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].tags.size(), 7u);
    EXPECT_EQ(portOf(entries[0]), 4662u);
    EXPECT_EQ(store.bytes(), Store::footprint({entries[0].id, entries[0].tags}));
}

// What a restart says it took back is what the store holds after it: entries
// that gave way to later ones of their share at once are not among them.
TEST(KadSourceStoreTest, ALoadCountsWhatItKept) {
    constexpr std::int64_t kWall = 1'800'000'000;
    // As a run with larger shares saved it: five times one address's share
    // of unproven entries, each for a target of its own.
    std::string saved = "QNKADSRC" + le32(1) + le32(static_cast<std::uint32_t>(5 * Store::perPublisher));
    for (int part = 0; part < 5; ++part) {
        Store before;
        for (std::size_t n = 0; n < Store::perPublisher; ++n)
            ASSERT_TRUE(before.add(randomKadId(), source(kPublisher, false), kNow));
        saved += before.save(kNow, kWall).substr(16);
    }
    Store after;
    EXPECT_EQ(after.load(saved, kNow, kWall), Store::perPublisher);
    EXPECT_EQ(after.total(), Store::perPublisher);
}

}  // namespace
}  // namespace quarn::ed2k
