// The nodes.dat layout checked against a real Kad node: amuled starts from a
// file we wrote and sends its first Kad datagram where our reader of the same
// bytes says the contact is.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "ed2k/kad/KadId.h"
#include "ed2k/kad/KadMessages.h"
#include "ed2k/kad/KadObfuscation.h"
#include "ed2k/kad/NodesDat.h"
#include "support/AmulePeer.h"
#include "support/NetworkNamespace.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

namespace quarn::ed2k {
namespace {

using namespace std::chrono_literals;

// A UDP socket bound to an address of ours that hands over the first datagram to arrive.
class UdpCatcher {
public:
    explicit UdpCatcher(const std::string& address) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, address.c_str(), &local.sin_addr);
        socklen_t length = sizeof local;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length) != 0)
            return;
        port_ = ntohs(local.sin_port);
    }
    ~UdpCatcher() {
        if (fd_ >= 0) ::close(fd_);
    }
    UdpCatcher(const UdpCatcher&) = delete;
    UdpCatcher& operator=(const UdpCatcher&) = delete;

    std::uint16_t port() const { return port_; }

    // Waits up to `bound` for a datagram; false when none came.
    bool receive(std::chrono::milliseconds bound, std::string& bytes, std::string& from) {
        pollfd waiting{fd_, POLLIN, 0};
        if (::poll(&waiting, 1, static_cast<int>(bound.count())) != 1) return false;
        char buffer[65536];
        sockaddr_in sender{};
        socklen_t length = sizeof sender;
        const ssize_t n =
            ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&sender), &length);
        if (n < 0) return false;
        bytes.assign(buffer, static_cast<std::size_t>(n));
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &sender.sin_addr, text, sizeof text);
        from = text;
        return true;
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

TEST(KadNodesDatInteropTest, ARealNodeReadsOurFileAndCallsTheContactItNames) {
    if (!test::AmulePeer::installed()) GTEST_SKIP() << "amuled is missing: install the package amule-daemon";
    // amuled drops Kad contacts on loopback and private networks whatever its
    // settings say, so both ends get addresses of the shared address space.
    const auto [ourAddress, peerAddress] = test::sharedAddressPair();
    test::PeerNetwork peerSide(ourAddress, peerAddress);
    if (!peerSide.unavailable().empty()) GTEST_SKIP() << peerSide.unavailable();

    UdpCatcher catcher(ourAddress);
    ASSERT_NE(catcher.port(), 0) << "cannot bind a UDP socket to " << ourAddress;
    KadContact contact;
    contact.id = randomKadId();
    contact.address = ourAddress;
    contact.udpPort = catcher.port();
    contact.tcpPort = 4662;
    contact.version = kadVersion;
    const std::string file = writeNodesDat({contact}, 2);
    const auto read = parseNodesDat(file);
    ASSERT_TRUE(read && read->size() == 1);
    EXPECT_EQ(read->front(), contact);

    test::AmulePeer::Placement placement;
    placement.launcher = peerSide.launcher();
    placement.address = peerAddress;
    placement.nodesDat = file;
    test::AmulePeer peer({}, {}, "ConnectToKad=1\nAutoconnect=1", placement);
    ASSERT_TRUE(peer.running()) << peer.log();

    std::string datagram;
    std::string from;
    const bool came = catcher.receive(120s, datagram, from);
    const std::string log = peer.log() + test::readFile(peer.configDir() / "logfile");
    EXPECT_NE(log.find("Read 1 Kad contact"), std::string::npos) << log;
    ASSERT_TRUE(came) << "no datagram from amuled\n" << log;
    EXPECT_EQ(from, peerAddress);
    ASSERT_FALSE(datagram.empty());

    // Kad datagrams to a node of version 6 or above go out obfuscated with its id.
    std::string plain = datagram;
    RecordProperty("obfuscated", looksObfuscated(datagram) ? "yes" : "no");
    if (looksObfuscated(datagram)) {
        const auto unwrapped = deobfuscateWithId(datagram, contact.id);
        ASSERT_TRUE(unwrapped) << "a datagram keyed by something other than the contact's id";
        plain = unwrapped->datagram;
    }
    ASSERT_GE(plain.size(), 2u);
    EXPECT_EQ(static_cast<std::uint8_t>(plain[0]), kadProtocol);
    RecordProperty("firstOpcode", static_cast<int>(static_cast<std::uint8_t>(plain[1])));
}

}  // namespace
}  // namespace quarn::ed2k
