#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>

#include "HashFixtures.h"
#include "core/Digest.h"
#include "core/Engine.h"
#include "core/Text.h"
#include "ed2k/Client.h"
#include "ed2k/Network.h"
#include "support/AmulePeer.h"
#include "support/AmuleStallWatch.h"
#include "support/Ed2kServer.h"
#include "support/RunLoop.h"
#include "support/RunProgram.h"
#include "support/SinkDownload.h"
#include "support/TempDir.h"

namespace quarn::ed2k {
namespace {

// A real amuled shares a 30 MB file on loopback; the client fetches all of it
// through hello, file request, hash set, slot and block requests.
TEST(ClientIntegrationTest, DownloadsAWholeFileFromARealPeer) {
    if (!test::AmulePeer::installed()) GTEST_SKIP() << "amuled is missing: install the package amule-daemon";
    const std::string alcc = "/usr/bin/alcc";
    if (!std::filesystem::exists(alcc)) GTEST_SKIP() << "alcc is missing: install the package amule-utils";
    test::AmuleRestartReport restartReport;
    const std::size_t size = 30 * 1024 * 1024;
    std::filesystem::path original;
    test::AmulePeer peer({}, [&](const std::filesystem::path& shared) {
        original = shared / "thirty.bin";
        std::mt19937_64 random(30);
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < size; i += 8) {
            const auto value = random();
            std::memcpy(bytes.data() + i, &value, 8);
        }
        test::writeFile(original, bytes);
    });
    ASSERT_TRUE(peer.running()) << peer.log();
    const auto reference = test::runProgram(alcc, {"-p", original.string()});
    ASSERT_EQ(reference.status, 0) << reference.err;
    const auto expected = test::parseReferenceLine(reference.out.substr(0, reference.out.find('\n')));
    ASSERT_EQ(expected.size, static_cast<std::int64_t>(size));

    test::TempDir dir;
    Engine engine(test::ed2kOptions(dir.path().string()));
    Network& network = engine.ed2kNetwork();
    {
        test::SinkDownload sink(network, *fromHex(expected.fileHash), size, "thirty.bin", true);
        sink.addSource(Endpoint{"127.0.0.1", peer.tcpPort(), 0, {}}, 0, {}, 0);
        ASSERT_EQ(sink.peerCount(), 1u);
        Client& client = *sink.sources.peers().front();
        // amuled 2.3.3 now and then stops reading our connection for good; a
        // user restarts it on the same folders.
        test::AmuleStallWatch watch([&] { return peer.restart(); });
        // The peer hashes its shared files after it starts listening and
        // until then does not know the file: ask again a little later.
        const bool done = test::runLoopUntil(
            engine.io(),
            [&] {
                if (client.state == Client::State::NoFile && !client.hasConnection()) {
                    if (client.nextAction > client.lastAsk + 5'000'000'000LL)
                        client.nextAction = client.lastAsk + 5'000'000'000LL;
                }
                if (sink.written()) return true;
                watch.observe(static_cast<std::int64_t>(sink.parts.completedBytes()));
                watch.poll();
                return false;
            },
            std::chrono::minutes(8));
        ASSERT_TRUE(done) << "state " << static_cast<int>(client.state) << ", " << sink.parts.completedBytes()
                          << " bytes after " << watch.describe() << "\n"
                          << peer.log();
        EXPECT_EQ(sink.corruptParts, 0u);
        EXPECT_TRUE(sink.parts.isComplete());
        const auto received = dir / "received.bin";
        test::writeFile(received, sink.data);
        EXPECT_EQ(fileDigest(received.string(), "sha-256"), fileDigest(original.string(), "sha-256"));
    }
    network.stop([] {});
}

}  // namespace
}  // namespace quarn::ed2k
