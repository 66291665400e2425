/*
 * Runs the port mapper against a real miniupnpd inside a private network namespace, so real SOAP
 * and SSDP exchanges can be checked without touching the host's network. SetUp builds the
 * namespace and its nftables chains, writes a daemon config that matches those chains, and starts
 * the daemon. It then waits until the daemon's HTTP port answers. It skips when the daemon, nft,
 * or root rights are missing. One test drives a standalone PortMapper and reads the daemon's lease
 * file. The other enables the hub's own mapper and follows its log as multicast discovery leads to
 * refused ports.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <cstdlib>
#include <filesystem>

#include "core/Engine.h"
#include "core/Options.h"
#include "ed2k/Network.h"
#include "net/PortMapper.h"
#include "support/ChildProcess.h"
#include "support/Ed2kServer.h"
#include "support/LogCapture.h"
#include "support/NetworkNamespace.h"
#include "support/RunLoop.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

namespace quarn::net {
namespace {

using namespace std::chrono_literals;

constexpr const char* kDaemon = "/usr/sbin/miniupnpd";

// The private namespace holds only a veth pair: the gateway's LAN side
// 10.77.0.1 and its WAN side (an address the daemon takes for a public one;
// nothing is routed anywhere), so the daemon's firewall rules and SSDP
// traffic never reach the host's network.
constexpr const char* kGatewayLinks =
    "ip link set lo up && ip link add lan0 type veth peer name wan0 && "
    "ip addr add 10.77.0.1/24 dev lan0 && ip addr add 11.77.0.2/24 dev wan0 && "
    "ip link set lan0 up && ip link set wan0 up && "
    "ip route add default via 11.77.0.1 dev wan0";

// Tries a blocking TCP connect and reports whether it succeeded. The error_code overload reports
// failure instead of throwing, and the io_context never has to run.
bool answers(const char* host, unsigned short port) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    boost::system::error_code error;
    socket.connect({boost::asio::ip::make_address_v4(host), port}, error);
    return !error;
}

class MiniupnpdIntegrationTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Each check skips rather than fails, because the test depends on host packages and
        // privileges.
        if (!std::filesystem::exists(kDaemon)) GTEST_SKIP() << "needs the package miniupnpd-nftables";
        if (!std::filesystem::exists("/usr/sbin/nft")) GTEST_SKIP() << "needs the package nftables";
        if (::geteuid() != 0) GTEST_SKIP() << "a private network namespace needs root";
        // All later commands, nft and the daemon, depend on this namespace existing.
        network.emplace(kGatewayLinks);
        ASSERT_TRUE(network->ready()) << "cannot make a network namespace with a veth pair";

        // The chains the daemon fills, made in the private namespace only.
        test::writeFile(
            dir / "rules.nft",
            "table inet miniupnpd {\n"
            "  chain forward { type filter hook forward priority 0; policy drop; jump miniupnpd; }\n"
            "  chain miniupnpd { }\n"
            "  chain prerouting { type nat hook prerouting priority -100; policy accept; jump "
            "prerouting_miniupnpd; }\n"
            "  chain postrouting { type nat hook postrouting priority 100; policy accept; jump "
            "postrouting_miniupnpd; }\n"
            "  chain prerouting_miniupnpd { }\n  chain postrouting_miniupnpd { }\n}\n");
        // A nonzero exit means the chains do not exist, and the daemon would have nowhere to write
        // its rules.
        ASSERT_EQ(std::system(("nft -f " + (dir / "rules.nft").string()).c_str()), 0)
            << "needs the package nftables";
        test::writeFile(
            dir / "miniupnpd.conf",
            "upnp_table_name=miniupnpd\nupnp_nat_table_name=miniupnpd\nupnp_forward_chain=miniupnpd\n"
            "upnp_nat_chain=prerouting_miniupnpd\nupnp_nat_postrouting_chain=postrouting_miniupnpd\n"
            "ext_ifname=wan0\nlistening_ip=lan0\nport=5555\nenable_natpmp=no\nenable_upnp=yes\n"
            "secure_mode=yes\nsystem_uptime=yes\n"
            "uuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07b\nlease_file=" +
                leases.string() +
                "\nallow 1024-65535 10.77.0.0/24 1024-65535\ndeny 0-65535 0.0.0.0/0 0-65535\n");
        daemon.emplace(std::vector<std::string>{kDaemon, "-d", "-f", (dir / "miniupnpd.conf").string(), "-P",
                                                (dir / "miniupnpd.pid").string()},
                       (dir / "miniupnpd.log").string());
        // Waiting also ends if the daemon exits. Otherwise a daemon that failed to start would
        // make the wait run until it timed out.
        ASSERT_TRUE(test::waitFor([&] { return answers("10.77.0.1", 5555) || !daemon->running(); }));
        // This tells apart the two ways the wait can end, and prints the daemon's log when it
        // exited.
        ASSERT_TRUE(daemon->running()) << test::readFile(dir / "miniupnpd.log");
    }

    std::string leaseTable() const { return test::readFile(leases); }

    test::TempDir dir;
    // Built from `dir`, which is declared first and is therefore already constructed here.
    const std::filesystem::path leases = dir / "leases";
    std::optional<test::PrivateNetwork> network;
    std::optional<test::ChildProcess> daemon;
    test::LogCapture log{log::Level::Debug};
};

TEST_F(MiniupnpdIntegrationTest, RealGatewayForwardsAndRemoves) {
    Engine engine{test::ed2kOptions(dir.path().string())};
    PortMapper::Settings settings;
    // Sends the SSDP search straight to the gateway's LAN address on port 1900 instead of to the
    // multicast group.
    settings.searchTarget =
        boost::asio::ip::udp::endpoint(boost::asio::ip::make_address_v4("10.77.0.1"), 1900);
    // The daemon may answer HTTP before its SSDP socket is up; a missed
    // discovery is tried again soon.
    settings.noGatewayWait = 200ms;
    PortMapper ports(engine, "tovrell ED2K", settings);
    ports.add(0, 4662);
    ports.add(1, 4672);
    // The daemon's log is printed on failure because the mapper's status alone does not show why
    // the gateway refused.
    ASSERT_TRUE(test::runLoopUntil(engine.io(), [&] { return ports.status() == "mapped"; }))
        << ports.status() << "\n"
        << test::readFile(dir / "miniupnpd.log");
    ASSERT_TRUE(ports.externalAddress());
    // The external address is the one given to wan0, which the daemon reports as its public side.
    EXPECT_EQ(ports.externalAddress()->to_string(), "11.77.0.2");
    EXPECT_EQ(ports.gateway()->localAddress, "10.77.0.1");
    const std::string table = leaseTable();
    EXPECT_NE(table.find("TCP:4662:10.77.0.1:4662:"), std::string::npos) << table;
    EXPECT_NE(table.find("UDP:4672:10.77.0.1:4672:"), std::string::npos) << table;
    EXPECT_NE(table.find("tovrell ED2K"), std::string::npos) << table;

    bool stopped = false;
    ports.stop([&] { stopped = true; });
    ASSERT_TRUE(test::runLoopUntil(engine.io(), [&] { return stopped; }));
    // After stop, the daemon has removed the TCP lease from its file.
    EXPECT_EQ(leaseTable().find("4662"), std::string::npos) << leaseTable();
}

// The hub's own mapper, with real multicast discovery, which the private
// namespace keeps on its LAN side. The gateway runs on this very host, where
// the hub already listens on both ports, so it refuses them as in use (729).
TEST_F(MiniupnpdIntegrationTest, HubAsksForItsPortsThroughMulticastDiscovery) {
    // Without this route, the SSDP multicast group would have no path onto the LAN side of the
    // namespace.
    ASSERT_EQ(std::system("ip route add 239.255.255.250/32 dev lan0"), 0);
    auto options = test::ed2kOptions(dir.path().string());
    options->set("ed2k-port-mapping", "true");
    Engine engine{options};
    ed2k::Network& hub = engine.ed2kNetwork();
    ASSERT_NE(hub.portMapper(), nullptr);
    const std::string udpRefused =
        "Port mapping: UDP port " + std::to_string(hub.udpPort()) + " not forwarded (UPnP error 729)";
    // The UDP refusal is waited for first. The gateway and TCP messages are then expected to be in
    // the log already.
    ASSERT_TRUE(test::runLoopUntil(engine.io(), [&] { return log.has(udpRefused); }))
        << test::readFile(dir / "miniupnpd.log");
    EXPECT_TRUE(log.has("Port mapping: UPnP gateway at 10.77.0.1:5555"));
    EXPECT_TRUE(log.has("Port mapping: TCP port " + std::to_string(hub.tcpPort()) +
                        " not forwarded (UPnP error 729)"));
    // After both ports are refused, the hub's status changes to "failed".
    ASSERT_TRUE(test::runLoopUntil(engine.io(), [&] {
        Json status;
        hub.status(status);
        return status["portMapping"] == "failed";
    }));
    bool stopped = false;
    hub.stop([&] { stopped = true; });
    EXPECT_TRUE(stopped) << "nothing was forwarded, so nothing is removed";
}

}  // namespace
}  // namespace quarn::net
