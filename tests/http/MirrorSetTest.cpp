/*
 * Tests `MirrorSet` and the per-mirror address family helpers. `pick` chooses which mirror serves
 * the next connection, and `change` edits the list while ids stay fixed. `otherAgrees` and
 * `countFailure` decide when a mirror is dropped or backed off. `chooseFamily` and
 * `fallBackFamily` choose between IPv4 and IPv6 from what a mirror's earlier connections did.
 */
#include <gtest/gtest.h>

#include "http/MirrorSet.h"

namespace quarn::http {
namespace {

TEST(MirrorSetTest, PicksTheLeastFailedThenLeastBusyUsableMirror) {
    struct Case {
        const char* name;
        std::function<void(MirrorSet&)> setUp;
        std::optional<std::size_t> expected;
    };
    // `pick(100, 2, ...)` takes the time as 100 and a limit of 2 connections per mirror. It
    // returns the index of the usable mirror with the fewest failures, then the fewest active
    // connections, and the first one on a tie. A mirror is skipped when it is disabled,
    // re-resolving, at the limit, or has `nextAllowed` 200, which is later than 100. With none
    // left it returns `nullopt`.
    const Case cases[] = {
        {"first on a tie", [](MirrorSet&) {}, 0},
        {"fewer failures", [](MirrorSet& m) { m[0].failures = 1; }, 1},
        {"fewer connections", [](MirrorSet& m) { m[0].active = 1; }, 1},
        {"disabled skipped", [](MirrorSet& m) { m[0].disabled = true; }, 1},
        {"backing off skipped", [](MirrorSet& m) { m[0].nextAllowed = 200; }, 1},
        {"full skipped", [](MirrorSet& m) { m[0].active = m[1].active = 2; }, std::nullopt},
        {"waiting for its own answer", [](MirrorSet& m) { m[0].reResolving = true; }, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MirrorSet mirrors({"http://a/f", "http://b/f"});
        c.setUp(mirrors);
        EXPECT_EQ(mirrors.pick(100, 2, [](const Mirror&) { return true; }), c.expected);
    }
}

TEST(MirrorSetTest, IdsSurviveChangesOfTheList) {
    MirrorSet mirrors({"a", "b", "c"});
    mirrors[1].active = 1;
    std::vector<std::string> remove{"a", "b", "x"};
    // The ids are a=0, b=1, c=2, d=3, e=4. `b` is busy and stays, and `x` is not in the list.
    // Afterwards `remove` holds only what was really removed. New mirrors go to the front, ids are
    // not reused, and `byId` on a removed id returns null.
    mirrors.change(remove, {"d", "e"}, 0);
    EXPECT_EQ(remove, std::vector<std::string>{"a"}) << "a busy mirror stays";
    ASSERT_EQ(mirrors.size(), 4u);
    EXPECT_EQ(mirrors[0].uri, "d");
    EXPECT_EQ(mirrors[1].uri, "e");
    EXPECT_EQ(mirrors.byId(1)->uri, "b");
    EXPECT_EQ(mirrors.byId(2)->uri, "c");
    EXPECT_EQ(mirrors.byId(4)->uri, "e");
    EXPECT_EQ(mirrors.byId(0), nullptr);
}

// Only a mirror that answered with the download's length lets another one be
// dropped for disagreeing; otherwise nobody knows which length is right.
TEST(MirrorSetTest, DisagreeingMirrorGoesOnlyWhileAnotherAgrees) {
    struct Case {
        const char* name;
        bool otherAgrees;
        bool otherDisabled;
        bool expected;
    };
    // `otherAgrees` is true only when a different mirror that is not disabled has `agrees` set.
    const Case cases[] = {
        {"another agrees", true, false, true},
        {"another has not answered", false, false, false},
        {"the one that agreed is gone", true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MirrorSet mirrors({"a", "b"});
        mirrors[0].agrees = c.otherAgrees;
        mirrors[0].disabled = c.otherDisabled;
        EXPECT_EQ(mirrors.otherAgrees(mirrors[1].id), c.expected);
    }
    MirrorSet mirrors({"a", "b"});
    mirrors[0].agrees = true;
    // `resetCounters` clears `agrees`, so no mirror vouches for the length afterwards.
    mirrors.resetCounters();
    EXPECT_FALSE(mirrors.otherAgrees(mirrors[1].id)) << "a restart forgets the length";
}

TEST(MirrorSetTest, FailuresBackOffOnlyWithOtherMirrorsAndDisableAtMaxTries) {
    MirrorSet one({"a"});
    // When it is the only mirror, a failure sets no back-off. The second failure reaches the limit
    // of 2 and disables it.
    one.countFailure(one[0], 100, 50, 2);
    EXPECT_EQ(one[0].nextAllowed, 0);
    EXPECT_FALSE(one[0].disabled);
    one.countFailure(one[0], 100, 50, 2);
    EXPECT_TRUE(one[0].disabled);

    MirrorSet two({"a", "b"});
    // With another mirror, the back-off runs from 100 for 50, so `nextAllowed` is 150. A limit of
    // 0 does not disable after one failure.
    two.countFailure(two[0], 100, 50, 0);
    EXPECT_EQ(two[0].nextAllowed, 150);
    EXPECT_FALSE(two[0].disabled);
}

TEST(MirrorSetTest, FamilyChoiceFollowsWhatWorkedAndFailed) {
    struct Case {
        const char* name;
        std::function<void(Mirror&)> setUp;
        int hint;
        int expected;
    };
    // The results are 4, 6, or 0 for no preference. A failed family sends the mirror to the other,
    // and both failed gives 0. An untried IPv6 is tried after IPv4 worked, and IPv4 is kept once
    // IPv6 was tried. IPv6 at five times IPv4's average speed wins, and an IPv6 that worked beats
    // a hint of 4.
    const Case cases[] = {
        {"nothing known", [](Mirror&) {}, 0, 0},
        {"v4 failed", [](Mirror& m) { m.ipv4.failed = true; }, 0, 6},
        {"both failed", [](Mirror& m) { m.ipv4.failed = m.ipv6.failed = true; }, 0, 0},
        {"race against v4, v6 worked", [](Mirror& m) { m.ipv6.worked = true; }, 4, 6},
        {"v4 worked, v6 untried", [](Mirror& m) { m.ipv4.worked = true; }, 0, 6},
        {"v4 worked, v6 tried", [](Mirror& m) { m.ipv4.worked = m.ipv6.tried = true; }, 0, 4},
        {"v6 five times faster",
         [](Mirror& m) {
             m.ipv4.worked = m.ipv6.worked = true;
             m.ipv4.averageSpeed = 1;
             m.ipv6.averageSpeed = 5;
         },
         0, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Mirror mirror;
        c.setUp(mirror);
        EXPECT_EQ(chooseFamily(mirror, c.hint, false, false), c.expected);
        // Either flag set makes the result 0 in every case.
        EXPECT_EQ(chooseFamily(mirror, c.hint, true, false), 0);
        EXPECT_EQ(chooseFamily(mirror, c.hint, false, true), 0);
    }
}

TEST(MirrorSetTest, FamilyFallbackHappensOncePerFamily) {
    Mirror mirror;
    bool first = false;
    // The first fallback from IPv4 succeeds and sets `first`. A repeat still succeeds but clears
    // `first`.
    EXPECT_TRUE(fallBackFamily(mirror, {4, true, false}, first));
    EXPECT_TRUE(first);
    EXPECT_TRUE(fallBackFamily(mirror, {4, true, false}, first));
    EXPECT_FALSE(first);
    // Once IPv6 fails too, no family is left, so it returns false and marks `ipv6.failed`.
    EXPECT_FALSE(fallBackFamily(mirror, {6, true, false}, first)) << "both failed: no more switching";
    EXPECT_TRUE(mirror.ipv6.failed);

    Mirror answered;
    // With the third field set, or once IPv4 has worked, a failure leads to no fallback.
    EXPECT_FALSE(fallBackFamily(answered, {4, true, true}, first)) << "an HTTP answer alone is only a hint";
    answered.ipv4.worked = true;
    EXPECT_FALSE(fallBackFamily(answered, {4, true, false}, first)) << "the family has worked";
}

}  // namespace
}  // namespace quarn::http
