#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bt/TorrentInput.h"
#include "support/Base64.h"
#include "support/BtPeer.h"
#include "support/LoopDisk.h"
#include "support/RandomBytes.h"
#include "support/RpcService.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"
#include "support/Torrents.h"
#include "support/WaitFor.h"

namespace quarn::bt {
namespace {

namespace fs = std::filesystem;

// The torrents of these tests, each served by one libtorrent seeder found
// through the tracker. The seeder's copy lies outside the download directory.
struct Torrent {
    std::string file;  // the .torrent, in the test's directory
    test::TorrentLayout layout;
};

test::TorrentLayout singleLayout() {
    return {.files = {{"report.bin", 300000}}, .version = test::TorrentVersion::V1};
}

// Hundreds of files, most smaller than a piece, so that pieces span files.
test::TorrentLayout manyLayout() {
    test::TorrentLayout layout{.version = test::TorrentVersion::V1};
    for (int i = 0; i < 300; ++i)
        layout.files.push_back({"many/f" + std::to_string(i) + ".bin", 2000 + (i * 7919) % 14000});
    return layout;
}

// f2.bin shares its one piece with bytes of f1.bin and f3.bin.
test::TorrentLayout sharedLayout() {
    return {.files = {{"shared/f1.bin", 40000}, {"shared/f2.bin", 3000}, {"shared/f3.bin", 40000}},
            .version = test::TorrentVersion::V1};
}

// A hybrid torrent aligns its files with pad files: index 2 is one.
test::TorrentLayout paddedLayout() {
    return {.files = {{"padded/a.bin", 20000}, {"padded/b.bin", 20000}},
            .version = test::TorrentVersion::Hybrid};
}

test::TorrentLayout hiddenLayout() {
    return {.files = {{".hidden/a.bin", 20000}, {".hidden/b.bin", 30000}},
            .version = test::TorrentVersion::V1};
}

// Each row: what is in the download directory first, a first run that may be
// cut short, and the runs that follow. Each checks that no file outside the
// download directory changed, that the download's own files have no `.N`
// copy, and that the data at the names is the source's.
class OwnFilesTest : public ::testing::Test {
protected:
    enum class FirstRun { Full, KilledBeforeData, InterruptedBeforeData, KilledPartWay };

    struct Case {
        const char* name;
        test::TorrentLayout (*layout)();
        std::function<void(OwnFilesTest&)> before;  // what the user has in out/ and outside/
        FirstRun first;
        std::vector<std::vector<std::string>> runs;  // the options of each run
        int status;                                  // of the last run
        // Every file under out/ but hidden ones; none: the torrent's paths.
        std::optional<std::set<std::string>> names;
        // The names under out/ that hold a file of the torrent (name, the file's
        // path in the torrent); none: each path at its own name.
        std::optional<std::map<std::string, std::string>> sourceAt;
        std::string said;  // by the last run
    };
    using Names = std::set<std::string>;
    using Sources = std::map<std::string, std::string>;

    void SetUp() override { fs::create_directories(dir / "outside"); }

    const Torrent& torrent(test::TorrentLayout (*make)()) {
        auto found = torrents_.find(make);
        if (found != torrents_.end()) return found->second;
        test::TorrentLayout layout = make();
        layout.trackers = {{tracker.announceUrl(), 0}};
        layout.salt = std::to_string(torrents_.size());
        const std::string bytes = test::makeTorrent(dir / "seed", layout);
        const std::string file = "t" + std::to_string(torrents_.size()) + ".torrent";
        test::writeFile(dir / file, bytes);
        seeder.add(bytes, dir / "seed", true);
        const std::string hash = infoHashText(loadTorrent(bytes).info_hashes);
        EXPECT_TRUE(test::waitFor([&] { return !tracker.peers(hash).empty(); }, std::chrono::seconds(60)));
        return torrents_.emplace(make, Torrent{file, std::move(layout)}).first->second;
    }

    std::vector<std::string> arguments(const std::vector<std::string>& extra) const {
        std::vector<std::string> args = {"--no-conf",
                                         "--dir=out",
                                         "--state-dir=" + (dir / "state").string(),
                                         "--console-log-level=notice",
                                         "--seed-time=0",
                                         "--bt-transport=tcp"};
        for (const auto& [name, value] : test::loopbackBtOptions(test::freeLoopbackPort()))
            args.push_back("--" + name + "=" + value);
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    // One run to its end; one that would wait for ever is killed (137).
    test::ProgramResult run(const std::vector<std::string>& extra) const {
        std::vector<std::string> args = {"-s", "KILL", "120", TOVRELL_BINARY};
        for (const std::string& arg : arguments(extra)) args.push_back(arg);
        return test::runProgram("/usr/bin/timeout", args, test::runInside(dir.path()));
    }

    // The source of the torrent's file at `path`.
    static std::string source(const Torrent& t, const std::string& path) {
        for (const auto& file : t.layout.files)
            if (file.path == path) return test::torrentFileContent(file.path, file.length, t.layout.salt);
        ADD_FAILURE() << "no file " << path;
        return {};
    }

    std::set<std::string> outputNames() const { return test::visibleFilesUnder(dir / "out"); }

    // The files the user has in out/ before the first run (through links too).
    std::map<std::string, std::string> userFiles() const {
        std::map<std::string, std::string> files;
        for (const auto& entry : fs::directory_iterator(dir / "out"))
            if (entry.is_regular_file())
                files[entry.path().filename().string()] = test::readFile(entry.path());
        return files;
    }

    // Every file outside the download directory that a test made, with its content.
    std::map<std::string, std::string> outsideFiles() const {
        std::map<std::string, std::string> files;
        for (const auto& top : {"outside", "seed"})
            for (const auto& entry : fs::recursive_directory_iterator(dir / top))
                if (entry.is_regular_file()) files[entry.path().string()] = test::readFile(entry.path());
        return files;
    }

    // A first run that never gets data: no tracker, so no peer.
    void cutBeforeData(const Torrent& t, int signal) {
        test::RunningProgram first(TOVRELL_BINARY, arguments({"--bt-exclude-tracker=*", t.file}),
                                   test::runInside(dir.path()));
        const auto path = dir / "out" / t.layout.files.front().path;
        ASSERT_TRUE(test::waitFor([&] { return fs::exists(path) && first.catches(SIGINT); },
                                  std::chrono::seconds(60)));
        first.signal(signal);
        auto cut = first.wait();
        if (signal == SIGKILL) {
            EXPECT_EQ(cut.status, 128 + SIGKILL) << cut.out << cut.err;
        }
    }

    // A first run killed once a tenth of the files are whole and before all are.
    void killPartWay(const Torrent& t) {
        seeder.setUploadLimit(48 * 1024);
        test::RunningProgram first(TOVRELL_BINARY, arguments({t.file}), test::runInside(dir.path()));
        auto whole = [&] {
            std::size_t count = 0;
            for (const auto& file : t.layout.files) {
                std::error_code ec;
                if (fs::file_size(dir / "out" / file.path, ec) == static_cast<std::uintmax_t>(file.length) &&
                    test::readFile(dir / "out" / file.path) == source(t, file.path))
                    ++count;
            }
            return count;
        };
        ASSERT_TRUE(
            test::waitFor([&] { return whole() >= t.layout.files.size() / 10; }, std::chrono::seconds(90)));
        first.signal(SIGKILL);
        EXPECT_EQ(first.wait().status, 128 + SIGKILL);
        seeder.setUploadLimit(0);
        EXPECT_LT(whole(), t.layout.files.size());
    }

    void check(const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            fs::remove_all(dir / "out");
            fs::remove_all(dir / "state");
            fs::remove_all(dir / "outside");
            fs::create_directories(dir / "out");
            fs::create_directories(dir / "outside");
            const Torrent& t = torrent(c.layout);
            if (c.before) c.before(*this);
            const auto outside = outsideFiles();
            const auto users = userFiles();
            switch (c.first) {
                case FirstRun::Full:
                    break;
                case FirstRun::KilledBeforeData:
                    cutBeforeData(t, SIGKILL);
                    break;
                case FirstRun::InterruptedBeforeData:
                    cutBeforeData(t, SIGINT);
                    break;
                case FirstRun::KilledPartWay:
                    killPartWay(t);
                    break;
            }
            if (HasFatalFailure()) return;
            test::ProgramResult last;
            for (std::vector<std::string> options : c.runs) {
                options.push_back(t.file);
                last = run(options);
            }
            const std::string said = last.out + last.err;
            EXPECT_EQ(last.status, c.status) << said;
            EXPECT_NE(said.find(c.said), std::string::npos) << said;
            EXPECT_TRUE(outsideFiles() == outside);
            Names paths;
            Sources own;
            for (const auto& file : t.layout.files) {
                paths.insert(file.path);
                own[file.path] = file.path;
            }
            EXPECT_EQ(outputNames(), c.names.value_or(paths)) << said;
            const Sources sources = c.sourceAt.value_or(own);
            std::vector<std::string> wrong;
            for (const auto& [name, path] : sources)
                if (!fs::is_regular_file(dir / "out" / name) ||
                    test::readFile(dir / "out" / name) != source(t, path))
                    wrong.push_back(name);
            EXPECT_TRUE(wrong.empty())
                << wrong.size() << " names hold other data, the first " << wrong.front();
            // The user's files in the download directory stay as they were,
            // but where the row lets the download overwrite one.
            for (const auto& [name, content] : users) {
                SCOPED_TRACE(name);
                EXPECT_TRUE(sources.count(name) || test::readFile(dir / "out" / name) == content);
            }
        }
    }

    static void userFile(OwnFilesTest& test, const std::string& content) {
        test::writeFile(test.dir / "out" / "report.bin", content);
    }

    static void linkToOutside(OwnFilesTest& test, const std::string& content, bool hard) {
        test::writeFile(test.dir / "outside" / "keep.bin", content);
        if (hard)
            fs::create_hard_link(test.dir / "outside" / "keep.bin", test.dir / "out" / "report.bin");
        else
            fs::create_symlink(test.dir / "outside" / "keep.bin", test.dir / "out" / "report.bin");
    }

    test::TempDir dir;
    test::BtTracker tracker;
    test::BtPeer seeder;

private:
    std::map<test::TorrentLayout (*)(), Torrent> torrents_;
};

// A run stopped before it had any verified data, or part-way, leaves files
// that hold none or only some of the torrent's data: the same command again
// continues in them, plain or with -c.
TEST_F(OwnFilesTest, ARerunAfterAStopContinuesInItsOwnFiles) {
    check({
        {"kill -9 before any data, then the same command",
         singleLayout,
         nullptr,
         FirstRun::KilledBeforeData,
         {{}},
         0,
         {},
         {},
         "Download complete: out/report.bin"},
        {"kill -9 before any data, then -c",
         singleLayout,
         nullptr,
         FirstRun::KilledBeforeData,
         {{"-c"}},
         0,
         {},
         {},
         "Download complete: out/report.bin"},
        {"Ctrl-C before any data, then the same command",
         singleLayout,
         nullptr,
         FirstRun::InterruptedBeforeData,
         {{}},
         0,
         {},
         {},
         "Download complete: out/report.bin"},
        {"kill -9 part-way through hundreds of files, then the same command",
         manyLayout,
         nullptr,
         FirstRun::KilledPartWay,
         {{}},
         0,
         {},
         {},
         "Download complete: out/many"},
        {"kill -9 part-way through hundreds of files, then -c",
         manyLayout,
         nullptr,
         FirstRun::KilledPartWay,
         {{"-c"}},
         0,
         {},
         {},
         "Download complete: out/many"},
    });
}

// Later runs of the same torrent into the same directory know the names the
// first one took; a file index that names padding is refused.
TEST_F(OwnFilesTest, LaterRunsKnowTheNamesOfTheFirst) {
    const std::string users = test::randomBytes(300000, 3);
    check({
        {"one small file, twice, then all",
         sharedLayout,
         nullptr,
         FirstRun::Full,
         {{"--select-file=2"}, {"--select-file=2"}, {"--select-file=1-3"}},
         0,
         {},
         {},
         ""},
        {"one small file, then another",
         sharedLayout,
         nullptr,
         FirstRun::Full,
         {{"--select-file=2"}, {"--select-file=3"}},
         0,
         Names{"shared/f2.bin", "shared/f3.bin"},
         Sources{{"shared/f2.bin", "shared/f2.bin"}, {"shared/f3.bin", "shared/f3.bin"}},
         ""},
        {"three runs after a rename",
         singleLayout,
         [&](OwnFilesTest& test) { userFile(test, users); },
         FirstRun::Full,
         {{}, {}, {}},
         0,
         Names{"report.bin", "report.1.bin"},
         Sources{{"report.1.bin", "report.bin"}},
         "|out/report.1.bin\n"},
        {"a hidden top directory",
         hiddenLayout,
         nullptr,
         FirstRun::Full,
         {{}},
         0,
         Names{"_hidden/a.bin", "_hidden/b.bin"},
         Sources{{"_hidden/a.bin", ".hidden/a.bin"}, {"_hidden/b.bin", ".hidden/b.bin"}},
         "Download complete: out/_hidden\n"},
        {"a padding file's index",
         paddedLayout,
         nullptr,
         FirstRun::Full,
         {{"--select-file=2"}},
         28,
         Names{},
         Sources{},
         "Invalid select-file entry 2: index 2 is padding"},
    });
}

// A link, a hard-linked file or one of the program's own files at a
// torrent's name is someone else's file, also when it holds some of the
// torrent's data and also with --allow-overwrite, which replaces only a
// plain file of someone else's.
TEST_F(OwnFilesTest, ALinkAtTheNameIsNeverWrittenThrough) {
    const std::string users = test::randomBytes(300000, 4);
    const std::string part = source(torrent(singleLayout), "report.bin").substr(0, 100000);
    const Names renamed{"report.bin", "report.1.bin"};
    const Sources atRenamed{{"report.1.bin", "report.bin"}};
    check({
        {"--allow-overwrite, a symbolic link",
         singleLayout,
         [&](OwnFilesTest& test) { linkToOutside(test, users, false); },
         FirstRun::Full,
         {{"--allow-overwrite"}},
         0,
         renamed,
         atRenamed,
         "out/report.bin is a symbolic link and is kept; downloading to out/report.1.bin"},
        {"--allow-overwrite, a hard link",
         singleLayout,
         [&](OwnFilesTest& test) { linkToOutside(test, users, true); },
         FirstRun::Full,
         {{"--allow-overwrite"}},
         0,
         renamed,
         atRenamed,
         "out/report.bin has another hard link and is kept; downloading to out/report.1.bin"},
        {"a hard link holding part of the data",
         singleLayout,
         [&](OwnFilesTest& test) { linkToOutside(test, part, true); },
         FirstRun::Full,
         {{}},
         0,
         renamed,
         atRenamed,
         "out/report.bin has another hard link and is kept; downloading to out/report.1.bin"},
        {"a hard link holding part of the data, renaming off",
         singleLayout,
         [&](OwnFilesTest& test) { linkToOutside(test, part, true); },
         FirstRun::Full,
         {{"--auto-file-renaming=false"}},
         13,
         Names{"report.bin"},
         Sources{},
         "out/report.bin already exists and has another hard link"},
        {"--allow-overwrite, the configuration file at the name",
         singleLayout,
         [&](OwnFilesTest& test) { userFile(test, "# the user's settings\n"); },
         FirstRun::Full,
         {{"--allow-overwrite", "--conf-path=out/report.bin"}},
         0,
         renamed,
         atRenamed,
         "out/report.bin is one of the program's own files and is kept"},
        {"--allow-overwrite, a user's file of other data",
         singleLayout,
         [&](OwnFilesTest& test) { userFile(test, users); },
         FirstRun::Full,
         {{"--allow-overwrite"}},
         0,
         Names{"report.bin"},
         {},
         "out/report.bin holds none of the torrent's data; overwriting it"},
    });
}

// Removing a download (files kept) mid-way keeps knowing the files it
// left as its own: added again, the torrent goes on in them, no `.N` copy.
TEST_F(OwnFilesTest, RemovingTheDownloadKeepsKnowingTheFilesItLeaves) {
    const Torrent& t = torrent(singleLayout);
    std::vector<std::string> options = {"--dir=" + (dir / "out").string(), "--bt-transport=tcp"};
    for (const auto& [name, value] : test::loopbackBtOptions(test::freeLoopbackPort()))
        options.push_back("--" + name + "=" + value);
    {
        test::RpcService service(dir.path(), options);
        ASSERT_TRUE(service.ready());
        // No tracker, so no peer: the name is claimed and nothing comes.
        const Json gid =
            service.result("quarn.addTorrent", Json{test::base64(test::readFile(dir / t.file)), Json::array(),
                                                    Json::object({{"bt-exclude-tracker", "*"}})});
        ASSERT_TRUE(
            test::waitFor([&] { return fs::exists(dir / "out" / "report.bin"); }, std::chrono::seconds(60)));
        service.result("quarn.remove", Json{gid});
        ASSERT_TRUE(test::waitFor(
            [&] {
                return service.result("quarn.tellStatus", Json{gid, Json{"status"}})["status"] == "removed";
            },
            std::chrono::seconds(60)));
        service.result("quarn.removeDownloadResult", Json{gid});
        EXPECT_EQ(service.stop().status, 0);
    }
    auto result = run({t.file});
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_TRUE(test::readFile(dir / "out" / "report.bin") == source(t, "report.bin"));
    EXPECT_FALSE(fs::exists(dir / "out" / "report.1.bin"));
}

// A paused download of the service whose unfinished file the user put back
// as an identical copy while the service was stopped (a backup restored, a
// copy to another disk and back) goes on in it after the restart, and the
// file it checked and took as its own moves with it, also when it is moved
// before it runs again.
TEST_F(OwnFilesTest, ARestoredCopyOfAPausedDownloadsFileMovesWithIt) {
    const Torrent& t = torrent(singleLayout);
    for (const bool movedFirst : {false, true}) {
        SCOPED_TRACE(movedFirst ? "moved before it is unpaused" : "moved once it runs again");
        fs::remove_all(dir / "out");
        fs::remove_all(dir / "moved");
        fs::remove_all(dir / "state");
        fs::remove(dir / "session.txt");
        fs::remove(dir / "outside/report.bin");
        std::vector<std::string> options = {"--dir=" + (dir / "out").string(), "--bt-transport=tcp",
                                            "--save-session=" + (dir / "session.txt").string(),
                                            "--seed-time=0"};
        for (const auto& [name, value] : test::loopbackBtOptions(test::freeLoopbackPort()))
            options.push_back("--" + name + "=" + value);
        const fs::path file = dir / "out" / "report.bin";
        seeder.setUploadLimit(16 * 1024);
        Json gid;
        {
            test::RpcService service(dir.path(), options);
            ASSERT_TRUE(service.ready());
            gid = service.result("quarn.addTorrent", Json{test::base64(test::readFile(dir / t.file))});
            ASSERT_TRUE(test::waitFor(
                [&] {
                    const Json status =
                        service.result("quarn.tellStatus", Json{gid, Json{"completedLength"}});
                    return std::stoll(status.value("completedLength", "0")) >= 32 * 1024;
                },
                std::chrono::seconds(60)));
            service.result("quarn.pause", Json{gid});
            ASSERT_TRUE(test::waitFor(
                [&] {
                    return service.result("quarn.tellStatus", Json{gid, Json{"status"}})["status"] ==
                           "paused";
                },
                std::chrono::seconds(60)));
            EXPECT_EQ(service.stop().status, 0);
        }
        const auto copied = test::runProgram("/bin/sh",
                                             {"-c",
                                              "cp -a out/report.bin outside/report.bin && "
                                              "rm out/report.bin && cp -a outside/report.bin out/"},
                                             test::runInside(dir.path()));
        ASSERT_EQ(copied.status, 0) << copied.err;
        options.push_back("--input-file=" + (dir / "session.txt").string());
        test::RpcService service(dir.path(), options);
        ASSERT_TRUE(service.ready());
        auto move = [&] {
            const Json moved = service.call("quarn.moveDownload", Json{gid, (dir / "moved").string()});
            EXPECT_EQ(moved.value("result", Json()), "OK") << moved.dump();
            EXPECT_TRUE(fs::is_regular_file(dir / "moved" / "report.bin"));
            EXPECT_FALSE(fs::exists(file));
        };
        if (movedFirst) move();
        service.result("quarn.unpause", Json{gid});
        ASSERT_TRUE(test::waitFor(
            [&] {
                const Json status =
                    service.result("quarn.tellStatus", Json{gid, Json{"status", "completedLength"}});
                return status["status"] != "paused" && status["status"] != "waiting" &&
                       std::stoll(status.value("completedLength", "0")) >= 32 * 1024;
            },
            std::chrono::seconds(60)));
        if (!movedFirst) move();
        seeder.setUploadLimit(0);
        EXPECT_TRUE(test::waitFor(
            [&] {
                return service.result("quarn.tellStatus", Json{gid, Json{"status"}})["status"] == "complete";
            },
            std::chrono::seconds(90)));
        EXPECT_TRUE(test::readFile(dir / "moved" / "report.bin") == source(t, "report.bin"));
    }
}

// A paused download of the service goes on only in the file it left at its
// name: another file put there meanwhile (the user's own, after deleting
// the download's) is kept as it is, and the download ends naming it,
// unpaused or after a restart of the service. Its own file, untouched, is
// continued in place.
TEST_F(OwnFilesTest, APausedDownloadGoesOnOnlyInTheFileItLeft) {
    const Torrent& t = torrent(singleLayout);
    const std::string users = test::randomBytes(200000, 91);
    struct Case {
        const char* name;
        bool replaced;  // the user's own file put at the name while paused
        bool restart;   // the service is stopped and started again while paused
    } cases[] = {
        {"untouched", false, false},
        {"untouched, the service restarted", false, true},
        {"the user's own file at the name", true, false},
        {"the user's own file at the name, the service restarted", true, true},
    };
    for (const auto& disk : test::withAndWithoutBirthTimes())
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", on " + disk.name);
            fs::remove_all(dir / "out");
            fs::remove_all(dir / "state");
            std::unique_ptr<test::LoopDisk> mounted;
            if (!disk.mkfs.empty()) {
                fs::create_directories(dir / "out");
                mounted =
                    std::make_unique<test::LoopDisk>(dir / "disk.img", dir / "out", disk.mkfs, "", "32M");
                if (!mounted->refused().empty()) GTEST_SKIP() << mounted->refused();
            }
            fs::remove(dir / "session.txt");
            std::vector<std::string> options = {"--dir=" + (dir / "out").string(), "--bt-transport=tcp",
                                                "--save-session=" + (dir / "session.txt").string(),
                                                "--seed-time=0"};
            for (const auto& [name, value] : test::loopbackBtOptions(test::freeLoopbackPort()))
                options.push_back("--" + name + "=" + value);
            const fs::path file = dir / "out" / "report.bin";
            seeder.setUploadLimit(16 * 1024);
            auto service = std::make_unique<test::RpcService>(dir.path(), options);
            ASSERT_TRUE(service->ready());
            const Json gid =
                service->result("quarn.addTorrent", Json{test::base64(test::readFile(dir / t.file))});
            auto status = [&](const char* key) {
                return service->result("quarn.tellStatus", Json{gid, Json{key}}).value(key, std::string());
            };
            ASSERT_TRUE(test::waitFor([&] { return std::stoll(status("completedLength")) >= 32 * 1024; },
                                      std::chrono::seconds(60)));
            service->result("quarn.pause", Json{gid});
            ASSERT_TRUE(
                test::waitFor([&] { return status("status") == "paused"; }, std::chrono::seconds(60)));
            if (c.replaced) {
                fs::remove(file);
                test::writeFile(file, users);
            }
            if (c.restart) {
                EXPECT_EQ(service->stop().status, 0);
                service.reset();
                options.push_back("--input-file=" + (dir / "session.txt").string());
                service = std::make_unique<test::RpcService>(dir.path(), options);
                ASSERT_TRUE(service->ready());
            }
            seeder.setUploadLimit(0);
            service->result("quarn.unpause", Json{gid});
            ASSERT_TRUE(
                test::waitFor([&] { return status("status") == "complete" || status("status") == "error"; },
                              std::chrono::seconds(90)));
            if (!c.replaced) {
                EXPECT_EQ(status("status"), "complete");
                EXPECT_TRUE(test::readFile(file) == source(t, "report.bin"));
                continue;
            }
            EXPECT_EQ(status("status"), "error");
            const Json ended =
                service->result("quarn.tellStatus", Json{gid, Json{"errorCode", "errorMessage"}});
            EXPECT_EQ(ended.value("errorCode", std::string()), "13") << ended.dump();
            EXPECT_NE(ended.value("errorMessage", std::string())
                          .find("report.bin is not the file this download left"),
                      std::string::npos)
                << ended.dump();
            EXPECT_TRUE(test::readFile(file) == users);
        }
}

}  // namespace
}  // namespace quarn::bt
