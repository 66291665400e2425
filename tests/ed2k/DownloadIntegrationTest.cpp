#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/Digest.h"
#include "core/FileHelpers.h"
#include "core/Gid.h"
#include "core/Text.h"
#include "ed2k/HashFixtures.h"
#include "ed2k/Link.h"
#include "ed2k/Md4.h"
#include "ed2k/StateStore.h"
#include "support/AmulePeer.h"
#include "support/AmuleStallWatch.h"
#include "support/ChildProcess.h"
#include "support/Ed2kSeeder.h"
#include "support/RandomBytes.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

namespace quarn::ed2k {
namespace {

constexpr const char* kGid = "0123456789abcdef";

using test::fileHashOf;

std::size_t verifiedParts(const StateStore::Download& row) {
    std::size_t count = 0;
    for (bool part : row.parts) count += part;
    return count;
}

// The real program downloading from a real amuled on loopback, with its
// state and session in a directory of the test's own.
class Ed2kDownloadTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::AmulePeer::installed())
            GTEST_SKIP() << "amuled is missing: install the package amule-daemon";
    }

    // Starts amuled sharing `content` as x.bin, with an upload limit in kB/s,
    // and waits until it has hashed the file.
    void share(const std::string& content, int uploadLimit) {
        peer = std::make_unique<test::AmulePeer>(
            std::string{},
            [&](const std::filesystem::path& shared) {
                sharedFile = shared / "x.bin";
                test::writeFile(sharedFile, content);
            },
            "MaxUpload=" + std::to_string(uploadLimit));
        ASSERT_TRUE(peer->running()) << peer->log();
        const std::string hash = fileHashOf(content);
        ASSERT_TRUE(test::waitFor([&] { return peer->hasHashed(); }, std::chrono::seconds(300)))
            << peer->log();
        Link link;
        link.name = "x.bin";
        link.size = content.size();
        link.hash = hash;
        link.sources.push_back(Endpoint{"127.0.0.1", peer->tcpPort(), 0, {}});
        linkText = formatFileLink(link);
    }

    std::vector<std::string> arguments(std::vector<std::string> extra) const {
        std::vector<std::string> args = {"--no-conf",
                                         "--dir=" + (dir / "out").string(),
                                         "--state-dir=" + (dir / "state").string(),
                                         "--ed2k-listen-port=0",
                                         "--ed2k-udp-listen-port=0",
                                         "--ed2k-port-mapping=false",
                                         "--seed-time=0",
                                         "--state-save-interval=1",
                                         "--save-session=" + (dir / "session.txt").string(),
                                         "--save-session-interval=1",
                                         "--log=" + (dir / "run.log").string(),
                                         "--log-level=debug",
                                         "--console-log-level=warn"};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    test::ProgramRun how() const { return test::runInside(dir.path()); }

    std::optional<StateStore::Download> savedRow() const {
        StateStore store((dir / "state" / "ed2k" / "state.db").string());
        return store.loadDownload(*parseGid(kGid));
    }

    std::string runLog() const { return test::readFile(dir / "run.log"); }

    // What the saved state says is on disk: verified parts and the ranges
    // written in the others.
    std::int64_t savedBytes() const {
        auto row = savedRow();
        if (!row) return 0;
        std::int64_t bytes = static_cast<std::int64_t>(verifiedParts(*row)) * kPartSize;
        for (const auto& [begin, end] : row->ranges) bytes += end - begin;
        return bytes;
    }

    // amuled 2.3.3 now and then stops reading our connection for good; a
    // user restarts it on the same folders and the download goes on. Feeds
    // `watch` with what is on disk: any change there, also a part thrown away,
    // is progress.
    void watchPace(test::AmuleStallWatch& watch, std::int64_t& seen) const {
        const std::int64_t now = savedBytes();
        if (now != seen) watch.progressed();
        seen = now;
        watch.poll();
    }
    test::AmuleStallWatch stallWatch() {
        return test::AmuleStallWatch([this] { return peer->restart(); });
    }

    // Waits up to `bound` for `run` to end, restarting a stalled amuled; its result.
    test::ProgramResult finish(test::RunningProgram& run, std::chrono::seconds bound) {
        test::AmuleStallWatch watch = stallWatch();
        std::int64_t seen = -1;
        test::waitFor(
            [&] {
                if (run.ended()) return true;
                watchPace(watch, seen);
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                return false;
            },
            bound);
        if (!run.ended()) run.signal(SIGKILL);
        auto result = run.wait();
        result.err += "\n(" + watch.describe() + ")";
        return result;
    }

    test::AmuleRestartReport restartReport;
    test::TempDir dir;
    std::filesystem::path sharedFile;
    std::unique_ptr<test::AmulePeer> peer;
    std::string linkText;
};

std::size_t verifiedInLog(const std::string& log) {
    static const std::regex line("ED2K part [0-9]+ verified");
    return static_cast<std::size_t>(
        std::distance(std::sregex_iterator(log.begin(), log.end(), line), std::sregex_iterator()));
}

// Killed without warning midway, the download resumes from the session file:
// the parts verified before the kill are not fetched or verified again.
TEST_F(Ed2kDownloadTest, DownloadsFromARealPeerAndResumesAfterAKill) {
    // Four parts, the last a small one: two verified before the kill, two after.
    const std::string content = test::randomBytes(3 * kPartSize + 4321);
    share(content, 4000);
    if (HasFatalFailure()) return;
    const std::size_t partTotal = (content.size() + kPartSize - 1) / kPartSize;

    std::size_t verifiedAtKill = 0;
    {
        test::RunningProgram first(TOVRELL_BINARY, arguments({"--gid=" + std::string(kGid), linkText}),
                                   how());
        test::AmuleStallWatch watch = stallWatch();
        std::int64_t seen = -1;
        ASSERT_TRUE(test::waitFor(
            [&] {
                auto row = savedRow();
                if (row && verifiedParts(*row) >= 2 && pathExists((dir / "session.txt").string()))
                    return true;
                watchPace(watch, seen);
                return false;
            },
            std::chrono::seconds(300)))
            << watch.describe() << "\n"
            << runLog() << peer->log();
        first.signal(SIGKILL);
        EXPECT_EQ(first.wait().status, 128 + SIGKILL);
        auto row = savedRow();
        ASSERT_TRUE(row);
        verifiedAtKill = verifiedParts(*row);
        ASSERT_LT(verifiedAtKill, partTotal) << "the download ended before it could be killed";
    }
    const std::string session = test::readFile(dir / "session.txt");
    ASSERT_NE(session.find("ed2k://"), std::string::npos) << session;
    std::filesystem::remove(dir / "run.log");

    test::RunningProgram resumed(TOVRELL_BINARY, arguments({"-i", (dir / "session.txt").string()}), how());
    auto second = finish(resumed, std::chrono::seconds(600));
    ASSERT_EQ(second.status, 0) << second.err << second.out << runLog();
    test::writeFile(dir / "expected.bin", content);
    EXPECT_EQ(fileDigest((dir / "out" / "x.bin").string(), "sha-256"),
              fileDigest((dir / "expected.bin").string(), "sha-256"));
    // Only the parts missing at the kill were verified in the second run.
    EXPECT_EQ(verifiedInLog(runLog()), partTotal - verifiedAtKill) << runLog();
    auto row = savedRow();
    ASSERT_TRUE(row);
    EXPECT_TRUE(row->complete);
}

// The peer's copy changes under it after it hashed the file, so it sends one
// part with a wrong byte: that part is thrown away as a whole and fetched
// again once the copy is repaired, and the file completes intact. The bad
// part is the small last one, so amuled's slow upload pace sends little twice.
TEST_F(Ed2kDownloadTest, ACorruptPartIsFetchedAgain) {
    const std::string content = test::randomBytes(kPartSize + 300000, 11);
    share(content, 60000);
    if (HasFatalFailure()) return;
    const std::int64_t badOffset = kPartSize + 4097;
    {
        // The time amuled hashed it at stays: restarted, it goes on serving the
        // bad copy under the good hash instead of hashing it anew.
        const auto hashedAt = std::filesystem::last_write_time(sharedFile);
        {
            std::fstream file(sharedFile, std::ios::in | std::ios::out | std::ios::binary);
            file.seekp(badOffset);
            file.put(static_cast<char>(content[badOffset] ^ 0x5A));
        }
        std::filesystem::last_write_time(sharedFile, hashedAt);
    }

    test::RunningProgram run(TOVRELL_BINARY, arguments({"--gid=" + std::string(kGid), linkText}), how());
    test::AmuleStallWatch watch = stallWatch();
    std::int64_t seen = -1;
    ASSERT_TRUE(test::waitFor(
        [&] {
            if (runLog().find("ED2K part 1 of x.bin is corrupt") != std::string::npos) return true;
            watchPace(watch, seen);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            return false;
        },
        std::chrono::seconds(300)))
        << watch.describe() << "\n"
        << runLog();
    test::writeFile(sharedFile, content);
    auto result = finish(run, std::chrono::seconds(600));
    ASSERT_EQ(result.status, 0) << result.err << result.out << runLog();
    EXPECT_TRUE(test::readFile(dir / "out" / "x.bin") == content);
    EXPECT_EQ(runLog().find("ED2K part 0 of x.bin is corrupt"), std::string::npos);
}

// One run of the program seeds a complete file it finds on disk (checked
// part by part, with no hash set given); a second run downloads it from the
// first, which then ends on its default share ratio.
TEST(Ed2kSeedTest, OneRunServesAnotherUntilTheShareRatio) {
    test::TempDir dir;
    const std::string content = test::randomBytes(2 * kPartSize + 12345, 5);
    Link link = test::linkOf(content);
    test::Ed2kSeeder seeder(dir.path(), "x.bin", content, formatFileLink(link));
    ASSERT_TRUE(seeder.ready()) << seeder.log();

    link.sources.push_back(Endpoint{"127.0.0.1", seeder.port(), 0, {}});
    auto leecher = test::runProgram(
        TOVRELL_BINARY,
        {"--no-conf", "--dir=" + (dir / "get").string(), "--state-dir=" + (dir / "get-state").string(),
         "--ed2k-listen-port=0", "--ed2k-udp-listen-port=0", "--ed2k-port-mapping=false",
         "--log=" + (dir / "get.log").string(), "--log-level=debug", "--console-log-level=warn",
         "--seed-time=0", formatFileLink(link)},
        test::runInside(dir.path()));
    ASSERT_EQ(leecher.status, 0) << leecher.err << test::readFile(dir / "get.log");
    EXPECT_TRUE(test::readFile(dir / "get" / "x.bin") == content);

    const bool ended =
        test::waitFor([&] { return seeder.log().find("sharing of x.bin finished") != std::string::npos; },
                      std::chrono::seconds(120));
    if (!ended) seeder.program().signal(SIGKILL);
    auto seeded = seeder.program().wait();
    ASSERT_TRUE(ended) << seeder.log();
    EXPECT_EQ(seeded.status, 0) << seeded.err;
}

// A file already at the output path that the download may not take over
// ends the run before any peer is asked.
TEST(Ed2kExistingFileTest, AFileInTheWayIsRefused) {
    struct Case {
        const char* name;
        std::int64_t existing;
        std::vector<std::string> options;
        int status;
        std::string message;
    } cases[] = {
        {"larger than the link with --continue",
         5000,
         {"--continue=true"},
         8,
         "is larger than the ED2K file"},
        {"another size, no overwrite, no renaming", 10, {"--auto-file-renaming=false"}, 13, "already exists"},
    };
    const std::string content = test::randomBytes(4000, 3);
    Link link = test::linkOf(content);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        std::filesystem::create_directories(dir / "out");
        const std::string before = test::randomBytes(static_cast<std::size_t>(c.existing), 4);
        test::writeFile(dir / "out" / "x.bin", before);
        std::vector<std::string> args = {"--no-conf",
                                         "--dir=" + (dir / "out").string(),
                                         "--state-dir=" + (dir / "state").string(),
                                         "--ed2k-listen-port=0",
                                         "--ed2k-udp-listen-port=0",
                                         "--ed2k-port-mapping=false"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(formatFileLink(link));
        test::ProgramRun how;
        how.env = {{"HOME", dir.path().string()}, {"XDG_CONFIG_HOME", std::nullopt}};
        auto result = test::runProgram(TOVRELL_BINARY, args, how);
        EXPECT_EQ(result.status, c.status) << result.err << result.out;
        EXPECT_NE((result.err + result.out).find(c.message), std::string::npos) << result.err << result.out;
        EXPECT_TRUE(test::readFile(dir / "out" / "x.bin") == before);
    }
}

// A download with no way to get a source says why at the default console
// level, rather than a progress line of zeros until the user gives up.
TEST(Ed2kWaitTest, AWaitWithNoWayToProgressSaysWhy) {
    const std::string noSource = "no eD2k server, source or Kad: nothing to ask for sources";
    const unsigned short closedPort = test::freeLoopbackPort();
    const std::string refused =
        "eD2k server 127.0.0.1:" + std::to_string(closedPort) + ": Connection refused; retry in ";
    struct Case {
        const char* name;
        std::vector<std::string> options;
        std::string notice;
        std::string absent;
    } cases[] = {
        {"no server and no source", {}, noSource, refused},
        {"a server that refuses",
         {"--ed2k-server=127.0.0.1:" + std::to_string(closedPort)},
         refused,
         noSource},
    };
    Link link = test::linkOf(test::randomBytes(4000, 9));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        std::vector<std::string> args = {"--no-conf",
                                         "--dir=" + (dir / "out").string(),
                                         "--state-dir=" + (dir / "state").string(),
                                         "--ed2k-listen-port=0",
                                         "--ed2k-udp-listen-port=0",
                                         "--ed2k-port-mapping=false",
                                         "--stop=3"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(formatFileLink(link));
        auto result = test::runProgram(TOVRELL_BINARY, args, test::runInside(dir.path()));
        EXPECT_EQ(result.status, 0) << result.err << result.out;
        auto first = result.out.find(c.notice);
        EXPECT_NE(first, std::string::npos) << result.out;
        EXPECT_EQ(result.out.find(c.notice, first + 1), std::string::npos) << "said twice: " << result.out;
        EXPECT_EQ(result.out.find(c.absent), std::string::npos) << result.out;
    }
}

}  // namespace
}  // namespace quarn::ed2k
