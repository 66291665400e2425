/*
 * Runs the program once per case against a single-file torrent named report.bin, with a file
 * already sitting at out/report.bin. Each case picks the torrent's version, what that file holds
 * and the command-line options. nginx is the only data source, so the bytes it logs show how much
 * the run fetched. Afterwards the test checks the exit status, what report.bin holds, whether
 * report.1.bin appeared and what it holds, one console phrase, and the fetched-byte range that the
 * case's Fetched value names.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/BtPeer.h"
#include "support/ChildProcess.h"
#include "support/Nginx.h"
#include "support/RandomBytes.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"
#include "support/Torrents.h"

namespace quarn::bt {
namespace {

namespace fs = std::filesystem;

// Both the torrent's file and the pre-existing file are this size; only the "larger" case adds the
// four bytes of "tail".
constexpr std::int64_t kExistingSize = 300000;

// A file already at a torrent file's path is the torrent's only when some
// piece of it verifies: then libtorrent's check adopts it. Any other file
// (or one larger than the torrent's) is left as it is and the download takes
// the next free name, or fails when renaming is off. The data comes from a
// web seed on nginx.
TEST(BtExistingFileTest, AFileWithNoneOfTheTorrentsDataIsNeverWritten) {
    const std::string content = test::torrentFileContent("report.bin", kExistingSize);
    // Random bytes of the same length as the torrent's data, so no piece of it verifies.
    const std::string unrelated = test::randomBytes(kExistingSize, 81);
    // The first 150000 bytes of the real data, padded with zeros back to 300000. The early pieces
    // verify and the rest do not, so the check adopts the file and only the missing part is
    // fetched.
    std::string half = content.substr(0, kExistingSize / 2);
    half.resize(kExistingSize, '\0');
    // Only this prefix is matched, because the new file's name follows it in the output.
    const std::string notice = "report.bin holds none of the torrent's data and is kept; downloading to ";
    // Nothing means zero bytes served, Part means more than zero but less than kExistingSize, and
    // All means at least kExistingSize.
    enum Fetched { Nothing, Part, All };
    struct Case {
        const char* name;
        test::TorrentVersion version;
        std::string existing;
        std::vector<std::string> options;
        // Expected exit status of the run; the renaming-off case expects 13.
        int status;
        std::string reportBin;  // report.bin afterwards
        bool renamed;           // the data went to report.1.bin
        std::string said;
        Fetched fetched;
    } cases[] = {
        {"unrelated, same size",
         test::TorrentVersion::Hybrid,
         unrelated,
         {},
         0,
         unrelated,
         true,
         notice,
         All},
        {"unrelated, larger",
         test::TorrentVersion::V1,
         unrelated + "tail",
         {},
         0,
         unrelated + "tail",
         true,
         notice,
         All},
        {"unrelated, v2 only", test::TorrentVersion::V2, unrelated, {}, 0, unrelated, true, notice, All},
        {"unrelated, renaming off",
         test::TorrentVersion::Hybrid,
         unrelated,
         {"--auto-file-renaming=false"},
         13,
         unrelated,
         false,
         "report.bin already exists and holds none of the torrent's data",
         Nothing},
        {"unrelated, overwrite allowed",
         test::TorrentVersion::Hybrid,
         unrelated,
         {"--allow-overwrite=true"},
         0,
         content,
         false,
         "",
         All},
        {"first half, v1", test::TorrentVersion::V1, half, {}, 0, content, false, "", Part},
        {"first half, v2 only", test::TorrentVersion::V2, half, {}, 0, content, false, "", Part},
    };
    // Each case gets its own temporary directory and nginx, so the request log holds only that
    // case's fetches.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        test::Nginx nginx;
        const std::string torrent = test::makeTorrent(
            dir / "seed",
            {.files = {{"report.bin", kExistingSize}}, .version = c.version, .webSeeds = {nginx.url("/")}});
        nginx.addFile("report.bin", content);
        test::writeFile(dir / "t.torrent", torrent);
        fs::create_directories(dir / "out");
        // Written before the run starts, so the program finds it in the way from the beginning.
        test::writeFile(dir / "out" / "report.bin", c.existing);
        // A run that waits for ever is killed (137) rather than stall the test.
        std::vector<std::string> args = {"-s",
                                         "KILL",
                                         "120",
                                         TOVRELL_BINARY,
                                         "--no-conf",
                                         "--dir=out",
                                         "--state-dir=" + (dir / "state").string(),
                                         "--console-log-level=notice",
                                         "--seed-time=0"};
        for (const auto& [name, value] : test::loopbackBtOptions(test::freeLoopbackPort()))
            args.push_back("--" + name + "=" + value);
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back("t.torrent");
        auto result = test::runProgram("/usr/bin/timeout", args, test::runInside(dir.path()));
        EXPECT_EQ(result.status, c.status) << result.out << result.err;
        EXPECT_TRUE(test::readFile(dir / "out" / "report.bin") == c.reportBin);
        EXPECT_EQ(fs::exists(dir / "out" / "report.1.bin"), c.renamed);
        if (c.renamed) {
            EXPECT_TRUE(test::readFile(dir / "out" / "report.1.bin") == content);
        }
        // An empty `said` always matches, because find("") returns 0.
        EXPECT_NE((result.out + result.err).find(c.said), std::string::npos) << result.out << result.err;
        std::int64_t sent = 0;
        // Every request must be for the torrent's one file; bytesSent adds up what nginx actually
        // served.
        for (const auto& request : nginx.requests()) {
            EXPECT_EQ(request.uri, "/report.bin");
            sent += request.bytesSent;
        }
        switch (c.fetched) {
            case Nothing:
                EXPECT_EQ(sent, 0);
                break;
            case Part:
                EXPECT_GT(sent, 0);
                EXPECT_LT(sent, kExistingSize);
                break;
            case All:
                EXPECT_GE(sent, kExistingSize);
                break;
        }
    }
}

}  // namespace
}  // namespace quarn::bt
