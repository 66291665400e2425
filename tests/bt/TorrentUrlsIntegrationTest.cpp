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

// Tracker and web seed URLs come from the torrent's author. libtorrent's own
// guard (on in every session) must keep the ones that name the program's RPC
// listener from reaching it: the listener logs every GET it refuses, so a
// request that got there would show.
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
    Json params =
        Json::array({Json::array({"http://127.0.0.1:9/x"}), {{"dir", (dir / "attacker").string()}}});
    const std::string attack =
        listener + "?method=quarn.addUri&id=1&params=" + test::base64(toJsonText(params));
    test::TorrentLayout layout;
    layout.files = {{"payload.bin", 600 * 1024}};
    layout.trackers = {{attack, 0}};
    // The honest web seed (nginx's root, where the file is written) shows that
    // web seeds were being asked while the other one was refused.
    layout.webSeeds = {attack, nginx.url("/")};
    const std::string torrent = test::makeTorrent(nginx.root(), layout);

    Json gid = service.result("quarn.addTorrent", Json::array({test::base64(torrent)}));
    ASSERT_TRUE(gid.is_string());
    Json trackers;
    EXPECT_TRUE(test::waitFor(
        [&] {
            // Until libtorrent has taken the torrent, there is nothing to ask.
            Json response = service.call("quarn.getBtTrackers", Json::array({gid}));
            trackers = response.is_object() ? response.value("result", Json::array()) : Json::array();
            return trackers.size() == 1 && trackers[0].value("message", "") == "blocked by SSRF mitigation";
        },
        std::chrono::seconds(60)))
        << trackers.dump();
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

    EXPECT_EQ(service.result("quarn.tellActive", {{"gid"}}).size() +
                  service.result("quarn.tellWaiting", {0, 100, {"gid"}}).size() +
                  service.result("quarn.tellStopped", {0, 100, {"gid"}}).size(),
              1u)
        << "no download was added";
    EXPECT_TRUE(std::filesystem::is_empty(dir / "attacker"));
    EXPECT_EQ(test::readFile(log).find("over GET"), std::string::npos) << "no request reached the listener";
}

}  // namespace
}  // namespace quarn
