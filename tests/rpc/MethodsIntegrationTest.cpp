/*
 * Runs the probe and download RPC methods against a local nginx serving real files, running the
 * engine's loop until asynchronous replies or state changes appear. ProbeMethodTest sends
 * quarn.probe through the fixture's answer path, which must not answer at once, then runs the loop
 * until a reply is appended. DownloadMethodsTest writes into a temporary directory, allows one
 * concurrent download and serves a large file at a limited rate, so the first download stays
 * active while later ones queue; it then reads the queue through tellWaiting and states through
 * tellStatus.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/Text.h"
#include "rpc/MethodsFixture.h"
#include "support/Base64.h"
#include "support/Nginx.h"
#include "support/RunLoop.h"
#include "support/TempDir.h"

namespace quarn::rpc {
namespace {

using test::Nginx;

using test::base64;

std::string thunderLink(const std::string& url) {
    // Wraps the URL between "AA" and "ZZ" and base64-encodes it; DescribesTheResource expects the
    // probe to report the inner URL as finalUrl.
    return "thunder://" + base64("AA" + url + "ZZ");
}

// A loopback port with nothing listening on it.
unsigned short closedPort() {
    boost::asio::io_context io;
    // Port 0 lets the system pick a free port; the acceptor never listens and is closed on return,
    // so nothing answers there.
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::address_v4::loopback(), 0});
    return acceptor.local_endpoint().port();
}

class ProbeMethodTest : public MethodsTest {
protected:
    // The result object of a probe, once the server has replied.
    Json probe(Json params) {
        auto before = replies.size();
        auto immediate = answer("quarn.probe", std::move(params));
        EXPECT_EQ(immediate, "no reply yet");
        // Runs the io_context until the callback from answer has appended one more reply, whose
        // full response is then in lastResponse.
        EXPECT_TRUE(test::runLoopUntil(engine.io(), [&] { return replies.size() > before; }));
        return lastResponse.value("result", Json());
    }

    Nginx nginx;
};

TEST_F(ProbeMethodTest, DescribesTheResource) {
    nginx.addFile("file.bin", std::string(1000, 'x'));
    Json probed = probe({nginx.url("/file.bin")});
    // A 206 status goes with resumable "true"; every value, the length included, comes back as
    // text.
    EXPECT_EQ(probed, (Json{{"status", "206"},
                            {"finalUrl", nginx.url("/file.bin")},
                            {"contentType", "application/octet-stream"},
                            {"resumable", "true"},
                            {"totalLength", "1000"}}));

    EXPECT_EQ(probe({thunderLink(nginx.url("/file.bin"))})["finalUrl"], nginx.url("/file.bin"));

    // A server error still yields a result object, with the status and an error member, rather
    // than a JSON-RPC error.
    Json missing = probe({nginx.url("/missing")});
    EXPECT_EQ(missing["status"], "404");
    EXPECT_TRUE(missing.contains("error"));
}

TEST_F(ProbeMethodTest, UnreachableServerAnswersWithTheFailure) {
    // With no HTTP response at all the status is "0" and no length is reported.
    Json probed = probe({"http://127.0.0.1:" + std::to_string(closedPort()) + "/x"});
    EXPECT_EQ(probed["status"], "0");
    EXPECT_FALSE(probed.contains("totalLength"));
    EXPECT_FALSE(probed.value("error", "").empty());
}

TEST_F(ProbeMethodTest, RefusesAtOnceWhatIsNoHttpUri) {
    // An unknown scheme, text that is no URI and a thunder link whose payload is not base64 are
    // all refused through the same message, without waiting for the loop.
    for (const char* uri : {"ftp://127.0.0.1/x", "not a uri", "thunder://!!!"}) {
        SCOPED_TRACE(uri);
        EXPECT_EQ(answer("quarn.probe", {uri}), "error: quarn.probe takes an HTTP or HTTPS URI");
    }
    EXPECT_EQ(answer("quarn.probe", {5}), "error: uri must be a string");
    EXPECT_EQ(answer("quarn.probe", {nginx.url("/x"), "o"}), "error: options must be an object");
}

// Real downloads from a throttled nginx, driven only through the methods.
class DownloadMethodsTest : public MethodsTest {
protected:
    DownloadMethodsTest() {
        global->set("dir", (dir / "out").string());
        global->set("state-dir", (dir / "state").string());
        global->set("max-concurrent-downloads", "1");
        // 4 << 20 is 4194304 bytes; at the 64k limit that takes about 64 seconds, so this download
        // stays active for the whole test while max-concurrent-downloads 1 keeps every other one
        // waiting.
        nginx.addFile("big.bin", std::string(4 << 20, 'b'));
        nginx.addFile("small.bin", "small");
    }

    std::string addUri(const std::vector<std::string>& uris, Json options = nullptr,
                       Json position = nullptr) {
        // Always sends three parameters; null stands for absent options or position.
        return result("quarn.addUri", Json::array({uris, std::move(options), std::move(position)}))
            .get<std::string>();
    }

    std::string state(const std::string& gid) {
        // Asks only for the status key; a missing key gives an empty string, which never matches a
        // wanted state.
        return result("quarn.tellStatus", {gid, {"status"}}).value("status", "");
    }

    bool reaches(const std::string& gid, const std::string& wanted) {
        return test::runLoopUntil(engine.io(), [&] { return state(gid) == wanted; });
    }

    std::vector<std::string> waiting() {
        std::vector<std::string> gids;
        // Offset 0 with count 100 covers every queue these tests build.
        for (const auto& entry : result("quarn.tellWaiting", {0, 100, {"gid"}})) gids.push_back(entry["gid"]);
        return gids;
    }

    test::TempDir dir;
    static test::NginxConfig throttled() {
        test::NginxConfig config;
        config.limitRate = "64k";
        return config;
    }

    Nginx nginx{throttled()};
};

TEST_F(DownloadMethodsTest, AddUriEntersOneDownloadOfItsMirrorsWhereAsked) {
    auto running = addUri({nginx.url("/big.bin")});
    ASSERT_TRUE(reaches(running, "active"));

    // Both URIs become mirrors of one download, each still "waiting" since none has been used.
    auto mirrored = addUri({nginx.url("/small.bin"), nginx.url("/small.bin?again")});
    EXPECT_EQ(result("quarn.getUris", {mirrored}),
              (Json::array({Json{{"uri", nginx.url("/small.bin")}, {"status", "waiting"}},
                            Json{{"uri", nginx.url("/small.bin?again")}, {"status", "waiting"}}})));
    // Position 0 puts the download at the front; 99, past the end, appends it, giving front,
    // mirrored, last.
    auto front = addUri({nginx.url("/small.bin")}, Json::object(), 0);
    auto last = addUri({nginx.url("/small.bin")}, nullptr, 99);
    EXPECT_EQ(waiting(), (std::vector<std::string>{front, mirrored, last}));

    std::string metalink = R"(<metalink xmlns="urn:ietf:params:xml:ns:metalink">)";
    for (const char* name : {"m1", "m2", "m3"})
        metalink += fmt::format(R"(<file name="{}"><url>{}</url></file>)", name, nginx.url("/small.bin"));
    metalink += "</metalink>";
    // All three files of the metalink become separate downloads, inserted in file order at
    // position 1, right after front.
    Json gids = result("quarn.addMetalink", {base64(metalink), Json::object(), 1});
    ASSERT_EQ(gids.size(), 3u);
    EXPECT_EQ(waiting(), (std::vector<std::string>{front, gids[0], gids[1], gids[2], mirrored, last}));
    // Each metalink file is saved under the dir option joined with its name attribute.
    EXPECT_EQ(result("quarn.tellStatus", {gids[1].get<std::string>(), {"files"}})["files"][0]["path"],
              (dir / "out" / "m2").string());

    // A negative position and a non-integer position are both refused without adding anything, so
    // the queue keeps its six entries.
    EXPECT_EQ(
        error("quarn.addUri", Json::array({Json::array({nginx.url("/small.bin")}), Json::object(), -1})),
        "position must not be negative");
    EXPECT_EQ(error("quarn.addMetalink", {base64(metalink), Json::object(), "x"}), "expected an integer");
    EXPECT_EQ(waiting().size(), 6u);
}

TEST_F(DownloadMethodsTest, PauseUnpauseChangeUriAndRemoveARunningDownload) {
    auto gid = addUri({nginx.url("/big.bin")});
    ASSERT_TRUE(reaches(gid, "active"));
    EXPECT_EQ(result("quarn.tellActive", {{"gid"}}), Json::array({Json{{"gid", gid}}}));

    EXPECT_EQ(result("quarn.pause", {gid}), gid);
    ASSERT_TRUE(reaches(gid, "paused"));
    // A paused download is listed in the waiting queue.
    EXPECT_EQ(waiting(), std::vector<std::string>{gid});
    EXPECT_EQ(result("quarn.unpause", {gid}), gid);
    ASSERT_TRUE(reaches(gid, "active"));

    EXPECT_EQ(error("quarn.changeUri", {gid}), "The file index is invalid or the task has no URIs");
    // File index 1: the URI to remove is not one the download has, so 0 are removed and 1 is
    // added, leaving two URIs.
    EXPECT_EQ(result("quarn.changeUri", {gid, 1, {"http://127.0.0.1:1/none"}, {nginx.url("/big.bin?m")}}),
              Json::array({0, 1}));
    EXPECT_EQ(result("quarn.getUris", {gid}).size(), 2u);

    EXPECT_EQ(result("quarn.remove", {gid}), gid);
    ASSERT_TRUE(reaches(gid, "removed"));
    EXPECT_EQ(result("quarn.tellStopped", {0, 10, {"gid", "status"}}),
              Json::array({Json{{"gid", gid}, {"status", "removed"}}}));
}

TEST_F(DownloadMethodsTest, CompletedDownloadIsNoLongerActive) {
    auto gid = addUri({nginx.url("/small.bin")});
    ASSERT_TRUE(reaches(gid, "complete"));
    // Once complete, the download is neither removable as active nor pausable, and it counts as
    // stopped.
    EXPECT_EQ(result("quarn.tellStatus", {gid, {"completedLength", "totalLength"}}),
              (Json{{"totalLength", "5"}, {"completedLength", "5"}}));
    EXPECT_EQ(error("quarn.remove", {gid}), "Active download not found for GID " + gid);
    EXPECT_EQ(error("quarn.pause", {gid}), "GID " + gid + " cannot be paused now");
    EXPECT_EQ(result("quarn.getGlobalStat")["numStoppedTotal"], "1");
}

}  // namespace
}  // namespace quarn::rpc
