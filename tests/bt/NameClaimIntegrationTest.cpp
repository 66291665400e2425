#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "bt/TorrentInput.h"
#include "support/BtPeer.h"
#include "support/ChildProcess.h"
#include "support/Nginx.h"
#include "support/RandomBytes.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"
#include "support/Torrents.h"
#include "support/WaitFor.h"

namespace quarn::bt {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kReportSize = 300000;

std::string reportContent(const std::string& salt) {
    return test::torrentFileContent("report.bin", kReportSize, salt);
}

// The names of a download directory's files: every download of these tests
// wants "report.bin", and each must end in a file of its own.
class NameClaimTest : public ::testing::Test {
protected:
    // A torrent of one file, report.bin, whose data (set apart by `salt`)
    // a web seed on nginx serves; returns the torrent file's name.
    std::string torrent(const std::string& salt) {
        const std::string name = salt + ".torrent";
        if (fs::exists(dir / name)) return name;
        test::writeFile(dir / name, test::makeTorrent(dir / ("seed-" + salt),
                                                      {.files = {{"report.bin", kReportSize}},
                                                       .webSeeds = {nginx.url("/" + salt + "/report.bin")},
                                                       .salt = salt}));
        nginx.addFile(salt + "/report.bin", reportContent(salt));
        return name;
    }

    // One run of the program; one that waits for ever is killed (137)
    // rather than stall the test.
    std::vector<std::string> arguments(const std::string& state, std::vector<std::string> extra) const {
        std::vector<std::string> args = {"-s",
                                         "KILL",
                                         "120",
                                         TOVRELL_BINARY,
                                         "--no-conf",
                                         "--dir=out",
                                         "--state-dir=" + (dir / state).string(),
                                         "--console-log-level=notice",
                                         "--seed-time=0"};
        for (const auto& [name, value] : test::loopbackBtOptions(test::freeLoopbackPort()))
            args.push_back("--" + name + "=" + value);
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    // The files the "Download complete: " lines of `output` name.
    static std::vector<std::string> completed(const std::string& output) {
        std::vector<std::string> paths;
        const std::string mark = "Download complete: ";
        for (auto at = output.find(mark); at != std::string::npos; at = output.find(mark, at + 1)) {
            auto end = output.find('\n', at);
            paths.push_back(output.substr(at + mark.size(), end - at - mark.size()));
        }
        return paths;
    }

    std::set<std::string> outputNames() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir / "out")) names.insert(entry.path().filename());
        return names;
    }

    test::TempDir dir;
    test::Nginx nginx;
};

// Downloads that want one name take distinct names, whether they run in two
// processes started together or in one run, and whatever kind they are; with
// renaming off the one that finds the name taken ends with 13 and names it.
TEST_F(NameClaimTest, DownloadsWantingOneNameEachGetAFileOfTheirOwn) {
    // A source is a torrent's salt, or "http" for the URL of a plain file.
    struct Case {
        const char* name;
        int repeat;
        std::vector<std::vector<std::string>> processes;  // the sources each downloads
        std::vector<std::string> options;
        std::multiset<int> statuses;
        std::set<std::string> names;  // in out/ afterwards
        std::string said;
    } cases[] = {
        {"two processes", 20, {{"a"}, {"b"}}, {}, {0, 0}, {"report.bin", "report.1.bin"}, ""},
        {"one run, two torrents", 1, {{"a", "b"}}, {}, {0}, {"report.bin", "report.1.bin"}, ""},
        {"one run, a torrent and a URL", 1, {{"a", "http"}}, {}, {0}, {"report.bin", "report.1.bin"}, ""},
        {"one run, renaming off",
         1,
         {{"a", "b"}},
         {"--auto-file-renaming=false"},
         {13},
         {"report.bin"},
         "out/report.bin already exists"},
        {"two processes, renaming off",
         3,
         {{"a"}, {"b"}},
         {"--auto-file-renaming=false"},
         {0, 13},
         {"report.bin"},
         // Holding none of its data, or written by the other run, if that still runs.
         "out/report.bin already exists and "},
    };
    nginx.addFile("http/report.bin", reportContent("http"));
    for (const auto& c : cases) {
        for (int round = 0; round < c.repeat; ++round) {
            SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
            fs::remove_all(dir / "out");
            std::vector<std::unique_ptr<test::RunningProgram>> programs;
            for (std::size_t i = 0; i < c.processes.size(); ++i) {
                fs::remove_all(dir / ("state" + std::to_string(i)));
                std::vector<std::string> extra = c.options;
                if (c.processes[i].size() > 1) extra.push_back("-Z");
                for (const std::string& source : c.processes[i])
                    extra.push_back(source == "http" ? nginx.url("/http/report.bin") : torrent(source));
                programs.push_back(std::make_unique<test::RunningProgram>(
                    "/usr/bin/timeout", arguments("state" + std::to_string(i), extra),
                    test::runInside(dir.path())));
            }
            std::multiset<int> statuses;
            std::string said;
            std::set<std::string> contents;
            for (std::size_t i = 0; i < programs.size(); ++i) {
                auto result = programs[i]->wait();
                statuses.insert(result.status);
                said += result.out + result.err;
                std::set<std::string> own;
                for (const std::string& source : c.processes[i]) own.insert(reportContent(source));
                // Each file a run reports holds one of that run's own downloads.
                for (const std::string& path : completed(result.out)) {
                    SCOPED_TRACE(path);
                    ASSERT_TRUE(fs::is_regular_file(dir / path)) << result.out;
                    EXPECT_EQ(own.count(test::readFile(dir / path)), 1u) << result.out << result.err;
                }
            }
            EXPECT_EQ(statuses, c.statuses) << said;
            ASSERT_EQ(outputNames(), c.names) << said;
            // No download's data is lost to another's in a shared file.
            for (const std::string& name : c.names) contents.insert(test::readFile(dir / "out" / name));
            EXPECT_EQ(contents.size(), c.names.size());
            EXPECT_NE(said.find(c.said), std::string::npos) << said;
        }
    }
}

// The console names the file the data went to, and says why a user's file
// at the torrent's name was kept only in words that hold for it.
TEST_F(NameClaimTest, TheConsoleNamesTheFileWritten) {
    struct Case {
        const char* name;
        std::string existing;
        std::string said;
    } cases[] = {
        {"unrelated", test::randomBytes(kReportSize, 5),
         "out/report.bin holds none of the torrent's data and is kept; downloading to out/report.1.bin"},
        {"all its data and more", reportContent("a") + "appended",
         "out/report.bin is larger than the torrent's file and is kept; downloading to out/report.1.bin"},
    };
    const std::string file = torrent("a");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir / "out");
        fs::remove_all(dir / "state");
        fs::create_directories(dir / "out");
        test::writeFile(dir / "out" / "report.bin", c.existing);
        auto result =
            test::runProgram("/usr/bin/timeout", arguments("state", {file}), test::runInside(dir.path()));
        EXPECT_EQ(result.status, 0) << result.out << result.err;
        EXPECT_TRUE(test::readFile(dir / "out" / "report.bin") == c.existing);
        EXPECT_TRUE(test::readFile(dir / "out" / "report.1.bin") == reportContent("a"));
        EXPECT_EQ(completed(result.out), std::vector<std::string>{"out/report.1.bin"}) << result.out;
        EXPECT_NE(result.out.find(c.said), std::string::npos) << result.out << result.err;
    }
}

// A magnet learns its file names only from its metadata, while peers already
// send data: not one byte may reach a user's file of that name. The suite
// runs a few rounds; TOVRELL_MAGNET_ROUNDS sets more for a run by hand.
TEST_F(NameClaimTest, AMagnetNeverWritesIntoAUsersFile) {
    int rounds = 3;
    if (const char* text = std::getenv("TOVRELL_MAGNET_ROUNDS")) rounds = std::max(1, std::atoi(text));
    test::BtPeer seeder;
    const std::string bytes = test::makeTorrent(
        dir / "seed",
        {.files = {{"report.bin", kReportSize}}, .version = test::TorrentVersion::V1, .salt = "m"});
    seeder.add(bytes, dir / "seed", true);
    const std::string magnet = magnetLink(loadTorrent(bytes)) + "&x.pe=" + seeder.endpoint();
    const std::string users = test::randomBytes(kReportSize, 9);
    int changed = 0;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        fs::remove_all(dir / "out");
        fs::remove_all(dir / "state");
        fs::create_directories(dir / "out");
        test::writeFile(dir / "out" / "report.bin", users);
        auto result =
            test::runProgram("/usr/bin/timeout", arguments("state", {magnet}), test::runInside(dir.path()));
        if (test::readFile(dir / "out" / "report.bin") != users) ++changed;
        EXPECT_EQ(result.status, 0) << result.out << result.err;
        EXPECT_TRUE(test::readFile(dir / "out" / "report.1.bin") ==
                    test::torrentFileContent("report.bin", kReportSize, "m"));
        EXPECT_EQ(completed(result.out), std::vector<std::string>{"out/report.1.bin"}) << result.out;
        if (HasFailure()) break;
    }
    EXPECT_EQ(changed, 0) << "of " << rounds << " rounds";
}

// A torrent's hidden name loses its leading dot, and the run says so once,
// although a magnet is added again when its metadata has come.
TEST_F(NameClaimTest, AMagnetsHiddenNameIsSavedWithoutItsDotAndSaidOnce) {
    test::BtPeer seeder;
    const std::string bytes = test::makeTorrent(
        dir / "seed",
        {.files = {{".hidden.bin", kReportSize}}, .version = test::TorrentVersion::V1, .salt = "h"});
    seeder.add(bytes, dir / "seed", true);
    const std::string magnet = magnetLink(loadTorrent(bytes)) + "&x.pe=" + seeder.endpoint();
    fs::create_directories(dir / "out");
    auto result =
        test::runProgram("/usr/bin/timeout", arguments("state", {magnet}), test::runInside(dir.path()));
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_TRUE(test::readFile(dir / "out" / "_hidden.bin") ==
                test::torrentFileContent(".hidden.bin", kReportSize, "h"));
    EXPECT_FALSE(fs::exists(dir / "out" / ".hidden.bin"));
    const std::string said = "names a hidden file";
    const std::string console = result.out + result.err;
    const auto first = console.find(said);
    ASSERT_NE(first, std::string::npos) << console;
    EXPECT_EQ(console.find(said, first + 1), std::string::npos) << console;
}

// libtorrent reports a download finished from the pieces it verified as they
// came; a file another program wrote over since, or swapped for a link to a
// whole copy elsewhere, is never reported complete (the check reads no link).
// The run fails naming it, and a rerun mends the file or takes another name.
TEST_F(NameClaimTest, AFileChangedDuringTheDownloadIsNotReportedComplete) {
    constexpr std::int64_t size = 32 * 16384;
    const std::string source = test::torrentFileContent("report.bin", size, "r");
    struct Case {
        const char* name;
        // `piece` is one the program has verified.
        std::function<void(const fs::path& here, int piece)> change;
        const char* rerunWrites;  // where the rerun puts the data
    } cases[] = {
        {"another program wrote over a piece",
         [](const fs::path& here, int piece) {
             std::fstream out(here / "out/report.bin", std::ios::binary | std::ios::in | std::ios::out);
             const std::string spoilt(16384, 'x');
             out.seekp(static_cast<std::streamoff>(piece) * 16384);
             out.write(spoilt.data(), 16384);
         },
         "out/report.bin"},
        {"swapped for a link to a whole copy outside",
         [&source](const fs::path& here, int) {
             test::writeFile(here / "copy.bin", source);
             fs::rename(here / "out/report.bin", here / "moved.bin");
             fs::create_symlink(here / "copy.bin", here / "out/report.bin");
         },
         "out/report.1.bin"},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path here = dir / ("run" + std::to_string(++number));
        const std::string state = "run" + std::to_string(number) + "/state";
        test::BtPeer seeder;
        test::BtTracker tracker;
        const std::string bytes = test::makeTorrent(here / "seed", {.files = {{"report.bin", size}},
                                                                    .version = test::TorrentVersion::V1,
                                                                    .trackers = {{tracker.announceUrl(), 0}},
                                                                    .salt = "r"});
        const lt::torrent_handle seeding = seeder.add(bytes, here / "seed", true);
        constexpr int paced = 64 * 1024;
        seeder.setUploadLimit(paced);
        test::writeFile(here / "r.torrent", bytes);
        test::RunningProgram program("/usr/bin/timeout",
                                     arguments(state, {"--force-sequential=true", "r.torrent"}),
                                     test::runInside(here));
        // Changed before its hash check, a piece would fail it and come again:
        // the download rightly completes. A piece the program told the seeder
        // it has is one it verified; which comes first is libtorrent's choice.
        std::vector<int> had;
        ASSERT_TRUE(test::waitFor([&] { return !(had = seeder.piecesPeersHave(seeding)).empty(); },
                                  std::chrono::seconds(60)));
        // Held back meanwhile, the rest of the file cannot all arrive before the change.
        seeder.setUploadLimit(1);
        had = seeder.piecesPeersHave(seeding);
        ASSERT_LT(had.size(), 28u) << "the download was nearly done before the file could be changed";
        c.change(here, had.front());
        seeder.setUploadLimit(paced);
        auto result = program.wait();
        EXPECT_EQ(result.status, 17) << result.out << result.err;
        EXPECT_EQ(result.out.find("Download complete"), std::string::npos) << result.out;
        EXPECT_NE(
            (result.out + result.err).find("out/report.bin changed on disk after its pieces were verified"),
            std::string::npos)
            << result.out << result.err;
        auto rerun =
            test::runProgram("/usr/bin/timeout", arguments(state, {"r.torrent"}), test::runInside(here));
        EXPECT_EQ(rerun.status, 0) << rerun.out << rerun.err;
        EXPECT_TRUE(test::readFile(here / c.rerunWrites) == source);
    }
}

}  // namespace
}  // namespace quarn::bt
