#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "ed2k/HashFixtures.h"
#include "ed2k/Link.h"
#include "support/Ed2kSeeder.h"
#include "support/LoopDisk.h"
#include "support/RandomBytes.h"
#include "support/RunProgram.h"
#include "support/SmallDisk.h"
#include "support/TempDir.h"

namespace quarn::ed2k {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> ed2kOutputArguments(const fs::path& out, const fs::path& state) {
    return {"--no-conf",
            "--dir=" + out.string(),
            "--state-dir=" + state.string(),
            "--ed2k-listen-port=0",
            "--ed2k-udp-listen-port=0",
            "--ed2k-port-mapping=false",
            "--console-log-level=notice",
            "--seed-time=0"};
}

// A file that cannot be opened, or not allocated, ends the download at once
// with the reason and its status, as for HTTP; the run ends on its own.
TEST(Ed2kOutputFileTest, AFileThatCannotBeOpenedEndsTheRun) {
    test::TempDir dir;
    if (auto why = test::smallDiskRefused(dir / "probe"); !why.empty()) GTEST_SKIP() << why;
    const std::string content = test::randomBytes(1024 * 1024, 61);
    const Link link = test::linkOf(content);
    struct Case {
        const char* name;
        std::string out;   // relative to the case's directory
        std::string disk;  // tmpfs size at "out", empty for none
        std::vector<std::string> options;
        int status;
        std::string message;  // the path as shown: relative to the working directory
    } cases[] = {
        {"directory under a regular file", "plain/sub", "", {}, 16, "plain/sub/x.bin: Not a directory"},
        {"prealloc on a full disk",
         "out",
         "64k",
         {"--file-allocation=prealloc"},
         9,
         "out/x.bin: No space left on device"},
        {"falloc on a full disk",
         "out",
         "64k",
         {"--file-allocation=falloc"},
         9,
         "out/x.bin: No space left on device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path here = dir / c.name;
        fs::create_directories(here);
        test::writeFile(here / "plain", "not a directory");
        auto args = ed2kOutputArguments(here / c.out, here / "state");
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(formatFileLink(link));
        const fs::path mountPoint = c.disk.empty() ? here / "unused" : here / c.out;
        auto result = test::runOnSmallDisk(TOVRELL_BINARY, args, test::runInside(here), mountPoint, c.disk,
                                           here / "kept");
        ASSERT_NE(result.status, 99) << result.err;
        EXPECT_EQ(result.status, c.status) << result.out << result.err;
        EXPECT_NE((result.out + result.err).find("Cannot open " + c.message), std::string::npos)
            << result.out << result.err;
        EXPECT_EQ(test::readFile(here / "plain"), "not a directory");
        // Only zeros of the allocation, if anything, stayed on the small disk.
        if (fs::exists(here / "kept" / "x.bin")) {
            const std::string left = test::readFile(here / "kept" / "x.bin");
            EXPECT_EQ(left.find_first_not_of('\0'), std::string::npos);
        }
    }
}

// A file already at the output path is this download's only when the check
// finds some part of it there; another file of the same size is left as it
// is and the download takes the next free name.
TEST(Ed2kOutputFileTest, AnUnrelatedFileOfTheSameSizeIsNeverWritten) {
    test::TempDir dir;
    const std::string content = test::randomBytes(600000, 71);
    Link link = test::linkOf(content);
    test::Ed2kSeeder seeder(dir.path(), "x.bin", content, formatFileLink(link), {"--seed-ratio=0"});
    ASSERT_TRUE(seeder.ready()) << seeder.log();
    link.sources.push_back(Endpoint{"127.0.0.1", seeder.port(), 0, {}});
    const std::string unrelated = test::randomBytes(content.size(), 72);
    struct Case {
        const char* name;
        std::string existing;
        std::vector<std::string> options;
        int status;
        std::string xBin;    // x.bin afterwards
        bool renamed;        // the data went to x.1.bin
        std::string notice;  // said on the console
    } cases[] = {
        {"unrelated", unrelated, {}, 0, unrelated, true, "holds none of the ED2K file's data and is kept"},
        {"unrelated, renaming off",
         unrelated,
         {"--auto-file-renaming=false"},
         13,
         unrelated,
         false,
         "x.bin already exists"},
        {"unrelated, overwrite allowed", unrelated, {"--allow-overwrite=true"}, 0, content, false, ""},
        {"a copy of the file", content, {}, 0, content, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path here = dir / c.name;
        fs::create_directories(here / "out");
        test::writeFile(here / "out" / "x.bin", c.existing);
        auto args = ed2kOutputArguments(here / "out", here / "state");
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(formatFileLink(link));
        auto result = test::runOnSmallDisk(TOVRELL_BINARY, args, test::runInside(here), here / "unused", "",
                                           here / "kept");
        EXPECT_EQ(result.status, c.status) << result.out << result.err;
        EXPECT_TRUE(test::readFile(here / "out" / "x.bin") == c.xBin);
        EXPECT_EQ(fs::exists(here / "out" / "x.1.bin"), c.renamed);
        if (c.renamed) {
            EXPECT_TRUE(test::readFile(here / "out" / "x.1.bin") == content);
        }
        EXPECT_NE((result.out + result.err).find(c.notice), std::string::npos) << result.out << result.err;
    }
    seeder.program().signal(SIGINT);
    seeder.program().wait();
}

std::size_t partsVerifiedInLog(const std::string& log) {
    static const std::regex line("ED2K part [0-9]+ verified");
    return static_cast<std::size_t>(
        std::distance(std::sregex_iterator(log.begin(), log.end(), line), std::sregex_iterator()));
}

// The same plain command run again after Ctrl-C or kill -9 (a GID of its
// own, no session) goes on in the file the first run left there, with the
// parts that run verified, and ends with the file whole; also when the first
// run ended before its first whole part, and on ext4 without birth times. A
// file of the user's put at the name meanwhile is kept as it is: the
// download takes the next free name, or ends with 13 under renaming off.
// The link carries no part hashes, as most do: the hash set comes from the peer.
TEST(Ed2kRerunTest, TheSameCommandAgainGoesOnInTheFileItLeft) {
    test::TempDir dir;
    // Parts come in no fixed order: at 1 MB/s the shorter one is seconds of
    // work, time enough to stop the run after the other one.
    const std::string content = test::randomBytes(kPartSize + 4000000, 81);
    Link link = test::linkOf(content);
    test::Ed2kSeeder seeder(dir.path(), "x.bin", content, formatFileLink(link), {"--seed-ratio=0"});
    ASSERT_TRUE(seeder.ready()) << seeder.log();
    link.sources.push_back(Endpoint{"127.0.0.1", seeder.port(), 0, {}});
    const std::string users = test::randomBytes(content.size(), 82);
    const std::string usersSmaller = test::randomBytes(3000000, 83);
    const std::vector<std::string> birthTimes = {};
    const std::vector<std::string> noBirthTimes = {"-I", "128"};
    enum class When { InTheFirstPart, AfterAPart };
    struct Case {
        const char* name;
        int signal;
        When when;
        std::vector<std::string> mkfs;
        std::string meanwhile;  // the user's own file put at the name after the first run; empty: none
        std::vector<std::string> options;
        int status;
    } cases[] = {
        {"Ctrl-C after a part", SIGINT, When::AfterAPart, birthTimes, "", {}, 0},
        {"kill -9 after a part", SIGKILL, When::AfterAPart, birthTimes, "", {}, 0},
        {"kill -9 in the first part", SIGKILL, When::InTheFirstPart, birthTimes, "", {}, 0},
        {"Ctrl-C in the first part, no birth times", SIGINT, When::InTheFirstPart, noBirthTimes, "", {}, 0},
        {"kill -9 in the first part, no birth times", SIGKILL, When::InTheFirstPart, noBirthTimes, "", {}, 0},
        {"kill -9 after a part, no birth times", SIGKILL, When::AfterAPart, noBirthTimes, "", {}, 0},
        {"the user's file of the same size after Ctrl-C", SIGINT, When::AfterAPart, birthTimes, users, {}, 0},
        {"the user's smaller file after kill -9, no birth times",
         SIGKILL,
         When::InTheFirstPart,
         noBirthTimes,
         usersSmaller,
         {},
         0},
        {"the user's file after kill -9, renaming off",
         SIGKILL,
         When::InTheFirstPart,
         birthTimes,
         users,
         {"--auto-file-renaming=false"},
         13},
    };
    const std::size_t partTotal = 2;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path here = dir / c.name;
        fs::create_directories(here);
        test::LoopDisk disk(here / "disk.img", here / "out", c.mkfs, "", "64M");
        if (!disk.refused().empty()) {
            GTEST_SKIP() << disk.refused();
        }
        const fs::path file = here / "out" / "x.bin";
        auto args = ed2kOutputArguments(here / "out", here / "state");
        args.insert(args.end(),
                    {"--log=" + (here / "run.log").string(), "--log-level=debug", "--max-download-limit=1M"});
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(formatFileLink(link));

        std::size_t verifiedFirst = 0;
        {
            test::RunningProgram first(TOVRELL_BINARY, args, test::runInside(here));
            ASSERT_TRUE(test::waitFor(
                [&] {
                    if (first.ended()) return true;
                    if (c.when == When::AfterAPart)
                        return partsVerifiedInLog(test::readFile(here / "run.log")) > 0;
                    // Data from the peer, not just the file made for it.
                    return test::readFile(file).find_first_not_of('\0') != std::string::npos;
                },
                std::chrono::seconds(120)))
                << test::readFile(here / "run.log");
            ASSERT_TRUE(test::waitFor([&] { return first.catches(SIGINT); }));
            first.signal(c.signal);
            const auto ended = first.wait();
            EXPECT_EQ(ended.status, c.signal == SIGKILL ? 128 + SIGKILL : 0) << ended.out << ended.err;
            ASSERT_FALSE(test::readFile(file) == content) << "the first run ended before it was stopped";
            verifiedFirst = partsVerifiedInLog(test::readFile(here / "run.log"));
            fs::rename(here / "run.log", here / "first.log");
        }
        if (!c.meanwhile.empty()) {
            fs::remove(file);
            test::writeFile(file, c.meanwhile);
        }

        test::RunningProgram again(TOVRELL_BINARY, args, test::runInside(here));
        const auto result = again.waitWithin(std::chrono::seconds(300));
        const std::string log = test::readFile(here / "run.log");
        EXPECT_EQ(result.status, c.status) << result.out << result.err << log;
        if (c.meanwhile.empty()) {
            EXPECT_TRUE(test::readFile(file) == content) << log;
            EXPECT_FALSE(fs::exists(here / "out" / "x.1.bin")) << log;
            // What the first run verified is neither fetched nor verified again.
            EXPECT_LE(partsVerifiedInLog(log), partTotal - verifiedFirst) << log;
            continue;
        }
        EXPECT_TRUE(test::readFile(file) == c.meanwhile);
        if (c.status == 0) {
            EXPECT_TRUE(test::readFile(here / "out" / "x.1.bin") == content) << log;
        } else {
            EXPECT_FALSE(fs::exists(here / "out" / "x.1.bin"));
            EXPECT_NE((result.out + result.err).find("x.bin already exists"), std::string::npos)
                << result.out << result.err;
        }
    }
    seeder.program().signal(SIGINT);
    seeder.program().wait();
}

// A link at the name the download picked is someone else's file, whatever it
// leads to: the download takes the next free name (13 with renaming off) and
// the link and its target stay as they were. A name the link's publisher
// begins with dots makes no hidden entry.
TEST(Ed2kOutputFileTest, ALinkAtTheNameIsTakenNotFollowed) {
    test::TempDir dir;
    const std::string content = test::randomBytes(300000, 73);
    Link link = test::linkOf(content);
    test::Ed2kSeeder seeder(dir.path(), "x.bin", content, formatFileLink(link), {"--seed-ratio=0"});
    ASSERT_TRUE(seeder.ready()) << seeder.log();
    link.sources.push_back(Endpoint{"127.0.0.1", seeder.port(), 0, {}});
    std::string dotted = formatFileLink(link);
    dotted.replace(dotted.find("|x.bin|"), 7, "|%2E%2Essh|");
    struct Case {
        const char* name;
        std::string target;  // what the link at out/x.bin leads to; none when empty
        std::vector<std::string> options;
        std::string uri;
        int status;
        const char* written;  // below out/
        const char* said;
    } cases[] = {
        {"a link to a copy",
         content,
         {},
         formatFileLink(link),
         0,
         "x.1.bin",
         "x.bin is a link to another file"},
        {"a link to another file",
         std::string(content.size() / 2, 'o'),
         {"-c"},
         formatFileLink(link),
         0,
         "x.1.bin",
         "x.bin is a link to another file"},
        {"a link, renaming off",
         content,
         {"--auto-file-renaming=false"},
         formatFileLink(link),
         13,
         "",
         "x.bin is a link to another file"},
        {"a name with leading dots", "", {}, dotted, 0, "__ssh", "saved as __ssh"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path here = dir / c.name;
        fs::create_directories(here / "out");
        if (!c.target.empty()) {
            test::writeFile(here / "elsewhere", c.target);
            fs::create_symlink(here / "elsewhere", here / "out" / "x.bin");
        }
        auto args = ed2kOutputArguments(here / "out", here / "state");
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(c.uri);
        auto result = test::runProgram(TOVRELL_BINARY, args, test::runInside(here));
        const std::string said = result.out + result.err;
        EXPECT_EQ(result.status, c.status) << said;
        EXPECT_NE(said.find(c.said), std::string::npos) << said;
        if (*c.written) EXPECT_TRUE(test::readFile(here / "out" / c.written) == content) << said;
        if (!c.target.empty()) {
            EXPECT_TRUE(fs::is_symlink(here / "out" / "x.bin"));
            EXPECT_TRUE(test::readFile(here / "elsewhere") == c.target);
        }
        EXPECT_FALSE(fs::exists(here / "out" / "..ssh"));
    }
    seeder.program().signal(SIGINT);
    seeder.program().wait();
}

}  // namespace
}  // namespace quarn::ed2k
