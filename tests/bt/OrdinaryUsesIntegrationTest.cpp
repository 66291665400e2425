#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bt/TorrentInput.h"
#include "core/Json.h"
#include "support/Base64.h"
#include "support/BtPeer.h"
#include "support/ChildProcess.h"
#include "support/Nginx.h"
#include "support/RandomBytes.h"
#include "support/RpcService.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"
#include "support/Torrents.h"
#include "support/WaitFor.h"

namespace quarn::bt {
namespace {

namespace fs = std::filesystem;

// Set-ups users have beside a torrent download, each ending in the torrent's
// data at the torrent's own names: no `.N` copy, the user's bytes kept, the
// run ended (one that would wait for ever is killed, 137).
class OrdinaryUsesTest : public ::testing::Test {
public:
    struct Torrent {
        std::string file;  // the .torrent, in the test's directory
        test::TorrentLayout layout;
        std::string hash;
    };

    struct Case {
        const char* name;
        test::TorrentLayout layout;
        // Runs the row's scenario; returns the last run of the program.
        std::function<test::ProgramResult(OrdinaryUsesTest&, const Torrent&)> scenario;
        int status;
        // Files the user has under out/ afterwards besides the torrent's (name, content).
        std::map<std::string, std::string> users;
        // Where a file of the torrent is, when not at its own name (path, name).
        std::map<std::string, std::string> at;
    };

    // The seeder's copy lies outside the download directory; the tracker is
    // given to the program with --bt-tracker, so the seeder itself announces
    // only when a row asks it to.
    Torrent torrent(test::TorrentLayout layout) {
        layout.salt = std::to_string(++made_);
        const std::string bytes = test::makeTorrent(dir / ("seed" + layout.salt), layout);
        const std::string file = "t" + layout.salt + ".torrent";
        test::writeFile(dir / file, bytes);
        return {file, std::move(layout), infoHashText(loadTorrent(bytes).info_hashes)};
    }

    // The seeder, announced to the tracker.
    void seed(const Torrent& t) {
        seeder.add(readTorrent(t), dir / ("seed" + t.layout.salt), true);
        announce(t, seeder.port(), "-LIVE-");
    }

    std::string readTorrent(const Torrent& t) const { return test::readFile(dir / t.file); }

    // Tells the tracker of a seed at 127.0.0.1:`port`, as a client with the
    // peer id `id` (padded to 20 bytes) would.
    void announce(const Torrent& t, unsigned short port, std::string id) {
        id.resize(20, 'x');
        std::string hash;
        for (std::size_t i = 0; i < t.hash.size(); i += 2) hash += "%" + t.hash.substr(i, 2);
        const std::string url = tracker.announceUrl() + "?info_hash=" + hash + "&peer_id=" + id +
                                "&port=" + std::to_string(port) + "&left=0&uploaded=0&downloaded=0&compact=1";
        auto result = test::runProgram(
            "/usr/bin/python3",
            {"-c", "import sys, urllib.request; urllib.request.urlopen(sys.argv[1]).read()", url});
        ASSERT_EQ(result.status, 0) << result.err;
    }

    std::vector<std::string> arguments(const std::vector<std::string>& extra) const {
        std::vector<std::string> args = {TOVRELL_BINARY,
                                         "--no-conf",
                                         "--dir=out",
                                         "--state-dir=" + (dir / "state").string(),
                                         "--console-log-level=notice",
                                         "--seed-time=0",
                                         "--bt-transport=tcp",
                                         "--bt-tracker=" + tracker.announceUrl()};
        for (const auto& [name, value] : test::loopbackBtOptions(test::freeLoopbackPort()))
            args.push_back("--" + name + "=" + value);
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    // The options of the service runs: downloads into out/, the same tracker, on loopback.
    std::vector<std::string> serviceOptions(const std::vector<std::string>& extra = {}) const {
        std::vector<std::string> options = {"--dir=" + (dir / "out").string(), "--seed-time=0",
                                            "--bt-transport=tcp", "--bt-tracker=" + tracker.announceUrl()};
        for (const auto& [name, value] : test::loopbackBtOptions(test::freeLoopbackPort()))
            options.push_back("--" + name + "=" + value);
        options.insert(options.end(), extra.begin(), extra.end());
        return options;
    }

    // A run that goes on while the test does more, and takes its signals.
    std::unique_ptr<test::RunningProgram> start(const std::vector<std::string>& extra) const {
        auto args = arguments(extra);
        const std::string program = args.front();
        args.erase(args.begin());
        return std::make_unique<test::RunningProgram>(program, args, test::runInside(dir.path()));
    }

    // Whether `count` of the torrent's files under `out` hold their data.
    std::size_t whole(const Torrent& t, const fs::path& out) const {
        std::size_t count = 0;
        for (const auto& file : t.layout.files) {
            std::error_code ec;
            if (fs::file_size(out / file.path, ec) == static_cast<std::uintmax_t>(file.length) &&
                test::readFile(out / file.path) == source(t, file))
                ++count;
        }
        return count;
    }

    // A first run into `out` (a --dir value) killed once a tenth of the files are whole and before all are.
    void killPartWay(const Torrent& t, const std::string& out) {
        seeder.setUploadLimit(48 * 1024);
        auto first = start({"--dir=" + out, t.file});
        ASSERT_TRUE(test::waitFor([&] { return whole(t, dir / out) >= t.layout.files.size() / 10; },
                                  std::chrono::seconds(90)));
        first->signal(SIGKILL);
        first->wait();
        seeder.setUploadLimit(0);
        ASSERT_LT(whole(t, dir / out), t.layout.files.size());
    }

    // A run killed part way in "first", its directory carried to "out" by
    // `carry(from, to)`, then the same command there.
    test::ProgramResult continuedAfter(const Torrent& t,
                                       const std::function<void(const fs::path&, const fs::path&)>& carry) {
        seed(t);
        fs::remove_all(dir / "first");
        killPartWay(t, "first");
        fs::remove_all(dir / "out");
        carry(dir / "first", dir / "out");
        return run({t.file});
    }

    // One run to its end, under `shell` commands (a descriptor limit) when given.
    test::ProgramResult run(const std::vector<std::string>& extra, const std::string& shell = {}) const {
        std::vector<std::string> args = {"-c", shell + "\nexec /usr/bin/timeout -s KILL 120 \"$@\"", "sh"};
        for (const std::string& arg : arguments(extra)) args.push_back(arg);
        return test::runProgram("/bin/sh", args, test::runInside(dir.path()));
    }

    static std::string source(const Torrent& t, const test::TorrentFile& file) {
        return test::torrentFileContent(file.path, file.length, t.layout.salt);
    }

    std::set<std::string> outputNames() const { return test::visibleFilesUnder(dir / "out"); }

    void check(const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            fs::remove_all(dir / "out");
            fs::remove_all(dir / "state");
            fs::create_directories(dir / "out");
            const Torrent t = torrent(c.layout);
            const auto last = c.scenario(*this, t);
            if (HasFatalFailure()) return;
            // The end of what it said; a stalled run repeats its progress line.
            std::string said = last.out + last.err;
            if (said.size() > 3000) said = said.substr(said.size() - 3000);
            EXPECT_EQ(last.status, c.status) << said;
            std::set<std::string> names;
            auto nameOf = [&](const std::string& path) {
                auto found = c.at.find(path);
                return found == c.at.end() ? path : found->second;
            };
            for (const auto& file : t.layout.files) names.insert(nameOf(file.path));
            for (const auto& [name, content] : c.users) names.insert(name);
            EXPECT_EQ(outputNames(), names) << said;
            // Every file was downloaded: libtorrent's part file holds nothing and is gone.
            for (const auto& entry : fs::directory_iterator(dir / "out"))
                EXPECT_FALSE(entry.path().filename().string().ends_with(".parts")) << entry.path();
            std::vector<std::string> wrong;
            for (const auto& file : t.layout.files)
                if (!fs::is_regular_file(dir / "out" / nameOf(file.path)) ||
                    test::readFile(dir / "out" / nameOf(file.path)) != source(t, file))
                    wrong.push_back(file.path);
            EXPECT_TRUE(wrong.empty())
                << wrong.size() << " names hold other data, the first " << wrong.front();
            for (const auto& [name, content] : c.users) {
                SCOPED_TRACE(name);
                EXPECT_TRUE(fs::is_regular_file(dir / "out" / name) &&
                            test::readFile(dir / "out" / name) == content);
            }
        }
    }

    test::TempDir dir;
    test::BtTracker tracker;
    test::BtPeer seeder;

private:
    int made_ = 0;
};

test::TorrentLayout manyFiles(int count) {
    test::TorrentLayout layout{.version = test::TorrentVersion::V1};
    for (int i = 0; i < count; ++i)
        layout.files.push_back({"many/f" + std::to_string(i) + ".bin", 1000 + i % 700});
    return layout;
}

test::TorrentLayout twoFiles() {
    return {.files = {{"lib/a.bin", 300000}, {"lib/sub/b.bin", 70000}}, .version = test::TorrentVersion::V1};
}

TEST_F(OrdinaryUsesTest, TheTorrentEndsInItsOwnNames) {
    check({
        {"1,500 files under a limit of 1,024 descriptors",
         manyFiles(1500),
         [](OrdinaryUsesTest& test, const Torrent& t) {
             test.seed(t);
             return test.run({t.file}, "ulimit -n 1024");
         },
         0,
         {}},
        {"a dead port listed after the live seeder's, at the same address",
         twoFiles(),
         [](OrdinaryUsesTest& test, const Torrent& t) {
             test.seed(t);
             test.announce(t, test::freeLoopbackPort(), "-DEAD-");
             return test.run({t.file});
         },
         0,
         {}},
        {"the files hard-linked into a library, then the same command",
         twoFiles(),
         [](OrdinaryUsesTest& test, const Torrent& t) {
             test.seed(t);
             auto first = test.run({t.file});
             EXPECT_EQ(first.status, 0) << first.out << first.err;
             fs::create_directories(test.dir / "library");
             fs::create_hard_link(test.dir / "out/lib/a.bin", test.dir / "library/a.bin");
             fs::create_hard_link(test.dir / "out/lib/sub/b.bin", test.dir / "library/b.bin");
             return test.run({t.file});
         },
         0,
         {}},
        {"the same command while the first run seeds",
         twoFiles(),
         [](OrdinaryUsesTest& test, const Torrent& t) {
             test.seed(t);
             auto first = test.start({"--seed-time=", "--seed-ratio=0", t.file});
             EXPECT_TRUE(test::waitFor([&] { return test.whole(t, test.dir / "out") == 2; },
                                       std::chrono::seconds(60)));
             auto second = test.run({t.file});
             first->signal(SIGINT);
             first->wait();
             return second;
         },
         0,
         {}},
        {"the same command while the first run still writes",
         twoFiles(),
         [](OrdinaryUsesTest& test, const Torrent& t) {
             test.seed(t);
             test.seeder.setUploadLimit(32 * 1024);
             auto first = test.start({t.file});
             EXPECT_TRUE(test::waitFor(
                 [&] {
                     std::error_code ec;
                     return fs::file_size(test.dir / "out/lib/a.bin", ec) > 0 && !ec;
                 },
                 std::chrono::seconds(60)));
             auto second = test.run({t.file});
             test.seeder.setUploadLimit(0);
             auto end = first->wait();
             EXPECT_EQ(end.status, 0) << end.out << end.err;
             EXPECT_NE(
                 (second.out + second.err).find("out/lib/a.bin is written by another run of this download"),
                 std::string::npos);
             return second;
         },
         13,
         {}},
        {"a user's file at the name that another program holds a shared lock on",
         twoFiles(),
         [](OrdinaryUsesTest& test, const Torrent& t) {
             test.seed(t);
             fs::create_directories(test.dir / "out/lib");
             test::writeFile(test.dir / "out/lib/a.bin", "the user's database");
             test::RunningProgram holder(
                 "/usr/bin/python3",
                 {"-c",
                  "import fcntl, sys, time\n"
                  "f = open(sys.argv[1], 'rb')\n"
                  "fcntl.lockf(f, fcntl.LOCK_SH)\n"
                  "open(sys.argv[2], 'w').close()\n"
                  "time.sleep(300)",
                  (test.dir / "out/lib/a.bin").string(), (test.dir / "locked").string()},
                 {});
             EXPECT_TRUE(
                 test::waitFor([&] { return fs::exists(test.dir / "locked"); }, std::chrono::seconds(60)));
             fs::remove(test.dir / "locked");
             auto last = test.run({t.file});
             holder.signal(SIGKILL);
             holder.wait();
             EXPECT_NE((last.out + last.err)
                           .find("out/lib/a.bin is locked by another program and is kept; downloading to "
                                 "out/lib/a.1.bin"),
                       std::string::npos);
             return last;
         },
         0,
         {{"lib/a.bin", "the user's database"}},
         {{"lib/a.bin", "lib/a.1.bin"}}},
        {"one file selected first, then the whole torrent",
         twoFiles(),
         [](OrdinaryUsesTest& test, const Torrent& t) {
             test.seed(t);
             auto first = test.run({"--select-file=1", t.file});
             EXPECT_EQ(first.status, 0) << first.out << first.err;
             return test.run({t.file});
         },
         0,
         {}},
        {"a paused download of the service and a command line's -c of another source to its name",
         twoFiles(),
         [](OrdinaryUsesTest& test, const Torrent& t) {
             test::Nginx nginx;
             nginx.addFile("a.bin", "another source's a.bin");
             test::RpcService service(test.dir.path(), test.serviceOptions());
             EXPECT_TRUE(service.ready());
             // No seeder yet: the names are claimed and nothing comes.
             const Json gid = service.result("quarn.addTorrent", Json{test::base64(test.readTorrent(t))});
             EXPECT_TRUE(test::waitFor([&] { return fs::exists(test.dir / "out/lib/sub/b.bin"); },
                                       std::chrono::seconds(60)));
             service.result("quarn.pause", Json{gid});
             auto status = [&] {
                 return service.result("quarn.tellStatus", Json{gid, Json{"status"}})["status"];
             };
             EXPECT_TRUE(test::waitFor([&] { return status() == "paused"; }, std::chrono::seconds(60)));
             auto last = test.run({"--dir=out/lib", "-c", nginx.url("/a.bin")});
             test.seed(t);
             service.result("quarn.unpause", Json{gid});
             EXPECT_TRUE(test::waitFor([&] { return status() == "complete"; }, std::chrono::seconds(90)));
             EXPECT_EQ(service.stop().status, 0);
             return last;
         },
         0,
         {{"lib/a.1.bin", "another source's a.bin"}}},
        {"a user's new file at the name of a deleted file of the download",
         twoFiles(),
         [](OrdinaryUsesTest& test, const Torrent& t) {
             test.seed(t);
             auto first = test.run({t.file});
             EXPECT_EQ(first.status, 0) << first.out << first.err;
             fs::remove(test.dir / "out/lib/a.bin");
             test::writeFile(test.dir / "out/lib/a.bin", "the user's own words");
             return test.run({t.file});
         },
         0,
         {{"lib/a.bin", "the user's own words"}},
         {{"lib/a.bin", "lib/a.1.bin"}}},
        {"an unfinished download moved with mv and continued there",
         manyFiles(300),
         [](OrdinaryUsesTest& test, const Torrent& t) {
             return test.continuedAfter(
                 t, [](const fs::path& from, const fs::path& to) { fs::rename(from, to); });
         },
         0,
         {}},
        {"an unfinished download copied with cp -a and continued in the copy",
         manyFiles(300),
         [](OrdinaryUsesTest& test, const Torrent& t) {
             return test.continuedAfter(t, [](const fs::path& from, const fs::path& to) {
                 // New inodes, the same bytes; the files not written yet are empty.
                 const auto copied = test::runProgram("/bin/cp", {"-a", from.string(), to.string()});
                 EXPECT_EQ(copied.status, 0) << copied.err;
                 fs::remove_all(from);
             });
         },
         0,
         {}},
        {"the download directory reached through a linked parent",
         manyFiles(300),
         [](OrdinaryUsesTest& test, const Torrent& t) {
             test.seed(t);
             fs::remove_all(test.dir / "data");
             fs::remove_all(test.dir / "home");
             fs::create_directories(test.dir / "data");
             fs::create_directory_symlink("data", test.dir / "home");
             test.killPartWay(t, "data/out");
             auto last = test.run({"--dir=home/out", t.file});
             fs::remove_all(test.dir / "out");
             fs::rename(test.dir / "data/out", test.dir / "out");
             return last;
         },
         0,
         {}},
    });
}

// Paused downloads keep files locked against other writers, each by a
// descriptor. Many paused many-file torrents of the service under a low
// descriptor limit leave it room: it answers, a new torrent still downloads
// whole, and descriptors stay well under the limit.
TEST_F(OrdinaryUsesTest, PausedDownloadsOfTheServiceLeaveDescriptorsForTheOthers) {
    constexpr int kLimit = 512;
    constexpr int kPaused = 12;
    test::RpcService service(dir.path(), serviceOptions({"--max-concurrent-downloads=20"}),
                             {"/usr/bin/prlimit", "--nofile=" + std::to_string(kLimit), "--"});
    ASSERT_TRUE(service.ready());
    auto status = [&](const Json& gid) {
        return service.result("quarn.tellStatus", Json{gid, Json{"status", "errorCode", "errorMessage"}});
    };
    // No seeder for these: their names are claimed and nothing comes.
    std::vector<Json> gids;
    for (int i = 0; i < kPaused; ++i) {
        const Torrent t = torrent(manyFiles(70));
        const fs::path out = dir / "out" / std::to_string(i);
        gids.push_back(service.result("quarn.addTorrent", Json{test::base64(readTorrent(t)), Json::array(),
                                                               Json{{"dir", out.string()}}}));
        ASSERT_TRUE(test::waitFor([&] { return fs::exists(out / t.layout.files.back().path); },
                                  std::chrono::seconds(60)))
            << status(gids.back()).dump();
        service.result("quarn.pause", Json{gids.back()});
    }
    for (const Json& gid : gids)
        EXPECT_TRUE(
            test::waitFor([&] { return status(gid)["status"] == "paused"; }, std::chrono::seconds(60)))
            << status(gid).dump();
    auto descriptors = [&] {
        std::size_t count = 0;
        for ([[maybe_unused]] const auto& entry :
             fs::directory_iterator("/proc/" + std::to_string(service.pid()) + "/fd"))
            ++count;
        return count;
    };
    // Holding settles on the worker threads: a moment without change is awaited by the
    // count being the same twice a second apart, bounded by the wait.
    std::size_t held = descriptors();
    test::waitFor(
        [&] {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            return std::exchange(held, descriptors()) == held;
        },
        std::chrono::seconds(30));
    EXPECT_LT(held, static_cast<std::size_t>(kLimit / 2));

    const Torrent fresh = torrent(manyFiles(70));
    seed(fresh);
    const Json gid = service.result("quarn.addTorrent", Json{test::base64(readTorrent(fresh)), Json::array(),
                                                             Json{{"dir", (dir / "fresh").string()}}});
    EXPECT_TRUE(test::waitFor([&] { return status(gid)["status"] != "active"; }, std::chrono::seconds(120)));
    EXPECT_EQ(status(gid)["status"], "complete") << status(gid).dump();
    EXPECT_EQ(whole(fresh, dir / "fresh"), fresh.layout.files.size());
    EXPECT_EQ(service.result("quarn.getVersion").is_object(), true);
    EXPECT_EQ(service.stop().status, 0);
}

// A service that runs out of descriptors fails the download that met it, with
// its reason, and goes on answering.
TEST_F(OrdinaryUsesTest, OutOfDescriptorsFailsOnlyTheDownloadOfTheService) {
    test::RpcService service(dir.path(), serviceOptions());
    ASSERT_TRUE(service.ready());
    const std::string pid = std::to_string(service.pid());
    std::size_t open = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/" + pid + "/fd")) ++open;
    // Room for the call's connection and little more: the torrent's files cannot all be opened.
    const std::string limit = std::to_string(open + 3);
    const auto lowered =
        test::runProgram("/usr/bin/prlimit", {"--pid", pid, "--nofile=" + limit + ":" + limit});
    ASSERT_EQ(lowered.status, 0) << lowered.err;
    const Torrent t = torrent(manyFiles(70));
    const Json gid = service.result("quarn.addTorrent", Json{test::base64(readTorrent(t))});
    auto status = [&] {
        return service.result("quarn.tellStatus", Json{gid, Json{"status", "errorCode", "errorMessage"}});
    };
    EXPECT_TRUE(test::waitFor([&] { return status()["status"] == "error"; }, std::chrono::seconds(60)))
        << status().dump();
    EXPECT_EQ(status()["errorCode"], "17") << status().dump();
    EXPECT_NE(status()["errorMessage"].get<std::string>().find("Too many open files"), std::string::npos);
    EXPECT_TRUE(service.result("quarn.getVersion").is_object());
    EXPECT_EQ(service.stop().status, 17);
}

}  // namespace
}  // namespace quarn::bt
