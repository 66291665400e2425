#include <gtest/gtest.h>

#include "http/SegmentScheduler.h"

namespace quarn::http {
namespace {

using Range = std::pair<std::int64_t, std::int64_t>;
constexpr std::int64_t KiB = 1024;
constexpr std::int64_t MiB = 1024 * KiB;

// A connection that has delivered `bytes` of its share and is measured at `speed`.
void deliver(SegmentScheduler& s, int connection, std::int64_t bytes, double speed, double age) {
    s.take(connection, bytes);
    auto& a = s.at(connection);
    a.speed = speed;
    a.age = age;
}

TEST(SegmentSchedulerTest, LengthDecidesCompleteness) {
    SegmentScheduler s(MiB);
    EXPECT_FALSE(s.isComplete());
    EXPECT_FALSE(s.nextRange(0));

    s.setTotal(0);
    EXPECT_TRUE(s.isComplete());
    EXPECT_FALSE(s.nextRange(0));

    s.reset();
    s.setTotal(10);
    s.addReceived({{0, 4}, {6, 10}});
    EXPECT_FALSE(s.isComplete());
    s.addReceived({{4, 6}});
    EXPECT_TRUE(s.isComplete());
}

TEST(SegmentSchedulerTest, FirstSplitsHalveTheLongestShareOnPageBoundaries) {
    SegmentScheduler s(MiB);
    s.setTotal(100 * MiB);
    EXPECT_EQ(s.nextRange(0), Range(0, 100 * MiB));
    s.take(0, 1000);

    // Nothing measured yet: the share left is halved and the cut rounded down to 4096.
    const std::int64_t cut = (1000 + (100 * MiB - 1000) / 2) / 4096 * 4096;
    EXPECT_EQ(s.nextRange(1), Range(cut, 100 * MiB));
    EXPECT_EQ(s.at(0).end, cut);
    EXPECT_EQ(s.at(1).limit, 100 * MiB);

    // The third connection splits the share that needs longest; the donor keeps
    // the part its speed can finish alongside the average newcomer.
    deliver(s, 0, 0, 2e6, 3);
    deliver(s, 1, 0, 3e6, 3);
    const auto third = s.nextRange(2);
    ASSERT_TRUE(third);
    EXPECT_EQ(third->second, cut);
    const double ratio = 2e6 / (2e6 + 2.5e6);
    const auto expected = static_cast<std::int64_t>(1000 + ratio * static_cast<double>(cut - 1000));
    EXPECT_EQ(third->first, expected / 4096 * 4096);
    EXPECT_EQ(s.at(0).end, third->first);
}

TEST(SegmentSchedulerTest, SplitsOnlySharesOfAtLeastTwoMinimumPieces) {
    struct Case {
        const char* name;
        std::int64_t total;
        double latency;
        double donorSpeed;
        std::optional<Range> second;
    };
    const Case cases[] = {
        {"1.5 MiB below two minimum pieces", 3 * MiB / 2, 0, 0, std::nullopt},
        {"2 MiB exactly two minimum pieces", 2 * MiB, 0, 0, Range(MiB, 2 * MiB)},
        // A short first-byte delay does not make pieces smaller than "min-split-size".
        {"fast start, 128 KiB", 128 * KiB, 0.2, 100 * KiB, std::nullopt},
        {"fast start, 2 MiB", 2 * MiB, 0.2, 100 * KiB, Range(MiB, 2 * MiB)},
        // The cut would round down to the minimum piece itself, so it is not rounded.
        {"cut not rounded onto the minimum", 2 * MiB + 100, 0, 0, Range(MiB + 50, 2 * MiB + 100)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SegmentScheduler s(MiB);
        s.setLatency(c.latency);
        s.setTotal(c.total);
        ASSERT_TRUE(s.nextRange(0));
        s.at(0).speed = c.donorSpeed;
        EXPECT_EQ(s.nextRange(1), c.second);
    }
}

TEST(SegmentSchedulerTest, ASlowConnectionIsNotSplitButRaced) {
    SegmentScheduler s(MiB);
    s.setTotal(2 * MiB + MiB / 2);
    s.assign(0, 0, MiB);
    s.assign(1, MiB, 2 * MiB + MiB / 2);
    deliver(s, 0, MiB, 1e6, 3);
    deliver(s, 1, 4 * KiB, 10e3, 3);
    s.drop(0);
    s.raiseBestSpeed(1e6);

    // 1.5 MiB left at 10 KB/s while others ran at 1 MB/s: a fresh connection races it.
    const Range tail(MiB + 4 * KiB, 2 * MiB + MiB / 2);
    EXPECT_EQ(s.nextRange(2), tail);
    EXPECT_EQ(s.at(2).limit, tail.second);

    // Young racers keep the group from being raced again at once...
    EXPECT_FALSE(s.nextRange(3));
    // ...and once three busy connections race the same tail, no fourth joins.
    s.assign(3, tail.first, tail.second);
    deliver(s, 2, 0, 5e3, 5);
    deliver(s, 3, 0, 5e3, 5);
    EXPECT_FALSE(s.nextRange(4));
    EXPECT_EQ(s.find(4), nullptr);
}

// A server that paces every connection alike: a connection whose first tick
// came in a burst (or late) makes no other look slow, so nothing is raced and
// no byte asked twice; a connection far slower than those beside it still is.
TEST(SegmentSchedulerTest, ConnectionsAtTheServersPaceAreNotRaced) {
    struct Case {
        const char* name;
        double tailSpeed;
        bool raced;
    };
    const Case cases[] = {
        {"at the pace of the others", 200 * KiB, false},
        {"a fifth of the others' pace", 40 * KiB, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SegmentScheduler s(MiB);
        s.setLatency(0.3);
        s.setTotal(3 * MiB);
        s.assign(0, 0, 3 * MiB / 2);
        s.assign(1, 3 * MiB / 2, 3 * MiB);
        s.take(0, 400 * KiB);
        s.take(1, 300 * KiB);
        // Connection 0's first tick brought a second's worth at once.
        s.updateSpeed(0, 600 * KiB, 0.5);
        s.updateSpeed(1, c.tailSpeed, 0.5);
        for (int tick = 0; tick < 5; ++tick) {
            s.updateSpeed(0, 200 * KiB, 0.5);
            s.updateSpeed(1, c.tailSpeed, 0.5);
        }
        const auto range = s.nextRange(2);
        EXPECT_EQ(range.has_value(), c.raced);
        if (c.raced) {
            EXPECT_EQ(*range, Range(3 * MiB / 2 + 300 * KiB, 3 * MiB));
        }
    }
}

// A busy machine reads its connections late: one that shows no byte yet, or
// a fifth of the others' pace, while its answer waits unread in the kernel (or
// paused by this program) shows the reader's pace, not the server's, and a race
// would only have the server send the same bytes twice. With nothing waiting it
// is raced as before.
TEST(SegmentSchedulerTest, ConnectionsWhoseBytesWaitUnreadAreNotRaced) {
    struct Case {
        const char* name;
        std::int64_t tailBytes;  // what connection 1 delivered
        double tailSpeed;
        bool delivering;
        bool raced;
    };
    const Case cases[] = {
        {"no byte yet, nothing waiting", 0, 0, false, true},
        {"no byte yet, its answer waiting unread", 0, 0, true, false},
        {"a fifth of the others' pace, nothing waiting", 300 * KiB, 40 * KiB, false, true},
        {"a fifth of the others' pace, bytes waiting unread", 300 * KiB, 40 * KiB, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SegmentScheduler s(MiB);
        s.setLatency(0.3);
        s.setTotal(3 * MiB);
        s.assign(0, 0, 3 * MiB / 2);
        s.assign(1, 3 * MiB / 2, 3 * MiB);
        deliver(s, 0, 400 * KiB, 200 * KiB, 3);
        if (c.tailBytes > 0) {
            deliver(s, 1, c.tailBytes, c.tailSpeed, 3);
        } else {
            s.age(1, 3);
        }
        s.at(1).delivering = c.delivering;
        const auto range = s.nextRange(2);
        EXPECT_EQ(range.has_value(), c.raced);
        if (c.raced) {
            EXPECT_EQ(*range, Range(3 * MiB / 2 + c.tailBytes, 3 * MiB));
        }
    }
}

// Every connection left runs on one slow mirror, each as fast as the others,
// while the mirror that fetched the rest sits idle: a newcomer to that mirror
// races a slow piece once it has shown itself far faster, from a pace told
// between ticks too. To the slow mirror itself, to a mirror not yet measured
// or hardly faster, or while the piece's bytes wait unread, nothing is raced.
TEST(SegmentSchedulerTest, AnIdleFasterMirrorRacesASlowMirrorsPieces) {
    constexpr int fast = 0, slow = 1;
    struct Case {
        const char* name;
        SegmentScheduler::Newcomer newcomer;
        double age;    // of the slow pieces
        double speed;  // measured over ticks; 0: no tick yet
        double pace;   // of their requests so far
        bool delivering;
        bool raced;
    };
    const Case cases[] = {
        {"to the idle faster mirror", {fast, 8e6}, 3, 50e3, 50e3, false, true},
        {"to the slow mirror itself", {slow, 50e3}, 3, 50e3, 50e3, false, false},
        {"to a mirror not measured yet", {fast, 0}, 3, 50e3, 50e3, false, false},
        {"to a mirror hardly faster", {fast, 80e3}, 3, 50e3, 50e3, false, false},
        {"before a tick, from the pace so far", {fast, 8e6}, 0.2, 0, 60e3, false, true},
        {"before a tick, pace not yet told", {fast, 8e6}, 0.2, 0, 0, false, false},
        {"its bytes waiting unread", {fast, 8e6}, 3, 50e3, 50e3, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SegmentScheduler s(MiB);
        s.setLatency(0.01);
        s.setTotal(4 * MiB);
        s.addReceived({{0, 2 * MiB}});  // the fast mirror's share, done
        s.raiseBestSpeed(8e6);
        for (int connection : {1, 2}) {
            const std::int64_t from = (connection + 1) * MiB;
            s.assign(connection, from, from + MiB);
            auto& a = s.at(connection);
            a.source = slow;
            a.closed = true;
            s.take(connection, 64 * KiB);
            a.speed = c.speed;
            a.age = c.age;
            a.pace = c.pace;
            a.delivering = c.delivering;
        }
        const auto range = s.nextRange(3, 16, c.newcomer);
        EXPECT_EQ(range.has_value(), c.raced);
        if (!range || !c.raced) continue;
        EXPECT_EQ(*range, Range(2 * MiB + 64 * KiB, 3 * MiB));
        EXPECT_EQ(s.at(3).source, c.newcomer.source);
    }
}

// A newcomer to a mirror that has shown itself slow gets no piece of a faster
// mirror's share that it would deliver after the donor had delivered all of
// it; to the donor's own mirror, or not yet measured, the share is split.
TEST(SegmentSchedulerTest, ASlowMirrorsNewcomerTakesNoPieceItWouldFinishLast) {
    struct Case {
        const char* name;
        SegmentScheduler::Newcomer newcomer;
        bool split;
    };
    const Case cases[] = {
        {"to the slow mirror", {1, 50e3}, false},
        {"to a mirror not measured yet", {1, 0}, true},
        {"to the donor's own mirror", {0, 50e3}, true},
        {"to a mirror as fast", {1, 4e6}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SegmentScheduler s(MiB);
        s.setTotal(20 * MiB);
        s.assign(0, 0, 20 * MiB);
        s.at(0).limit = 2 * MiB;
        s.at(0).closed = true;
        s.at(0).source = 0;
        s.take(0, 4096);
        s.updateSpeed(0, 4e6, 3);
        const auto range = s.nextRange(1, 2, c.newcomer);
        EXPECT_EQ(range.has_value(), c.split);
        EXPECT_EQ(s.at(0).end, range ? range->first : 20 * MiB);
    }
}

// Beside other connections a request covers a piece of its share: about half
// the unclaimed bytes per connection, at least "min-split-size", never leaving
// a smaller rest; a connection alone asks for its whole share.
TEST(SegmentSchedulerTest, RequestsArePiecesOfTheShare) {
    struct Case {
        const char* name;
        std::int64_t total;
        int parallel;
        std::int64_t end;  // of the first request
    };
    const Case cases[] = {
        {"alone: the whole share", 100 * MiB, 1, 100 * MiB},
        {"four: an eighth of the unclaimed bytes, in whole MiB", 100 * MiB, 4, 12 * MiB},
        {"few unclaimed bytes: min-split-size", 6 * MiB, 4, MiB},
        {"a rest below min-split-size is not left", MiB + MiB / 2, 4, MiB + MiB / 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SegmentScheduler s(MiB);
        s.setTotal(c.total);
        EXPECT_EQ(s.nextRange(0, c.parallel), Range(0, c.end));
        EXPECT_EQ(s.at(0).end, c.total);
        EXPECT_EQ(s.at(0).limit, c.end);
    }

    // The share goes on piece by piece until it is done.
    SegmentScheduler s(MiB);
    s.setTotal(4 * MiB);
    ASSERT_EQ(s.nextRange(0, 2), Range(0, MiB));
    for (std::int64_t from = 0; from < 4 * MiB; from += MiB) {
        s.take(0, MiB);
        if (from + MiB < 4 * MiB) {
            EXPECT_EQ(s.nextRequest(0, 2), Range(from + MiB, from + 2 * MiB));
        }
    }
    EXPECT_FALSE(s.nextRequest(0, 2));
}

// A split takes only bytes past the donor's request, so that no request is cut:
// the rest is halved, or given whole when halving would leave a piece below
// "min-split-size"; a donor whose rest is smaller than that keeps it.
TEST(SegmentSchedulerTest, SplitsLeaveRequestsWhole) {
    struct Case {
        const char* name;
        std::int64_t share;
        std::int64_t request;  // end of the donor's request
        double donorSpeed;     // others run at 1 MB/s
        std::optional<Range> taken;
    };
    const Case cases[] = {
        {"rest halved past the request", 20 * MiB, 2 * MiB, 0, Range(10 * MiB, 20 * MiB)},
        {"cut falls inside the request: all the rest", 6 * MiB, 5 * MiB, 0, Range(5 * MiB, 6 * MiB)},
        {"rest too short to halve: all of it", 4 * MiB, 2 * MiB + MiB / 2, 0,
         Range(2 * MiB + MiB / 2, 4 * MiB)},
        {"rest below min-split-size: kept", 4 * MiB, 3 * MiB + 1, 1e6, std::nullopt},
        // Unlike a cut, taking unrequested bytes from a slow connection costs nothing.
        {"slow donor gives its rest", 20 * MiB, 2 * MiB, 10e3, Range(2 * MiB, 20 * MiB)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SegmentScheduler s(MiB);
        s.setTotal(c.share);
        s.assign(0, 0, c.share);
        s.at(0).limit = c.request;
        s.at(0).closed = true;
        s.take(0, 4096);
        s.updateSpeed(0, c.donorSpeed, 3);
        if (c.donorSpeed > 0) {
            s.assign(9, c.share, c.share);  // a finished fast connection sets the average
            s.take(9, 0);
            s.updateSpeed(9, 1e6, 3);
        }
        const auto taken = s.nextRange(1, 2);
        if (!c.taken) {
            EXPECT_FALSE(taken);
            continue;
        }
        ASSERT_TRUE(taken);
        EXPECT_EQ(taken->first, c.taken->first);
        EXPECT_EQ(s.at(1).end, c.taken->second);
        EXPECT_EQ(s.at(0).end, c.taken->first);
        EXPECT_EQ(s.at(0).limit, c.request) << "the donor's request is untouched";
        EXPECT_GE(s.at(1).limit - s.at(1).pos, std::min<std::int64_t>(MiB, c.taken->second - c.taken->first));
    }
}

TEST(SegmentSchedulerTest, ResumeHolesAreHandedOutLongestFirst) {
    SegmentScheduler s(MiB);
    s.setTotal(1000);
    s.addReceived({{100, 200}, {500, 600}});
    EXPECT_EQ(s.nextRange(0), Range(600, 1000));
    EXPECT_EQ(s.nextRange(1), Range(200, 500));
    EXPECT_EQ(s.nextRange(2), Range(0, 100));
    // Shares below two minimum pieces are not split; young ones not raced.
    EXPECT_FALSE(s.nextRange(3));
}

TEST(SegmentSchedulerTest, TakeCutsBlocksToTheShare) {
    SegmentScheduler s(MiB);
    s.setTotal(100);
    s.assign(0, 10, 30);
    EXPECT_EQ(s.take(0, 15), 15);
    EXPECT_EQ(s.take(0, 15), 5);
    EXPECT_EQ(s.take(0, 15), 0);
    EXPECT_TRUE(s.at(0).hasData);
    EXPECT_TRUE(s.received().contains(10, 30));
    EXPECT_EQ(s.received().total(), 20);

    // A length learnt later cuts shares and request limits.
    s.assign(1, 50, SegmentScheduler::openEnd);
    EXPECT_EQ(s.at(1).end, 100);
    EXPECT_EQ(s.at(1).limit, SegmentScheduler::openEnd);
    s.setTotal(80);
    EXPECT_EQ(s.at(1).end, 80);
    EXPECT_EQ(s.at(1).limit, 80);
}

TEST(SegmentSchedulerTest, AdvanceContinuesIntoFollowingBytes) {
    struct Case {
        const char* name;
        bool neighbourHasData;
        bool neighbourEnded;
        std::int64_t received;  // bytes of the neighbour's range already on disk
        bool extended;
        std::int64_t end;
        std::optional<int> stopped;
    };
    const Case cases[] = {
        {"neighbour idle: taken over", false, false, 0, true, 200, 1},
        {"neighbour delivering: left alone", true, false, 0, false, 100, std::nullopt},
        {"neighbour gone: gap taken", false, true, 0, true, 200, std::nullopt},
        {"neighbour gone after some bytes", true, true, 50, false, 100, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SegmentScheduler s(MiB);
        s.setTotal(200);
        s.assign(0, 0, 200);
        s.at(0).end = 100;  // split earlier; its request still reaches 200
        s.assign(1, 100, 200);
        if (c.neighbourHasData) s.take(1, c.received);
        if (c.neighbourEnded) s.drop(1);
        s.take(0, 100);
        const auto [extended, stopped] = s.advance(0);
        EXPECT_EQ(extended, c.extended);
        EXPECT_EQ(s.at(0).end, c.end);
        EXPECT_EQ(stopped, c.stopped);
        if (stopped) {
            EXPECT_EQ(s.find(*stopped), nullptr);
        }
    }
}

TEST(SegmentSchedulerTest, AdvanceStopsAtRequestLimitAndLength) {
    SegmentScheduler s(MiB);
    s.setTotal(200);
    s.assign(0, 0, 100);
    s.take(0, 100);
    EXPECT_FALSE(s.advance(0).first);  // the request itself ended at 100

    s.assign(1, 100, 300);
    s.take(1, 100);
    EXPECT_FALSE(s.advance(1).first);  // the file ends at 200
}

TEST(SegmentSchedulerTest, RaceWinnerMakesTheLoserRedundant) {
    SegmentScheduler s(MiB);
    s.setTotal(1000);
    s.assign(0, 0, 1000);
    s.take(0, 400);
    s.assign(1, 400, 1000);
    EXPECT_TRUE(s.redundant().empty());
    s.take(1, 600);
    EXPECT_EQ(s.redundant(), std::vector<int>{0});
    EXPECT_TRUE(s.isComplete());
}

TEST(SegmentSchedulerTest, SpeedsAreSmoothedAndBestSpeedKept) {
    SegmentScheduler s(MiB);
    s.setTotal(1000);
    s.assign(0, 0, 1000);
    s.updateSpeed(0, 1000, 0.5);
    EXPECT_DOUBLE_EQ(s.at(0).speed, 1000);
    s.updateSpeed(0, 2000, 0.5);
    EXPECT_DOUBLE_EQ(s.at(0).speed, 1400);
    EXPECT_DOUBLE_EQ(s.at(0).age, 1.0);
    // A tick with nothing to measure ages the share and keeps its speed.
    s.age(0, 0.5);
    EXPECT_DOUBLE_EQ(s.at(0).speed, 1400);
    EXPECT_DOUBLE_EQ(s.at(0).age, 1.5);
    s.updateSpeed(0, 0, 0.5);
    // Only whole transfers set the best speed: one tick's burst does not.
    EXPECT_DOUBLE_EQ(s.bestSpeed(), 0);
    s.raiseBestSpeed(1400);
    s.raiseBestSpeed(900);
    EXPECT_DOUBLE_EQ(s.bestSpeed(), 1400);
    s.updateSpeed(7, 1e9, 0.5);  // no assignment: ignored
    EXPECT_DOUBLE_EQ(s.bestSpeed(), 1400);

    s.setLatency(0.3);
    s.reset();
    EXPECT_DOUBLE_EQ(s.bestSpeed(), 1400);
    EXPECT_DOUBLE_EQ(s.latency(), 0.3);
    EXPECT_EQ(s.total(), -1);
    EXPECT_TRUE(s.assignments().empty());
}

}  // namespace
}  // namespace quarn::http
