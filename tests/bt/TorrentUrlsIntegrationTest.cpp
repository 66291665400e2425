#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/Json.h"
#include "support/Base64.h"
#include "support/ChildProcess.h"
#include "support/Nginx.h"
#include "support/RpcService.h"
#include "support/TempDir.h"
#include "support/Torrents.h"
#include "support/WaitFor.h"

namespace quarn {
namespace {

// Tracker and web seed URLs come from the torrent's author, and libtorrent
// connects to them past the HTTP client's guard: the ones that name the
// program's RPC listener, in any spelling, never reach libtorrent. The
// listener logs every GET it refuses, so a request that got there would show.
TEST(TorrentUrlsTest, TrackerAndWebSeedNamingTheRpcListenerRunNoMethod) {
    test::TempDir dir;
    std::filesystem::create_directories(dir / "attacker");
    test::Nginx nginx{test::NginxConfig{.limitRate = "200k"}};
    const std::string log = (dir / "service.log").string();
    test::RpcService service{
        dir.path(),
        {"--dir=" + (dir / "out").string(), "--log=" + log, "--log-level=info",
         "--listen-port=" + std::to_string(test::freeLoopbackPort()), "--bt-interface=127.0.0.1",
         "--disable-ipv6=true", "--enable-dht=false", "--bt-enable-lpd=false", "--bt-port-mapping=false",
         "--bt-dht-bootstrap-nodes="}};
    ASSERT_TRUE(service.ready());

    const std::string listener = service.jsonRpcUrl();
    const std::string port =
        listener.substr(listener.rfind(':') + 1, listener.rfind('/') - listener.rfind(':') - 1);
    Json params =
        Json::array({Json::array({"http://127.0.0.1:9/x"}), {{"dir", (dir / "attacker").string()}}});
    const std::string query = "/jsonrpc?method=quarn.addUri&id=1&params=" + test::base64(toJsonText(params));
    test::TorrentLayout layout;
    layout.files = {{"payload.bin", 600 * 1024}};
    std::vector<std::string> attacks;
    for (const char* host : {"127.0.0.1", "localhost", "[::1]", "[::ffff:127.0.0.1]", "0.0.0.0", "127.1"}) {
        attacks.push_back(std::string("http://") + host + ":" + port + query);
        layout.trackers.push_back({attacks.back(), 0});
        layout.webSeeds.push_back(attacks.back());
    }
    // The honest web seed (nginx's root, where the file is written) shows that
    // web seeds were being asked while the others were refused.
    layout.webSeeds.push_back(nginx.url("/"));
    const std::string torrent = test::makeTorrent(nginx.root(), layout);

    Json gid = service.result("quarn.addTorrent", Json::array({test::base64(torrent)}));
    ASSERT_TRUE(gid.is_string());
    EXPECT_TRUE(test::waitFor(
        [&] {
            Json status =
                service.result("quarn.tellStatus", Json::array({gid, {"completedLength", "totalLength"}}));
            return status["totalLength"] != "0" && status["completedLength"] == status["totalLength"];
        },
        std::chrono::seconds(90)));
    EXPECT_TRUE(test::readFile(dir / "out" / "payload.bin") ==
                test::torrentFileContent("payload.bin", 600 * 1024))
        << "the download is whole";
    EXPECT_EQ(service.result("quarn.getBtTrackers", Json::array({gid})), Json::array());
    Json bittorrent = service.result("quarn.tellStatus", Json::array({gid, {"bittorrent"}}))["bittorrent"];
    EXPECT_EQ(bittorrent.value("webSeeds", Json()), Json::array({nginx.url("/")})) << bittorrent.dump();

    // A change through RPC is judged the same way, and a refusal changes nothing.
    for (const auto& attack : attacks) {
        SCOPED_TRACE(attack);
        EXPECT_NE(
            service
                .error("quarn.replaceBtWebSeeds", Json::array({gid, Json::array({nginx.url("/"), attack})}))
                .find("own RPC listener"),
            std::string::npos);
        EXPECT_NE(service
                      .error("quarn.replaceBtTrackers",
                             Json::array({gid, Json::array({Json{{"url", attack}, {"tier", 0}}})}))
                      .find("own RPC listener"),
                  std::string::npos);
    }
    bittorrent = service.result("quarn.tellStatus", Json::array({gid, {"bittorrent"}}))["bittorrent"];
    EXPECT_EQ(bittorrent.value("webSeeds", Json()), Json::array({nginx.url("/")})) << bittorrent.dump();

    EXPECT_EQ(service.result("quarn.tellActive", {{"gid"}}).size() +
                  service.result("quarn.tellWaiting", {0, 100, {"gid"}}).size() +
                  service.result("quarn.tellStopped", {0, 100, {"gid"}}).size(),
              1u)
        << "no download was added";
    EXPECT_TRUE(std::filesystem::is_empty(dir / "attacker"));
    const std::string logged = test::readFile(log);
    EXPECT_EQ(logged.find("over GET"), std::string::npos) << "no request reached the listener";
    EXPECT_NE(logged.find("not using web seed http://[::ffff:127.0.0.1]:" + port + "/jsonrpc: "),
              std::string::npos)
        << logged;
    EXPECT_EQ(logged.find("params="), std::string::npos) << "the logged URLs are redacted";
}

}  // namespace
}  // namespace quarn
