#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "core/ConsoleReadout.h"
#include "core/Engine.h"
#include "core/Options.h"
#include "support/FakeTask.h"
#include "support/TempDir.h"

namespace quarn {
namespace {

using test::FakeTask;
using test::readFile;
using test::TempDir;

Task::FileEntry file(std::string path, std::int64_t length, std::int64_t completed, bool selected = true,
                     std::string uri = {}) {
    Task::FileEntry entry;
    entry.path = std::move(path);
    entry.length = length;
    entry.completedLength = completed;
    entry.selected = selected;
    if (!uri.empty()) entry.uris.push_back({uri, false, {}});
    return entry;
}

TEST(ConsoleReadoutTest, ProgressText) {
    struct Case {
        const char* name;
        std::int64_t total, completed, speed;
        const char* expected;
    };
    const Case cases[] = {
        {"running", 10485760, 1572864, 524288,
         "#00000000002089 1.5MiB/10.0MiB(15%) CN:3 DL:512.0KiB ETA:17s"},
        {"unknown length", 0, 4096, 100, "#00000000002089 4.0KiB CN:3 DL:100B"},
        {"length not yet known", -1, 0, 0, "#00000000002089 0B CN:3 DL:0B"},
        {"stalled", 1000, 10, 0, "#00000000002089 10B/1000B(1%) CN:3 DL:0B"},
        {"all data in", 1000, 1000, 50, "#00000000002089 1000B/1000B(100%) CN:3 DL:50B"},
    };
    Engine engine(std::make_shared<Options>());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeTask task(engine, 0x2089b0000000000a, std::make_shared<Options>(engine.options()));
        task.total = c.total;
        task.completed = c.completed;
        task.speed = c.speed;
        std::string expected = c.expected;
        expected.replace(1, 14, "2089b0");
        EXPECT_EQ(progressText(task), expected);
    }
}

// A download that has all its data and shares it says so, with the ratio it
// reached against its target and its upload speed, in place of DL and ETA.
TEST(ConsoleReadoutTest, SeedingIsShown) {
    struct Case {
        const char* name;
        const char* seedRatio;
        std::int64_t uploaded;
        bool seeding;
        const char* expected;
    };
    const Case cases[] = {
        {"seeding toward a ratio", "1.0", 4096, true,
         "#2089b0 10.0KiB/10.0KiB(100%) CN:3 SEED(0.4/1.0) UL:1.2MiB"},
        {"past its ratio", "2.0", 25600, true, "#2089b0 10.0KiB/10.0KiB(100%) CN:3 SEED(2.5/2.0) UL:1.2MiB"},
        {"no ratio target", "0.0", 4096, true, "#2089b0 10.0KiB/10.0KiB(100%) CN:3 SEED(0.4) UL:1.2MiB"},
        {"all data but not sharing", "1.0", 4096, false, "#2089b0 10.0KiB/10.0KiB(100%) CN:3 DL:0B"},
    };
    Engine engine(std::make_shared<Options>());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeTask task(engine, 0x2089b0000000000a, std::make_shared<Options>(engine.options()));
        task.options->set("seed-ratio", c.seedRatio);
        task.total = task.completed = 10240;
        task.speed = 0;
        task.allData = true;
        task.seeds = c.seeding;
        task.uploaded = c.uploaded;
        task.upSpeed = 1258291;
        EXPECT_EQ(progressText(task), c.expected);
    }
}

const std::string defaultHeading =
    "\nDownload Results:\ngid   |stat|avg speed  |path/URI\n"
    "======+====+===========+=======================================================\n";
const std::string fullHeading =
    "\nDownload Results:\ngid   |stat|avg speed  |  %|path/URI\n"
    "======+====+===========+===+===================================================\n";

std::vector<ResultRow> sampleRows() {
    return {
        {0xaaaaaa0000000001,
         TaskState::complete,
         2048,
         {file("/d/a.bin", 100, 100), file("", 0, 0, true, "http://127.0.0.1/b"),
          file("/d/skip", 5, 0, false), file("", 50, 25), file("/d/e", 10, 3)}},
        {0xbbbbbb0000000002, TaskState::error, 0, {}},
        {0xcccccc0000000003, TaskState::waiting, -1, {file("/d/w", 10, 0)}},
    };
}

TEST(ConsoleReadoutTest, ResultsTableDefault) {
    EXPECT_EQ(formatResults(sampleRows(), false),
              defaultHeading +
                  "aaaaaa|OK  |   2.0KiB/s|/d/a.bin (3more)\n"
                  "bbbbbb|ERR |       0B/s|n/a\n"
                  "cccccc|WAIT|        n/a|/d/w\n"
                  "\nStatus Legend:\n(OK):download completed.\n(ERR):error occurred.\n(WAIT):download "
                  "waiting, not started.\n");
}

TEST(ConsoleReadoutTest, ResultsTableFull) {
    auto rows = sampleRows();
    rows.push_back({0xdddddd0000000004, TaskState::removed, -1, {file("/d/r", 0, 0)}});
    EXPECT_EQ(formatResults(rows, true),
              fullHeading +
                  "aaaaaa|OK  |   2.0KiB/s|100|/d/a.bin\n"
                  "      |    |           |  -|http://127.0.0.1/b\n"
                  "      |    |           | 50|n/a\n"
                  "      |    |           | 30|/d/e\n"
                  "bbbbbb|ERR |       0B/s|  -|n/a\n"
                  "cccccc|WAIT|        n/a|  0|/d/w\n"
                  "dddddd|RM  |        n/a|  -|/d/r\n"
                  "\nStatus Legend:\n(OK):download completed.\n(ERR):error occurred.\n"
                  "(WAIT):download waiting, not started.\n(RM):download removed.\n");
}

TEST(ConsoleReadoutTest, ResultsTableHidesCredentialsOfAUri) {
    std::vector<ResultRow> rows{{0xeeeeee0000000005,
                                 TaskState::error,
                                 0,
                                 {file("", 0, 0, true, "http://user:pw@127.0.0.1:1/x?tok=1")}}};
    std::string table = formatResults(rows, false);
    EXPECT_NE(table.find("|http://127.0.0.1:1/x\n"), std::string::npos) << table;
    EXPECT_EQ(table.find("pw"), std::string::npos) << table;
    EXPECT_EQ(table.find("tok"), std::string::npos) << table;
}

TEST(ConsoleReadoutTest, UnfinishedDownloadsSayWhy) {
    struct Case {
        TaskState state;
        bool ran;
        const char* word;
        const char* legend;
    };
    const Case cases[] = {
        {TaskState::paused, true, "PAUS", "(PAUS):download paused, not finished."},
        {TaskState::paused, false, "PAUS", "(PAUS):download paused, not finished."},
        {TaskState::waiting, true, "INTR", "(INTR):download interrupted, not finished."},
        {TaskState::waiting, false, "WAIT", "(WAIT):download waiting, not started."},
        {TaskState::active, true, "INPR", "(INPR):download in-progress."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        ResultRow row{0x0000010000000000, c.state, -1, {}, c.ran};
        EXPECT_EQ(formatResults({row}, false), defaultHeading +
                                                   fmt::format("000001|{:<4}|        n/a|n/a\n", c.word) +
                                                   "\nStatus Legend:\n" + c.legend + "\n");
    }
}

// A download whose data is all in is done, whether or not the run ended while
// it was still seeding toward its target.
TEST(ConsoleReadoutTest, ADownloadWithAllItsDataIsOk) {
    struct Case {
        TaskState state;
        bool ran;
        const char* word;
    };
    const Case cases[] = {
        {TaskState::waiting, true, "OK"}, {TaskState::waiting, false, "OK"}, {TaskState::paused, true, "OK"},
        {TaskState::active, true, "OK"},  {TaskState::complete, true, "OK"}, {TaskState::error, true, "ERR"},
        {TaskState::removed, true, "RM"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(stateName(c.state));
        ResultRow row{0x0000010000000000, c.state, 2048, {}, c.ran, true};
        std::string table = formatResults({row}, false);
        EXPECT_NE(table.find(fmt::format("000001|{:<4}|   2.0KiB/s|n/a\n", c.word)), std::string::npos)
            << table;
    }
}

TEST(ConsoleReadoutTest, AverageSpeedIsOverTheTimeADownloadWasActive) {
    using std::chrono::milliseconds;
    struct Case {
        const char* name;
        std::int64_t received;
        std::chrono::nanoseconds activeTime;
        std::int64_t speed;
    };
    const Case cases[] = {
        {"steady", 2 * 1048576 * 10, milliseconds(10000), 2 * 1048576},
        {"short", 1000, milliseconds(500), 2000},
        {"nothing received", 0, milliseconds(3000), -1},
        {"under a millisecond counts as one", 5, std::chrono::nanoseconds(10), 5000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(averageSpeed(c.received, c.activeTime), c.speed);
    }
}

TEST(ConsoleReadoutTest, LogLinesNeverJoinTheProgressLine) {
    TempDir dir;
    struct Case {
        const char* name;
        bool terminal;
        std::string expected;
    };
    const Case cases[] = {
        {"terminal", true, "\r[long line]\r[short]    \r\x1b[Klog\n\r[next]\n"},
        {"pipe", false, "[long line]\n[short]\nlog\n[next]\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::FILE* out = std::fopen((dir / c.name).c_str(), "w");
        {
            ConsoleLine line(out, c.terminal);
            line.draw("[long line]");
            line.draw("[short]");
            line.printAbove([&] { std::fputs("log\n", out); });
            line.printAbove([&] { std::fputs("", out); });  // nothing left to wipe
            line.draw("[next]");
            line.end();
            line.end();
        }
        std::fclose(out);
        EXPECT_EQ(readFile(dir / c.name), c.expected);
    }
}

TEST(ConsoleReadoutTest, LegendListsOnlyStatusesThatOccurred) {
    EXPECT_EQ(formatResults({{0x0000010000000000, TaskState::removed, -1, {}}}, false),
              defaultHeading + "000001|RM  |        n/a|n/a\n\nStatus Legend:\n(RM):download removed.\n");
}

// A readout writing into a file, driven by an engine whose tasks the test sets.
class ReadoutFixture : public ::testing::Test {
protected:
    ReadoutFixture() { engine.options()->set("summary-interval", "0"); }
    ~ReadoutFixture() override {
        if (out) std::fclose(out);
    }

    std::shared_ptr<FakeTask> startTask(std::int64_t completed) {
        auto task = FakeTask::make(engine);
        task->completed = completed;
        task->speed = 0;
        engine.startTask(task);
        return task;
    }
    std::string line(const Task& task, int others) {
        return "[" + progressText(task) + "]" + (others ? "(+" + std::to_string(others) + ")" : "");
    }
    std::string written() {
        std::fflush(out);
        return readFile(dir / "out");
    }

    TempDir dir;
    std::FILE* out = std::fopen((dir / "out").c_str(), "w");
    ConsoleLine pipe{out, false};
    ConsoleLine terminal{out, true};
    Engine engine{std::make_shared<Options>()};
};

TEST_F(ReadoutFixture, PipeGetsOneLinePerTickAndNoExtraLineFeed) {
    engine.options()->set("download-result", "hide");
    auto first = startTask(40);
    startTask(10);
    startTask(10);
    ConsoleReadout readout(engine, pipe);
    readout.start();
    readout.stop();
    EXPECT_EQ(written(), line(*first, 2) + "\n");
}

TEST_F(ReadoutFixture, TerminalRedrawsInPlaceAndPadsAShorterLine) {
    engine.options()->set("download-result", "hide");
    auto task = startTask(1572864);
    task->total = 10485760;
    ConsoleReadout readout(engine, terminal);
    readout.start();
    std::string longer = line(*task, 0);
    task->completed = 5;
    std::string shorter = line(*task, 0);
    ASSERT_LT(shorter.size(), longer.size());
    // The next tick comes from the readout's timer.
    for (auto text = written(); std::count(text.begin(), text.end(), '\r') < 2; text = written())
        ASSERT_EQ(engine.io().run_one_for(std::chrono::seconds(20)), 1u);
    readout.stop();
    EXPECT_EQ(written(),
              "\r" + longer + "\r" + shorter + std::string(longer.size() - shorter.size(), ' ') + "\n");
}

TEST_F(ReadoutFixture, SummaryListsEveryActiveTaskAndItsFiles) {
    engine.options()->set("summary-interval", "1");
    engine.options()->set("show-console-readout", "false");
    engine.options()->set("download-result", "hide");
    auto first = startTask(40);
    first->fileList = {file("/d/one", 100, 40), file("", 0, 0)};
    auto second = startTask(10);
    ConsoleReadout readout(engine, terminal);
    readout.start();
    readout.stop();
    EXPECT_EQ(written(), "\n *** Download Progress Summary ***\n[" + progressText(*first) +
                             "]\nFILE: /d/one\n[" + progressText(*second) + "]\n");
}

TEST_F(ReadoutFixture, QuietPrintsNothing) {
    engine.options()->set("quiet", "true");
    engine.options()->set("summary-interval", "1");
    startTask(40);
    ConsoleReadout readout(engine, terminal);
    readout.start();
    readout.stop();
    EXPECT_EQ(written(), "");
}

TEST_F(ReadoutFixture, RunsAreTimedFromTheirEventsAndCountOnlyWhatTheyReceived) {
    engine.options()->set("show-console-readout", "false");
    ConsoleReadout readout(engine, pipe);
    auto received = startTask(1000);  // bytes of an earlier run
    received->completed = 1500;
    received->fileList = {file("/d/got", 0, 0)};
    engine.finishTask(received, TaskState::complete);
    auto idle = startTask(1000);
    idle->fileList = {file("/d/idle", 0, 0)};
    engine.finishTask(idle, TaskState::error);
    auto interrupted = startTask(0);
    interrupted->fileList = {file("/d/cut", 0, 0)};
    readout.start();
    readout.stop();
    std::string table = written();
    EXPECT_EQ(table.find("|OK  |        n/a|/d/got"), std::string::npos) << table;
    EXPECT_NE(table.find("|ERR |        n/a|/d/idle"), std::string::npos) << table;
    EXPECT_NE(table.find("|INPR|        n/a|/d/cut"), std::string::npos) << table;
}

// Bytes a download finds on disk after it started (resume data loaded, a
// torrent's check) are not received: only what came over the network counts.
TEST_F(ReadoutFixture, AverageCountsOnlyBytesReceivedInThisRun) {
    engine.options()->set("show-console-readout", "false");
    ConsoleReadout readout(engine, pipe);
    auto seedOnly = startTask(0);
    seedOnly->received = 0;
    seedOnly->fileList = {file("/d/seed-only", 0, 0)};
    auto resumed = startTask(0);
    resumed->received = 0;
    resumed->fileList = {file("/d/resumed", 0, 0)};
    engine.io().poll();
    engine.io().restart();
    seedOnly->completed = 35 << 20;
    resumed->completed = 30 << 20;
    resumed->received = 1000;
    engine.finishTask(seedOnly, TaskState::complete);
    engine.finishTask(resumed, TaskState::complete);
    readout.start();
    readout.stop();
    const std::string table = written();
    EXPECT_NE(table.find("|OK  |        n/a|/d/seed-only"), std::string::npos) << table;
    // 1000 bytes over the time it ran: far below a MiB per second, unless it
    // ran for less than a millisecond.
    auto row = table.find("|/d/resumed");
    ASSERT_NE(row, std::string::npos) << table;
    const std::string speed = table.substr(row - 11, 11);
    EXPECT_EQ(speed.find("MiB"), std::string::npos) << table;
    EXPECT_EQ(speed.find("GiB"), std::string::npos) << table;
}

// The time a download seeds is no downloading time: its clock stops at the
// first tick that sees it seeding, and later ticks do not start it again.
TEST_F(ReadoutFixture, SeedingTimeIsNotDownloadingTime) {
    using Clock = std::chrono::steady_clock;
    engine.options()->set("show-console-readout", "false");
    ConsoleReadout readout(engine, pipe);
    auto seeder = FakeTask::make(engine);
    seeder->completed = 0;
    seeder->fileList = {file("/d/seeded", 0, 0)};
    auto began = Clock::now();
    engine.addTask(seeder);
    engine.io().poll();  // the schedule pass starts it
    engine.io().restart();
    ASSERT_EQ(seeder->state, TaskState::active);
    readout.start();
    seeder->completed = 1000;
    seeder->allData = true;
    seeder->seeds = true;
    ASSERT_EQ(engine.io().run_one_for(std::chrono::seconds(20)), 1u);
    auto downloading = std::chrono::duration<double>(Clock::now() - began).count();
    // Two more ticks of seeding.
    for (int i = 0; i < 2; ++i) ASSERT_EQ(engine.io().run_one_for(std::chrono::seconds(20)), 1u);
    readout.stop();
    std::string table = written();
    auto row = table.find("|OK  |");
    ASSERT_NE(row, std::string::npos) << table;
    // The clock ran at most from start to the first seeding tick, so the
    // average is at least the bytes over that time.
    auto speed = std::atoll(table.substr(row + 6, 11 - 3).c_str());
    EXPECT_GE(speed, static_cast<long long>(1000 / downloading)) << table;
}

TEST_F(ReadoutFixture, ResultsOfTasksNeverSeenActive) {
    engine.options()->set("show-console-readout", "false");
    auto done = FakeTask::make(engine);
    done->fileList = {file("/d/done", 10, 10)};
    engine.finishTask(done, TaskState::complete);
    auto queued = FakeTask::make(engine);
    engine.addTask(queued);
    ConsoleReadout readout(engine, pipe);
    readout.start();
    readout.stop();
    EXPECT_EQ(written(), formatResults({{done->gid, TaskState::complete, -1, done->fileList},
                                        {queued->gid, TaskState::waiting, -1, {}}},
                                       false));
}

}  // namespace
}  // namespace quarn
