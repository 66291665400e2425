/*
 * Runs real shell scripts as hook commands to check that installHooks ties each on-download option
 * to its event. It also checks that each command gets the task's gid, file count and first file
 * path, and that the option is read again at every event. The commands run apart from the test, so
 * their results are read by polling a log that the scripts append to.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "core/Engine.h"
#include "core/Hooks.h"
#include "core/Options.h"
#include "support/FakeTask.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using test::FakeTask;
using test::readFile;
using test::TempDir;
using test::waitFor;
using test::writeFile;

// One script per hook option; each appends "<script name>|<gid>|<count>|<path>"
// to a shared log in one write.
class HooksTest : public ::testing::Test {
protected:
    fs::path script(const std::string& name) {
        auto path = dir / name;
        // The script's base name and three arguments go out in one printf, appended to log beside
        // the script, so runs that happen together still add whole lines.
        writeFile(
            path,
            "#!/bin/sh\nprintf '%s|%s|%s|%s\\n' \"${0##*/}\" \"$1\" \"$2\" \"$3\" >> \"${0%/*}/log\"\n");
        // owner_all includes the execute bit, so the file can run as a command.
        fs::permissions(path, fs::perms::owner_all);
        return path;
    }
    std::vector<std::string> logLines(std::size_t count) {
        std::vector<std::string> lines;
        // Polls until at least count lines exist, then sorts them so the comparison does not
        // depend on which command finishes first.
        EXPECT_TRUE(waitFor([&] {
            std::istringstream in(readFile(dir / "log"));
            lines.clear();
            for (std::string line; std::getline(in, line);) lines.push_back(line);
            return lines.size() >= count;
        }));
        std::sort(lines.begin(), lines.end());
        return lines;
    }

    TempDir dir;
    Engine engine{std::make_shared<Options>()};
};

TEST_F(HooksTest, EveryEventRunsItsCommandAndEndingsAlsoRunTheStopCommand) {
    for (const char* option : {"on-download-start", "on-download-pause", "on-download-stop",
                               "on-download-complete", "on-download-error", "on-bt-download-complete"})
        engine.options()->set(option, script(option).string());
    installHooks(engine);
    auto task = FakeTask::make(engine);
    Task::FileEntry first;
    // The directory name holds ; and $( ), so the expected line shows the path reaching the script
    // as one literal argument.
    first.path = (dir / "My Files;$(touch pwned)" / "a b.bin").string();
    task->fileList = {first, {}};

    for (Event event : {Event::DownloadStart, Event::DownloadPause, Event::DownloadStop,
                        Event::DownloadComplete, Event::DownloadError, Event::BtDownloadComplete})
        engine.emit(event, *task);

    // The arguments are the sixteen-digit gid, the count 2 (the empty second entry included) and
    // the first file's path.
    std::string args = "|" + formatGid(task->gid) + "|2|" + first.path;
    // on-download-stop appears three times: for its own event and again for complete and error.
    // The BitTorrent completion does not run it.
    std::vector<std::string> expected = {
        "on-bt-download-complete" + args, "on-download-complete" + args, "on-download-error" + args,
        "on-download-pause" + args,       "on-download-start" + args,    "on-download-stop" + args,
        "on-download-stop" + args,        "on-download-stop" + args,
    };
    EXPECT_EQ(logLines(expected.size()), expected);
}

TEST_F(HooksTest, TaskWithoutFilesPassesZeroAndAnEmptyPath) {
    engine.options()->set("on-download-start", script("start").string());
    installHooks(engine);
    auto task = FakeTask::make(engine);
    engine.emit(Event::DownloadStart, *task);
    // A task with no files gives a count of 0 and an empty third argument.
    EXPECT_EQ(logLines(1), std::vector<std::string>{"start|" + formatGid(task->gid) + "|0|"});
}

TEST_F(HooksTest, CommandIsReadAtEveryEvent) {
    installHooks(engine);
    auto task = FakeTask::make(engine);
    engine.emit(Event::DownloadStart, *task);  // no command set yet
    engine.options()->set("on-download-start", script("later").string());
    engine.emit(Event::DownloadStart, *task);
    // Only the second event ran a command, so the option is looked up at each event rather than
    // when installHooks runs.
    EXPECT_EQ(logLines(1), std::vector<std::string>{"later|" + formatGid(task->gid) + "|0|"});
}

TEST_F(HooksTest, MissingCommandIsLoggedAndDoesNotStopTheOthers) {
    test::LogCapture log(log::Level::Warn);
    engine.options()->set("on-download-complete", (dir / "missing").string());
    engine.options()->set("on-download-stop", script("stop").string());
    installHooks(engine);
    auto task = FakeTask::make(engine);
    engine.emit(Event::DownloadComplete, *task);
    // The missing complete command is logged as a warning, and the stop command still runs for the
    // same event.
    EXPECT_EQ(logLines(1), std::vector<std::string>{"stop|" + formatGid(task->gid) + "|0|"});
    EXPECT_EQ(log.messages(), std::vector<std::string>{"Could not run on-download-complete command " +
                                                       (dir / "missing").string()});
}

}  // namespace
}  // namespace quarn
