#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "bt/TorrentInput.h"
#include "core/Digest.h"
#include "core/Text.h"
#include "support/BtPeer.h"
#include "support/NetworkNamespace.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"
#include "support/Torrents.h"
#include "support/Transmission.h"
#include "support/WaitFor.h"

namespace quarn::bt {
namespace {

using test::readFile;
using test::writeFile;

// A uTP receiver whose UDP buffer overflows loses packets in a row, and a
// Transmission sender then crawls; runs of this size met that within the
// first 200 MB.
constexpr std::int64_t kSize = 256 * 1024 * 1024 + 17;
// What the BitTorrent session asks for while uTP is on; the kernel grants
// no more than net.core.rmem_max.
constexpr std::int64_t kUdpReceiveBuffer = 4 * 1024 * 1024;

std::string sha256(const std::filesystem::path& path) {
    return fileDigest(path.string(), "sha-256");
}

std::int64_t receiveBufferCap() {
    return parseNonNegative(trim(readFile("/proc/sys/net/core/rmem_max"))).value_or(0);
}

// Datagrams the kernel dropped for a full receive buffer in the calling
// thread's network namespace, where only the program's uTP socket is.
std::int64_t udpReceiveBufferDrops() {
    std::istringstream snmp(readFile("/proc/thread-self/net/snmp"));
    std::string names;
    std::string line;
    while (std::getline(snmp, line)) {
        if (line.rfind("Udp: ", 0) != 0) continue;
        if (names.empty()) {
            names = line;
            continue;
        }
        auto keys = split(names, ' ');
        auto values = split(line, ' ');
        for (std::size_t i = 0; i < keys.size() && i < values.size(); ++i)
            if (keys[i] == "RcvbufErrors") return parseNonNegative(values[i]).value_or(-1);
    }
    return -1;
}

// The real program with its default transports (TCP and uTP) against
// Transmission 3 with uTP on, each in a network namespace of its own joined
// by a veth pair, so that both sides dial each other as they would across a
// network. The test tracker listens on our side.
class TransmissionInteropTest : public ::testing::Test {
protected:
    // False when the machine cannot make the namespaces; the test then skips.
    bool join() {
        network.emplace(addresses.first, addresses.second);
        if (!network->unavailable().empty()) return false;
        tracker.emplace(addresses.first);
        return true;
    }

    test::TransmissionPlacement placement() const {
        return {.launcher = network->launcher(), .address = addresses.second, .utp = true};
    }

    // Version 1 only: Transmission 3 reads no other.
    std::string torrent(const std::filesystem::path& dataDir, const std::string& name) const {
        return test::makeTorrent(dataDir, {.files = {{name, kSize}},
                                           .version = test::TorrentVersion::V1,
                                           .pieceSize = 262144,
                                           .trackers = {{tracker->announceUrl(), 0}}});
    }

    // Waits until the Transmission program has announced itself.
    bool announced(const std::string& bytes) const {
        std::string hash = infoHashText(loadTorrent(bytes).info_hashes);
        return test::waitFor([&] { return !tracker->peers(hash).empty(); }, std::chrono::seconds(60));
    }

    // No "bt-transport": the defaults are what is under test. "stop" bounds
    // a run that would otherwise wait on a stalled peer for ever.
    test::ProgramResult runTovrell(const std::vector<std::string>& extra) const {
        std::vector<std::string> args = {"--no-conf",
                                         "--dir=out",
                                         "--state-dir=" + (dir / "state").string(),
                                         "--console-log-level=info",
                                         "--listen-port=" + std::to_string(test::freeLoopbackPort()),
                                         "--bt-interface=" + addresses.first,
                                         "--disable-ipv6=true",
                                         "--enable-dht=false",
                                         "--bt-enable-lpd=false",
                                         "--bt-port-mapping=false",
                                         "--bt-dht-bootstrap-nodes=",
                                         "--stop=420"};
        args.insert(args.end(), extra.begin(), extra.end());
        return test::runProgram(TOVRELL_BINARY, args, test::runInside(dir.path()));
    }

    std::pair<std::string, std::string> addresses = test::sharedAddressPair();
    test::TempDir dir;
    std::optional<test::PeerNetwork> network;
    std::optional<test::BtTracker> tracker;
};

TEST_F(TransmissionInteropTest, DownloadsFromTransmissionDaemon) {
    if (!test::TransmissionSeeder::installed()) GTEST_SKIP() << "needs the package transmission-daemon";
    if (receiveBufferCap() < kUdpReceiveBuffer)
        GTEST_SKIP() << "net.core.rmem_max is below 4 MiB, so uTP peers overflow the UDP buffer:"
                        " scripts/setup.sh --tests raises it";
    if (!join()) GTEST_SKIP() << network->unavailable();
    std::string bytes = torrent(dir / "seed", "from-transmission.bin");
    test::TransmissionSeeder seeder(dir.path(), bytes, dir / "seed", placement());
    ASSERT_TRUE(announced(bytes)) << readFile(dir / "transmission-daemon.log");

    writeFile(dir / "t.torrent", bytes);
    const std::int64_t dropsBefore = udpReceiveBufferDrops();
    ASSERT_GE(dropsBefore, 0) << "no UDP counters in /proc/thread-self/net/snmp";
    auto result = runTovrell({"--seed-time=0", "t.torrent"});
    ASSERT_EQ(result.status, 0) << result.out << result.err << readFile(dir / "transmission-daemon.log");
    EXPECT_EQ(sha256(dir / "out" / "from-transmission.bin"), sha256(dir / "seed" / "from-transmission.bin"));
    // A drop is where the stall begins: the sender resends what a full
    // buffer lost one packet per time-out.
    EXPECT_EQ(udpReceiveBufferDrops(), dropsBefore);
}

// tovrell seeds until it has uploaded as much as the torrent holds
// ("seed-ratio" 1.0), then ends by itself.
TEST_F(TransmissionInteropTest, SeedsToTransmissionCli) {
    if (!test::TransmissionLeecher::installed()) GTEST_SKIP() << "needs the package transmission-cli";
    if (!join()) GTEST_SKIP() << network->unavailable();
    std::string bytes = torrent(dir / "out", "to-transmission.bin");
    writeFile(dir / "t.torrent", bytes);
    std::filesystem::create_directories(dir / "leech");
    test::TransmissionLeecher leecher(dir.path(), dir / "t.torrent", dir / "leech", placement());
    ASSERT_TRUE(announced(bytes)) << leecher.log();

    auto result = runTovrell({"--seed-ratio=1.0", "t.torrent"});
    ASSERT_EQ(result.status, 0) << result.out << result.err << leecher.log();
    ASSERT_TRUE(test::waitFor([&] { return leecher.complete(); }, std::chrono::seconds(120)))
        << leecher.log();
    EXPECT_EQ(sha256(dir / "leech" / "to-transmission.bin"), sha256(dir / "out" / "to-transmission.bin"));
}

}  // namespace
}  // namespace quarn::bt
