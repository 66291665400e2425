// Copies of the program form a Kad network of their own: each on an address
// of its own behind one bridge, all but the first started from a nodes.dat
// that names the first.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>

#include "ed2k/kad/KadMessages.h"
#include "ed2k/kad/KadObfuscation.h"
#include "support/KadCluster.h"

namespace quarn::ed2k {
namespace {

using namespace std::chrono_literals;

// Watches, from the bridge, the Kad datagrams that reach one node and counts
// the bootstrap requests among them by sender. Requests to a router that we
// name with its id come obfuscated with that id, which we know.
class BootstrapTap {
public:
    BootstrapTap(const test::BridgedNetwork& network, std::size_t member, const KadContact& node)
        : node_(node) {
        network.insideBridge([&] {
            // Bound to one protocol, a packet socket misses what the bridge sends
            // out of its ports: all protocols, sorted here.
            fd_ = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, htons(ETH_P_ALL));
            if (fd_ < 0) return;
            int size = 4 << 20;
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
            sockaddr_ll link{};
            link.sll_family = AF_PACKET;
            link.sll_protocol = htons(ETH_P_ALL);
            link.sll_ifindex = static_cast<int>(::if_nametoindex(test::BridgedNetwork::link(member).c_str()));
            if (link.sll_ifindex == 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&link), sizeof link) != 0) {
                ::close(fd_);
                fd_ = -1;
            }
        });
    }
    ~BootstrapTap() {
        if (fd_ >= 0) ::close(fd_);
    }
    BootstrapTap(const BootstrapTap&) = delete;
    BootstrapTap& operator=(const BootstrapTap&) = delete;

    bool open() const { return fd_ >= 0; }

    // Bootstrap requests seen so far, by sender address.
    const std::map<std::string, int>& requests() {
        char buffer[65536];
        for (;;) {
            sockaddr_ll from{};
            socklen_t length = sizeof from;
            const ssize_t n =
                ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
            if (n <= 0) break;
            if (from.sll_protocol == htons(ETH_P_IP))
                take(std::string_view(buffer, static_cast<std::size_t>(n)));
        }
        return requests_;
    }

private:
private:
    void take(std::string_view packet) {
        if (packet.size() < sizeof(iphdr)) return;
        iphdr ip;
        std::memcpy(&ip, packet.data(), sizeof ip);
        const std::size_t header = ip.ihl * 4u;
        if (ip.protocol != IPPROTO_UDP || packet.size() < header + sizeof(udphdr)) return;
        udphdr udp;
        std::memcpy(&udp, packet.data() + header, sizeof udp);
        char to[INET_ADDRSTRLEN] = {};
        char from[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &ip.daddr, to, sizeof to);
        ::inet_ntop(AF_INET, &ip.saddr, from, sizeof from);
        if (to != node_.address || ntohs(udp.dest) != node_.udpPort) return;
        std::string datagram(packet.substr(header + sizeof udp));
        if (!datagram.empty() && static_cast<std::uint8_t>(datagram[0]) != kadProtocol) {
            auto plain = deobfuscateWithId(datagram, node_.id);
            if (!plain) return;  // keyed by a verify key: an answer, not a request
            datagram = plain->datagram;
        }
        if (datagram.size() >= 2 && static_cast<std::uint8_t>(datagram[1]) == kadOpcode::bootstrapRequest)
            ++requests_[from];
    }

    KadContact node_;
    int fd_ = -1;
    std::map<std::string, int> requests_;
};

TEST(KadNetworkTest, TwelveNodesJoinThroughOneAndConfirmEachOthersPorts) {
    test::KadCluster cluster(12);
    if (!cluster.unavailable().empty()) GTEST_SKIP() << cluster.unavailable();

    // Each reaches 10 contacts within 60 s, although the first knows nobody
    // at the start and all the others know only the first.
    EXPECT_TRUE(cluster.waitForAll([](test::KadService& node) { return node.nodeCount() >= 10; }, 60s))
        << cluster.describe();

    // With its table full, no node asks the first for contacts any more,
    // while a latecomer still does.
    BootstrapTap tap(cluster.network(), 0, cluster.node(0).contact());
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
    const auto requests = tap.requests();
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
