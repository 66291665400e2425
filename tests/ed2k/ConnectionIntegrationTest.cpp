#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>

#include "ed2k/Connection.h"
#include "ed2k/PeerMessages.h"
#include "ed2k/StateStore.h"
#include "support/AmulePeer.h"
#include "support/RunLoop.h"
#include "support/SocketPair.h"
#include "support/WaitFor.h"

namespace quarn::ed2k {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// One fresh connection to the peer: the handshake when obfuscated, our hello,
// then the packets up to its hello answer. Throws what went wrong.
Packet helloAnswer(const test::AmulePeer& peer, bool obfuscated, const std::string& ownHash) {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), peer.tcpPort()));
    auto connection = std::make_shared<Connection>(std::move(socket));
    auto await = [&](auto outcome) {
        if (!test::runLoopUntil(
                io, [&] { return outcome->done(); }, std::chrono::seconds(10)))
            throw std::runtime_error("no answer");
        if (outcome->error) std::rethrow_exception(outcome->error);
        return outcome;
    };
    if (obfuscated) await(test::spawn(io, connection->clientHandshake(peer.userHash())));
    Capabilities own;
    own.udpPort = 0;
    connection->send(0xE3, 0x01, helloPayload(ownHash, 0, 0, Endpoint{}, "tovrell", own, true));
    // The peer may send its extension info first.
    for (int k = 0; k < 4; ++k) {
        Packet packet = *await(test::spawn(io, connection->readPacket()))->value;
        if (packet.protocol == 0xE3 && packet.opcode == 0x4C) return packet;
    }
    throw std::runtime_error("no hello answer among the first packets");
}

TEST(ConnectionIntegrationTest, RealPeerAnswersHelloPlainAndObfuscated) {
    if (!test::AmulePeer::installed()) GTEST_SKIP() << "amuled is missing: install the package amule-daemon";
    test::AmulePeer peer(makeUserHash());
    ASSERT_TRUE(peer.running()) << peer.log();
    const std::string ownHash = makeUserHash();
    for (bool obfuscated : {false, true}) {
        SCOPED_TRACE(obfuscated ? "obfuscated" : "plain");
        // amuled listens before it is ready and drops connections until then,
        // and now and then stops reading a connection for good: a fresh one
        // is what any client would try next.
        std::optional<Packet> answer;
        std::string lastError;
        test::waitFor(
            [&] {
                try {
                    answer = helloAnswer(peer, obfuscated, ownHash);
                } catch (const std::exception& e) {
                    lastError = e.what();
                }
                return answer.has_value();
            },
            std::chrono::seconds(60));
        ASSERT_TRUE(answer) << lastError << "\n" << peer.log();
        auto caps = Capabilities::unknown();
        ASSERT_TRUE(parseHello(caps, answer->payload, 0));
        EXPECT_EQ(caps.userHash, peer.userHash());
        EXPECT_TRUE(caps.cryptSupported);
    }
}

}  // namespace
}  // namespace quarn::ed2k
