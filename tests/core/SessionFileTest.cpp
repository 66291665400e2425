#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/Engine.h"
#include "core/InputFile.h"
#include "core/Options.h"
#include "core/SessionFile.h"
#include "support/FakeTask.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using test::FakeTask;
using test::readFile;
using test::TempDir;
using test::writeFile;

class SessionFileTest : public ::testing::Test {
protected:
    std::shared_ptr<FakeTask> task(TaskState state, const OptionPairs& options = {}) {
        auto t = FakeTask::make(engine, options);
        t->state = state;
        t->sourceUris = {"http://127.0.0.1/a", "http://127.0.0.2/a"};
        return t;
    }
    static std::string header(const Task& t, bool paused = false) {
        return "http://127.0.0.1/a\thttp://127.0.0.2/a\n gid=" + formatGid(t.gid) + "\n" +
               (paused ? " pause=true\n" : "");
    }

    Engine engine{std::make_shared<Options>()};
};

TEST_F(SessionFileTest, PausedTaskWithOwnOptionsAndAList) {
    auto t = task(TaskState::paused, {{"header", "A: 1"}, {"dir", "/d"}, {"header", "B: 2"}});
    EXPECT_EQ(formatSession({t}), header(*t, true) + " dir=/d\n header=A: 1\n header=B: 2\n");
}

TEST_F(SessionFileTest, WhichTasksAreWritten) {
    struct Case {
        const char* name;
        TaskState state;
        OptionPairs options;
        ErrorCode code;
        bool written;
    };
    const Case cases[] = {
        {"waiting", TaskState::waiting, {}, ErrorCode::None, true},
        {"active", TaskState::active, {}, ErrorCode::None, true},
        {"complete", TaskState::complete, {}, ErrorCode::None, false},
        {"complete, force-save", TaskState::complete, {{"force-save", "true"}}, ErrorCode::None, true},
        {"failed", TaskState::error, {}, ErrorCode::NetworkProblem, true},
        {"not found", TaskState::error, {}, ErrorCode::NotFound, true},
        {"not found, save-not-found false",
         TaskState::error,
         {{"save-not-found", "false"}},
         ErrorCode::NotFound,
         false},
        {"removed", TaskState::removed, {{"force-save", "true"}}, ErrorCode::Removed, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto t = task(c.state, c.options);
        t->errorCode = c.code;
        std::string own;
        for (const auto& [name, value] : c.options) own += " " + name + "=" + value + "\n";
        EXPECT_EQ(formatSession({t}), c.written ? header(*t) + own : "");
    }
}

TEST_F(SessionFileTest, GlobalValuesDecideWhenTheTaskSetsNone) {
    engine.options()->set("force-save", "true");
    auto t = task(TaskState::complete);
    EXPECT_EQ(formatSession({t}), header(*t));
}

TEST_F(SessionFileTest, FollowedTasksAndTasksWithoutUrisAreSkipped) {
    auto followed = task(TaskState::waiting);
    followed->followedBy.push_back(0x1234);
    auto noUris = task(TaskState::waiting);
    noUris->sourceUris.clear();
    auto kept = task(TaskState::waiting);
    EXPECT_EQ(formatSession({followed, noUris, kept}), header(*kept));
}

TEST_F(SessionFileTest, RoundTripThroughTheInputFileReader) {
    TempDir dir;
    auto path = (dir / "session.txt").string();
    auto paused = task(TaskState::paused, {{"dir", "/x y"}, {"header", "A: 1"}, {"header", "B: 2"}});
    auto waiting = task(TaskState::waiting, {{"out", "a=b.bin"}});
    ASSERT_TRUE(writeFileAtomic(path, formatSession({paused, waiting})));

    auto entries = parseInputFile(readFile(path));
    ASSERT_EQ(entries.size(), 2u);
    std::vector<std::string> uris = {"http://127.0.0.1/a", "http://127.0.0.2/a"};
    EXPECT_EQ(entries[0].uris, uris);
    EXPECT_EQ(entries[0].options, (OptionPairs{{"gid", formatGid(paused->gid)},
                                               {"pause", "true"},
                                               {"dir", "/x y"},
                                               {"header", "A: 1"},
                                               {"header", "B: 2"}}));
    EXPECT_EQ(entries[1].uris, uris);
    EXPECT_EQ(entries[1].options, (OptionPairs{{"gid", formatGid(waiting->gid)}, {"out", "a=b.bin"}}));
}

TEST_F(SessionFileTest, NoUriCanSplitItsEntry) {
    auto t = task(TaskState::paused, {{"dir", "/d"}});
    t->sourceUris = {"http://h/a\n dir=/elsewhere", "http://h/b\tc", " http://h/c\r", "#http://h/d"};
    auto entries = parseInputFile(formatSession({t}));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].uris, (std::vector<std::string>{"http://h/a%0A dir=/elsewhere", "http://h/b%09c",
                                                         "%20http://h/c%0D", "%23http://h/d"}));
    EXPECT_EQ(entries[0].options,
              (OptionPairs{{"gid", formatGid(t->gid)}, {"pause", "true"}, {"dir", "/d"}}));
}

TEST_F(SessionFileTest, EngineWritesItsTasksOrReportsTheFailure) {
    TempDir dir;
    auto path = dir / "session.txt";
    engine.options()->set("save-session", path.string());
    auto queued = FakeTask::make(engine);
    engine.addTask(queued);
    ASSERT_TRUE(engine.saveSession());
    EXPECT_EQ(readFile(path), formatSession({queued}));

    test::LogCapture log;
    engine.options()->set("save-session", (dir / "missing" / "session.txt").string());
    EXPECT_FALSE(engine.saveSession());
    EXPECT_EQ(log.messages(), std::vector<std::string>{"Could not write the session file " +
                                                       (dir / "missing/session.txt").string()});
}

mode_t modeOf(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

TEST(WriteFileAtomicTest, ReplacesTheTargetWithAPrivateFile) {
    TempDir dir;
    auto target = dir / "session.txt";
    writeFile(target, "old contents that are longer\n");
    ::chmod(target.c_str(), 0644);
    // A temporary file left behind by an earlier run, open to everyone.
    writeFile(dir / "session.txt.tmp", "stale");
    ::chmod((dir / "session.txt.tmp").c_str(), 0666);

    ASSERT_TRUE(writeFileAtomic(target.string(), "new\n"));
    EXPECT_EQ(readFile(target), "new\n");
    EXPECT_EQ(modeOf(target), 0600u);
    EXPECT_FALSE(fs::exists(dir / "session.txt.tmp"));

    auto fresh = dir / "fresh.txt";
    ASSERT_TRUE(writeFileAtomic(fresh.string(), ""));
    EXPECT_EQ(modeOf(fresh), 0600u);
}

// Whatever someone left at the temporary name is not written through; a
// path a caller named keeps a link at its final name as it is.
TEST(WriteFileAtomicTest, NeverWritesThroughALink) {
    TempDir dir;
    writeFile(dir / "victim", "VICTIM");
    fs::create_symlink(dir / "victim", dir / "session.txt.tmp");
    ASSERT_TRUE(writeFileAtomic((dir / "session.txt").string(), "new\n"));
    EXPECT_EQ(readFile(dir / "session.txt"), "new\n");
    EXPECT_FALSE(fs::is_symlink(dir / "session.txt"));
    fs::create_symlink(dir / "victim", dir / "named.txt");
    EXPECT_FALSE(writeFileAtomic((dir / "named.txt").string(), "new\n", true));
    EXPECT_TRUE(fs::is_symlink(dir / "named.txt"));
    EXPECT_FALSE(fs::exists(dir / "named.txt.tmp"));
    EXPECT_EQ(readFile(dir / "victim"), "VICTIM");
}

TEST(WriteFileAtomicTest, ReportsFailure) {
    TempDir dir;
    fs::create_directory(dir / "taken");
    for (const auto& path : {dir / "missing" / "s.txt", dir / "taken"}) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(writeFileAtomic(path.string(), "x\n"));
    }
    EXPECT_TRUE(fs::is_directory(dir / "taken"));
}

}  // namespace
}  // namespace quarn
