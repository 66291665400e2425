/*
 * Unit tests that drive a KadLookup directly, acting as the network: seed gives the first
 * requests, and onResponse, onTimeout, onStall and the final-answer calls each return the next
 * requests, which the tests feed back in. Contacts sit at chosen XOR distances from one fixed
 * target, so ordering, the tolerance zone, the final-request cap and the candidate cap can be
 * checked with known numbers. A Request is either Kademlia (a step of the walk) or Final (the
 * search or publish itself). inFlight counts only Kademlia requests awaiting an answer.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ed2k/kad/KadFixtures.h"
#include "ed2k/kad/KadLookup.h"

namespace quarn::ed2k {
namespace {

using test::idAtDistance;
using test::kadContact;
using Request = KadLookup::Request;

// Every distance in these tests is measured from this id.
const std::string kTarget = test::kOwnId;

// Contact i sits at distance (i + 1) << 8 from the target: i = 0 is the
// closest, all within the tolerance zone; public addresses throughout.
KadContact near(std::uint32_t i) {
    return kadContact(idAtDistance(kTarget, (i + 1) << 8),
                      "1.2." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1));
}
// Outside the tolerance zone of the target, farther than every `near` one.
KadContact far(std::uint32_t i) {
    // Example: far(1000) is at 0x10000000 + 0x3E800, so a lower i is closer; far(999) beats
    // far(1000).
    return kadContact(idAtDistance(kTarget, 0x10000000u + (i << 8)),
                      "5.6." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1));
}

std::vector<KadContact> nearContacts(std::uint32_t count, std::uint32_t from = 0) {
    std::vector<KadContact> out;
    for (std::uint32_t i = from; i < from + count; ++i) out.push_back(near(i));
    return out;
}

// The comparison adds 0 or 1 per request.
std::size_t countKind(const std::vector<Request>& requests, std::uint32_t kind) {
    std::size_t n = 0;
    for (const auto& r : requests) n += r.kind == kind;
    return n;
}

KadLookup::Accept acceptAll() {
    return [](const KadContact&) { return true; };
}
// Rejects every far contact, so these get no final request before the walk converges.
KadLookup::Accept acceptTolerance() {
    return [](const KadContact& c) { return withinTolerance(c.id, kTarget); };
}

TEST(KadLookupTest, ParallelismIsThreeAndStallsRaiseItToNine) {
    // Parallelism 3 and width 8: of 50 candidates only the three closest are asked at once.
    KadLookup lookup(kTarget, acceptTolerance(), 20, 3, 8, 2);
    auto first = lookup.seed(nearContacts(50));
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(countKind(first, Request::Kademlia), 3u);
    EXPECT_EQ(first[0].contact, near(0)) << "the closest are asked first";
    EXPECT_EQ(lookup.inFlight(), 3u);

    // Each answer frees its slot for the next candidate, plus its final request.
    auto next = lookup.onResponse(first[0].contact, {});
    EXPECT_EQ(countKind(next, Request::Kademlia), 1u);
    EXPECT_EQ(countKind(next, Request::Final), 1u);
    // Still 3: the answered slot went to the next candidate, and the Final request is not counted
    // in flight.
    EXPECT_EQ(lookup.inFlight(), 3u);

    // A width of 16 leaves enough candidates unasked to see the whole range.
    KadLookup wide(kTarget, acceptTolerance(), 20, 3, 16, 2);
    ASSERT_EQ(wide.seed(nearContacts(50)).size(), 3u);
    for (int stall = 1; stall <= 8; ++stall) {
        SCOPED_TRACE(stall);
        const auto more = wide.onStall();
        // Each stall opens one extra slot, up to six, so at most 3 + 6 = 9 are in flight; stalls 7
        // and 8 add nothing.
        EXPECT_EQ(more.size(), stall <= 6 ? 1u : 0u);
        EXPECT_EQ(wide.extra(), std::min(stall, 6));
        EXPECT_EQ(wide.inFlight(), 3u + std::min(stall, 6));
    }
}

TEST(KadLookupTest, FinalRequestsGoToTheClosestAnsweredWithinTheirCap) {
    struct Case {
        const char* name;
        std::uint64_t maxFinal;
        bool acceptEverybody;
        std::size_t answerers;
        std::size_t expectFinals;
    };
    // Early finals go to every accepted answerer; convergence adds the 8
    // closest answered; the cap counts them all.
    const Case cases[] = {
        {"search, public addresses outside the zone", 20, false, 30, 8},
        {"search, everybody accepted", 20, true, 30, 20},
        {"publish, everybody accepted", 10, true, 30, 10},
        {"publish, public addresses outside the zone", 10, false, 30, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KadLookup lookup(kTarget, c.acceptEverybody ? acceptAll() : acceptTolerance(), c.maxFinal);
        // Each of the first answers names two nodes closer than any known, so
        // the walk goes on and many nodes answer before it converges.
        std::vector<KadContact> seeds;
        // far(1000) to far(1007) all lie outside the zone, so acceptTolerance refuses them early
        // finals.
        for (std::uint32_t i = 0; i < 8; ++i) seeds.push_back(far(i + 1000));
        auto pending = lookup.seed(seeds);
        std::uint32_t closer = 999;
        std::size_t finals = 0;
        std::size_t answers = 0;
        while (!pending.empty()) {
            auto request = pending.front();
            pending.erase(pending.begin());
            if (request.kind == Request::Final) {
                ++finals;
                continue;
            }
            std::vector<KadContact> listed;
            // Answers up to the (answerers - 1)th name far(closer) and far(closer - 1), closer
            // each time; later answers list nobody, so the walk converges. closer drops by 2 even
            // then.
            if (++answers < c.answerers) listed = {far(closer), far(closer - 1)};
            closer -= 2;
            for (auto& r : lookup.onResponse(request.contact, listed)) pending.push_back(r);
        }
        // Traced: with acceptTolerance no far answerer gets an early final, so only the 8 closest
        // answered get one at convergence; with acceptAll every answerer gets one early, and the
        // cap stops them at 20 or 10.
        EXPECT_EQ(finals, c.expectFinals);
        EXPECT_EQ(lookup.finalSent(), c.expectFinals);
        EXPECT_TRUE(lookup.finalPhase());
        EXPECT_FALSE(lookup.done()) << "finals are outstanding";
        // The lookup is done only once every sent final has an answer.
        for (const auto& candidate : lookup.candidates())
            if (candidate.finalSent) lookup.onFinalAnswer(candidate.contact);
        EXPECT_TRUE(lookup.done());
    }
}

TEST(KadLookupTest, AnEarlyAnswerOutsideTheZoneGetsItsFinalOnlyAtConvergence) {
    KadLookup lookup(kTarget, acceptTolerance(), 20);
    const KadContact outsider = far(0);
    auto first = lookup.seed({outsider});
    ASSERT_EQ(first.size(), 1u);
    // Its answer names a closer node, so the lookup goes on without a final for it.
    auto next = lookup.onResponse(outsider, {near(0)});
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].kind, Request::Kademlia);
    EXPECT_EQ(next[0].contact, near(0));
    // The closer one answers: both are among the closest answered now.
    auto last = lookup.onResponse(near(0), {});
    // Two finals: one for near(0) and the one held back for the outsider, now among the closest
    // answered.
    EXPECT_EQ(countKind(last, Request::Final), 2u);
    EXPECT_TRUE(lookup.finalPhase());
    lookup.onFinalAnswer(near(0));
    EXPECT_FALSE(lookup.done());
    lookup.onFinalTimeout(outsider);
    EXPECT_TRUE(lookup.done()) << "a timed-out final counts as finished";
}

TEST(KadLookupTest, ARefreshNeverSendsAFinalAndIsDoneAtConvergence) {
    // An empty Accept makes this a refresh: it walks but sends no final.
    KadLookup lookup(kTarget, {}, 20, 3, 8, 11);
    auto pending = lookup.seed(nearContacts(4));
    ASSERT_EQ(pending.size(), 3u);
    std::vector<Request> all;
    while (!pending.empty()) {
        auto request = pending.back();
        pending.pop_back();
        ASSERT_EQ(request.kind, Request::Kademlia);
        for (auto& r : lookup.onResponse(request.contact, {})) pending.push_back(r);
    }
    EXPECT_TRUE(lookup.done());
    EXPECT_EQ(lookup.finalSent(), 0u);
    // All four seeds answer: the fourth is asked once a slot frees.
    EXPECT_EQ(lookup.answered(), 4u);
}

TEST(KadLookupTest, CandidatesStayWithinTheCapUnderOversizedAnswers) {
    struct Case {
        const char* name;
        std::size_t contactsWanted;
        std::size_t takenPerAnswer;
    };
    // With 0 asked, every one of the 255 listed contacts is taken while room lasts.
    const Case cases[] = {{"asked for 2", 2, 2}, {"asked for 11", 11, 11}, {"no limit asked", 0, 255}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KadLookup lookup(kTarget, acceptTolerance(), 20, 3, 8, c.contactsWanted);
        auto pending = lookup.seed({far(0), far(1), far(2)});
        std::uint32_t next = 1000;
        // Every answer lists 255 contacts, each farther than the last, so
        // none of them would ever be asked.
        for (int round = 0; round < 20 && !pending.empty(); ++round) {
            auto request = pending.front();
            pending.erase(pending.begin());
            if (request.kind != Request::Kademlia) continue;
            std::vector<KadContact> listed;
            for (int i = 0; i < 255; ++i) listed.push_back(far(next++));
            const auto before = lookup.candidates().size();
            for (auto& r : lookup.onResponse(request.contact, listed)) pending.push_back(r);
            EXPECT_LE(lookup.candidates().size(), KadLookup::maxCandidates);
            // Growth equals takenPerAnswer only when it fits under maxCandidates; otherwise the
            // list stops at the cap.
            if (before + c.takenPerAnswer <= KadLookup::maxCandidates) {
                EXPECT_EQ(lookup.candidates().size(), before + c.takenPerAnswer);
            }
        }
        // A closer newcomer still gets in when the list is full.
        if (lookup.candidates().size() == KadLookup::maxCandidates) {
            // near(0) is closer than every far one, so it displaces the farthest and heads the
            // list.
            lookup.onResponse(far(0), {near(0)});
            EXPECT_EQ(lookup.candidates().size(), KadLookup::maxCandidates);
            EXPECT_EQ(lookup.candidates().front().contact, near(0));
        }
    }
}

TEST(KadLookupTest, SearchAnswersAreTakenOnlyFromNodesThatGotTheFinalRequest) {
    KadLookup lookup(kTarget, acceptTolerance(), 20);
    const KadContact asked = near(0);
    const KadContact stranger = near(1);
    lookup.seed({asked});
    auto finals = lookup.onResponse(asked, {});
    ASSERT_EQ(countKind(finals, Request::Final), 1u);

    // A final answer is matched by address and UDP port, so a different port is refused.
    EXPECT_FALSE(lookup.takeFinalAnswer(stranger.address, stranger.udpPort)) << "never asked";
    EXPECT_FALSE(lookup.takeFinalAnswer(asked.address, asked.udpPort + 1)) << "another port";
    // Answers come split: several datagrams count, up to the allowance.
    for (std::uint32_t i = 0; i < KadLookup::finalAnswerAllowance; ++i)
        EXPECT_TRUE(lookup.takeFinalAnswer(asked.address, asked.udpPort)) << i;
    EXPECT_FALSE(lookup.takeFinalAnswer(asked.address, asked.udpPort));

    KadLookup late(kTarget, acceptTolerance(), 20);
    late.seed({asked});
    late.onResponse(asked, {});
    // Once its final timed out, the node's answers are no longer taken.
    late.onFinalTimeout(asked);
    EXPECT_FALSE(late.takeFinalAnswer(asked.address, asked.udpPort)) << "timed out";
}

TEST(KadLookupTest, ATimeoutFreesItsSlotOnceEvenWhenTheAnswerComesLate) {
    KadLookup lookup(kTarget, {}, 20, 3, 8, 2);
    auto first = lookup.seed(nearContacts(10));
    ASSERT_EQ(first.size(), 3u);
    auto after = lookup.onTimeout(first[0].contact);
    // The timeout frees the slot and the next candidate is asked, keeping three in flight.
    EXPECT_EQ(after.size(), 1u);
    EXPECT_EQ(lookup.inFlight(), 3u);
    lookup.onResponse(first[0].contact, {});
    EXPECT_EQ(lookup.inFlight(), 3u) << "its slot was already given back";
}

}  // namespace
}  // namespace quarn::ed2k
