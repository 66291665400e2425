/*
 * Tests how the task factory turns a torrent file path or a magnet link into a BtTask, without
 * starting anything. The fixture points the global dir and state-dir options into a temporary
 * directory and writes a single-file torrent there. make() runs createTasks on that file with
 * per-task options, and the factory keeps torrent copies and resume files under
 * state/bittorrent/torrents. The tests cover storing that copy, refusing a second task once the
 * first is in the engine, the rules for taking fastresume data, and a magnet link's task.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <libtorrent/write_resume_data.hpp>

#include "bt/BtTask.h"
#include "bt/TorrentInput.h"
#include "core/Engine.h"
#include "core/Options.h"
#include "core/TaskFactory.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/Torrents.h"

namespace quarn::bt {
namespace {

using test::readFile;
using test::TempDir;
using test::writeFile;

// The task factory's torrent and magnet routes; nothing here is started.
class TorrentRoutesTest : public ::testing::Test {
protected:
    // Runs after all members exist, so the options are set before any make() call reads them
    // through the engine.
    TorrentRoutesTest() {
        global->set("dir", (dir / "out").string());
        global->set("state-dir", (dir / "state").string());
        std::filesystem::create_directories(dir / "out");
        torrent = test::makeTorrent(dir / "src", {.files = {{"routes.bin", 40000}}});
        writeFile(dir / "routes.torrent", torrent);
    }

    std::shared_ptr<BtTask> make(const OptionPairs& pairs = {}) {
        // Expects exactly one task; the cast gives null for any task that is not a BtTask, and
        // callers assert on that.
        auto tasks = createTasks(engine, {(dir / "routes.torrent").string()}, taskOptions(engine, pairs));
        EXPECT_EQ(tasks.size(), 1u);
        return std::dynamic_pointer_cast<BtTask>(tasks.at(0));
    }

    std::filesystem::path torrents() const { return dir / "state" / "bittorrent" / "torrents"; }

    TempDir dir;
    std::shared_ptr<Options> global = std::make_shared<Options>();
    // Declared after global, so the engine is built from the options object that already exists.
    Engine engine{global};
    std::string torrent;
};

TEST_F(TorrentRoutesTest, LocalTorrentFileIsStoredOnceAndRefusedTwiceWhileQueued) {
    auto first = make();
    ASSERT_TRUE(first);
    auto stored = std::filesystem::path(first->torrentPath());
    EXPECT_EQ(stored.parent_path(), torrents());
    // The stored name is 40 characters plus ".torrent", not the name of the source file.
    EXPECT_EQ(stored.filename().string().size(), 40u + std::string(".torrent").size());
    EXPECT_EQ(readFile(stored), torrent);
    // The task's only URI is the stored copy, not the path it was given.
    EXPECT_EQ(first->uris(), std::vector<std::string>{stored.string()});

    // An existing copy is left as it is.
    writeFile(stored, "kept");
    // A second task is allowed while the first is not in the engine, and the existing copy is not
    // rewritten.
    auto second = make();
    EXPECT_EQ(readFile(stored), "kept");

    // Once the first task is added, the same torrent is refused with DuplicateInfoHash.
    engine.addTask(first);
    try {
        make();
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.code, ErrorCode::DuplicateInfoHash);
    }
}

// A resume file named by the GID is taken whenever the gid option is given, even if it was written
// for another directory. A file named by the info hash is taken only for the same save path.
// Without the gid option, no resume data is looked for, and data of another torrent is skipped
// with a warning.
TEST_F(TorrentRoutesTest, ResumeDataIsTakenOnlyWhereItBelongs) {
    const auto params = loadTorrent(torrent);
    const std::string hash = infoHashText(params.info_hashes);
    const std::string gidText = "00000000000000ab";
    struct Case {
        const char* name;
        std::string file;    // the resume file's name
        bool gidOption;      // the download names its GID (as from a session file)
        bool otherSavePath;  // the resume data was written for another directory
        bool otherTorrent;   // the resume data is of another torrent
        bool taken;
    } cases[] = {
        {"named by the GID", gidText + ".fastresume", true, false, false, true},
        {"named by the GID, for another directory", gidText + ".fastresume", true, true, false, true},
        {"named by the info hash, same directory", hash + ".fastresume", true, false, false, true},
        {"named by the info hash, another directory", hash + ".fastresume", true, true, false, false},
        {"a new download never looks", gidText + ".fastresume", false, false, false, false},
        {"another torrent's data", gidText + ".fastresume", true, false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(torrents());
        std::filesystem::create_directories(torrents());
        lt::add_torrent_params resume;
        resume.info_hashes = params.info_hashes;
        // Flipping one bit of the v1 hash makes the resume data belong to another torrent.
        if (c.otherTorrent) resume.info_hashes.v1[0] ^= 0x01;
        resume.save_path = c.otherSavePath ? dir.path().string() : (dir / "out").string();
        // Three have bits, so taken resume data shows as a non-empty have_pieces.
        resume.have_pieces.resize(3, true);
        resume.url_seeds = {"http://127.0.0.1:1/seed"};
        auto buffer = lt::write_resume_data_buf(resume);
        writeFile(torrents() / c.file, std::string(buffer.begin(), buffer.end()));

        test::LogCapture log(log::Level::Warn);
        OptionPairs pairs;
        if (c.gidOption) pairs.emplace_back("gid", gidText);
        auto task = make(pairs);
        ASSERT_TRUE(task);
        EXPECT_EQ(!task->params().have_pieces.empty(), c.taken);
        // The metadata of the torrent file wins over what the resume data lacks.
        EXPECT_TRUE(task->params().ti);
        if (c.taken) {
            EXPECT_EQ(task->params().url_seeds, std::vector<std::string>{"http://127.0.0.1:1/seed"});
        }
        if (c.otherTorrent) {
            ASSERT_EQ(log.messages().size(), 1u);
            EXPECT_EQ(log.messages()[0],
                      "Ignoring resume data " + (torrents() / c.file).string() + ": info hash mismatch");
        }
    }
}

TEST_F(TorrentRoutesTest, MagnetLinkIsOneDownloadWithoutStoredCopy) {
    // A plain URI and a magnet link passed together still make just one task.
    auto tasks =
        createTasks(engine, {"http://127.0.0.1:1/a", "magnet:?xt=urn:btih:" + std::string(40, 'a') + "&dn=m"},
                    taskOptions(engine, {}));
    ASSERT_EQ(tasks.size(), 1u);
    auto task = std::dynamic_pointer_cast<BtTask>(tasks[0]);
    ASSERT_TRUE(task);
    EXPECT_TRUE(task->torrentPath().empty());
    EXPECT_EQ(task->infoHash(), std::string(40, 'a'));
    EXPECT_FALSE(task->params().ti);
    // Before its metadata a magnet download is one file named after the link.
    auto files = task->files();
    ASSERT_EQ(files.size(), 1u);
    // The file is named from dn under the download directory, with length 0.
    EXPECT_EQ(files[0].path, (dir / "out" / "m").string());
    EXPECT_EQ(files[0].length, 0);
    // Without metadata, a move plans no file moves.
    EXPECT_EQ(task->planMove((dir / "elsewhere").string())->size(), 0u);
}

}  // namespace
}  // namespace quarn::bt
