/*
 * Exercises RoutingTable, which files each id into one of bucketCount buckets by its XOR distance
 * to the own id. Each bucket keeps live entries and replacements, each list with its own limit.
 * The tests check add, markFailed, closest, nextRefreshTarget, snapshot and restore against the
 * expected contents of those lists. The helpers put contacts into bucket 7 with idInBucket7 and
 * give each one its own public address through address(n). Times are plain integers passed in by
 * each test, and every case builds a fresh table.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "ed2k/kad/KadFixtures.h"
#include "ed2k/kad/RoutingTable.h"

namespace quarn::ed2k {
namespace {

using test::idAtDistance;
using test::kadContact;
using test::kOwnId;

// A public address of its own for each n, so per-address limits stay out of the way.
std::string address(int n) {
    return fmt::format("1.2.{}.{}", n / 250, n % 250 + 1);
}

// The n-th id of bucket 7 (distance with only the top bit of word 0 set among
// the top four).
std::string idInBucket7(int n) {
    // n = 0 gives a distance word of 0x80000001, so each n yields a different id in the same
    // bucket.
    return idAtDistance(kOwnId, 0x80000000u | static_cast<std::uint32_t>(n + 1));
}

// Collects entry ids in bucket order, so a whole live or replacement list can be compared as one
// vector.
std::vector<std::string> ids(const std::vector<RoutingTable::Entry>& entries) {
    std::vector<std::string> out;
    for (const auto& entry : entries) out.push_back(entry.contact.id);
    return out;
}

TEST(KadRoutingTableTest, BucketIndexFollowsTheDistance) {
    RoutingTable table(kOwnId);
    struct Case {
        const char* name;
        std::uint32_t w0, w1, w2, w3;
        std::size_t bucket;
    };
    // The top four distance bits 0001 to 1111 give buckets 0 to 14, which is that nibble minus 1.
    // With four or more leading zeros, the bucket is the number of zeros plus 11. For example, 31
    // leading zeros gives 42. A zero distance lands in 138, like distance 1 with its 127 zeros.
    const Case cases[] = {
        {"distance 1: the lowest bit of word 3 (byte 12)", 0, 0, 0, 1, 138},
        {"distance 2^127: the top bit of word 0 (byte 3)", 0x80000000u, 0, 0, 0, 7},
        {"top four bits 1111", 0xF0000000u, 0, 0, 0, 14},
        {"top four bits 0001", 0x10000000u, 0xFFFFFFFFu, 0, 0, 0},
        {"four leading zero bits", 0x08000000u, 0, 0, 0, 15},
        {"31 leading zero bits", 1, 0, 0, 0, 42},
        {"32 leading zero bits", 0, 0x80000000u, 0, 0, 43},
        {"96 leading zero bits", 0, 0, 0, 0x80000000u, 107},
        {"the own id", 0, 0, 0, 0, 138},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(table.bucketIndex(idAtDistance(kOwnId, c.w0, c.w1, c.w2, c.w3)), c.bucket);
    }
    // An id of 15 bytes is rejected with ProtocolError instead of being mapped to a bucket.
    EXPECT_THROW(table.bucketIndex(std::string(15, 'x')), ProtocolError);
}

TEST(KadRoutingTableTest, RandomIdsFallIntoTheBucketAsked) {
    RoutingTable table(kOwnId);
    // Eight draws per bucket make it likely that a randomIdInBucket which sometimes strays from
    // its bucket gets caught.
    for (std::size_t bucket = 0; bucket < RoutingTable::bucketCount; ++bucket) {
        for (int round = 0; round < 8; ++round) {
            EXPECT_EQ(table.bucketIndex(table.randomIdInBucket(bucket)), bucket) << "bucket " << bucket;
        }
    }
}

TEST(KadRoutingTableTest, OnlyValidContactsOtherThanOurselvesAreStored) {
    struct Case {
        const char* name;
        KadContact contact;
        bool stored;
    };
    const std::string id = idInBucket7(0);
    // Port 53 is refused only below contact version 6, while version 1 is refused at any port. The
    // id must be 16 bytes and differ from the own id.
    const Case cases[] = {
        {"a valid contact", kadContact(id, "1.2.3.4"), true},
        {"the own id", kadContact(kOwnId, "1.2.3.4"), false},
        {"address 0.0.0.0", kadContact(id, "0.0.0.0"), false},
        {"UDP port 0", kadContact(id, "1.2.3.4", 0), false},
        {"version 1", kadContact(id, "1.2.3.4", 4672, 1), false},
        {"port 53 from version 6", kadContact(id, "1.2.3.4", 53, 6), true},
        {"port 53 from version 5", kadContact(id, "1.2.3.4", 53, 5), false},
        {"a short id", kadContact(id.substr(1), "1.2.3.4"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RoutingTable table(kOwnId);
        table.addVerified(c.contact, 100);
        // contactCount is 0 when the add was refused.
        EXPECT_EQ(table.contactCount(), c.stored ? 1u : 0u);
    }
}

TEST(KadRoutingTableTest, AFullBucketFillsItsReplacementsAndDropsTheOldest) {
    RoutingTable table(kOwnId);
    // Here the limits are 10 live and 10 replacements. Contacts 0 to 9 go live and 10 to 19 fill
    // the replacements. Contact 20 then drops the oldest replacement, 10.
    for (int n = 0; n < 21; ++n) table.addUnverified(kadContact(idInBucket7(n), address(n)), 100 + n);
    const auto& bucket = table.buckets()[7];
    ASSERT_EQ(bucket.live.size(), 10u);
    ASSERT_EQ(bucket.replacements.size(), 10u);
    EXPECT_EQ(bucket.live.front().contact.id, idInBucket7(0));
    // The 11th contact went to the replacements; the 21st pushed it out again.
    EXPECT_EQ(bucket.replacements.front().contact.id, idInBucket7(11));
    EXPECT_EQ(bucket.replacements.back().contact.id, idInBucket7(20));
    // lastChanged takes the time of the latest add, 100 + 20, even though that contact only
    // reached the replacements.
    EXPECT_EQ(bucket.lastChanged, 120);
    // Replacements do not count towards contactCount.
    EXPECT_EQ(table.contactCount(), 10u);

    // Hearing from a live entry again moves it to the tail.
    table.addUnverified(kadContact(idInBucket7(0), address(0)), 200);
    // The repeat keeps firstSeen at 100 and sets lastSeen to 200, so the entry is moved rather
    // than added a second time.
    EXPECT_EQ(bucket.live.back().contact.id, idInBucket7(0));
    EXPECT_EQ(bucket.live.back().firstSeen, 100);
    EXPECT_EQ(bucket.live.back().lastSeen, 200);
}

TEST(KadRoutingTableTest, AVerifiedReplacementMovesUpWhenThereIsRoom) {
    // With a bucket size of 2, the third contact can only enter the replacements.
    RoutingTable table(kOwnId, 2);
    for (int n = 0; n < 3; ++n) table.addUnverified(kadContact(idInBucket7(n), address(n)), 100);
    const auto& bucket = table.buckets()[7];
    ASSERT_EQ(bucket.replacements.size(), 1u);
    table.markFailed(kadContact(idInBucket7(0), address(0)));  // unverified: gone at once
    ASSERT_EQ(bucket.live.size(), 1u);
    // Once live has room, a verified add of a contact waiting in the replacements moves it to live
    // and takes it out of the replacements.
    table.addVerified(kadContact(idInBucket7(2), address(2)), 101);
    EXPECT_EQ(ids(bucket.live), (std::vector<std::string>{idInBucket7(1), idInBucket7(2)}));
    EXPECT_TRUE(bucket.replacements.empty());
}

TEST(KadRoutingTableTest, ClosestOrdersByDistanceAndLeavesOutWhatItShould) {
    RoutingTable table(kOwnId);
    const std::string target = idAtDistance(kOwnId, 0x40000000u);
    // Distances to the target: far, near, nearest, middle.
    const std::string far = idAtDistance(target, 0xF0000000u);
    const std::string near = idAtDistance(target, 0, 5);
    const std::string nearest = idAtDistance(target, 0, 0, 0, 3);
    const std::string middle = idAtDistance(target, 0x00100000u);
    table.addVerified(kadContact(far, address(1)), 10);
    table.addVerified(kadContact(near, address(2)), 10);
    // nearest is the only unverified contact, so the false flag below leaves it out.
    table.addUnverified(kadContact(nearest, address(3)), 10);
    table.addVerified(kadContact(middle, address(4)), 10);

    auto idsOf = [](const std::vector<KadContact>& contacts) {
        std::vector<std::string> out;
        for (const auto& c : contacts) out.push_back(c.id);
        return out;
    };
    // With a count of 0, all four contacts come back sorted by increasing distance to the target.
    EXPECT_EQ(idsOf(table.closest(target, 0, true)), (std::vector<std::string>{nearest, near, middle, far}));
    EXPECT_EQ(idsOf(table.closest(target, 0, false)), (std::vector<std::string>{near, middle, far}));
    // The id in second place is left out of the result, and the count 2 caps what comes back.
    EXPECT_EQ(idsOf(table.closest(target, near, 2, true)), (std::vector<std::string>{nearest, middle}));
    EXPECT_TRUE(RoutingTable(kOwnId).closest(target, 10, true).empty());
    // An excluded id of the wrong length throws ProtocolError.
    EXPECT_THROW(table.closest(target, "short", 1, true), ProtocolError);
}

TEST(KadRoutingTableTest, RefreshesTheOwnIdThenIdleBucketsAtTheirPace) {
    RoutingTable table(kOwnId);
    table.addUnverified(kadContact(idInBucket7(0), address(0)), 1000);
    // The first call asks for the own id at once. Later self lookups come 900 s apart. A bucket is
    // refreshed once it has been idle 900 s, with at least 45 s between bucket refreshes.
    EXPECT_EQ(table.nextRefreshTarget(1000), kOwnId);
    EXPECT_EQ(table.nextRefreshTarget(1100), std::nullopt) << "no bucket has been idle for 900 s";
    EXPECT_EQ(table.nextRefreshTarget(1899), std::nullopt);
    EXPECT_EQ(table.nextRefreshTarget(1900), kOwnId) << "900 s after the last self lookup";
    // At 1901 the self lookup is done, and bucket 7, unchanged since 1000, has been idle for 901
    // s, so a random id from it comes back.
    auto refresh = table.nextRefreshTarget(1901);
    ASSERT_TRUE(refresh);
    EXPECT_EQ(table.bucketIndex(*refresh), 7u);
    EXPECT_EQ(table.nextRefreshTarget(1945), std::nullopt) << "45 s between bucket refreshes";
    EXPECT_TRUE(table.nextRefreshTarget(1946));
}

TEST(KadRoutingTableTest, FailuresCostAVerifiedContactOnlyWhenThatIsWorthIt) {
    const KadContact good = kadContact(idInBucket7(0), address(0));
    // Fills bucket 7 with `good` and nine others, then adds replacements.
    auto tableWith = [&](bool verifiedReplacement, bool unverifiedReplacement) {
        RoutingTable table(kOwnId);
        table.addVerified(good, 10);
        for (int n = 1; n < 10; ++n) table.addVerified(kadContact(idInBucket7(n), address(n)), 10);
        if (unverifiedReplacement) table.addUnverified(kadContact(idInBucket7(10), address(10)), 11);
        // Both contacts arrive after the bucket is full, so they go to the replacements.
        if (verifiedReplacement) table.addVerified(kadContact(idInBucket7(11), address(11)), 12);
        return table;
    };
    auto inLive = [&](const RoutingTable& table) {
        const auto& live = table.buckets()[7].live;
        return std::any_of(live.begin(), live.end(), [&](const auto& e) { return e.contact.id == good.id; });
    };
    // How many failures in a row `good` outlives.
    auto failuresSurvived = [&](RoutingTable& table) {
        int survived = 0;
        // The cap of 25 ends the loop for a contact that is never removed.
        for (; survived < 25; ++survived) {
            table.markFailed(good);
            if (!inLive(table)) break;
        }
        return survived;
    };
    struct Case {
        const char* name;
        bool verifiedReplacement;
        bool unverifiedReplacement;
        int survived;
    };
    // A verified entry outlives 19 failures in a row unless a verified replacement is waiting. In
    // that case the 3rd failure gives its place away.
    const Case cases[] = {
        {"no replacement: removed at the 20th failure", false, false, 19},
        {"only an unverified replacement: it never takes the place", false, true, 19},
        {"a verified replacement takes the place at the 3rd failure", true, true, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RoutingTable table = tableWith(c.verifiedReplacement, c.unverifiedReplacement);
        EXPECT_EQ(failuresSurvived(table), c.survived);
        if (c.verifiedReplacement) {
            const auto& live = table.buckets()[7].live;
            // The verified replacement takes the front slot where `good` sat, and one entry stays
            // in the replacements.
            EXPECT_EQ(live.front().contact.id, idInBucket7(11)) << "in the failed entry's place";
            EXPECT_EQ(table.buckets()[7].replacements.size(), 1u);
        }
    }

    // An answer clears the count: failures must come in a row.
    RoutingTable table = tableWith(true, false);
    table.markFailed(good);
    table.markFailed(good);
    // The answer resets the run, so two failures, then two more, never reach three. `good` also
    // moves to the tail.
    table.addVerified(good, 20);
    table.markFailed(good);
    table.markFailed(good);
    EXPECT_EQ(table.buckets()[7].live.back().contact, good);
    // A failed replacement simply goes.
    table.markFailed(kadContact(idInBucket7(11), address(11)));
    EXPECT_TRUE(table.buckets()[7].replacements.empty());
    table.markFailed(kadContact("short", "1.2.3.4"));  // ignored
}

TEST(KadRoutingTableTest, OneAddressCannotFillTheTable) {
    RoutingTable table(kOwnId);
    // Same address, other ports: one entry per bucket, two in the table.
    table.addVerified(kadContact(idInBucket7(0), "5.6.7.8", 1000), 10);
    table.addVerified(kadContact(idInBucket7(1), "5.6.7.8", 1001), 10);
    EXPECT_EQ(table.contactCount(), 1u) << "a second entry of one address in one bucket";
    // Distances 0x08000000 and 0x01000000 have 4 and 7 leading zeros, so they fall into buckets 15
    // and 18. The first is kept as the address's second entry, and the second is refused as a
    // third.
    table.addVerified(kadContact(idAtDistance(kOwnId, 0x08000000u), "5.6.7.8", 1002), 10);
    table.addVerified(kadContact(idAtDistance(kOwnId, 0x01000000u), "5.6.7.8", 1003), 10);
    EXPECT_EQ(table.contactCount(), 2u) << "a third entry of one address in the table";
    // Replacements count as well.
    RoutingTable full(kOwnId, 1);
    full.addVerified(kadContact(idInBucket7(0), address(0)), 10);
    full.addVerified(kadContact(idInBucket7(1), "5.6.7.8", 1000), 10);
    full.addVerified(kadContact(idInBucket7(2), "5.6.7.8", 1001), 10);
    EXPECT_EQ(full.buckets()[7].replacements.size(), 1u);
}

TEST(KadRoutingTableTest, AnUnverifiedDatagramNeverRenamesOrMovesAVerifiedEntry) {
    const std::string first = idInBucket7(0);
    const std::string second = idInBucket7(1);  // same bucket
    struct Case {
        const char* name;
        bool storedVerified;
        KadContact arriving;
        bool arrivingVerified;
        KadContact expected;
    };
    const KadContact stored = kadContact(first, "5.6.7.8", 1000);
    // A changed id or address replaces the stored entry only when the arriving contact is verified
    // or the stored one is not. The bucket holds one entry in every case, so a change never adds a
    // second entry.
    const Case cases[] = {
        {"new id, unverified, over a verified entry", true, kadContact(second, "5.6.7.8", 1000), false,
         stored},
        {"new address, unverified, over a verified entry", true, kadContact(first, "9.9.9.9", 2000), false,
         stored},
        {"new id, verified", true, kadContact(second, "5.6.7.8", 1000), true,
         kadContact(second, "5.6.7.8", 1000)},
        {"new address, verified", true, kadContact(first, "9.9.9.9", 2000), true,
         kadContact(first, "9.9.9.9", 2000)},
        {"new id over an unverified entry", false, kadContact(second, "5.6.7.8", 1000), false,
         kadContact(second, "5.6.7.8", 1000)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RoutingTable table(kOwnId);
        // add takes the verified flag explicitly; addVerified and addUnverified set it to true or
        // false.
        table.add(stored, c.storedVerified, 10);
        table.add(c.arriving, c.arrivingVerified, 20);
        ASSERT_EQ(table.buckets()[7].live.size(), 1u);
        EXPECT_EQ(table.buckets()[7].live[0].contact, c.expected);
    }
}

TEST(KadRoutingTableTest, AddressesAreCheckedAgainstWhoNamedThem) {
    struct Case {
        const char* address;
        const char* via;
        bool taken;
    };
    const Case cases[] = {
        {"1.2.3.4", "5.6.7.8", true},          {"100.64.0.1", "5.6.7.8", true},
        {"0.1.2.3", "0.1.2.3", false},         {"224.0.0.1", "224.0.0.1", false},
        {"255.255.255.255", "1.1.1.1", false}, {"240.1.2.3", "1.1.1.1", false},
        {"127.0.0.1", "5.6.7.8", false},       {"127.0.0.1", "127.0.0.1", true},
        {"10.1.2.3", "5.6.7.8", false},        {"10.1.2.3", "192.168.1.1", true},
        {"192.168.0.9", "127.0.0.1", true},    {"172.20.0.1", "8.8.8.8", false},
        {"172.32.0.1", "8.8.8.8", true},       {"not an address", "1.1.1.1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.address) + " via " + c.via);
        EXPECT_EQ(acceptableKadAddress(c.address, c.via), c.taken);
        RoutingTable table(kOwnId);
        // The third argument is the address the contact came from, so the table applies the same
        // rule as acceptableKadAddress.
        table.addUnverified(kadContact(idInBucket7(0), c.address), 10, c.via);
        EXPECT_EQ(table.contactCount(), c.taken ? 1u : 0u);
    }
    // The owner's own rules replace the default.
    RoutingTable strict(kOwnId, 0,
                        [](std::string_view address, std::string_view) { return address != "1.2.3.4"; });
    strict.addVerified(kadContact(idInBucket7(0), "1.2.3.4"), 10);
    strict.addRouter(kadContact(idInBucket7(0), "1.2.3.4"));
    EXPECT_EQ(strict.contactCount(), 0u);
    EXPECT_TRUE(strict.listRouters().empty());
    EXPECT_FALSE(strict.acceptable(kadContact(idInBucket7(0), "1.2.3.4")));
}

TEST(KadRoutingTableTest, RoutersAreListedOnceAndFoundByAddress) {
    RoutingTable table(kOwnId);
    KadContact router = kadContact(idInBucket7(0), "1.2.3.4", 4000);
    table.addRouter(router);
    router.udpKey = 77;
    // Re-adding the same router keeps one entry and takes the new udpKey.
    table.addRouter(router);
    table.addRouter(kadContact(idInBucket7(1), "0.0.0.0", 4000));
    table.addRouter(kadContact(idInBucket7(3), "127.0.0.1", 4000),
                    "5.6.7.8");  // a list from afar naming loopback
    // The expected list holds host.example once, with 0 and an empty string. The endpoint with an
    // empty host does not appear at all.
    table.addRouterEndpoint({"host.example", 5000, 3, "x"});
    table.addRouterEndpoint({"host.example", 5000, 0, ""});
    table.addRouterEndpoint({"", 5000, 0, ""});
    ASSERT_EQ(table.listRouters().size(), 1u);
    EXPECT_EQ(table.listRouters()[0].udpKey, 77u);
    EXPECT_EQ(table.routers(),
              (std::vector<Endpoint>{{"1.2.3.4", 4000, 0, ""}, {"host.example", 5000, 0, ""}}));
    EXPECT_EQ(table.contactCount(), 0u) << "routers never enter the buckets";

    table.addUnverified(kadContact(idInBucket7(2), "1.2.3.4", 4000), 10);
    EXPECT_EQ(table.findByAddress("1.2.3.4", 4000)->id, idInBucket7(2)) << "buckets before routers";
    // The lookup matches address and port together, so port 4001 finds nothing.
    EXPECT_FALSE(table.findByAddress("1.2.3.4", 4001));
}

TEST(KadRoutingTableTest, RestoredStateStartsUnverifiedWithTimesNoLaterThanNow) {
    RoutingTable saved(kOwnId);
    for (int n = 0; n < 3; ++n) saved.addVerified(kadContact(idInBucket7(n), address(n)), 5'000'000 + n);
    saved.addRouter(kadContact(idInBucket7(9), address(9)));
    // This call records the self lookup at 5,000,100, and the snapshot carries that time as
    // lastSelfLookup.
    ASSERT_EQ(saved.nextRefreshTarget(5'000'100), kOwnId);
    KadState state = saved.snapshot();
    EXPECT_EQ(state.lastSelfLookup, 5'000'100);

    // A fresh boot: the steady clock is far behind the one that saved.
    RoutingTable table(kOwnId);
    // Restoring at 40 lowers every saved time later than 40 to 40 and marks each entry unverified.
    table.restore(state, 40);
    const auto& bucket = table.buckets()[7];
    ASSERT_EQ(bucket.live.size(), 3u);
    EXPECT_EQ(bucket.lastChanged, 40);
    for (const auto& entry : bucket.live) {
        EXPECT_FALSE(entry.verified);
        EXPECT_EQ(entry.firstSeen, 40);
        EXPECT_EQ(entry.lastSeen, 40);
    }
    EXPECT_EQ(table.listRouters(), saved.listRouters());
    EXPECT_TRUE(table.closest(kOwnId, 0, false).empty()) << "verified again only by answering";
    // The own id comes first after a restore, even though the saved lastSelfLookup is later than
    // now.
    EXPECT_EQ(table.nextRefreshTarget(41), kOwnId) << "the first run looks itself up at once";
    EXPECT_EQ(table.nextRefreshTarget(939), std::nullopt);
    // Bucket 7 was changed at 40, so it has been idle 900 s at 940 but not at 939.
    auto refresh = table.nextRefreshTarget(940);
    ASSERT_TRUE(refresh) << "the bucket, idle since the restore";
    EXPECT_EQ(table.bucketIndex(*refresh), 7u);

    // Times already in the past stay as they were.
    RoutingTable later(kOwnId);
    // At 9,000,000 every saved time is already past, so none is lowered.
    later.restore(state, 9'000'000);
    EXPECT_EQ(later.buckets()[7].live[0].firstSeen, 5'000'000);
}

TEST(KadRoutingTableTest, RestoreKeepsWhatFitsAndRefusesABadState) {
    KadState state = RoutingTable(kOwnId).snapshot();
    RoutingTable::Bucket crowded;
    for (int n = 0; n < 25; ++n)
        crowded.live.push_back({kadContact(idInBucket7(n), address(n)), true, 0, 0, 1, 1});
    crowded.live.push_back({kadContact("short", address(30)), true, 0, 0, 1, 1});
    state.buckets.assign(1, crowded);  // a saved bucket's position does not matter
    RoutingTable table(kOwnId);
    table.restore(state, 100);
    const auto& bucket = table.buckets()[7];
    // The restore keeps contacts 0 to 9 live and 10 to 19 as replacements. It leaves out 20 to 24
    // and the short id without throwing.
    ASSERT_EQ(bucket.live.size(), 10u);
    ASSERT_EQ(bucket.replacements.size(), 10u);
    EXPECT_EQ(bucket.live.front().contact.id, idInBucket7(0));
    EXPECT_EQ(bucket.replacements.back().contact.id, idInBucket7(19));

    // A wrong-length own id throws ProtocolError, whether it comes from a state or from the
    // constructor.
    state.ownId = "short";
    EXPECT_THROW(table.restore(state, 100), ProtocolError);
    EXPECT_THROW(RoutingTable("short"), ProtocolError);
}

TEST(KadIdTest, ToleranceZoneIsBelowTwoToTheTwentyFour) {
    struct Case {
        std::uint32_t xorWord0;
        bool within;
    };
    // An id is within tolerance while XOR word 0 is below 0x01000000. Word 1 is all ones here and
    // does not change the answer.
    const Case cases[] = {{0, true}, {0x00FFFFFFu, true}, {0x01000000u, false}, {0x80000000u, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.xorWord0);
        EXPECT_EQ(withinTolerance(kOwnId, idAtDistance(kOwnId, c.xorWord0, 0xFFFFFFFFu)), c.within);
    }
    // A short id yields false rather than throwing.
    EXPECT_FALSE(withinTolerance(kOwnId, "short"));
}

TEST(KadIdTest, RandomValuesDiffer) {
    EXPECT_EQ(randomKadId().size(), 16u);
    // Only the size and the difference between two draws are checked, not how the values are
    // spread.
    EXPECT_NE(randomKadId(), randomKadId());
    EXPECT_NE(randomUdpKey(), 0u);
}

}  // namespace
}  // namespace quarn::ed2k
