// Our node among real Kad nodes: amuled, each on an address of its own behind
// one bridge, our node (the program) on another.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "ed2k/kad/KadId.h"
#include "support/AmuleKadNetwork.h"
#include "support/KadCluster.h"
#include "support/WaitFor.h"

namespace quarn::ed2k {
namespace {

using namespace std::chrono_literals;

TEST(KadAmuleInteropTest, OurNodeJoinsAmuledNodesAndTheyConfirmItsPort) {
    if (!test::AmulePeer::installed()) GTEST_SKIP() << "amuled is missing: install the package amule-daemon";
    test::BridgedNetwork network(1);
    if (!network.unavailable().empty()) GTEST_SKIP() << network.unavailable();
    // A firewall check needs four contacts that answered us.
    constexpr std::size_t kAmules = 5;
    const std::string chosenId = randomKadId();
    test::AmuleKadNetwork amules(network, kAmules, {chosenId});
    ASSERT_TRUE(amules.unavailable().empty()) << amules.unavailable();

    for (std::size_t i = 0; i < amules.size(); ++i)
        EXPECT_NE(amules.kadState(i).rfind("Connected", 0), 0u) << "amuled at " << amules.address(i);

    test::KadService node(network, 0, amules.routers(), randomKadId());
    ASSERT_TRUE(node.ready()) << node.log();
    ASSERT_TRUE(node.status().is_object()) << node.log();

    EXPECT_TRUE(test::waitFor([&] { return node.nodeCount() >= static_cast<long>(kAmules); }, 120s))
        << node.status().dump() << "\n"
        << amules.logs();
    EXPECT_TRUE(test::waitFor([&] { return !node.firewalled(); }, 180s)) << node.status().dump() << "\n"
                                                                         << amules.logs();

    // Each amuled started with no contact and nobody else knows of it: it
    // is connected to Kad only by keeping our node among its contacts. (It
    // writes no nodes.dat in this setting, neither when Kad stops nor at exit.)
    for (std::size_t i = 0; i < amules.size(); ++i) {
        SCOPED_TRACE("amuled at " + amules.address(i));
        std::string state;
        EXPECT_TRUE(test::waitFor(
            [&] {
                state = amules.kadState(i);
                return state.rfind("Connected", 0) == 0;
            },
            60s))
            << state;
    }
    // An amuled takes the Kad id the test wrote for it.
    EXPECT_EQ(amules.askId(0, 0), chosenId);
}

}  // namespace
}  // namespace quarn::ed2k
