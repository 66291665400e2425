#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include "ed2k/PeerMessages.h"
#include "ed2k/Wire.h"
#include "support/AmulePeer.h"
#include "support/WaitFor.h"

namespace quarn::ed2k {
namespace {

namespace asio = boost::asio;

// Frames, sends and reads plain eD2k packets by hand: protocol byte, 32-bit
// length (opcode included), opcode, payload.
struct RawPeerConnection {
    asio::io_context io;
    asio::ip::tcp::socket socket{io};

    explicit RawPeerConnection(unsigned short port) {
        socket.connect({asio::ip::make_address("127.0.0.1"), port});
    }
    void send(std::uint8_t protocol, std::uint8_t opcode, const std::string& payload) {
        std::string packet = std::string(1, static_cast<char>(protocol)) +
                             le32(static_cast<std::uint32_t>(payload.size() + 1)) +
                             std::string(1, static_cast<char>(opcode)) + payload;
        asio::write(socket, asio::buffer(packet));
    }
    // (protocol, opcode, payload)
    std::tuple<std::uint8_t, std::uint8_t, std::string> receive() {
        std::string header(6, '\0');
        asio::read(socket, asio::buffer(header));
        std::string payload(loadLe32(std::string_view(header).substr(1)) - 1, '\0');
        asio::read(socket, asio::buffer(payload));
        return {static_cast<std::uint8_t>(header[0]), static_cast<std::uint8_t>(header[5]), payload};
    }
};

TEST(PeerMessagesIntegrationTest, ARealPeerAnswersOurHelloAndWeReadItsAnswer) {
    if (!test::AmulePeer::installed()) GTEST_SKIP() << "amuled is missing: install the package amule-daemon";
    test::AmulePeer peer;
    ASSERT_TRUE(peer.running()) << peer.log();

    Capabilities own;
    own.udpPort = 4672;
    std::string hello = helloPayload(std::string(16, '\x5A'), 0x0100007F, 4662, {}, "tovrell", own, true);
    // amuled listens before it is ready and closes connections until then, so
    // the hello is tried on fresh connections until one is answered.
    std::uint8_t protocol = 0;
    std::uint8_t opcode = 0;
    std::string payload;
    ASSERT_TRUE(test::waitFor([&] {
        try {
            RawPeerConnection connection(peer.tcpPort());
            connection.send(0xE3, 0x01, hello);
            std::tie(protocol, opcode, payload) = connection.receive();
            return true;
        } catch (const boost::system::system_error&) {
            return false;
        }
    })) << peer.log();
    ASSERT_EQ(protocol, 0xE3);
    ASSERT_EQ(opcode, 0x4C);

    Capabilities theirs = Capabilities::unknown();
    ASSERT_TRUE(parseHello(theirs, payload, 0));
    EXPECT_EQ(theirs.userHash.size(), 16u);
    EXPECT_EQ(theirs.udpPort, peer.udpPort());
    EXPECT_EQ(loadLe16(payload.substr(20)), peer.tcpPort());
    EXPECT_GE(theirs.sourceExchangeVersion, 2);
    EXPECT_TRUE(theirs.multipacket);
    EXPECT_TRUE(theirs.largeFiles);
}

}  // namespace
}  // namespace quarn::ed2k
