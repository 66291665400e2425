// Copies of the program form a Kad network of their own: each on an address
// of its own behind one bridge, all but the first started from a nodes.dat
// that names the first.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "ed2k/kad/KadMessages.h"
#include "support/KadCluster.h"
#include "support/KadTap.h"

namespace quarn::ed2k {
namespace {

using namespace std::chrono_literals;

// Bootstrap requests the tap saw reach the node, by sender address.
std::map<std::string, int> bootstrapRequests(const test::KadTap& tap) {
    std::map<std::string, int> requests;
    for (const auto& seen : tap.datagrams())
        if (seen.toNode && seen.opcode == kadOpcode::bootstrapRequest) ++requests[seen.peer];
    return requests;
}

TEST(KadNetworkTest, TwelveNodesJoinThroughOneAndConfirmEachOthersPorts) {
    test::KadCluster cluster(12);
    if (!cluster.unavailable().empty()) GTEST_SKIP() << cluster.unavailable();

    // Each reaches 10 contacts within 60 s, although the first knows nobody
    // at the start and all the others know only the first.
    EXPECT_TRUE(cluster.waitForAll([](test::KadService& node) { return node.nodeCount() >= 10; }, 60s))
        << cluster.describe();

    // With its table full, no node asks the first for contacts any more,
    // while a latecomer still does.
    test::KadTap tap(cluster.network(), 0, cluster.node(0).contact());
    ASSERT_TRUE(tap.open()) << "cannot watch the first node's link";
    const auto watchStart = std::chrono::steady_clock::now();
    const std::size_t late = cluster.add();
    ASSERT_TRUE(cluster.unavailable().empty()) << cluster.unavailable();
    const std::string lateAddress = cluster.node(late).contact().address;

    // The firewall check: four verified contacts ask each node's peers to
    // connect to its TCP port, which every node here has open.
    EXPECT_TRUE(cluster.waitForAll([](test::KadService& node) { return !node.firewalled(); }, 180s))
        << cluster.describe();

    // The slow bootstrap pace is one round in 30 s: watch longer than that.
    const auto watchEnd = watchStart + 40s;
    while (std::chrono::steady_clock::now() < watchEnd) std::this_thread::sleep_for(1s);
    const auto requests = bootstrapRequests(tap);
    EXPECT_GT(requests.count(lateAddress), 0u) << "the latecomer's bootstrap request went unseen";
    for (std::size_t i = 1; i < 12; ++i) {
        SCOPED_TRACE("node " + std::to_string(i));
        const auto& node = cluster.node(i);
        if (node.nodeCount() < 10) continue;  // fell back below: asking again is right
        EXPECT_EQ(requests.count(node.contact().address), 0u) << "still bootstrapping";
    }
    EXPECT_GE(cluster.node(late).nodeCount(), 10);
}

}  // namespace
}  // namespace quarn::ed2k
