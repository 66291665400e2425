/*
 * Checks what a never-started HttpTask reports through its status, files, mirror-list and resume
 * methods. Each test builds tasks on one Engine and one global Options that point into a fresh
 * temporary directory. Some tasks are given a resume row saved in the engine's StateStore before
 * loadState() reads it back. No test connects to a server.
 */
#include <gtest/gtest.h>

#include "core/Engine.h"
#include "core/Options.h"
#include "http/HttpTask.h"
#include "http/StateStore.h"
#include "support/TempDir.h"

namespace quarn::http {
namespace {

using test::TempDir;

// A download that is never started: its model as the RPC methods see it.
class HttpTaskModelTest : public ::testing::Test {
protected:
    // These settings are made after `engine` was built from `global`, because members are
    // constructed before the constructor body runs.
    HttpTaskModelTest() {
        global->set("dir", (dir / "out").string());
        global->set("state-dir", (dir / "state").string());
    }

    std::shared_ptr<HttpTask> make(std::vector<std::string> uris, Gid gid = 1) {
        return std::make_shared<HttpTask>(engine, gid, std::make_shared<Options>(global), std::move(uris));
    }

    // A paused download whose saved row says `total` bytes, with `ranges` received.
    std::shared_ptr<HttpTask> resumed(std::int64_t total,
                                      std::vector<std::pair<std::int64_t, std::int64_t>> ranges) {
        // An empty file is created at the row's path because loadState() ignores a row whose file
        // no longer exists, as ResumeRowWhoseFileIsGoneIsIgnored shows.
        const std::string path = (dir / "f.bin").string();
        test::writeFile(path, "");
        engine.stateStore().saveResume({7, "http://127.0.0.1/f.bin", path, "", "", total, std::move(ranges)});
        auto task = make({"http://127.0.0.1/f.bin"}, 7);
        task->loadState();
        return task;
    }

    // `dir` is declared first so that the temporary directory exists before the options and the
    // engine that use it.
    TempDir dir;
    std::shared_ptr<Options> global = std::make_shared<Options>();
    Engine engine{global};
};

// Piece length grows with the total: 10240 MiB gives 4 MiB pieces and 2560 pieces, while exactly
// 4096 MiB stays at 1 MiB with 4096 pieces. The bitfield has one hex digit per four pieces, so
// 2560 pieces give 640 digits.
TEST_F(HttpTaskModelTest, PieceKeysFollowTheLength) {
    constexpr std::int64_t MiB = 1024 * 1024;
    struct Case {
        const char* name;
        std::int64_t total;
        std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
        const char* pieceLength;
        const char* numPieces;
        std::string bitfield;
    };
    // In the last case there are four pieces, the last one 5 bytes long. The ranges cover pieces
    // 0, 2 and 3 whole and piece 1 not at all, which gives bits 1011 padded to a byte, "b0".
    const Case cases[] = {
        {"10 GiB doubles the piece", 10240 * MiB, {}, "4194304", "2560", std::string(640, '0')},
        {"exactly 4 GiB keeps 1 MiB", 4096 * MiB, {}, "1048576", "4096", std::string(1024, '0')},
        {"only whole pieces count", 3 * MiB + 5, {{0, MiB}, {2 * MiB, 3 * MiB + 5}}, "1048576", "4", "b0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto task = resumed(c.total, c.ranges);
        Json status = Json::object();
        task->status(status, {"pieceLength", "numPieces", "bitfield"});
        EXPECT_EQ(status["pieceLength"], c.pieceLength);
        EXPECT_EQ(status["numPieces"], c.numPieces);
        EXPECT_EQ(status["bitfield"], c.bitfield);
    }
    // A task with no known total length leaves numPieces out entirely rather than reporting zero.
    Json unknown = Json::object();
    make({"http://127.0.0.1/x"})->status(unknown, {"numPieces"});
    EXPECT_FALSE(unknown.contains("numPieces"));
}

TEST_F(HttpTaskModelTest, MirrorsChangeByPositionAndFileIndex) {
    auto task = make({"http://a/f", "http://b/f"});
    std::vector<std::string> none, remove{"http://a/f"}, add{"http://c/f", "http://d/f"};
    // Index 2 names no file of a single-file task, so the call fails and leaves the list
    // unchanged.
    EXPECT_FALSE(task->changeUris(2, none, add, 0));
    EXPECT_EQ(task->uris(), (std::vector<std::string>{"http://a/f", "http://b/f"}));
    EXPECT_TRUE(task->changeUris(1, remove, add, 0));
    EXPECT_EQ(task->uris(), (std::vector<std::string>{"http://c/f", "http://d/f", "http://b/f"}));
    std::vector<std::string> last{"http://e/f"};
    // Position -1 appends the new mirror at the end of the list.
    EXPECT_TRUE(task->changeUris(1, none, last, -1));
    EXPECT_EQ(task->uris().back(), "http://e/f");
}

TEST_F(HttpTaskModelTest, FilesReportTheChosenOutBeforeThePathIsDecided) {
    auto plain = make({"http://a/f"});
    EXPECT_EQ(plain->files().at(0).path, "");
    auto options = std::make_shared<Options>(global);
    options->set("out", "chosen.bin");
    auto named = std::make_shared<HttpTask>(engine, 2, options, std::vector<std::string>{"http://a/f"});
    EXPECT_EQ(named->files().at(0).path, (dir / "out/chosen.bin").string());
    EXPECT_EQ(named->files().at(0).uris.at(0).uri, "http://a/f");
}

TEST_F(HttpTaskModelTest, ResumeRowWhoseFileIsGoneIsIgnored) {
    auto task = resumed(1000, {{0, 500}});
    EXPECT_EQ(task->completedLength(), 500);
    std::filesystem::remove(dir / "f.bin");
    auto again = make({"http://127.0.0.1/f.bin"}, 7);
    again->loadState();
    EXPECT_EQ(again->completedLength(), 0);
    EXPECT_EQ(again->totalLength(), 0);
}

}  // namespace
}  // namespace quarn::http
