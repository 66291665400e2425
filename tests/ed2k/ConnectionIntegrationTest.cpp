#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>

#include "ed2k/Connection.h"
#include "ed2k/PeerMessages.h"
#include "ed2k/StateStore.h"
#include "support/Amuled.h"
#include "support/RunLoop.h"
#include "support/SocketPair.h"

namespace quarn::ed2k {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

TEST(AmuledConnectionTest, HelloIsAnsweredPlainAndObfuscated) {
    if (!test::Amuled::installed()) GTEST_SKIP() << "amuled not installed (package amule-daemon)";
    test::Amuled peer(makeUserHash());
    const std::string ownHash = makeUserHash();
    for (bool obfuscated : {false, true}) {
        SCOPED_TRACE(obfuscated ? "obfuscated" : "plain");
        asio::io_context io;
        tcp::socket socket(io);
        socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), peer.tcpPort()));
        auto connection = std::make_shared<Connection>(std::move(socket));
        if (obfuscated) {
            auto handshake = test::spawn(io, connection->clientHandshake(peer.userHash()));
            ASSERT_TRUE(test::runLoopUntil(io, [&] { return handshake->done(); }));
            ASSERT_FALSE(handshake->error) << peer.log();
        }
        Capabilities own;
        own.udpPort = 0;
        connection->send(0xE3, 0x01, helloPayload(ownHash, 0, 0, Endpoint{}, "tovrell", own, true));
        // The peer may send its extension info first.
        std::optional<Packet> answer;
        for (int k = 0; k < 4 && !answer; ++k) {
            auto read = test::spawn(io, connection->readPacket());
            ASSERT_TRUE(test::runLoopUntil(io, [&] { return read->done(); }));
            ASSERT_FALSE(read->error) << peer.log();
            if (read->value->protocol == 0xE3 && read->value->opcode == 0x4C) answer = read->value;
        }
        ASSERT_TRUE(answer) << "no hello answer";
        auto caps = Capabilities::unknown();
        ASSERT_TRUE(parseHello(caps, answer->payload, 0));
        EXPECT_EQ(caps.userHash, peer.userHash());
        EXPECT_TRUE(caps.cryptSupported);
        connection->close();
    }
}

}  // namespace
}  // namespace quarn::ed2k
