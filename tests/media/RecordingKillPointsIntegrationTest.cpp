// A recording killed (SIGKILL) at the calls where a crash leaves the most
// behind, then run again by the same command: the rerun ends with one
// output, the right one, and nothing of the killed run is left beside it or
// in the state directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/Database.h"
#include "support/LoopDisk.h"
#include "support/MediaFixtures.h"
#include "support/Nginx.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

namespace quarn::media {
namespace {

namespace fs = std::filesystem;

constexpr const char* kKillPointsGid = "00000000000000b5";
const std::string kLinkedKey(32, 'k');

std::vector<std::string> namesIn(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class RecordingKillPointsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (test::mediaFixtures().empty()) GTEST_SKIP() << "needs ffmpeg (Debian package ffmpeg)";
        fs::copy(test::mediaFixtures() / "rec_ts", nginx.root() / "show", fs::copy_options::recursive);
    }

    std::vector<std::string> command(const fs::path& state, std::optional<std::string> gid) const {
        std::vector<std::string> args = {"--no-conf",
                                         "--dir=" + (dir / "out").string(),
                                         "--state-dir=" + state.string(),
                                         "--console-log-level=info",
                                         "--summary-interval=0",
                                         "--out=show.mp4"};
        if (gid) args.push_back("--gid=" + *gid);
        args.push_back(nginx.url("/show/master.m3u8"));
        return args;
    }

    test::ProgramResult run(const std::vector<std::string>& args, const char* killAt = nullptr) const {
        test::ProgramRun how = test::runInside(dir.path());
        if (killAt) how.env.emplace_back("TOVRELL_KILL_AT", killAt);
        return test::runProgram(TOVRELL_BINARY, args, how);
    }

    std::size_t segmentRequests() const {
        std::size_t n = 0;
        for (const auto& request : nginx.requests()) n += request.uri.ends_with(".ts");
        return n;
    }

    // Rows of any download left in the media database.
    static std::int64_t mediaRows(const fs::path& state) {
        const fs::path file = state / "media" / "state.db";
        if (!fs::exists(file)) return 0;
        db::Database database(file.string(), db::Database::ReadOnly{});
        std::int64_t rows = 0;
        for (const char* table : {"media_tasks", "media_segments", "media_identity", "media_manifests",
                                  "media_tracks", "media_selections", "media_publication"}) {
            db::Statement count(database, std::string("SELECT count(*) FROM ") + table);
            if (count.step()) rows += count.columnInt64(0);
        }
        return rows;
    }

    test::TempDir dir;
    test::Nginx nginx;
};

TEST_F(RecordingKillPointsTest, AKillAtAnyCallThenTheSameCommandLeavesOneOutputAndNothingElse) {
    // What a run that is not killed publishes.
    const fs::path out = dir / "out";
    auto clean = run(command(dir / "clean-state", std::nullopt));
    ASSERT_EQ(clean.status, 0) << clean.err << clean.out;
    fs::rename(out / "show.mp4", dir / "reference.mp4");
    const std::string reference = test::readFile(dir / "reference.mp4");

    struct Case {
        const char* point;
        // Whether the killed run had published its output: the rerun then fetches nothing.
        bool published;
    };
    const Case cases[] = {
        {"media-identity-key", false},  // a fresh state directory's key file is being written
        {"media-task-folder", false},   // the recording's cache folder was just made
        {"media-cache-write", false},   // the first file made in the recording's cache folder
        {"media-staging-mark", false},  // the staging file beside the output is being made
        {"media-cache-removal", true},  // the output is published, its cache not yet removed
    };
    for (const auto& c : cases)
        for (const bool withGid : {false, true}) {
            SCOPED_TRACE(std::string(c.point) + (withGid ? " with --gid" : " without --gid"));
            const fs::path state = dir / (std::string("state-") + c.point + (withGid ? "-gid" : ""));
            fs::remove_all(out);
            const auto same =
                command(state, withGid ? std::optional<std::string>(kKillPointsGid) : std::nullopt);

            auto killed = run(same, c.point);
            ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.err << killed.out;
            const std::size_t fetched = segmentRequests();

            auto again = run(same);
            ASSERT_EQ(again.status, 0) << again.err << again.out;
            EXPECT_EQ(namesIn(out), std::vector<std::string>{"show.mp4"});
            EXPECT_TRUE(test::readFile(out / "show.mp4") == reference)
                << "the output differs from a clean run's";
            EXPECT_EQ(namesIn(state / "media" / "tasks"), std::vector<std::string>{});
            EXPECT_EQ(mediaRows(state), 0);
            for (const auto& name : namesIn(state / "media")) EXPECT_FALSE(name.ends_with(".new")) << name;
            EXPECT_EQ(fs::file_size(state / "media" / "identity.key"), 32u);
            if (c.published) {
                EXPECT_EQ(segmentRequests(), fetched) << "recorded again";
            }
        }
}

// The media key file is the program's own state: one that a kill or a power
// cut left empty, as an earlier version could, is replaced and the recording
// made; one that cannot be read fails the recording as a file error that
// names it, not as a network one. A link to a key of the user's own is
// read as it stands; one to another user's file, to nothing or to a short
// file fails and is left as it is.
TEST_F(RecordingKillPointsTest, AnEmptyKeyFileIsReplacedAndAnUnreadableOneIsAFileError) {
    struct Case {
        const char* name;
        void (*leave)(const fs::path& key);
        int status;
    };
    const Case cases[] = {
        {"empty", [](const fs::path& key) { test::writeFile(key, ""); }, 0},
        {"short", [](const fs::path& key) { test::writeFile(key, std::string(12, 'k')); }, 0},
        {"a folder", [](const fs::path& key) { fs::create_directory(key); }, 17},
        // A key kept elsewhere and linked in by the user.
        {"a link to a key of the user's own",
         [](const fs::path& key) {
             test::writeFile(key.parent_path().parent_path() / "own.key", kLinkedKey);
             fs::create_symlink("../own.key", key);
         },
         0},
        {"a link to another user's file",
         [](const fs::path& key) {
             const fs::path other = key.parent_path().parent_path() / "other.key";
             test::writeFile(other, kLinkedKey);
             // Run as root, the file is given away; otherwise a file of root's is linked.
             fs::create_symlink(::geteuid() == 0 && ::chown(other.c_str(), 65534, 65534) == 0
                                    ? other
                                    : fs::path("/etc/passwd"),
                                key);
         },
         17},
        {"a link to nothing",
         [](const fs::path& key) { fs::create_symlink("../missing.key", key); }, 17},
        {"a link to a short file of the user's own",
         [](const fs::path& key) {
             test::writeFile(key.parent_path().parent_path() / "short.key", "k");
             fs::create_symlink("../short.key", key);
         },
         17},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path state = dir / (std::string("state-") + c.name);
        const fs::path key = state / "media" / "identity.key";
        fs::remove_all(dir / "out");
        fs::create_directories(state / "media");
        fs::permissions(state, fs::perms::owner_all, fs::perm_options::replace);
        fs::permissions(state / "media", fs::perms::owner_all, fs::perm_options::replace);
        c.leave(key);
        auto again = run(command(state, std::nullopt));
        EXPECT_EQ(again.status, c.status) << again.err << again.out;
        if (c.status == 0) {
            EXPECT_EQ(namesIn(dir / "out"), std::vector<std::string>{"show.mp4"});
            EXPECT_EQ(fs::file_size(key), 32u);
            if (fs::is_symlink(key)) {
                EXPECT_EQ(test::readFile(key), kLinkedKey) << "the linked key was replaced";
            }
        } else {
            EXPECT_NE((again.out + again.err).find(key.string()), std::string::npos)
                << again.err << again.out;
            EXPECT_TRUE(fs::is_symlink(key) || fs::is_directory(key)) << "the key file was replaced";
        }
    }
}

// Another run starting beside the same command looks at the folder a kill
// left (whether it is left empty for good, or the rest of an interrupted
// recording of the same output), holding it as long as it looks. The same
// command waits for it rather than taking it for a run that records, and
// ends with the one right output.
TEST_F(RecordingKillPointsTest, TheSameCommandWaitsWhileAnotherRunLooksAtTheFolderAKillLeft) {
    const fs::path out = dir / "out";
    auto clean = run(command(dir / "clean-state", std::nullopt));
    ASSERT_EQ(clean.status, 0) << clean.err << clean.out;
    fs::rename(out / "show.mp4", dir / "reference.mp4");
    const std::string reference = test::readFile(dir / "reference.mp4");
    for (const char* point : {"media-task-folder", "media-cache-write"}) {
        SCOPED_TRACE(point);
        const fs::path state = dir / (std::string("state-") + point);
        const fs::path log = dir / (std::string(point) + ".log");
        fs::remove_all(out);
        auto same = command(state, std::string(kKillPointsGid));
        auto killed = run(same, point);
        ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.err << killed.out;
        const fs::path folder = state / "media" / "tasks" / kKillPointsGid;
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << folder;
        // As the other run holds it while it looks.
        ASSERT_EQ(::flock(fd, LOCK_SH | LOCK_NB), 0);

        same.insert(same.end() - 1, {"--log=" + log.string(), "--log-level=debug"});
        test::RunningProgram again(TOVRELL_BINARY, same, test::runInside(dir.path()));
        const bool waited = test::waitFor(
            [&] {
                return again.ended() || test::readFile(log).find("another run is looking at this recording's "
                                                                 "folder") != std::string::npos;
            },
            std::chrono::seconds(60));
        ::close(fd);
        const auto result = again.wait();
        EXPECT_TRUE(waited);
        ASSERT_EQ(result.status, 0) << result.err << result.out;
        EXPECT_EQ(namesIn(out), std::vector<std::string>{"show.mp4"});
        EXPECT_TRUE(test::readFile(out / "show.mp4") == reference) << "the output differs from a clean run's";
        EXPECT_EQ(namesIn(state / "media" / "tasks"), std::vector<std::string>{});
        EXPECT_EQ(mediaRows(state), 0);
    }
}

// Killed once its output was published, the recording is known by the file
// it published, not by its name: a copy put there in its place, even with
// the same bytes and times, is someone else's file and is left as it is.
TEST_F(RecordingKillPointsTest, ACopyInPlaceOfThePublishedOutputIsNotTakenForIt) {
    const fs::path out = dir / "out";
    const fs::path state = dir / "state";
    const auto same = command(state, std::nullopt);
    auto killed = run(same, "media-cache-removal");
    ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.err << killed.out;
    const std::string published = test::readFile(out / "show.mp4");
    fs::copy_file(out / "show.mp4", dir / "copy.mp4");
    fs::last_write_time(dir / "copy.mp4", fs::last_write_time(out / "show.mp4"));
    fs::rename(dir / "copy.mp4", out / "show.mp4");
    struct stat before {};
    ASSERT_EQ(::stat((out / "show.mp4").c_str(), &before), 0);

    auto again = run(same);
    ASSERT_EQ(again.status, 0) << again.err << again.out;
    EXPECT_EQ(namesIn(out), (std::vector<std::string>{"show.1.mp4", "show.mp4"}));
    struct stat after {};
    ASSERT_EQ(::stat((out / "show.mp4").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_TRUE(test::readFile(out / "show.mp4") == published);
    EXPECT_TRUE(test::readFile(out / "show.1.mp4") == published) << "the recording made again differs";
    EXPECT_EQ(namesIn(state / "media" / "tasks"), std::vector<std::string>{});
    EXPECT_EQ(mediaRows(state), 0);
}

// The name asked for was a user's file when the killed run began, so it
// published under the next free one: the same command knows that one as
// the recording's and leaves the user's file alone.
TEST_F(RecordingKillPointsTest, AKilledRunPublishedUnderTheNextFreeNameIsFinishedUnderIt) {
    const fs::path out = dir / "out";
    const fs::path state = dir / "state";
    fs::create_directories(out);
    test::writeFile(out / "show.mp4", "a user's own file");
    const auto same = command(state, std::nullopt);
    auto killed = run(same, "media-cache-removal");
    ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.err << killed.out;
    ASSERT_EQ(namesIn(out), (std::vector<std::string>{"show.1.mp4", "show.mp4"}));
    const std::string published = test::readFile(out / "show.1.mp4");
    const std::size_t fetched = segmentRequests();

    auto again = run(same);
    ASSERT_EQ(again.status, 0) << again.err << again.out;
    EXPECT_NE(again.out.find("show.1.mp4"), std::string::npos) << again.out;
    EXPECT_EQ(namesIn(out), (std::vector<std::string>{"show.1.mp4", "show.mp4"}));
    EXPECT_EQ(test::readFile(out / "show.mp4"), "a user's own file");
    EXPECT_TRUE(test::readFile(out / "show.1.mp4") == published);
    EXPECT_EQ(segmentRequests(), fetched) << "recorded again";
    EXPECT_EQ(namesIn(state / "media" / "tasks"), std::vector<std::string>{});
    EXPECT_EQ(mediaRows(state), 0);
}

// A recording whose output is remuxed while its segments arrive, killed
// while it writes that output's staging file beside the output's name.
class KilledWhileStagingTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (test::mediaFixtures().empty()) GTEST_SKIP() << "needs ffmpeg (Debian package ffmpeg)";
        fs::copy(test::mediaFixtures() / "rec_live", nginx.root() / "rec_live", fs::copy_options::recursive);
    }

    std::vector<std::string> command(bool gid) const {
        std::vector<std::string> args = {"--no-conf", "--dir=" + (dir / "out").string(),
                                         "--state-dir=" + (dir / "state").string(), "--summary-interval=0"};
        if (gid) args.push_back(std::string("--gid=") + kKillPointsGid);
        args.push_back(nginx.url("/rec_live/all.m3u8"));
        return args;
    }

    // The staging file the killed run left.
    fs::path killWhileStaging(bool gid) const {
        test::RunningProgram program(TOVRELL_BINARY, command(gid), test::runInside(dir.path()));
        fs::path staging;
        EXPECT_TRUE(test::waitFor(
            [&] {
                for (const auto& name : namesIn(dir / "out"))
                    if (name.ends_with(".media-partial")) staging = dir / "out" / name;
                return !staging.empty();
            },
            std::chrono::seconds(60)));
        program.signal(SIGKILL);
        program.wait();
        return staging;
    }

    test::TempDir dir;
    // Slow enough that the run is still fetching when it is killed.
    test::Nginx nginx{test::NginxConfig{.limitRate = "40k"}};
};

// The staging file is the recording's own only while it is the very file
// the recording made: a file of the user's at its name is kept, even one
// that took the deleted staging file's inode number, which only a birth
// time tells apart. The recording is published all the same, under the
// name asked for when the killed run's recording is started afresh, or
// the next free one when it goes on under its GID.
TEST_F(KilledWhileStagingTest, TheSameCommandRewritesOnlyTheStagingFileItMade) {
    const std::string users = "the user's own notes, kept under this name\n";
    struct Case {
        const char* name;
        std::vector<std::string> mkfs;
        bool gid;       // both runs name the recording's GID
        bool replaced;  // the staging file deleted and a file of the user's made at its name
        const char* output;
    } cases[] = {
        {"left as it was, ext4", {}, false, false, "all.mp4"},
        {"left as it was, ext4 without birth times", {"-I", "128"}, false, false, "all.mp4"},
        {"left as it was, with its GID, ext4", {}, true, false, "all.mp4"},
        {"a file of the user's on its inode number, ext4", {}, false, true, "all.mp4"},
        {"a file of the user's on its inode number, with its GID, ext4", {}, true, true, "all.1.mp4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir / "state");
        const fs::path image = dir / (std::string("disk-") + std::to_string(&c - cases) + ".img");
        test::LoopDisk disk(image, dir / "out", c.mkfs, "", "64M");
        if (!disk.refused().empty()) GTEST_SKIP() << disk.refused();
        const fs::path staging = killWhileStaging(c.gid);
        ASSERT_FALSE(staging.empty());
        std::vector<std::string> left = {c.output, "lost+found"};
        if (c.replaced) {
            struct stat was {};
            ASSERT_EQ(::stat(staging.c_str(), &was), 0);
            fs::remove(staging);
            test::writeFile(staging, users);
            struct stat now {};
            ASSERT_EQ(::stat(staging.c_str(), &now), 0);
            ASSERT_EQ(now.st_ino, was.st_ino) << "the file system gave the new file another inode number";
            left.push_back(staging.filename().string());
            std::sort(left.begin(), left.end());
        }
        auto again = test::runProgram(TOVRELL_BINARY, command(c.gid), test::runInside(dir.path()));
        EXPECT_EQ(again.status, 0) << again.out << again.err;
        EXPECT_EQ(namesIn(dir / "out"), left) << again.out << again.err;
        if (c.replaced) EXPECT_EQ(test::readFile(staging), users);
        std::error_code ec;
        const auto published = fs::file_size(dir / "out" / c.output, ec);
        EXPECT_TRUE(!ec && published > 1000000u) << c.output;
    }
}

}  // namespace
}  // namespace quarn::media
