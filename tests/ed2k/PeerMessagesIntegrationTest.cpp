#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <stdexcept>
#include <tuple>

#include "core/Text.h"
#include "ed2k/HashFixtures.h"
#include "ed2k/Md4.h"
#include "ed2k/PeerMessages.h"
#include "ed2k/RawPeerConnection.h"
#include "ed2k/Wire.h"
#include "support/AmulePeer.h"
#include "support/LoopbackSocket.h"
#include "support/WaitFor.h"

namespace quarn::ed2k {
namespace {

// amuled listens before it is ready and closes connections until then, so the
// hello is tried on fresh connections until one is answered.
std::unique_ptr<RawPeerConnection> greet(const test::AmulePeer& peer, std::string& helloAnswer) {
    Capabilities own;
    own.udpPort = 4672;
    std::string hello = helloPayload(std::string(16, '\x5A'), 0x0100007F, 4662, {}, "tovrell", own, true);
    std::unique_ptr<RawPeerConnection> connection;
    test::waitFor([&] {
        try {
            connection = std::make_unique<RawPeerConnection>(peer.tcpPort());
            connection->send(0xE3, 0x01, hello);
            helloAnswer = connection->receive(0xE3, 0x4C).value_or("");
            return true;
        } catch (const std::runtime_error&) {
            connection.reset();
            return false;
        }
    });
    return connection;
}

TEST(PeerMessagesIntegrationTest, ARealPeerAnswersOurHelloAndWeReadItsAnswer) {
    if (!test::AmulePeer::installed()) GTEST_SKIP() << "amuled is missing: install the package amule-daemon";
    test::AmulePeer peer;
    ASSERT_TRUE(peer.running()) << peer.log();
    std::string payload;
    ASSERT_TRUE(greet(peer, payload)) << peer.log();

    Capabilities theirs = Capabilities::unknown();
    ASSERT_TRUE(parseHello(theirs, payload, 0));
    EXPECT_EQ(theirs.userHash.size(), 16u);
    EXPECT_EQ(theirs.udpPort, peer.udpPort());
    EXPECT_EQ(loadLe16(payload.substr(20)), peer.tcpPort());
    EXPECT_GE(theirs.sourceExchangeVersion, 2);
    EXPECT_TRUE(theirs.multipacket);
    EXPECT_TRUE(theirs.largeFiles);
}

// A file of exactly two parts shared by the peer: our file hash names it, our
// multipacket request is answered, and the peer's hash set (whichever count it
// sends for an exact multiple) is accepted and matches our part hashes.
TEST(PeerMessagesIntegrationTest, ARealPeerServesNameStatusAndHashSetOfAFileWeHashed) {
    if (!test::AmulePeer::installed()) GTEST_SKIP() << "amuled is missing: install the package amule-daemon";
    const std::int64_t size = 2 * kPartSize;
    test::AmulePeer peer({}, [&](const std::filesystem::path& shared) {
        std::ofstream out(shared / "two-parts.bin", std::ios::binary);
        for (std::int64_t start = 0; start < size; start += kPartSize)
            out << test::patternBytes(start, kPartSize);
    });
    ASSERT_TRUE(peer.running()) << peer.log();
    auto ours = test::hashPatternFile(size);
    std::string fileHash = *fromHex(ours.fileHash);

    std::string helloAnswer;
    auto connection = greet(peer, helloAnswer);
    ASSERT_TRUE(connection) << peer.log();
    Capabilities theirs = Capabilities::unknown();
    ASSERT_TRUE(parseHello(theirs, helloAnswer, 0));
    theirs.aichVersion = 0;
    theirs.sourceExchangeVersion = 0;
    theirs.sourceExchange2 = false;

    // The peer hashes its shared files after it starts listening; until then it
    // answers "file not found", so the request is repeated.
    MultipacketAnswer answer;
    ASSERT_TRUE(test::waitFor(
        [&] {
            try {
                if (!connection) connection = greet(peer, helloAnswer);
                if (!connection) return false;
                connection->send(0xC5, 0x92, multipacketRequest(fileHash, size, PartBits(2), theirs, false));
                auto payload = connection->receive(0xC5, 0x93);
                return payload && parseMultipacketAnswer(answer, *payload, fileHash);
            } catch (const std::runtime_error&) {
                connection.reset();
                return false;
            }
        },
        std::chrono::seconds(120)))
        << peer.log();
    EXPECT_EQ(answer.name, "two-parts.bin");
    EXPECT_TRUE(answer.hasStatus);
    EXPECT_TRUE(answer.complete);

    connection->send(0xE3, 0x51, fileHash);
    std::vector<std::string> hashes;
    auto hashSet = connection->receive(0xE3, 0x52);
    ASSERT_TRUE(hashSet);
    ASSERT_TRUE(parseHashSetAnswer(hashes, *hashSet, fileHash));
    EXPECT_TRUE(partHashesMatch(size, fileHash, hashes));
    ASSERT_TRUE(hashes.size() == 2 || hashes.size() == 3) << hashes.size();
    EXPECT_EQ(toHex(hashes[0]), ours.partHashes[0]);
    EXPECT_EQ(toHex(hashes[1]), ours.partHashes[1]);
}

}  // namespace
}  // namespace quarn::ed2k
