// Our node among real Kad nodes: amuled, each on an address of its own behind
// one bridge, our node (the program) on another.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "../HashFixtures.h"
#include "KadFixtures.h"
#include "core/Text.h"
#include "ed2k/Link.h"
#include "ed2k/kad/KadId.h"
#include "support/AmuleKadNetwork.h"
#include "support/KadCluster.h"
#include "support/RandomBytes.h"
#include "support/TempDir.h"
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

// The source our node publishes must be in a form amuled keeps and hands out:
// the amuled nodes beside the file's Kad id store it, and another one, with
// no server, learns of our node through them alone and comes to fetch it.
TEST(KadAmuleInteropTest, AFileOurNodeSharesIsFoundByAmuledThroughKad) {
    if (!test::AmulePeer::installed()) GTEST_SKIP() << "amuled is missing: install the package amule-daemon";
    test::BridgedNetwork network(1);
    if (!network.unavailable().empty()) GTEST_SKIP() << network.unavailable();
    const std::string content = test::randomBytes(2 * 1024 * 1024 + 33, 57);
    const std::string hash = test::fileHashOf(content);
    const std::string target = kadIdFromHash(hash);
    // A firewall check needs four contacts that answered us; the first three sit
    // beside the file.
    constexpr std::size_t kAmules = 5;
    std::vector<std::string> ids;
    for (std::uint32_t i = 1; i <= 3; ++i) ids.push_back(test::idAtDistance(target, i << 12));
    test::AmuleKadNetwork amules(network, kAmules, ids);
    ASSERT_TRUE(amules.unavailable().empty()) << amules.unavailable();

    test::KadService node(network, 0, amules.routers(), randomKadId());
    ASSERT_TRUE(node.ready()) << node.log();
    ASSERT_TRUE(node.status().is_object()) << node.log();
    // Our node publishes only once its port is confirmed open.
    ASSERT_TRUE(test::waitFor([&] { return !node.firewalled(); }, 240s)) << node.status().dump() << "\n"
                                                                         << amules.logs();
    for (std::size_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(test::waitFor([&] { return amules.kadState(i).rfind("Connected", 0) == 0; }, 120s))
            << amules.logs();
    }

    Link link;
    link.name = "ours.bin";
    link.size = content.size();
    link.hash = hash;
    const std::string linkText = formatFileLink(link);
    test::writeFile(node.dir() / "downloads" / "ours.bin", content);
    node.rpc().result("quarn.addUri", Json::array({Json::array({linkText})}));

    // amuled looks a file up once when it is added and then only after an hour.
    ASSERT_TRUE(test::waitFor(
        [&] {
            return node.log().find("ED2K: Kad publish lookup " + toHex(target).substr(0, 8) + " finished") !=
                   std::string::npos;
        },
        180s))
        << node.log();

    amules.peer(0).command("Add " + linkText);
    ASSERT_TRUE(test::waitFor(
        [&] {
            return node.log().find("ED2K: upload slot for " + amules.address(0) + ":") != std::string::npos;
        },
        300s))
        << amules.peer(0).command("Show DL") << "\n"
        << amules.logs() << "\n"
        << node.log();
    // The whole file reaches amuled's disk, byte for byte.
    const auto size = static_cast<std::int64_t>(content.size());
    EXPECT_TRUE(test::waitFor(
        [&] {
            const auto file = amules.peer(0).downloadedFile("ours.bin", size);
            return !file.empty() && test::readFile(file) == content;
        },
        300s))
        << "amuled holds " << amules.peer(0).heldBytes("ours.bin", size) << " of " << size << " bytes\n"
        << amules.peer(0).command("Show DL") << "\n"
        << node.log();
}

}  // namespace
}  // namespace quarn::ed2k
