#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/Json.h"
#include "core/Text.h"
#include "ed2k/HashFixtures.h"
#include "ed2k/Link.h"
#include "support/AmulePeer.h"
#include "support/AmuleStallWatch.h"
#include "support/ChildProcess.h"
#include "support/RandomBytes.h"
#include "support/RpcService.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

namespace quarn::ed2k {
namespace {

std::int64_t number(const Json& value) {
    return std::stoll(value.get<std::string>());
}

// The program as a service downloads from a real amuled, which serves one
// client at well under 1 MB/s, so the download is still running while a
// client pauses, resumes and removes it over JSON-RPC. (A low upload limit
// would make amuled queue the resumed download instead of serving it.)
class Ed2kRpcTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::AmulePeer::installed())
            GTEST_SKIP() << "amuled is missing: install the package amule-daemon";
        content = test::randomBytes(2 * kPartSize + 4321, 31);
        peer = std::make_unique<test::AmulePeer>(std::string{}, [&](const std::filesystem::path& shared) {
            test::writeFile(shared / "x.bin", content);
        });
        ASSERT_TRUE(peer->running()) << peer->log();
        ASSERT_TRUE(test::waitFor([&] { return peer->hasHashed(); }, std::chrono::seconds(300)));
        Link link = test::linkOf(content);
        link.sources.push_back(Endpoint{"127.0.0.1", peer->tcpPort(), 0, {}});
        linkText = formatFileLink(link);
        hashText = toHex(link.hash);
        service = std::make_unique<test::RpcService>(
            dir.path(), std::vector<std::string>{"--dir=" + (dir / "out").string(), "--ed2k-listen-port=0",
                                                 "--ed2k-udp-listen-port=0", "--ed2k-port-mapping=false",
                                                 "--seed-time=0"});
        ASSERT_TRUE(service->ready());
    }
    void TearDown() override {
        if (service) {
            EXPECT_EQ(service->stop().status, 0);
        }
    }

    Json status(const std::string& gid) const { return service->result("quarn.tellStatus", {gid}); }

    // A first contact that fails under load is tried again after a two-minute back-off, so the
    // bound leaves room for that second try.
    // `watch`, when given, sees the bytes the download holds and restarts a stalled amuled.
    bool waitForStatus(const std::string& gid, const std::function<bool(const Json&)>& condition,
                       Json* last = nullptr, std::chrono::seconds bound = std::chrono::seconds(240),
                       test::AmuleStallWatch* watch = nullptr) const {
        return test::waitFor(
            [&] {
                Json now = service->call("quarn.tellStatus", {gid});
                if (!now.is_object() || !now.contains("result")) return false;
                if (last) *last = now["result"];
                if (condition(now["result"])) return true;
                if (watch) {
                    watch->observe(number(now["result"]["completedLength"]));
                    watch->poll();
                }
                return false;
            },
            bound);
    }

    test::AmuleRestartReport restartReport;
    test::TempDir dir;
    std::string content;
    std::unique_ptr<test::AmulePeer> peer;
    std::string linkText;
    std::string hashText;
    std::unique_ptr<test::RpcService> service;
};

TEST_F(Ed2kRpcTest, PauseResumeAndRemoveARunningDownload) {
    const std::string gid = service->result("quarn.addUri", {Json::array({linkText})});
    Json seen;
    // amuled 2.3.3 now and then stops reading our connection for good; a
    // user restarts it on the same folders.
    test::AmuleStallWatch watch([&] { return peer->restart(); });
    ASSERT_TRUE(waitForStatus(
        gid,
        [](const Json& s) {
            return s["status"] == "active" && number(s["completedLength"]) > 1000000 &&
                   s["ed2k"]["acceptedPeerCount"] == "1";
        },
        &seen, std::chrono::seconds(420), &watch))
        << watch.describe() << "\n"
        << seen.dump() << peer->log();
    EXPECT_EQ(seen["seeder"], "false");
    EXPECT_EQ(seen["numPieces"], "3");
    EXPECT_EQ(seen["pieceLength"], "9728000");
    EXPECT_EQ(seen["bitfield"].get<std::string>().size(), 2u);
    EXPECT_EQ(seen["totalLength"], std::to_string(content.size()));
    EXPECT_EQ(seen["ed2k"]["hash"], hashText);
    EXPECT_EQ(seen["ed2k"]["peerCount"], "1");
    EXPECT_EQ(seen["ed2k"]["partHashCount"], "3") << "the peer's hash set was taken";

    EXPECT_EQ(service->result("quarn.pause", {gid}), gid);
    ASSERT_TRUE(waitForStatus(
        gid, [](const Json& s) { return s["status"] == "paused"; }, &seen))
        << seen.dump();
    EXPECT_EQ(seen["ed2k"]["peerCount"], "0");
    EXPECT_EQ(seen["connections"], "0");
    const std::int64_t paused = number(seen["completedLength"]);
    EXPECT_GT(paused, 1000000) << "a paused download keeps what it has";
    EXPECT_NE(service->error("quarn.addUri", {Json::array({linkText})}).find("is already being downloaded"),
              std::string::npos);

    // The run goes on from the saved state: the store keeps whole 16 KiB
    // blocks, so at most the unfinished ends of the blocks that were on
    // their way are fetched again. amuled may queue the returning client
    // instead of serving it at once, so asking it again is what counts.
    EXPECT_EQ(service->result("quarn.unpause", {gid}), gid);
    ASSERT_TRUE(waitForStatus(
        gid,
        [&](const Json& s) {
            return s["status"] == "active" && s["ed2k"]["peerCount"] == "1" &&
                   (s["ed2k"]["queuedPeerCount"] == "1" || s["ed2k"]["acceptedPeerCount"] == "1");
        },
        &seen))
        << seen.dump() << peer->log();
    EXPECT_GE(number(seen["completedLength"]), paused - 3 * 16384);

    EXPECT_EQ(service->result("quarn.remove", {gid}), gid);
    ASSERT_TRUE(waitForStatus(
        gid, [](const Json& s) { return s["status"] == "removed"; }, &seen))
        << seen.dump();
    // The file hash is free again once its download is gone.
    const std::string again = service->result("quarn.addUri", {Json::array({linkText})});
    EXPECT_NE(again, gid);
    EXPECT_EQ(service->result("quarn.forceRemove", {again}), again);
}

// A paused download goes on only in the file it left at its name: another
// file put there meanwhile, or the left one written in place, is kept as it
// is, and the download goes on at the next free name. So too when the
// service was stopped meanwhile and starts again from its saved session. No
// source is needed: the file is made, paused and looked at again before any
// data comes.
TEST(Ed2kLeftFileTest, APausedDownloadGoesOnOnlyInTheFileItLeft) {
    namespace fs = std::filesystem;
    const std::string users = test::randomBytes(5000, 32);
    using Meanwhile = std::function<void(const fs::path& file)>;
    const Meanwhile untouched = [](const fs::path&) {};
    const Meanwhile usersFile = [&](const fs::path& file) {
        fs::remove(file);
        test::writeFile(file, users);
    };
    const Meanwhile inPlace = [&](const fs::path& file) {
        const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, users.data(), users.size(), 0), static_cast<ssize_t>(users.size()));
        ::close(fd);
    };
    struct Case {
        const char* name;
        Meanwhile meanwhile;
        bool restart;  // done while the service is stopped, then started again
        bool kept;     // another file is at the name: kept, the download at x.1.bin
    } cases[] = {
        {"untouched", untouched, false, false},
        {"untouched, the service restarted", untouched, true, false},
        {"the user's own new file at the name", usersFile, false, true},
        {"the user's own new file at the name while the service was stopped", usersFile, true, true},
        {"written in place by another program", inPlace, false, true},
        {"written in place by another program while the service was stopped", inPlace, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        std::vector<std::string> options = {"--dir=" + (dir / "out").string(), "--ed2k-listen-port=0",
                                            "--ed2k-udp-listen-port=0", "--ed2k-port-mapping=false",
                                            "--save-session=" + (dir / "session.txt").string()};
        auto service = std::make_unique<test::RpcService>(dir.path(), options);
        ASSERT_TRUE(service->ready());
        const fs::path file = dir / "out/x.bin";
        const std::string gid = service->result(
            "quarn.addUri", {Json::array({"ed2k://|file|x.bin|1000000|0123456789abcdef0123456789abcdef|/"})});
        auto status = [&] {
            return service->result("quarn.tellStatus", {gid, Json::array({"status"})})["status"];
        };
        ASSERT_TRUE(test::waitFor([&] {
            std::error_code ec;
            return fs::file_size(file, ec) == 1000000 && !ec;
        }));
        service->result("quarn.pause", {gid});
        ASSERT_TRUE(test::waitFor([&] { return status() == "paused"; }));
        if (c.restart) {
            EXPECT_EQ(service->stop().status, 0);
            service.reset();
        }
        c.meanwhile(file);
        if (HasFatalFailure()) return;
        const std::string found = test::readFile(file);
        if (c.restart) {
            options.push_back("--input-file=" + (dir / "session.txt").string());
            service = std::make_unique<test::RpcService>(dir.path(), options);
            ASSERT_TRUE(service->ready());
            ASSERT_EQ(status(), "paused");
        }
        service->result("quarn.unpause", {gid});
        ASSERT_TRUE(test::waitFor([&] { return status() == "active"; }));
        const Json files = service->result("quarn.tellStatus", {gid, Json::array({"files"})})["files"];
        if (!c.kept) {
            EXPECT_EQ(files[0]["path"], (dir / "out/x.bin").string());
            EXPECT_FALSE(fs::exists(dir / "out/x.1.bin"));
            continue;
        }
        EXPECT_EQ(files[0]["path"], (dir / "out/x.1.bin").string());
        EXPECT_TRUE(test::waitFor([&] {
            std::error_code ec;
            return fs::file_size(dir / "out/x.1.bin", ec) == 1000000 ||
                   fs::file_size(file, ec) != found.size();
        }));
        EXPECT_TRUE(test::readFile(file) == found);
    }
}

}  // namespace
}  // namespace quarn::ed2k
