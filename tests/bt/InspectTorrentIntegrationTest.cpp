/*
 * Starts the program as an RPC service for each test and calls quarn.inspectTorrent through it.
 * One test inspects a valid hybrid torrent with several files, then confirms through
 * quarn.getGlobalStat and the disk that nothing was added. The other sends malformed parameters
 * and expects error code 1 with a known message prefix.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/Json.h"
#include "support/Base64.h"
#include "support/RpcService.h"
#include "support/TempDir.h"
#include "support/Torrents.h"

namespace quarn {
namespace {

// "quarn.inspectTorrent" as a client meets it: the real program as a
// service on a loopback port, asked over HTTP JSON-RPC.
class InspectTorrentTest : public ::testing::Test {
protected:
    // A failed ASSERT in SetUp stops the test body from running against a service that never came
    // up.
    void SetUp() override { ASSERT_TRUE(service.ready()); }
    // The service must exit with status 0 after each test.
    void TearDown() override { EXPECT_EQ(service.stop().status, 0); }

    // Returns the whole JSON-RPC response, so each test checks for "result" or "error" itself.
    Json call(const std::string& method, Json params) const {
        return service.call(method, std::move(params));
    }

    test::TempDir dir;
    // Members are initialized in declaration order, so `dir` exists before the service is built
    // with its path.
    test::RpcService service{dir.path(), {"--dir=" + (dir / "downloads").string()}};
};

TEST_F(InspectTorrentTest, DescribesATorrentWithoutAddingIt) {
    std::string torrent = test::makeTorrent(
        dir / "content", {.files = {{"album/a.bin", 1000}, {"album/sub/b.bin", 30000}, {"album/c.bin", 7}},
                          .version = test::TorrentVersion::Hybrid});
    Json response = call("quarn.inspectTorrent", {test::base64(torrent)});
    ASSERT_TRUE(response.contains("result")) << response.dump();
    const Json& result = response["result"];
    EXPECT_EQ(result["name"], "album");
    EXPECT_EQ(result["mode"], "multi");
    // 40 hex digits is a 20-byte SHA-1 hash, and the 64 on the next line is a 32-byte SHA-256
    // hash.
    EXPECT_EQ(result["infoHashV1"].get<std::string>().size(), 40u);
    EXPECT_EQ(result["infoHashV2"].get<std::string>().size(), 64u);
    Json paths = Json::array();
    for (const Json& file : result["files"]) paths.push_back(file["path"]);
    // Hybrid torrents list their files sorted.
    EXPECT_EQ(paths, (Json{"album/a.bin", "album/c.bin", "album/sub/b.bin"}));

    // The statistics come back as strings, so "0" is compared rather than 0.
    Json stat = call("quarn.getGlobalStat", Json::array())["result"];
    EXPECT_EQ(stat["numActive"], "0");
    EXPECT_EQ(stat["numWaiting"], "0");
    EXPECT_FALSE(std::filesystem::exists(dir / "downloads" / "album"));
}

TEST_F(InspectTorrentTest, RefusesWhatIsNoTorrent) {
    struct Case {
        const char* name;
        Json params;
        std::string message;
    };
    // An empty parameter array gets the same message as a number, and the cut torrent is the first
    // 60 bytes of a real one.
    const Case cases[] = {
        {"not Base64", {"d4:info!!"}, "torrent must be base64"},
        {"no text", {42}, "torrent must be a string"},
        {"nothing", Json::array(), "torrent must be a string"},
        {"Base64 of no torrent", {test::base64("hello world")}, "Invalid torrent file: "},
        {"Base64 of a cut torrent",
         {test::base64(test::makeTorrent(dir / "cut", {.files = {{"x.bin", 5000}}}).substr(0, 60))},
         "Invalid torrent file: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json response = call("quarn.inspectTorrent", c.params);
        ASSERT_TRUE(response.contains("error")) << response.dump();
        EXPECT_EQ(response["error"]["code"], 1);
        // Only the prefix is compared, because the parser's reason follows "Invalid torrent file:
        // ".
        EXPECT_TRUE(response["error"]["message"].get<std::string>().starts_with(c.message))
            << response["error"]["message"];
    }
}

}  // namespace
}  // namespace quarn
