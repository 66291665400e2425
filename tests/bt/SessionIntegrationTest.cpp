#include <gtest/gtest.h>

#include <filesystem>

#include "bt/Session.h"
#include "bt/TorrentInput.h"
#include "core/Engine.h"
#include "core/Options.h"
#include "core/TaskFactory.h"
#include "support/BtPeer.h"
#include "support/ChildProcess.h"
#include "support/RunLoop.h"
#include "support/TempDir.h"
#include "support/Torrents.h"

namespace quarn::bt {
namespace {

using test::readFile;
using test::TempDir;
using test::writeFile;

// The session on 127.0.0.1 with the DHT, local discovery and port mapping off.
class SessionTest : public ::testing::Test {
protected:
    SessionTest() {
        global->set("state-dir", (dir / "state").string());
        global->set("enable-rpc", "true");  // the engine keeps running with nothing to do
        for (const auto& [name, value] : test::loopbackBtOptions(port)) global->set(name, value);
    }

    Json listening() {
        EXPECT_TRUE(test::runLoopUntil(engine.io(),
                                       [&] { return engine.btSession().status()["listenPort"] != "0"; }));
        return engine.btSession().status();
    }

    TempDir dir;
    unsigned short port = test::freeLoopbackPort();
    std::shared_ptr<Options> global = std::make_shared<Options>();
    Engine engine{global};
};

TEST_F(SessionTest, StatusBeforeAndAfterListening) {
    Json before = engine.btSession().status();
    EXPECT_EQ(before["listenPort"], "0");
    EXPECT_EQ(before["listenEndpoints"], Json::array());
    EXPECT_EQ(before["dhtNodes"], "0");
    EXPECT_EQ(before["dhtStateHealthy"], "false");
    EXPECT_EQ(before["handshakingPeers"], "0");
    EXPECT_FALSE(before.contains("portMappingError"));

    Json status = listening();
    std::string text = std::to_string(port);
    EXPECT_EQ(status["listenPort"], text);
    EXPECT_EQ(status["announcePort"], text);
    EXPECT_EQ(status["listenEndpoints"], Json::array({"127.0.0.1:" + text}));
    std::vector<std::string> keys;
    for (const auto& [key, value] : status.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"listenPort",
                                              "announcePort",
                                              "listenEndpoints",
                                              "externalIp",
                                              "mappedTcpPort",
                                              "mappedUdpPort",
                                              "dhtNodes",
                                              "dhtReplacementNodes",
                                              "dhtActiveRequests",
                                              "dhtDownloaded",
                                              "dhtUploaded",
                                              "peerSockets",
                                              "establishedPeers",
                                              "halfOpenPeers",
                                              "tcpPeers",
                                              "utpPeers",
                                              "connectionAttempts",
                                              "connectionTimeouts",
                                              "queuedTrackerAnnounces",
                                              "payloadDownloaded",
                                              "payloadUploaded",
                                              "trackerDownloaded",
                                              "trackerUploaded",
                                              "ipOverheadDownloaded",
                                              "ipOverheadUploaded",
                                              "diskBlocksInUse",
                                              "queuedDiskJobs",
                                              "handshakingPeers",
                                              "droppedAlerts",
                                              "dhtStateHealthy",
                                              "blocklistRules"}));

    // This libtorrent cannot announce another port: the status tells what trackers are told.
    global->set("bt-external-port", "7000");
    engine.optionsChanged({"bt-external-port"});
    EXPECT_EQ(engine.btSession().status()["announcePort"], text);
}

// The port the status calls announced is the one a tracker hears, also when
// "bt-external-port" asks for one that this libtorrent cannot announce.
TEST_F(SessionTest, TheAnnouncedPortIsTheOneATrackerHears) {
    test::BtTracker tracker;
    global->set("bt-external-port", "7000");
    global->set("dir", (dir / "out").string());
    const std::string bytes = test::makeTorrent(dir / "seed", {.files = {{"announced.bin", 40000}},
                                                               .version = test::TorrentVersion::V1,
                                                               .trackers = {{tracker.announceUrl(), 0}}});
    engine.addTask(createTorrentTask(engine, bytes, {}, taskOptions(engine, {})));
    const std::string hash = infoHashText(loadTorrent(bytes).info_hashes);
    ASSERT_TRUE(test::runLoopUntil(
        engine.io(), [&] { return !tracker.peers(hash).empty(); }, std::chrono::seconds(60)));
    const std::string announced = engine.btSession().status()["announcePort"];
    EXPECT_EQ(announced, std::to_string(port));
    EXPECT_EQ(tracker.peers(hash), std::vector<std::string>{"127.0.0.1:" + announced});
}

TEST_F(SessionTest, OptionChangesReachTheSession) {
    listening();
    writeFile(dir / "blocklist.txt", "# two ranges\n10.0.0.0/8\nSome org:1.2.3.4-1.2.3.255\ngarbage\n");
    global->set("bt-peer-blocklist", (dir / "blocklist.txt").string());
    engine.optionsChanged({"max-concurrent-downloads"});
    EXPECT_EQ(engine.btSession().status()["blocklistRules"], "0");
    engine.optionsChanged({"bt-peer-blocklist"});
    EXPECT_EQ(engine.btSession().status()["blocklistRules"], "2");

    // A new listen port empties the endpoints until libtorrent reports again.
    unsigned short moved = test::freeLoopbackPort();
    global->set("listen-port", std::to_string(moved));
    engine.optionsChanged({"listen-port"});
    ASSERT_TRUE(test::runLoopUntil(
        engine.io(), [&] { return engine.btSession().status()["listenPort"] == std::to_string(moved); }));
    EXPECT_EQ(engine.btSession().status()["listenEndpoints"],
              Json::array({"127.0.0.1:" + std::to_string(moved)}));
}

TEST_F(SessionTest, ShutdownRunsOnceAndKeepsTheDhtStateWhenTheDhtIsOff) {
    auto path = dir / "state" / "bittorrent" / "session";
    std::filesystem::create_directories(path.parent_path());
    writeFile(path, "earlier state");
    Session& session = engine.btSession();
    EXPECT_EQ(session.dhtStatePath(), path.string());
    listening();
    session.shutdown();
    session.shutdown();
    EXPECT_EQ(readFile(path), "earlier state");
    // After shutdown the session answers without libtorrent.
    engine.optionsChanged({"bt-max-connections"});
    EXPECT_EQ(session.status()["listenPort"], std::to_string(port));
}

}  // namespace
}  // namespace quarn::bt
