#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "bt/TorrentInput.h"
#include "core/Json.h"
#include "support/Base64.h"
#include "support/BtPeer.h"
#include "support/ChildProcess.h"
#include "support/RpcService.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"
#include "support/Torrents.h"
#include "support/WaitFor.h"

namespace quarn::bt {
namespace {

namespace fs = std::filesystem;

constexpr int kRounds = 4;

// A libtorrent seeder in a process of its own that announces every two
// seconds and dials the peers it hears of: told of the program, it dials
// back while the program's own connection to it is new. The program runs
// with a download limit, as the service's downloads have, and its messages
// after the handshake then wait for the limiter. Each round is a new run
// (or a new download of the service) of a torrent of its own; the seeder
// tells whether it ever had to be reached again once all its connections
// to the program had closed, a stall of a minute in libtorrent's timing.
class DialBackTest : public ::testing::Test {
public:
    struct Case {
        const char* name;
        bool service;
        // The tracker answers the seeder and the program at the same moment.
        bool paired;
        bool onePerAddress;
        // The program listens on a lower port than the seeder.
        bool programBelow;
    };

    struct Torrent {
        fs::path file;
        fs::path data;
        std::string hash;
        test::TorrentLayout layout;
    };

    void SetUp() override {
        for (int round = 0; round < kRounds; ++round) torrents.push_back(torrent(round));
    }

    Torrent torrent(int number) {
        test::TorrentLayout layout{.files = {{"dial/back.bin", 24 * 1024 * 1024}},
                                   .version = test::TorrentVersion::V1,
                                   .pieceSize = 256 * 1024};
        layout.salt = std::to_string(number);
        const fs::path data = dir / ("seed" + layout.salt);
        const std::string bytes = test::makeTorrent(data, layout);
        const fs::path file = dir / ("t" + layout.salt + ".torrent");
        test::writeFile(file, bytes);
        return {file, data, infoHashText(loadTorrent(bytes).info_hashes), layout};
    }

    // Two free ports, the lower first.
    static std::pair<unsigned short, unsigned short> twoPorts() {
        for (;;) {
            const unsigned short a = test::freeLoopbackPort();
            const unsigned short b = test::freeLoopbackPort();
            if (a != b) return {std::min(a, b), std::max(a, b)};
        }
    }

    bool whole(const Torrent& t, const fs::path& out) const {
        const auto& file = t.layout.files.front();
        std::error_code ec;
        return fs::file_size(out / file.path, ec) == static_cast<std::uintmax_t>(file.length) &&
               test::readFile(out / file.path) ==
                   test::torrentFileContent(file.path, file.length, t.layout.salt);
    }

    // Each case has a seeder, a tracker and a place of its own; the torrents are the same.
    void check(const Case& c) {
        SCOPED_TRACE(c.name);
        const fs::path place = dir / ("case" + std::to_string(++cases_));
        fs::create_directories(place);
        std::vector<std::pair<fs::path, fs::path>> seeded;
        for (const Torrent& t : torrents) seeded.emplace_back(t.file, t.data);
        test::BtTracker tracker("127.0.0.1", c.paired);
        const auto [low, high] = twoPorts();
        const unsigned short listen = c.programBelow ? low : high;
        test::BtSeeder seeder(place / "seeder", tracker.announceUrl(), seeded,
                              {.port = c.programBelow ? high : low, .onePerAddress = c.onePerAddress});

        std::vector<std::string> options = {"--seed-time=0", "--bt-transport=tcp", "--max-download-limit=16M",
                                            "--bt-tracker=" + tracker.announceUrl(), "--log-level=debug"};
        for (const auto& [name, value] : test::loopbackBtOptions(listen))
            options.push_back("--" + name + "=" + value);

        std::unique_ptr<test::RpcService> service;
        const fs::path serviceLog = place / "service.log";
        if (c.service) {
            auto serviceOptions = options;
            serviceOptions.push_back("--dir=" + (place / "out").string());
            serviceOptions.push_back("--log=" + serviceLog.string());
            service = std::make_unique<test::RpcService>(place, serviceOptions);
            ASSERT_TRUE(service->ready());
        }

        int raced = 0;
        std::string logs;
        for (int round = 0; round < kRounds; ++round) {
            const Torrent& t = torrents[static_cast<std::size_t>(round)];
            SCOPED_TRACE("round " + std::to_string(round + 1));
            const fs::path out = place / "out" / std::to_string(round);
            fs::create_directories(out);
            if (c.service) {
                const Json gid = service->result(
                    "quarn.addTorrent",
                    Json{test::base64(test::readFile(t.file)), Json::array(), Json{{"dir", out.string()}}});
                auto status = [&] {
                    return service->result("quarn.tellStatus",
                                           Json{gid, Json{"status", "completedLength", "errorMessage"}});
                };
                EXPECT_TRUE(
                    test::waitFor([&] { return status()["status"] != "active"; }, std::chrono::seconds(150)))
                    << status().dump();
                EXPECT_EQ(status()["status"], "complete") << status().dump();
            } else {
                const fs::path runLog = out.string() + ".log";
                std::vector<std::string> args = {"-c",
                                                 "exec /usr/bin/timeout -s KILL 150 \"$@\"",
                                                 "sh",
                                                 TOVRELL_BINARY,
                                                 "--no-conf",
                                                 "--dir=" + out.string(),
                                                 "--state-dir=" + (place / "state").string(),
                                                 "--console-log-level=notice",
                                                 "--log=" + runLog.string()};
                args.insert(args.end(), options.begin(), options.end());
                args.push_back(t.file.string());
                const auto run = test::runProgram("/bin/sh", args, test::runInside(place));
                EXPECT_EQ(run.status, 0) << run.out << run.err;
                logs += test::readFile(runLog);
            }
            EXPECT_TRUE(whole(t, out));
            fs::remove_all(out);
            // The seeder's own account, once the program's end reached it.
            EXPECT_TRUE(test::waitFor([&] { return seeder.settled(t.hash); }, std::chrono::seconds(30)))
                << seeder.history(t.hash);
            EXPECT_FALSE(seeder.reconnected(t.hash)) << seeder.history(t.hash);
            // Two dials at once make a pair, of which one stays.
            EXPECT_LE(seeder.mostAtOnce(t.hash), 2) << seeder.history(t.hash);
            if (seeder.mostAtOnce(t.hash) > 1) ++raced;
        }
        // Both ends dialled each other in some rounds: the case was met.
        if (c.paired) EXPECT_GT(raced, 0);
        if (service) {
            EXPECT_EQ(service->stop().status, 0);
            logs = test::readFile(serviceLog);
        }
        // The debug log names each close of a peer connection and its
        // reason; where both ends dialled, the program closed one of the
        // two as a duplicate.
        const std::string closed =
            "BitTorrent peer 127.0.0.1:" + std::to_string(seeder.port()) + ": connection closed: ";
        EXPECT_NE(logs.find(closed), std::string::npos);
        if (raced > 0 && !c.onePerAddress)
            EXPECT_NE(logs.find("connection closed: duplicate peer-id"), std::string::npos);
    }

    test::TempDir dir;
    std::vector<Torrent> torrents;

private:
    int cases_ = 0;
};

TEST_F(DialBackTest, TheCommandLineKeepsOneConnectionToASeederThatDialsBack) {
    const Case cases[] = {
        {"a seeder that announces often", false, false, false, false},
        {"both told of each other at once, ours the higher port", false, true, false, false},
        {"both told of each other at once, ours the lower port", false, true, false, true},
        {"a seeder with one connection per address, ours the higher port", false, true, true, false},
        {"a seeder with one connection per address, ours the lower port", false, true, true, true},
    };
    for (const Case& c : cases) {
        check(c);
        if (HasFatalFailure()) return;
    }
}

TEST_F(DialBackTest, TheServiceKeepsOneConnectionToASeederThatDialsBack) {
    const Case cases[] = {
        {"a seeder that announces often", true, false, false, false},
        {"both told of each other at once, ours the higher port", true, true, false, false},
        {"both told of each other at once, ours the lower port", true, true, false, true},
    };
    for (const Case& c : cases) {
        check(c);
        if (HasFatalFailure()) return;
    }
}

}  // namespace
}  // namespace quarn::bt
