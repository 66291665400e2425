#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/Engine.h"
#include "core/Gid.h"
#include "core/Json.h"
#include "core/TaskFactory.h"
#include "core/Text.h"
#include "ed2k/Client.h"
#include "ed2k/Ed2kTask.h"
#include "ed2k/HashFixtures.h"
#include "ed2k/Link.h"
#include "ed2k/Md4.h"
#include "ed2k/Network.h"
#include "ed2k/StateStore.h"
#include "support/Ed2kServer.h"
#include "support/RandomBytes.h"
#include "support/RunLoop.h"
#include "support/TempDir.h"

namespace quarn::ed2k {
namespace {

class Ed2kTaskTest : public ::testing::Test {
protected:
    ~Ed2kTaskTest() override {
        if (engine.hasEd2kNetwork()) engine.ed2kNetwork().stop([] {});
    }

    std::shared_ptr<Ed2kTask> makeTask(Link link, Gid gid = 0x1234) {
        return std::make_shared<Ed2kTask>(engine, gid, taskOptions(engine, {{"dir", dir.path().string()}}),
                                          std::move(link));
    }

    test::TempDir dir;
    // The state apart from the downloads: a download directory inside it is refused.
    Engine engine{test::ed2kOptions((dir / "state").string())};
};

Link linkFor(const std::string& content, std::vector<std::string> partHashes = {}) {
    Link link = test::linkOf(content);
    link.partHashes = std::move(partHashes);
    return link;
}

// A hash set counts only when it hashes to the file hash, whether it comes
// with the link or from a peer; one accepted set is never replaced.
TEST_F(Ed2kTaskTest, HashSetsThatDoNotHashToTheFileHashAreRefused) {
    const std::string content = test::randomBytes(2 * kPartSize + 4321, 21);
    const std::vector<std::string> good = test::partHashesOf(content);
    ASSERT_EQ(good.size(), 3u);
    auto altered = good;
    altered[1][0] = static_cast<char>(altered[1][0] ^ 1);
    auto reordered = good;
    std::swap(reordered[0], reordered[1]);
    const std::vector<std::string> oneShort(good.begin(), good.end() - 1);
    auto oneMore = good;
    oneMore.push_back(md4({}));

    struct Case {
        const char* name;
        std::vector<std::string> offered;
        bool accepted;
    } cases[] = {
        {"the file's own set", good, true},
        {"one part hash altered", altered, false},
        {"two part hashes swapped", reordered, false},
        {"one hash short", oneShort, false},
        {"one hash too many", oneMore, false},
        {"no hashes", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // From a peer.
        auto task = makeTask(linkFor(content));
        ASSERT_TRUE(task->needsHashSet());
        EXPECT_EQ(task->acceptHashSet(c.offered), c.accepted);
        EXPECT_EQ(task->needsHashSet(), !c.accepted);
        EXPECT_EQ(task->partHashes(), c.accepted ? good : std::vector<std::string>{});
        // The link carries the accepted set, so a saved link restores it.
        EXPECT_EQ(formatFileLink(task->link).find("p=") != std::string::npos, c.accepted);
        if (c.accepted) {
            EXPECT_TRUE(task->acceptHashSet(altered)) << "a second set is answered yes and ignored";
            EXPECT_EQ(task->partHashes(), good);
        }

        // With the link.
        auto fromLink = makeTask(linkFor(content, c.offered));
        EXPECT_EQ(fromLink->needsHashSet(), !c.accepted);
        EXPECT_EQ(fromLink->partHashes(), c.accepted ? good : std::vector<std::string>{});
        EXPECT_EQ(fromLink->link.partHashes.empty(), !c.accepted);
    }

    // A file of one part has no hash set; its file hash checks the part.
    auto small = makeTask(linkFor(test::randomBytes(1000, 22)));
    EXPECT_FALSE(small->needsHashSet());
    EXPECT_TRUE(small->acceptHashSet(altered));
    EXPECT_TRUE(small->partHashes().empty());
}

// Data handed over packet by packet while the event loop is busy elsewhere:
// once more than the cap waits for the disk the peers are held back, the
// saved state claims nothing that is not yet written, and once the writes
// are done the waiting peers go on, the part checks out and its bytes are
// on disk.
TEST_F(Ed2kTaskTest, ReceivedDataIsHeldBackAboveTheCapAndClaimedOnlyOnceWritten) {
    const std::string content = test::randomBytes(kPartSize + 5000, 23);
    auto task = makeTask(linkFor(content, test::partHashesOf(content)));
    task->start();
    ASSERT_TRUE(test::runLoopUntil(
        engine.io(), [&] { return task->currentPhase() == Ed2kTask::Phase::Downloading; },
        std::chrono::seconds(30)));
    Client peer(engine.ed2kNetwork(), 0x0100007F, 4662);
    EXPECT_FALSE(task->writesBacklogged());
    constexpr std::int64_t kPacket = 10240;
    for (std::int64_t at = 0; at < kPartSize; at += kPacket)
        task->receiveData(
            peer, at,
            std::string_view(content).substr(static_cast<std::size_t>(at),
                                             static_cast<std::size_t>(std::min(kPacket, kPartSize - at))));
    EXPECT_TRUE(task->writesBacklogged());
    bool released = false;
    task->writeRoom()->async_wait([&](const boost::system::error_code&) { released = true; });

    task->saveState();
    auto row = engine.ed2kNetwork().store().loadDownload(0x1234);
    ASSERT_TRUE(row);
    EXPECT_TRUE(row->ranges.empty()) << "claims " << row->ranges.front().first << "-"
                                     << row->ranges.front().second;

    ASSERT_TRUE(test::runLoopUntil(
        engine.io(), [&] { return released && !task->partStatus().empty() && task->partStatus()[0]; },
        std::chrono::seconds(60)));
    EXPECT_FALSE(task->writesBacklogged());
    EXPECT_EQ(task->corruptPartCount(), 0);
    task->saveState();
    row = engine.ed2kNetwork().store().loadDownload(0x1234);
    ASSERT_TRUE(row);
    ASSERT_FALSE(row->parts.empty());
    EXPECT_TRUE(row->parts[0]);
    const std::string onDisk = test::readFile(task->outputPath());
    ASSERT_GE(onDisk.size(), static_cast<std::size_t>(kPartSize));
    const auto partBytes = static_cast<std::size_t>(kPartSize);
    EXPECT_TRUE(onDisk.compare(0, partBytes, content, 0, partBytes) == 0);
}

// The status of a download whose complete file is already on disk: checked
// part by part without any hash set, then shared.
TEST_F(Ed2kTaskTest, StatusOfACheckedCompleteFile) {
    struct Case {
        const char* name;
        std::int64_t size;
        std::string bitfield;
        std::string parts;
    } cases[] = {
        {"three parts", 2 * kPartSize + 999, "e0", "3"},
        // Nine parts fill one byte and one bit of the next.
        {"nine parts", 8 * kPartSize + 1, "ff80", "9"},
        {"an exact multiple of the part size", 2 * kPartSize, "c0", "2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Zeros written as a hole: quick to make and to hash.
        const auto path = dir / ("f" + std::to_string(c.size) + ".bin");
        test::writeFile(path, "");
        std::filesystem::resize_file(path, static_cast<std::uintmax_t>(c.size));
        Link link;
        link.name = path.filename().string();
        link.size = static_cast<std::uint64_t>(c.size);
        link.hash = test::fileHashOf(std::string(static_cast<std::size_t>(c.size), '\0'));
        auto task = makeTask(link, static_cast<Gid>(0x100 + c.size % 1000));
        task->start();
        ASSERT_TRUE(test::runLoopUntil(
            engine.io(), [&] { return task->currentPhase() == Ed2kTask::Phase::Sharing; },
            std::chrono::seconds(60)));

        Json status = Json::object();
        task->status(status, {});
        EXPECT_EQ(status["seeder"], "true");
        EXPECT_EQ(status["pieceLength"], "9728000");
        EXPECT_EQ(status["numPieces"], c.parts);
        EXPECT_EQ(status["bitfield"], c.bitfield);
        EXPECT_FALSE(status.contains("verifyIntegrityPending"));
        const Json& ed2k = status["ed2k"];
        EXPECT_EQ(ed2k["hash"], toHex(link.hash));
        EXPECT_EQ(ed2k["name"], link.name);
        EXPECT_EQ(ed2k["length"], std::to_string(c.size));
        EXPECT_EQ(ed2k["completedLength"], std::to_string(c.size));
        // The check built the set, with the trailing hash of no data for an exact multiple.
        EXPECT_EQ(ed2k["partHashCount"], std::to_string(partCount(c.size)));
        EXPECT_EQ(ed2k["peerCount"], "0");
        EXPECT_EQ(ed2k["corruptPartCount"], "0");
        EXPECT_NE(ed2k["ed2kLink"].get<std::string>().find("p="), std::string::npos);

        Json some = Json::object();
        task->status(some, {"seeder", "gid"});
        EXPECT_EQ(some.size(), 2u) << some.dump();

        bool stopped = false;
        task->stop(false, [&] { stopped = true; });
        ASSERT_TRUE(test::runLoopUntil(engine.io(), [&] { return stopped; }));
    }
}

}  // namespace
}  // namespace quarn::ed2k
