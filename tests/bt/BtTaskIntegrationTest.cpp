/*
 * Integration tests that run BtTask downloads through a real Engine and a loopback BitTorrent
 * session, with an in-test tracker and seeder. The fixture writes a torrent's files with
 * makeTorrent and registers them with the seeder. It then adds tasks through the factory functions
 * and pumps the engine's io loop until a state or condition holds, each wait capped at 60 seconds.
 * Engine events collect in `events` so tests can check their order. The cases cover torrent files,
 * magnets with pausing or file selection, duplicates, stops mid-add, pause and resume, moves, seed
 * ratios, hash checks and following a torrent fetched over HTTP.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <libtorrent/torrent_status.hpp>

#include "bt/BtTask.h"
#include "bt/TorrentInput.h"
#include "core/Engine.h"
#include "core/FileHelpers.h"
#include "core/Follower.h"
#include "core/Options.h"
#include "core/TaskFactory.h"
#include "http/StateStore.h"
#include "support/BtPeer.h"
#include "support/LogCapture.h"
#include "support/Nginx.h"
#include "support/RunLoop.h"
#include "support/TempDir.h"
#include "support/Torrents.h"
#include "support/WaitFor.h"

namespace quarn::bt {
namespace {

using test::BtPeer;
using test::BtTracker;
using test::readFile;
using test::TempDir;
using test::TorrentFile;
using test::torrentFileContent;

// Piece size used by every layout; file lengths are written in it, so piece counts follow
// directly, e.g. 5 * kPiece + 100 spans 6 pieces.
constexpr int kPiece = 16384;

// An Engine on the test's thread with a BitTorrent session that stays on
// 127.0.0.1, with every way of finding peers but the tracker turned off.
class BtTaskTest : public ::testing::Test {
protected:
    // Every global option is set here before any task exists, so the options that taskOptions
    // derives for each task see these values.
    BtTaskTest() {
        global->set("dir", (dir / "out").string());
        global->set("state-dir", (dir / "state").string());
        global->set("enable-rpc", "true");  // the engine keeps running between downloads
        // Loopback-only session options at a port picked by freeLoopbackPort.
        for (const auto& [name, value] : test::loopbackBtOptions(test::freeLoopbackPort()))
            global->set(name, value);
        // With no seeding time, a finished download completes at once; SeedLimitTest erases this
        // so that only its ratio ends seeding.
        global->set("seed-time", "0");
        // Records every event in arrival order, whatever the task, so tests can compare the whole
        // sequence.
        engine.addHook([this](Event event, const Task&) { events.push_back(event); });
    }

    // A torrent of `files` that the in-test seeder serves through the tracker.
    static test::TorrentLayout layout(std::vector<TorrentFile> files, const std::string& tracker) {
        // Version 1 torrent with the fixed piece size and one tracker in tier 0.
        return {.files = std::move(files),
                .version = test::TorrentVersion::V1,
                .pieceSize = kPiece,
                .trackers = {{tracker, 0}}};
    }

    std::string seeded(std::vector<TorrentFile> files) {
        // makeTorrent lays the files out under dir/seed and returns the torrent bytes; the seeder
        // serves that same directory, and its handle is kept so upload counts can be read later.
        std::string bytes = test::makeTorrent(dir / "seed", layout(std::move(files), tracker.announceUrl()));
        seedHandle = seeder.add(bytes, dir / "seed", true);
        return bytes;
    }

    std::shared_ptr<BtTask> add(const std::shared_ptr<Task>& task) {
        // Null when the factory made another kind of task; the EXPECT then fails, but the task is
        // still added.
        auto download = std::dynamic_pointer_cast<BtTask>(task);
        EXPECT_TRUE(download);
        engine.addTask(task);
        return download;
    }

    std::shared_ptr<BtTask> addTorrent(const std::string& bytes, const OptionPairs& pairs = {}) {
        return add(createTorrentTask(engine, bytes, {}, taskOptions(engine, pairs)));
    }

    // True once the task reaches complete, error or removed; paused is not terminal, and false
    // means the 60 seconds ran out.
    bool ended(const std::shared_ptr<Task>& task) {
        return test::runLoopUntil(
            engine.io(),
            [&] {
                return task->state == TaskState::complete || task->state == TaskState::error ||
                       task->state == TaskState::removed;
            },
            std::chrono::seconds(60));
    }

    bool runUntil(const std::function<bool()>& condition) {
        return test::runLoopUntil(engine.io(), condition, std::chrono::seconds(60));
    }

    // Reads a file back from the engine's download directory.
    std::string outFile(const std::string& relative) { return readFile(dir / "out" / relative); }

    // Members are destroyed in reverse order, so the engine and both sessions go before the
    // temporary directory is removed, and global exists before engine is built from it.
    TempDir dir;
    BtTracker tracker;
    BtPeer seeder;
    lt::torrent_handle seedHandle;
    std::shared_ptr<Options> global = std::make_shared<Options>();
    Engine engine{global};
    std::vector<Event> events;
};

TEST_F(BtTaskTest, DownloadsATorrentFromASeederThenCompletes) {
    // Lengths sum to 5 * kPiece + 100 + 3 * kPiece + 0 = 8 * kPiece + 100, the value both length
    // checks expect.
    std::string bytes =
        seeded({{"data/a.bin", 5 * kPiece + 100}, {"data/sub/b.bin", 3 * kPiece}, {"data/empty", 0}});
    auto task = addTorrent(bytes);
    ASSERT_TRUE(ended(task));
    ASSERT_EQ(task->state, TaskState::complete) << task->errorMessage;
    EXPECT_EQ(outFile("data/a.bin"), torrentFileContent("data/a.bin", 5 * kPiece + 100));
    EXPECT_EQ(outFile("data/sub/b.bin"), torrentFileContent("data/sub/b.bin", 3 * kPiece));
    // A zero-length file still has to be created on disk.
    EXPECT_TRUE(std::filesystem::exists(dir / "out" / "data" / "empty"));
    EXPECT_EQ(task->completedLength(), 8 * kPiece + 100);
    EXPECT_EQ(task->totalLength(), 8 * kPiece + 100);
    // One start event, then the BitTorrent completion event, then the general completion event, in
    // that order.
    EXPECT_EQ(events,
              (std::vector<Event>{Event::DownloadStart, Event::BtDownloadComplete, Event::DownloadComplete}));
    // The resume data of the finished run and the stored torrent copy stay until removal.
    EXPECT_TRUE(std::filesystem::exists(task->resumeFilePath()));
    EXPECT_EQ(readFile(task->torrentPath()), bytes);
    // Removing the result is what deletes the resume data and the stored torrent copy.
    ASSERT_TRUE(engine.removeResult(task->gid));
    EXPECT_FALSE(std::filesystem::exists(task->resumeFilePath()));
    EXPECT_FALSE(std::filesystem::exists(task->torrentPath()));
}

TEST_F(BtTaskTest, MagnetFetchesMetadataFromTheSeederThenDownloads) {
    std::string bytes = seeded({{"single.bin", 7 * kPiece + 5}});
    auto params = loadTorrent(bytes);
    // Magnet built from the seeded torrent's info hash, with the test tracker so the session can
    // find the seeder.
    std::string magnet = "magnet:?xt=urn:btih:" + infoHashText(params.info_hashes) +
                         "&dn=single.bin&tr=" + tracker.announceUrl();
    auto tasks = createTasks(engine, {magnet}, taskOptions(engine, {}));
    ASSERT_EQ(tasks.size(), 1u);
    auto task = add(tasks[0]);
    // The task reports one URI, the magnet link regenerated from its params rather than the string
    // passed in.
    EXPECT_EQ(task->uris(), std::vector<std::string>{magnetLink(task->params())});
    ASSERT_TRUE(ended(task));
    ASSERT_EQ(task->state, TaskState::complete) << task->errorMessage;
    EXPECT_EQ(outFile("single.bin"), torrentFileContent("single.bin", 7 * kPiece + 5));
    // The metadata reached the resume data, so a later run needs no peer for it.
    EXPECT_TRUE(task->params().ti);
}

TEST_F(BtTaskTest, MagnetPausedAtItsMetadataDownloadsTheChosenFiles) {
    std::string bytes = seeded({{"pick/one.bin", 5 * kPiece}, {"pick/two.bin", 3 * kPiece}});
    std::string magnet = magnetLink(loadTorrent(bytes));
    // pause-metadata makes the task stop in paused once the metadata has arrived, before any data
    // moves.
    auto tasks = createTasks(engine, {magnet + "&tr=" + tracker.announceUrl()},
                             taskOptions(engine, {{"pause-metadata", "true"}}));
    auto task = add(tasks.at(0));
    // Paused with metadata present and both files known, and nothing has completed yet.
    ASSERT_TRUE(runUntil([&] { return task->state == TaskState::paused; }));
    ASSERT_TRUE(task->params().ti);
    EXPECT_EQ(task->files().size(), 2u);
    EXPECT_EQ(std::count(events.begin(), events.end(), Event::BtDownloadComplete), 0);

    // File indexes count from 1, so "2" picks two.bin alone; set on the paused task and read when
    // it resumes.
    task->options->set("select-file", "2");
    engine.unpauseTask(task);
    ASSERT_TRUE(ended(task));
    ASSERT_EQ(task->state, TaskState::complete) << task->errorMessage;
    EXPECT_EQ(outFile("pick/two.bin"), torrentFileContent("pick/two.bin", 3 * kPiece));
    EXPECT_FALSE(std::filesystem::exists(dir / "out" / "pick" / "one.bin"));
    // Total length counts only the selected file: 3 * kPiece, not 8 * kPiece.
    EXPECT_EQ(task->totalLength(), 3 * kPiece);
}

TEST_F(BtTaskTest, MagnetWithFilesChosenUpFrontDownloadsThem) {
    std::string bytes = seeded({{"up/one.bin", 5 * kPiece}, {"up/two.bin", 3 * kPiece}});
    auto tasks = createTasks(engine, {magnetLink(loadTorrent(bytes)) + "&tr=" + tracker.announceUrl()},
                             taskOptions(engine, {{"select-file", "1"}}));
    auto task = add(tasks.at(0));
    ASSERT_TRUE(ended(task));
    ASSERT_EQ(task->state, TaskState::complete) << task->errorMessage;
    EXPECT_EQ(outFile("up/one.bin"), torrentFileContent("up/one.bin", 5 * kPiece));
    EXPECT_FALSE(std::filesystem::exists(dir / "out" / "up" / "two.bin"));
}

TEST_F(BtTaskTest, MagnetWithoutPeersWaitsAndStopsCleanly) {
    // The magnet names no tracker and the session's other ways of finding peers are off, so
    // metadata never arrives.
    auto tasks = createTasks(engine, {"magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=x"},
                             taskOptions(engine, {}));
    auto task = add(tasks[0]);
    ASSERT_TRUE(runUntil([&] { return task->phase() == BtTask::Phase::Running; }));
    ASSERT_EQ(task->files().size(), 1u);
    // Before metadata the task shows one placeholder file named after dn in the output directory,
    // with length 0.
    EXPECT_EQ(task->files()[0].path, (dir / "out" / "x").string());
    EXPECT_EQ(task->totalLength(), 0);
    engine.removeTask(task, false);
    ASSERT_TRUE(ended(task));
    EXPECT_EQ(task->state, TaskState::removed);
    // Stopping a running magnet that never got metadata still ends in removed with the session
    // torn down.
    EXPECT_EQ(task->phase(), BtTask::Phase::Idle);
}

TEST_F(BtTaskTest, SecondTaskOfTheSameTorrentIsRefused) {
    std::string bytes = seeded({{"twice.bin", 2 * kPiece}});
    auto first = addTorrent(bytes);
    // The factory refuses a second download of a queued torrent...
    try {
        createTorrentTask(engine, bytes, {}, taskOptions(engine, {}));
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.code, ErrorCode::DuplicateInfoHash);
        // The error names the first task's info hash.
        EXPECT_EQ(std::string(e.what()), "Info hash " + first->infoHash() + " is already being downloaded");
    }
    // ...and libtorrent refuses one that reaches the session all the same,
    // rather than handing back the first task's torrent.
    ASSERT_TRUE(runUntil([&] { return first->phase() == BtTask::Phase::Running; }));
    auto options = taskOptions(engine, {});
    // Built directly to bypass the factory's duplicate check.
    auto second = std::make_shared<BtTask>(engine, newGid(), options, loadTorrent(bytes), std::string());
    engine.addTask(second);
    ASSERT_TRUE(ended(second));
    EXPECT_EQ(second->state, TaskState::error);
    EXPECT_EQ(second->errorCode, ErrorCode::DuplicateInfoHash);
    // rfind with position 0 tests that the message starts with this prefix.
    EXPECT_EQ(second->errorMessage.rfind("Cannot add the torrent: ", 0), 0u) << second->errorMessage;
    ASSERT_TRUE(ended(first));
    EXPECT_EQ(first->state, TaskState::complete) << first->errorMessage;
}

TEST_F(BtTaskTest, StopWhileAddingRemovesTheTorrentBeforeTheCompletion) {
    std::string bytes = seeded({{"early.bin", 2 * kPiece}});
    test::LogCapture log(log::Level::Info);
    // Files already on disk are checked before the add, but not those of a
    // torrent seeded unverified: this stop meets libtorrent's add itself.
    auto task = addTorrent(bytes, {{"bt-seed-unverified", "true"}});
    // Stop is requested while libtorrent's add is still pending.
    ASSERT_TRUE(runUntil([&] { return task->phase() == BtTask::Phase::Adding; }));
    int calls = 0;
    task->stop(false, [&] { ++calls; });
    task->stop(false, [&] { calls += 10; });  // the newer completion replaces the first
    ASSERT_TRUE(runUntil([&] { return calls != 0; }));
    // 10 proves the first completion was dropped and the second ran exactly once.
    EXPECT_EQ(calls, 10);
    EXPECT_EQ(task->phase(), BtTask::Phase::Idle);
    // A stop keeps the resume data; only removing a result deletes it.
    EXPECT_TRUE(std::filesystem::exists(task->resumeFilePath()));
    // No logged line mentions "added", so the torrent never reported a finished add.
    for (const auto& line : log.messages()) EXPECT_EQ(line.find("added"), std::string::npos) << line;
}

TEST_F(BtTaskTest, PausedDownloadResumesFromItsResumeData) {
    std::string bytes = seeded({{"resume.bin", 64 * kPiece}});
    // Throttles the seeder so the pause lands partway through the download.
    seeder.setUploadLimit(8 * kPiece);
    auto task = addTorrent(bytes);
    ASSERT_TRUE(runUntil([&] { return task->completedLength() >= 8 * kPiece; }));
    engine.pauseTask(task, false);
    ASSERT_TRUE(runUntil([&] { return task->state == TaskState::paused; }));
    auto done = task->completedLength();
    EXPECT_GE(done, 8 * kPiece);
    // Some but not all of the 64 pieces are on disk when paused.
    EXPECT_LT(done, 64 * kPiece);
    auto sentBefore = seeder.uploaded(seedHandle);
    seeder.setUploadLimit(0);
    engine.unpauseTask(task);
    ASSERT_TRUE(ended(task));
    ASSERT_EQ(task->state, TaskState::complete) << task->errorMessage;
    EXPECT_EQ(outFile("resume.bin"), torrentFileContent("resume.bin", 64 * kPiece));
    // Only what was missing came again (a piece in flight may be sent twice).
    EXPECT_LE(seeder.uploaded(seedHandle) - sentBefore, 64 * kPiece - done + 4 * kPiece);
}

// From a torrent file the download claims its files' names and records
// them; from a magnet libtorrent makes them once the metadata came, and the
// save directory it began in vouches for them.
TEST_F(BtTaskTest, MovedDownloadFinishesInTheNewDirectory) {
    // Both cases run in one fixture; distinct names give distinct torrents and directories, so the
    // runs don't collide.
    for (const bool magnet : {false, true}) {
        SCOPED_TRACE(magnet ? "magnet" : "torrent file");
        const std::string name = magnet ? "from-magnet" : "moved";
        std::string bytes = seeded({{name + "/a.bin", 40 * kPiece}, {name + "/b.bin", 8 * kPiece}});
        seeder.setUploadLimit(8 * kPiece);
        std::shared_ptr<BtTask> task;
        if (magnet) {
            auto tasks =
                createTasks(engine, {magnetLink(loadTorrent(bytes)) + "&tr=" + tracker.announceUrl()},
                            taskOptions(engine, {}));
            ASSERT_EQ(tasks.size(), 1u);
            task = add(tasks[0]);
        } else {
            task = addTorrent(bytes);
        }
        // Move only after some data arrived, so files exist mid-download.
        ASSERT_TRUE(runUntil([&] { return task->completedLength() >= 4 * kPiece; }));
        std::string result = "pending";
        // The callback receives an empty string on success, an error text otherwise.
        engine.moveTask(task, (dir / "elsewhere").string(), [&](std::string r) { result = std::move(r); });
        ASSERT_TRUE(runUntil([&] { return result != "pending"; }));
        EXPECT_EQ(result, "");
        // The old copy must be gone, not left behind.
        EXPECT_FALSE(std::filesystem::exists(dir / "out" / name / "a.bin"));
        seeder.setUploadLimit(0);
        ASSERT_TRUE(ended(task));
        ASSERT_EQ(task->state, TaskState::complete) << task->errorMessage;
        EXPECT_EQ(readFile(dir / "elsewhere" / name / "a.bin"),
                  torrentFileContent(name + "/a.bin", 40 * kPiece));
        EXPECT_EQ(readFile(dir / "elsewhere" / name / "b.bin"),
                  torrentFileContent(name + "/b.bin", 8 * kPiece));
    }
}

// Moved onto another file system, the files are copies with new identities:
// the download knows them as its own there, so a second move takes them too.
TEST_F(BtTaskTest, ADownloadMovedToAnotherFileSystemMovesAgain) {
    const std::filesystem::path elsewhere =
        std::filesystem::path("/dev/shm") / ("tovrell-bt-move-" + std::to_string(::getpid()));
    struct stat here {};
    struct stat there {};
    // Different st_dev values mean different file systems; the test skips if either stat fails or
    // both share a device.
    if (::stat("/dev/shm", &there) != 0 || ::stat(dir.path().c_str(), &here) != 0 ||
        here.st_dev == there.st_dev)
        GTEST_SKIP() << "/dev/shm is not another file system here";
    // Clears anything left from an earlier run with the same name.
    std::filesystem::remove_all(elsewhere);
    std::string bytes = seeded({{"twice/a.bin", 40 * kPiece}});
    seeder.setUploadLimit(8 * kPiece);
    auto task = addTorrent(bytes);
    ASSERT_TRUE(runUntil([&] { return task->completedLength() >= 4 * kPiece; }));
    auto move = [&](const std::filesystem::path& to) {
        std::string result = "pending";
        engine.moveTask(task, to.string(), [&](std::string r) { result = std::move(r); });
        EXPECT_TRUE(runUntil([&] { return result != "pending"; }));
        return result;
    };
    EXPECT_EQ(move(elsewhere), "");
    // Device and inode of the copied file in its new place.
    const auto copy = fileIdentityAt((elsewhere / "twice/a.bin").string());
    ASSERT_TRUE(copy);
    // The records follow the copies on the worker pool.
    EXPECT_TRUE(runUntil([&] {
        for (const TorrentClaim& claim :
             engine.stateStore().torrentClaims(task->infoHash(), elsewhere.string()))
            if (claim.device == copy->device && claim.inode == copy->inode) return true;
        return false;
    }));
    // The second move must treat the copies as the download's own and carry them along.
    EXPECT_EQ(move(dir / "back"), "");
    // Removes anything left under /dev/shm by the move back.
    std::filesystem::remove_all(elsewhere);
    seeder.setUploadLimit(0);
    ASSERT_TRUE(ended(task));
    ASSERT_EQ(task->state, TaskState::complete) << task->errorMessage;
    EXPECT_EQ(readFile(dir / "back" / "twice" / "a.bin"), torrentFileContent("twice/a.bin", 40 * kPiece));
}

// One seed-limit scenario: name for the test title, per-task options, least bytes the task must
// upload, and whether the leecher is expected to finish.
struct SeedLimitCase {
    const char* name;
    OptionPairs options;
    std::int64_t minimumUpload;
    bool leecherCompletes;
};

// Lets gtest print a case by its name instead of its raw bytes.
void PrintTo(const SeedLimitCase& c, std::ostream* out) {
    *out << c.name;
}

// tovrell seeds complete data to a second session and completes once the
// option's limit is reached.
class SeedLimitTest : public BtTaskTest, public ::testing::WithParamInterface<SeedLimitCase> {};

TEST_P(SeedLimitTest, SeedingEndsAtTheLimit) {
    std::string bytes =
        test::makeTorrent(dir / "out", layout({{"shared", 12 * kPiece}}, tracker.announceUrl()));
    global->erase("seed-time");
    auto task = addTorrent(bytes, GetParam().options);
    // Start the leecher only once the task holds all the data and is seeding.
    ASSERT_TRUE(runUntil([&] { return task->finished(); }));
    BtPeer leecher;
    auto handle = leecher.add(bytes, dir / "leech", false);
    ASSERT_TRUE(ended(task));
    ASSERT_EQ(task->state, TaskState::complete) << task->errorMessage;
    // Ratio times the 12-piece size: 1.0 needs 12 * kPiece uploaded, 0.5 needs 6 * kPiece.
    EXPECT_GE(task->uploadLength(), GetParam().minimumUpload);
    // Complete data at the start: neither a completion line nor the event.
    EXPECT_EQ(std::count(events.begin(), events.end(), Event::BtDownloadComplete), 0);
    // At half ratio seeding stops before the leecher has everything, so its data is not checked.
    if (!GetParam().leecherCompletes) return;
    ASSERT_TRUE(test::waitFor([&] { return handle.status().is_seeding; }, std::chrono::seconds(60)));
    EXPECT_EQ(readFile(dir / "leech" / "shared"), torrentFileContent("shared", 12 * kPiece));
}

INSTANTIATE_TEST_SUITE_P(Limits, SeedLimitTest,
                         ::testing::Values(SeedLimitCase{"ratio", {{"seed-ratio", "1.0"}}, 12 * kPiece, true},
                                           SeedLimitCase{
                                               "ratio_half", {{"seed-ratio", "0.5"}}, 6 * kPiece, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(BtTaskTest, HashCheckFindsACorruptedPieceThenTheDownloadRepairsIt) {
    std::string bytes = seeded({{"check.bin", 10 * kPiece}});
    auto first = addTorrent(bytes);
    ASSERT_TRUE(ended(first));
    ASSERT_EQ(first->state, TaskState::complete) << first->errorMessage;
    // Removing the result drops the resume data too, so the next task must read the file again.
    ASSERT_TRUE(engine.removeResult(first->gid));  // the resume data goes too

    {
        std::fstream file(dir / "out" / "check.bin", std::ios::in | std::ios::out | std::ios::binary);
        // Offset 3 * kPiece + 10 lies in piece index 3; XOR with a nonzero byte makes sure the
        // stored byte differs from the expected one.
        file.seekp(3 * kPiece + 10);
        file.put('\x5a' ^ torrentFileContent("check.bin", 10 * kPiece)[3 * kPiece + 10]);
    }
    auto check = addTorrent(bytes, {{"hash-check-only", "true"}});
    ASSERT_TRUE(ended(check));
    ASSERT_EQ(check->state, TaskState::complete) << check->errorMessage;
    // Nine of the ten pieces pass the check; the altered one does not count.
    EXPECT_EQ(check->completedLength(), 9 * kPiece);
    ASSERT_TRUE(engine.removeResult(check->gid));

    // A plain download over the damaged file must finish with the expected content.
    auto repair = addTorrent(bytes);
    ASSERT_TRUE(ended(repair));
    ASSERT_EQ(repair->state, TaskState::complete) << repair->errorMessage;
    EXPECT_EQ(outFile("check.bin"), torrentFileContent("check.bin", 10 * kPiece));
}

}  // namespace
}  // namespace quarn::bt

namespace quarn::bt {
namespace {

// A finished HTTP download of a torrent file queues the torrent's download.
TEST_F(BtTaskTest, DownloadedTorrentFileIsFollowed) {
    std::string bytes = seeded({{"followed.bin", 3 * kPiece}});
    test::Nginx nginx;
    // Served under an upper-case suffix.
    nginx.addFile("t/file.TORRENT", bytes);
    // Follow handling must be installed before the HTTP task ends.
    installFollower(engine);
    // "true" keeps the downloaded .torrent on disk and "mem" leaves none, as the existence check
    // below shows.
    for (const char* mode : {"true", "mem"}) {
        SCOPED_TRACE(mode);
        auto options =
            taskOptions(engine, {{"follow-torrent", mode}, {"out", std::string(mode) + ".torrent"}});
        auto http = createTasks(engine, {nginx.url("/t/file.TORRENT")}, options).at(0);
        engine.addTask(http);
        ASSERT_TRUE(ended(http));
        ASSERT_EQ(http->state, TaskState::complete) << http->errorMessage;
        // The torrent is decoded on the worker pool, after the download ended.
        ASSERT_TRUE(runUntil([&] { return !http->followedBy.empty(); }));
        ASSERT_EQ(http->followedBy.size(), 1u);
        auto follower = std::dynamic_pointer_cast<BtTask>(engine.findTask(http->followedBy[0]));
        ASSERT_TRUE(follower);
        EXPECT_EQ(follower->following, http->gid);
        // The follower's out is cleared, so it does not take on the .torrent file's name.
        EXPECT_EQ(follower->options->get("out"), "");
        EXPECT_EQ(std::filesystem::exists(dir / "out" / (std::string(mode) + ".torrent")),
                  std::string(mode) == "true");
        ASSERT_TRUE(ended(follower));
        ASSERT_EQ(follower->state, TaskState::complete) << follower->errorMessage;
        EXPECT_EQ(outFile("followed.bin"), torrentFileContent("followed.bin", 3 * kPiece));
        // Dropping the result and the output file lets the next mode download the same torrent
        // from nothing.
        ASSERT_TRUE(engine.removeResult(follower->gid));
        std::filesystem::remove(dir / "out" / "followed.bin");
    }
}

}  // namespace
}  // namespace quarn::bt
