#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bt/TorrentInput.h"
#include "support/BtPeer.h"
#include "support/ChildProcess.h"
#include "support/Nginx.h"
#include "support/RunProgram.h"
#include "support/SmallDisk.h"
#include "support/TempDir.h"
#include "support/Torrents.h"
#include "support/WaitFor.h"

namespace quarn::bt {
namespace {

using test::BtPeer;
using test::BtTracker;
using test::readFile;
using test::torrentFileContent;
using test::writeFile;

constexpr std::int64_t kMiB = 1024 * 1024;

// The real program against real peers: an in-test libtorrent session or
// Transmission, found through the test tracker, all on 127.0.0.1.
class BtCommandTest : public ::testing::Test {
protected:
    std::vector<std::string> arguments(std::vector<std::string> extra) const {
        std::vector<std::string> args = {"--no-conf", "--dir=out", "--state-dir=" + (dir / "state").string(),
                                         "--console-log-level=info"};
        for (const auto& [name, value] : test::loopbackBtOptions(port))
            args.push_back("--" + name + "=" + value);
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    // Version 1 only: Transmission 3 reads no other.
    test::TorrentLayout layout(std::vector<test::TorrentFile> files, int pieceSize) const {
        return {.files = std::move(files),
                .version = test::TorrentVersion::V1,
                .pieceSize = pieceSize,
                .trackers = {{tracker.announceUrl(), 0}}};
    }

    test::ProgramRun how() const { return test::runInside(dir.path()); }

    // Settings for a Transmission program that keeps to 127.0.0.1.
    std::filesystem::path transmissionConfig(const std::string& name, unsigned short peerPort) const {
        auto config = dir / name;
        std::filesystem::create_directories(config);
        writeFile(
            config / "settings.json",
            "{\"bind-address-ipv4\": \"127.0.0.1\", \"bind-address-ipv6\": \"::1\", \"dht-enabled\": false,"
            " \"lpd-enabled\": false, \"pex-enabled\": false, \"port-forwarding-enabled\": false,"
            " \"utp-enabled\": false, \"blocklist-enabled\": false, \"peer-port\": " +
                std::to_string(peerPort) +
                ", \"rpc-enabled\": false, \"rpc-bind-address\": \"127.0.0.1\","
                " \"rpc-port\": " +
                std::to_string(test::freeLoopbackPort()) + ", \"message-level\": 1}\n");
        return config;
    }

    test::TempDir dir;
    BtTracker tracker;
    unsigned short port = test::freeLoopbackPort();
};

TEST_F(BtCommandTest, TorrentFileGivenByARelativePathDownloadsAndExits) {
    BtPeer seeder;
    std::string bytes =
        test::makeTorrent(dir / "seed", layout({{"album/one.bin", 300000}, {"album/two.bin", 70000}}, 16384));
    seeder.add(bytes, dir / "seed", true);
    writeFile(dir / "album.torrent", bytes);
    auto result = test::runProgram(TOVRELL_BINARY, arguments({"--seed-time=0", "album.torrent"}), how());
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(readFile(dir / "out" / "album" / "one.bin"), torrentFileContent("album/one.bin", 300000));
    EXPECT_EQ(readFile(dir / "out" / "album" / "two.bin"), torrentFileContent("album/two.bin", 70000));
    // Shown as the other kinds show their paths: relative to the working directory.
    EXPECT_NE(result.out.find("Download complete: out/album\n"), std::string::npos) << result.out;
}

// The downloaded torrent is decoded on the worker pool: the run must not end
// for lack of downloads before the torrent's own download is queued.
TEST_F(BtCommandTest, TorrentFileDownloadedOverHttpIsFollowedBeforeTheRunEnds) {
    BtPeer seeder;
    std::string bytes = test::makeTorrent(dir / "seed", layout({{"album/one.bin", 300000}}, 16384));
    seeder.add(bytes, dir / "seed", true);
    test::Nginx nginx;
    nginx.addFile("album.torrent", bytes);
    auto result = test::runProgram(
        TOVRELL_BINARY, arguments({"--seed-time=0", "--follow-torrent=mem", nginx.url("/album.torrent")}),
        how());
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(readFile(dir / "out" / "album" / "one.bin"), torrentFileContent("album/one.bin", 300000));
    EXPECT_FALSE(std::filesystem::exists(dir / "out" / "album.torrent"));
}

// With the defaults a finished torrent seeds on: the console says so, and a
// run that ends while it seeds reports the download done, not interrupted.
TEST_F(BtCommandTest, SeedingIsShownAndTheFinishedDownloadIsOk) {
    BtPeer seeder;
    std::string bytes = test::makeTorrent(dir / "seed", layout({{"album/one.bin", 300000}}, 16384));
    seeder.add(bytes, dir / "seed", true);
    writeFile(dir / "album.torrent", bytes);
    // The run ends when this process does, as Ctrl-C would end it.
    std::optional<test::ChildProcess> holder(std::in_place, std::vector<std::string>{"/bin/sleep", "600"});
    auto typescript = dir / "typescript";
    test::RunningProgram program(
        "/usr/bin/script",
        test::terminalCommand(
            TOVRELL_BINARY,
            arguments({"--seed-ratio=1.0", "--stop-with-process=" + std::to_string(holder->pid()),
                       "album.torrent"}),
            typescript.string()),
        how());
    EXPECT_TRUE(
        test::waitFor([&] { return readFile(typescript).find("SEED(0.0/1.0) UL:") != std::string::npos; },
                      std::chrono::seconds(120)))
        << readFile(typescript);
    holder.reset();
    auto result = program.wait();
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(readFile(dir / "out" / "album" / "one.bin"), torrentFileContent("album/one.bin", 300000));
    auto lines = test::screenLines(result.out);
    auto row = std::find_if(lines.begin(), lines.end(),
                            [](const std::string& line) { return line.find("|OK  |") != std::string::npos; });
    ASSERT_NE(row, lines.end()) << result.out;
    // Received in its downloading time, so a figure, and the file it made.
    EXPECT_EQ(row->find("n/a"), std::string::npos) << *row;
    EXPECT_NE(row->find("album/one.bin"), std::string::npos) << *row;
    EXPECT_EQ(result.out.find("|INTR|"), std::string::npos) << result.out;
}

// A full disk ends the torrent with status 9, and the message names the
// torrent file the user gave, not the copy kept in the state directory.
TEST_F(BtCommandTest, AFullDiskNamesTheUsersTorrentFile) {
    if (auto why = test::smallDiskRefused(dir / "probe"); !why.empty()) GTEST_SKIP() << why;
    BtPeer seeder;
    std::string bytes = test::makeTorrent(dir / "seed", layout({{"album/one.bin", 2 * kMiB}}, 65536));
    seeder.add(bytes, dir / "seed", true);
    writeFile(dir / "album.torrent", bytes);
    test::Nginx nginx;
    nginx.addFile("album.torrent", bytes);
    const struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::string source;
    } cases[] = {
        {"as a URI", {"album.torrent"}, "album.torrent"},
        {"with --torrent-file", {"--torrent-file=album.torrent"}, "album.torrent"},
        {"downloaded", {"--follow-torrent=mem", nginx.url("/album.torrent")}, nginx.url("/album.torrent")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir / "state");
        auto extra = c.arguments;
        extra.insert(extra.begin(), "--seed-time=0");
        auto result =
            test::runOnSmallDisk(TOVRELL_BINARY, arguments(extra), how(), dir / "out", "256k", dir / "kept");
        ASSERT_NE(result.status, 99) << result.err;
        const std::string all = result.out + result.err;
        EXPECT_EQ(result.status, 9) << all;
        EXPECT_NE(all.find("No space left on device (" + c.source + ")"), std::string::npos) << all;
        EXPECT_EQ(all.find("bittorrent/torrents"), std::string::npos) << all;
    }
}

// A magnet with nothing to find peers through says so at once, instead of a
// progress line of zeros until the user gives up.
TEST_F(BtCommandTest, AMagnetWithNoWayToPeersSaysSo) {
    const std::string notice = "no tracker and DHT is off: this magnet can only get peers that connect to us";
    struct Case {
        const char* name;
        std::vector<std::string> extra;
        bool noticed;
    };
    const Case cases[] = {
        {"no tracker, DHT off", {}, true},
        {"a tracker", {"--bt-tracker=" + tracker.announceUrl()}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto extra = c.extra;
        extra.insert(extra.end(), {"--console-log-level=notice", "--stop=2",
                                   "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567"});
        auto result = test::runProgram(TOVRELL_BINARY, arguments(extra), how());
        EXPECT_EQ(result.status, 0) << result.out << result.err;
        EXPECT_EQ(result.out.find(notice) != std::string::npos, c.noticed) << result.out;
    }
}

struct Interruption {
    const char* name;
    int signal;
    int status;
};

void PrintTo(const Interruption& c, std::ostream* out) {
    *out << c.name;
}

class InterruptedRunTest : public BtCommandTest, public ::testing::WithParamInterface<Interruption> {};

// kill -9 or Ctrl-C in the middle, then a rerun from the session file:
// libtorrent takes up the .fastresume, so the seeder sends only what was
// missing. TCP, because uTP on a busy loopback is many times slower.
TEST_P(InterruptedRunTest, RerunFromTheSessionFileResumes) {
    const std::int64_t size = 256 * kMiB;
    BtPeer seeder;
    std::string bytes = test::makeTorrent(dir / "seed", layout({{"big.bin", size}}, 256 * 1024));
    auto seed = seeder.add(bytes, dir / "seed", true);
    writeFile(dir / "big.torrent", bytes);
    seeder.setUploadLimit(static_cast<int>(16 * kMiB));
    auto torrents = dir / "state" / "bittorrent" / "torrents";
    auto resumeText = [&]() -> std::string {
        for (const auto& entry : std::filesystem::directory_iterator(torrents))
            if (entry.path().extension() == ".fastresume") return readFile(entry.path());
        return {};
    };

    std::int64_t sentBeforeKill = 0;
    {
        test::RunningProgram first(
            TOVRELL_BINARY,
            arguments({"--bt-transport=tcp", "--seed-time=0", "--save-session=session.txt",
                       "--save-session-interval=1", "--state-save-interval=1", "big.torrent"}),
            how());
        ASSERT_TRUE(
            test::waitFor([&] { return seeder.uploaded(seed) >= 64 * kMiB; }, std::chrono::seconds(120)));
        // One more save after that mark, so the resume data holds most of it.
        std::string earlier = resumeText();
        ASSERT_TRUE(test::waitFor([&] { return !resumeText().empty() && resumeText() != earlier; },
                                  std::chrono::seconds(60)));
        ASSERT_TRUE(std::filesystem::exists(dir / "session.txt"));
        first.signal(GetParam().signal);
        auto killed = first.wait();
        ASSERT_EQ(killed.status, GetParam().status) << killed.out << killed.err;
        sentBeforeKill = seeder.uploaded(seed);
    }
    ASSERT_LT(sentBeforeKill, size);
    seeder.setUploadLimit(0);

    auto second = test::runProgram(
        TOVRELL_BINARY, arguments({"--bt-transport=tcp", "--input-file=session.txt", "--seed-time=0"}),
        how());
    ASSERT_EQ(second.status, 0) << second.out << second.err;
    EXPECT_TRUE(readFile(dir / "out" / "big.bin") == torrentFileContent("big.bin", size));
    std::int64_t sentAgain = seeder.uploaded(seed) - sentBeforeKill;
    EXPECT_LT(sentAgain, size - 32 * kMiB) << "sent before the kill: " << sentBeforeKill;
}

INSTANTIATE_TEST_SUITE_P(Signals, InterruptedRunTest,
                         ::testing::Values(Interruption{"kill9", SIGKILL, 128 + SIGKILL},
                                           Interruption{"ctrl_c", SIGINT, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// Transmission never dials a 127.x peer but accepts one: tovrell dials it
// from the tracker's list.
TEST_F(BtCommandTest, DownloadsFromTransmissionDaemon) {
    if (!std::filesystem::exists("/usr/bin/transmission-daemon"))
        GTEST_SKIP() << "needs the package transmission-daemon";
    std::string bytes =
        test::makeTorrent(dir / "seed", layout({{"from-transmission.bin", 3 * kMiB + 17}}, 65536));
    auto watch = dir / "watch";
    std::filesystem::create_directories(watch);
    unsigned short peerPort = test::freeLoopbackPort();
    auto config = transmissionConfig("transmission-daemon", peerPort);
    test::ChildProcess daemon(
        {"/usr/bin/transmission-daemon", "--foreground", "--config-dir", config.string(), "--download-dir",
         (dir / "seed").string(), "--watch-dir", watch.string(), "--encryption-preferred", "--no-dht",
         "--no-lpd", "--no-portmap", "--peerport", std::to_string(peerPort)},
        (dir / "transmission-daemon.log").string());
    writeFile(watch / "t.torrent", bytes);
    std::string hash = infoHashText(loadTorrent(bytes).info_hashes);
    // It announces once it has checked its copy and knows it is a seed.
    ASSERT_TRUE(test::waitFor([&] { return !tracker.peers(hash).empty(); }, std::chrono::seconds(60)));

    writeFile(dir / "t.torrent", bytes);
    auto result = test::runProgram(TOVRELL_BINARY, arguments({"--seed-time=0", "t.torrent"}), how());
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_TRUE(readFile(dir / "out" / "from-transmission.bin") ==
                torrentFileContent("from-transmission.bin", 3 * kMiB + 17));
}

// tovrell seeds to transmission-cli until it has uploaded as much as the
// torrent holds ("seed-ratio" 1.0), then ends by itself.
TEST_F(BtCommandTest, SeedsToTransmissionCliUntilTheRatio) {
    if (!std::filesystem::exists("/usr/bin/transmission-cli"))
        GTEST_SKIP() << "needs the package transmission-cli";
    const std::int64_t size = 2 * kMiB + 5;
    std::filesystem::create_directories(dir / "out");
    std::string bytes = test::makeTorrent(dir / "out", layout({{"to-transmission.bin", size}}, 65536));
    writeFile(dir / "t.torrent", bytes);
    std::filesystem::create_directories(dir / "leech");
    unsigned short peerPort = test::freeLoopbackPort();
    auto config = transmissionConfig("transmission-cli", peerPort);
    test::ChildProcess leecher(
        {"/usr/bin/transmission-cli", "--config-dir", config.string(), "--download-dir",
         (dir / "leech").string(), "--encryption-preferred", "--no-portmap", "--port",
         std::to_string(peerPort), (dir / "t.torrent").string()},
        (dir / "transmission-cli.log").string());
    std::string hash = infoHashText(loadTorrent(bytes).info_hashes);
    ASSERT_TRUE(test::waitFor([&] { return !tracker.peers(hash).empty(); }, std::chrono::seconds(60)));

    auto result = test::runProgram(TOVRELL_BINARY, arguments({"--seed-ratio=1.0", "t.torrent"}), how());
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    ASSERT_TRUE(test::waitFor(
        [&] {
            return std::filesystem::exists(dir / "leech" / "to-transmission.bin") &&
                   std::filesystem::file_size(dir / "leech" / "to-transmission.bin") ==
                       static_cast<std::uintmax_t>(size) &&
                   readFile(dir / "leech" / "to-transmission.bin") ==
                       torrentFileContent("to-transmission.bin", size);
        },
        std::chrono::seconds(60)));
}

}  // namespace
}  // namespace quarn::bt
