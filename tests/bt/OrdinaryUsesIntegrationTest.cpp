#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "bt/TorrentInput.h"
#include "support/BtPeer.h"
#include "support/ChildProcess.h"
#include "support/RandomBytes.h"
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

    // One run to its end, under `shell` commands (a descriptor limit) when given.
    test::ProgramResult run(const std::vector<std::string>& extra, const std::string& shell = {}) const {
        std::vector<std::string> args = {"-c", shell + "\nexec /usr/bin/timeout -s KILL 120 \"$@\"", "sh"};
        for (const std::string& arg : arguments(extra)) args.push_back(arg);
        return test::runProgram("/bin/sh", args, test::runInside(dir.path()));
    }

    static std::string source(const Torrent& t, const test::TorrentFile& file) {
        return test::torrentFileContent(file.path, file.length, t.layout.salt);
    }

    // The files under out/ whose names are not hidden.
    std::set<std::string> outputNames() const {
        std::set<std::string> names;
        if (!fs::exists(dir / "out")) return names;
        for (auto it = fs::recursive_directory_iterator(dir / "out");
             it != fs::recursive_directory_iterator(); ++it) {
            if (it->path().filename().string().starts_with(".")) {
                if (it->is_directory()) it.disable_recursion_pending();
                continue;
            }
            if (!it->is_directory()) names.insert(it->path().lexically_relative(dir / "out").string());
        }
        return names;
    }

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
            for (const auto& file : t.layout.files) names.insert(file.path);
            for (const auto& [name, content] : c.users) names.insert(name);
            EXPECT_EQ(outputNames(), names) << said;
            std::vector<std::string> wrong;
            for (const auto& file : t.layout.files)
                if (!fs::is_regular_file(dir / "out" / file.path) ||
                    test::readFile(dir / "out" / file.path) != source(t, file))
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
    });
}

}  // namespace
}  // namespace quarn::bt
