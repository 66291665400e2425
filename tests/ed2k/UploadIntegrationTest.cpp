#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "core/Digest.h"
#include "core/Text.h"
#include "ed2k/HashFixtures.h"
#include "ed2k/Link.h"
#include "ed2k/PeerMessages.h"
#include "ed2k/RawPeerConnection.h"
#include "ed2k/Wire.h"
#include "support/AmulePeer.h"
#include "support/AmuleStallWatch.h"
#include "support/Ed2kSeeder.h"
#include "support/Ed2kServer.h"
#include "support/NetworkNamespace.h"
#include "support/RandomBytes.h"
#include "support/RunLoop.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

namespace quarn::ed2k {
namespace {

using namespace std::chrono_literals;

// Our end of the veth pair and amuled's: aMule refuses sources on loopback
// when it downloads, but takes private addresses with its LAN filter off.
constexpr const char* kOurAddress = "10.213.7.1";
constexpr const char* kPeerAddress = "10.213.7.2";

// A server list of one server, as amuled reads it at start.
std::string serverList(const std::string& host, std::uint16_t port) {
    return std::string(1, '\xE0') + le32(1) + le32(parseIpv4(host)) + le16(port) + le32(1) +
           stringTag(0x01, "test server");
}

// The program seeds a file it checked on disk; a real amuled in a network
// namespace of its own downloads it completely. amuled needs a server
// session before it contacts any source, so an in-test server on our side of
// the pair logs it in and names the program as a source.
TEST(Ed2kUploadTest, ARealClientDownloadsWhatTheProgramSeeds) {
    if (!test::AmulePeer::installed()) GTEST_SKIP() << "amuled is missing: install the package amule-daemon";
    test::AmuleRestartReport restartReport;
    test::PeerNetwork peerSide(kOurAddress, kPeerAddress);
    if (!peerSide.unavailable().empty()) GTEST_SKIP() << peerSide.unavailable();

    test::TempDir dir;
    const std::string content = test::randomBytes(3 * kPartSize + 1234567, 9);
    Link link = test::linkOf(content);
    // Paced so that the upload spans readout lines: unpaced, amuled takes the
    // whole file between two of them.
    test::Ed2kSeeder seeder(dir.path(), "x.bin", content, formatFileLink(link),
                            {"--seed-ratio=0", "--max-overall-upload-limit=3M"});
    ASSERT_TRUE(seeder.ready()) << seeder.log();
    const std::uint16_t seedPort = seeder.port();

    boost::asio::io_context loop;
    test::Ed2kServer::Settings settings;
    settings.address = kOurAddress;
    test::Ed2kServer server(loop, settings);
    server.setSources(link.hash, {{parseIpv4(kOurAddress), seedPort}});

    test::AmulePeer::Placement placement;
    placement.launcher = peerSide.launcher();
    placement.address = kPeerAddress;
    placement.serverList = serverList(kOurAddress, server.port());
    test::AmulePeer peer(
        {}, {},
        "ConnectToED2K=1\nAutoconnect=1\nReconnect=1\nSafeServerConnect=0\nAddServersFromServer=0\n"
        "AddServersFromClient=0\nMaxDownload=0",
        placement);
    ASSERT_TRUE(peer.running()) << peer.log();
    // amuled polls this file for links to add; the link names the program as a source too.
    Link withSource = link;
    withSource.sources.push_back(Endpoint{kOurAddress, seedPort, 0, {}});
    test::writeFile(peer.configDir() / "ED2KLinks", formatFileLink(withSource) + "\n");

    // amuled 2.3.3 now and then stops reading a connection for good; the
    // program sees it ask for nothing more and calls it back for its slot.
    // Now and then amuled ignores every call-back too: then it is restarted on
    // the same folders, so it resumes, as a user would.
    const auto size = static_cast<std::int64_t>(content.size());
    const std::string expected = fileDigest((dir / "seed" / "x.bin").string(), "sha-256");
    std::string got;
    auto lastCheck = std::chrono::steady_clock::now() - 1h;
    // Alone it takes seconds: a minute without a byte is a stall.
    test::AmuleStallWatch watch([&] { return peer.restart(); }, 1min);
    test::runLoopUntil(
        loop,
        [&] {
            const auto now = std::chrono::steady_clock::now();
            watch.observe(peer.heldBytes("x.bin", size));
            if (now - lastCheck > 2s) {
                lastCheck = now;
                const auto file = peer.downloadedFile("x.bin", size);
                if (!file.empty()) got = fileDigest(file.string(), "sha-256");
                if (got == expected) return true;
            }
            return !watch.poll();
        },
        9min);
    ASSERT_EQ(got, expected) << "amuled holds " << peer.heldBytes("x.bin", size) << " of " << size
                             << " bytes after " << watch.describe() << "\n"
                             << seeder.log() << test::readFile(peer.configDir() / "logfile");
    EXPECT_NE(seeder.log().find("upload slot for"), std::string::npos);

    seeder.program().signal(SIGTERM);
    const auto ended = seeder.program().wait();
    // A seeder counts the peers it uploads to, as a torrent does: its
    // readout (a line a second, not on a terminal) showed one while sending.
    EXPECT_TRUE(std::regex_search(ended.out, std::regex(R"( CN:[1-9][0-9]* SEED\()"))) << ended.out;
}

// A downloader lists the blocks it still expects in every request, also
// those already on their way to it; the program sends each of them once.
TEST(Ed2kServeTest, BlocksAlreadySentAreNotSentAgainWhenListedAgain) {
    test::TempDir dir;
    const std::string content = test::randomBytes(6 * kBlockSize + 999, 12);
    Link link = test::linkOf(content);
    test::Ed2kSeeder seeder(dir.path(), "x.bin", content, formatFileLink(link), {"--seed-ratio=0"});
    ASSERT_TRUE(seeder.ready()) << seeder.log();

    RawPeerConnection peer(seeder.port());
    peer.send(0xE3, 0x01, helloPayload(std::string(16, '\x42'), 0x0100007F, 4662, {}, "peer", {}, true));
    ASSERT_TRUE(peer.receive(0xE3, 0x4C));
    peer.send(0xE3, 0x54, link.hash);
    ASSERT_TRUE(peer.receive(0xE3, 0x55)) << "a slot at once: nobody else is waiting";

    auto block = [](std::int64_t n) {
        return std::make_pair<std::uint64_t, std::uint64_t>(n * kBlockSize, (n + 1) * kBlockSize);
    };
    // Asks for blocks and reads part data until `until` bytes have come;
    // returns the bytes that came for each block.
    auto fetch = [&](const ByteRanges& asked, std::int64_t until) {
        peer.send(0xE3, 0x47, requestPartsPayload(link.hash, asked, false));
        std::map<std::int64_t, std::int64_t> got;
        for (std::int64_t total = 0; total < until;) {
            auto packet = peer.next();
            if (packet.protocol != 0xE3 || packet.opcode != 0x46) continue;
            std::uint64_t cursor = 16;
            const std::int64_t start = readLe32(packet.payload, cursor);
            const std::int64_t end = readLe32(packet.payload, cursor);
            EXPECT_EQ(packet.payload.substr(24), content.substr(start, end - start));
            got[start / kBlockSize] += end - start;
            total += end - start;
        }
        return got;
    };
    auto first = fetch({block(0), block(1), block(2)}, 3 * kBlockSize);
    EXPECT_EQ(first,
              (std::map<std::int64_t, std::int64_t>{{0, kBlockSize}, {1, kBlockSize}, {2, kBlockSize}}));
    // The window slides by one block: only block 3 is new.
    auto second = fetch({block(1), block(2), block(3)}, kBlockSize);
    auto third = fetch({block(4)}, kBlockSize);
    EXPECT_EQ(second, (std::map<std::int64_t, std::int64_t>{{3, kBlockSize}}));
    EXPECT_EQ(third, (std::map<std::int64_t, std::int64_t>{{4, kBlockSize}}));
}

// A downloader that no longer reads its session got all it asked for and
// asks for nothing more; the program drops that session and calls it back
// for a new slot, saying first that the old one is over.
TEST(Ed2kServeTest, ASlotHolderThatStopsReadingIsCalledBack) {
    test::TempDir dir;
    const std::string content = test::randomBytes(2 * kBlockSize + 999, 13);
    Link link = test::linkOf(content);
    test::Ed2kSeeder seeder(dir.path(), "x.bin", content, formatFileLink(link), {"--seed-ratio=0"});
    ASSERT_TRUE(seeder.ready()) << seeder.log();

    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof at;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &length), 0);
    const std::uint16_t backPort = ntohs(at.sin_port);
    const std::string ownHash(16, '\x43');
    // A peer without obfuscation, so that the call back comes in the clear.
    Capabilities plain;
    plain.cryptSupported = false;

    RawPeerConnection peer(seeder.port());
    peer.send(0xE3, 0x01, helloPayload(ownHash, 0x0100007F, backPort, {}, "peer", plain, true));
    ASSERT_TRUE(peer.receive(0xE3, 0x4C));
    peer.send(0xE3, 0x54, link.hash);
    ASSERT_TRUE(peer.receive(0xE3, 0x55));
    peer.send(0xE3, 0x47, requestPartsPayload(link.hash, {{0, kBlockSize}}, false));
    for (std::int64_t total = 0; total < kBlockSize;) {
        auto packet = peer.next();
        if (packet.protocol == 0xE3 && packet.opcode == 0x46) total += packet.payload.size() - 24;
    }

    // The peer now stays silent, as if it read nothing more.
    pollfd waiting{listener, POLLIN, 0};
    ASSERT_EQ(::poll(&waiting, 1, 120'000), 1) << seeder.log();
    const int back = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
    ASSERT_GE(back, 0);
    timeval bound{30, 0};
    ::setsockopt(back, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    RawPeerConnection again(RawPeerConnection::Adopt{}, back);
    ASSERT_TRUE(again.receive(0xE3, 0x01)) << seeder.log();
    again.send(0xE3, 0x4C, helloPayload(ownHash, 0x0100007F, backPort, {}, "peer", plain, false));
    std::vector<std::uint8_t> said;
    while (said.empty() || said.back() != 0x55) {
        auto packet = again.next();
        if (packet.protocol == 0xE3 && (packet.opcode == 0x57 || packet.opcode == 0x55))
            said.push_back(packet.opcode);
    }
    EXPECT_EQ(said, (std::vector<std::uint8_t>{0x57, 0x55}));
    again.send(0xE3, 0x47, requestPartsPayload(link.hash, {{kBlockSize, 2 * kBlockSize}}, false));
    auto packet = again.next();
    while (packet.protocol != 0xE3 || packet.opcode != 0x46) packet = again.next();
    std::uint64_t cursor = 16;
    EXPECT_EQ(readLe32(packet.payload, cursor), static_cast<std::uint64_t>(kBlockSize));
}

}  // namespace
}  // namespace quarn::ed2k
